/*
 * Builds the schema of a video post with a required title, description and video file and an
 * optional banner and tags. The author of the post may edit and delete it, and the schema also
 * carries the rules for the discussion hanging under it. Some of those child rules test the
 * parent's author, so rights over the discussion follow the post.
 */
#include "backend/schemas/video_post.h"

#include <utility>

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

namespace {

ds::FieldSchema video_file_field(const SchemaTexts& t) {
  // Starts from the shared bounded file properties and adds two that apply to video. The banner
  // uses the same base but gets neither, since each call fills its own map.
  ds::FieldMap properties = bounded_file_properties();
  properties.emplace("duration", Field(FieldKind::Number).label(t.field("videoFileDuration")));
  properties.emplace("resolution", Field(FieldKind::String).max_length(32).label(t.field("videoFileResolution")));
  return Field(FieldKind::Object)
      .required()
      .widget(ds::Widget::Video)
      .properties(std::move(properties))
      .label(t.field("videoFile"));
}

// The discussion about a video is its child; the video's author opens it.
ds::ChildSpec discussion_rules(const SchemaTexts& t) {
  ds::ChildSpec discussions;
  discussions.create_rule = Action(Permission::field("uid"))
                                .label(t.action("createDiscussion"))
                                .description(t.action("createDiscussion", "description"))
                                .icon("chat")
                                .category(ActionCategory::Content);
  // parent_field reads "uid" from the video post and not from the discussion, so changing and
  // removing the discussion stay with the author of the video.
  discussions.delete_rule = Action(Permission::parent_field("uid")).label(t.action("deleteDiscussion"));
  discussions.field_rules = {{"*", Action(Permission::parent_field("uid")).label(t.action("editDiscussion"))}};
  return discussions;
}

}  // namespace

ds::TypeSchema video_post_schema() {
  const SchemaTexts t("videoPost");
  ds::TypeSchema s = type_schema(t, "video");
  s.fields = {
      {"title", Field(FieldKind::String)
                    .required()
                    .max_length(256)
                    .label(t.field("title"))
                    .placeholder(t.field("title", "placeholder"))},
      {"description", Field(FieldKind::String)
                          .required()
                          .max_length(8192)
                          .display(ds::Display::Markdown)
                          .label(t.field("description"))},
      {"videoFile", video_file_field(t)},
      {"bannerImage", Field(FieldKind::Object)
                          .widget(ds::Widget::Image)
                          .properties(bounded_file_properties())
                          .label(t.field("bannerImage"))},
      {"tags", Field(FieldKind::Array).label(t.field("tags")).items(Field(FieldKind::String).max_length(64))},
  };
  const auto author = Permission::field("uid");
  s.delete_rule = delete_action(t, author);
  s.children = {{"discussion", discussion_rules(t)}};
  s.field_rules = {{"*", edit_rule(t, author)}};
  return s;
}

}  // namespace ostrel_backend::schemas
