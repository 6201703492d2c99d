/*
 * Builds the schema of a message: Markdown text, optional files and an optional link to the
 * comment it answers. The shared base comes first, then the fields, the author's rules and the
 * rules for child comments. The type refers to itself by name only, in replyTo and in its
 * children, so a reply can carry replies without the schema nesting inside itself.
 */
#include "backend/schemas/comment.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema comment_schema() {
  const SchemaTexts t("comment");
  ds::TypeSchema s = type_schema(t, "chat");
  s.fields = {
      {"comment", Field(FieldKind::String)
                      .required()
                      .max_length(8192)
                      .display(ds::Display::Markdown)
                      .label(t.field("comment"))
                      .placeholder(t.field("comment", "placeholder"))},
      {"files", Field(FieldKind::Array)
                    .label(t.field("files"))
                    .items(Field(FieldKind::Object).widget(ds::Widget::File).properties(bounded_file_properties()))},
      {"replyTo", Field(FieldKind::Hash)
                      .ref_doc("comment")
                      .ref_display("comment")
                      .label(t.field("replyTo"))
                      .description(t.field("replyTo", "description"))},
  };

  // One permission, matching the document's own uid, guards deletion, ordinary edits and the write
  // entry, so the three stay in step.
  const auto author = Permission::field("uid");
  s.delete_rule = delete_action(t, author);
  s.field_rules = {
      {"*", edit_rule(t, author)},
      // The comment's own per-document rules (whether replies are open):
      // its author's alone.
      {"write", Action(author)
                    .label(t.action("changePermissions"))
                    .description(t.action("changePermissions", "description"))
                    .icon("lock")
                    .category(ActionCategory::Settings)},
  };

  // Replies are comments under the comment; anyone may write one.
  ds::ChildSpec replies;
  replies.create_rule = Action(Permission::anyone())
                            .label(t.action("reply"))
                            .description(t.action("reply", "description"))
                            .icon("reply")
                            .category(ActionCategory::Content);
  replies.field_rules = {{"*", Action(Permission::anyone()).label(t.action("editReply"))}};
  // The key names the child type, which here is the type this function builds.
  s.children = {{"comment", replies}};
  return s;
}

}  // namespace ostrel_backend::schemas
