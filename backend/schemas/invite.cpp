/*
 * Builds the schema of an invitation whose writing is shared between two identities: the author,
 * held in "uid", and the one named in "invitee". The fields are described first, then the rules
 * that say who may delete the document and who may write which field. Labels and descriptions are
 * looked up through one SchemaTexts object opened for "invite".
 */
#include "backend/schemas/invite.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema invite_schema() {
  const SchemaTexts t("invite");
  ds::TypeSchema s = type_schema(t, std::nullopt);

  s.fields = {
      {"context",
       Field(FieldKind::Hash).required().label(t.field("context")).description(t.field("context", "description"))},
      {"contextType", Field(FieldKind::String)
                          .required()
                          .label(t.field("contextType"))
                          .description(t.field("contextType", "description"))},
      {"contextName",
       Field(FieldKind::String).label(t.field("contextName")).description(t.field("contextName", "description"))},
      {"invitee", Field(FieldKind::Uid).required().label(t.field("invitee"))},
      {"status",
       Field(FieldKind::Enum).values({"pending", "accepted", "declined"}).label(t.field("status"))},
      {"message", Field(FieldKind::String).max_length(1024).label(t.field("message"))},
      {"profileHash",
       Field(FieldKind::Hash).label(t.field("profileHash")).description(t.field("profileHash", "description"))},
  };

  // The invitee answers (and may leave its profile for the inviter to
  // fetch); everything else is the inviter's. Either may drop the invite.
  const auto invitee = Permission::field("invitee");
  s.delete_rule = Action(Permission::any_of({Permission::field("uid"), invitee}));
  // The named entries go before "*": the inviter may write "message" through "*", while "status"
  // and "profileHash" name the invitee alone, so the inviter cannot answer in its place.
  s.field_rules = {
      {"*", Action(Permission::field("uid"))},
      {"status", Action(invitee)},
      {"profileHash", Action(invitee)},
  };
  return s;
}

}  // namespace ostrel_backend::schemas
