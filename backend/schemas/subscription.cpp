/*
 * Builds the schema of a private record that points at one channel and that its author alone may
 * delete.
 */
#include "backend/schemas/subscription.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;
using ds::Permission;

// Declares no write rules: a subscription is never edited, only removed.
ds::TypeSchema subscription_schema() {
  const SchemaTexts t("subscription");
  ds::TypeSchema s = type_schema(t, "notifications");
  s.share = ds::ShareSpec{.description = t.share_description(), .is_private = true, .ref = {}, .license = {}};

  // The channel hash is the whole content, and ref_doc names "channel" as the type of document it
  // points to. Following another channel takes a new record, as this one has no rule for edits.
  s.fields = {
      {"channelHash", Field(FieldKind::Hash).required().ref_doc("channel").label(t.field("channelHash"))},
  };

  s.delete_rule = Action(Permission::field("uid"))
                      .label(t.action("delete"))
                      .description(t.action("delete", "description"))
                      .icon("trash")
                      .category(ds::ActionCategory::Danger);
  return s;
}

}  // namespace ostrel_backend::schemas
