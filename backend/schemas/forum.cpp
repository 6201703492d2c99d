/*
 * Builds the schemas of public forum posts, comments, follows and statements, whose rules all name
 * the identity in uid. Each function names the type, fills its fields with small local builders,
 * then gives every field its own rule: open to the owner's later edits, or immutable once created.
 * There is no "*" rule, so a new field needs its own entry in field_rules. Statement enums take
 * their members from the forum vocabulary, so a change there changes the schema as well.
 */
#include "backend/schemas/forum.h"

#include <optional>

#include "backend/forums/statements/vocabulary.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;
using ds::FieldSchema;

namespace {

ds::Permission owner() { return ds::Permission::field("uid"); }

FieldSchema field(FieldKind kind, bool required = false) {
  FieldSchema f;
  f.type = kind;
  f.required = required;
  return f;
}

FieldSchema with_label(FieldSchema f, ds::LanguageMap label) {
  f.label = std::move(label);
  return f;
}

// A min of nullopt leaves the lower limit unset. A post's title uses 1 to 300, so an empty title
// is too short, while its body has only the upper limit of 40000.
FieldSchema text_field(bool required, std::optional<std::uint64_t> min, std::uint64_t max) {
  FieldSchema f = field(FieldKind::String, required);
  f.minLength = min;
  f.maxLength = max;
  return f;
}

FieldSchema ref_to(FieldSchema f, std::string type, std::optional<std::string> display) {
  f.refDoc = std::move(type);
  f.refDisplay = std::move(display);
  return f;
}

// A field the owner sets once at creation.
ds::FieldSpec immutable_rule() {
  // Allow still names the owner, as in plain_rule; the immutable flag is what fixes the value
  // after creation.
  ds::FieldSpec rule;
  rule.allow = owner();
  rule.immutable = true;
  return rule;
}

ds::FieldSpec plain_rule() {
  ds::FieldSpec rule;
  rule.allow = owner();
  return rule;
}

// An owner's edit offered in the user interface as `label`, icon edit.
ds::FieldSpec edit_rule(ds::LanguageMap label) {
  // Starts from plain_rule, so a labelled edit grants the same access as an unlabelled one and
  // differs only in its interface hints.
  ds::FieldSpec rule = plain_rule();
  rule.label = std::move(label);
  rule.icon = "edit";
  rule.category = ds::ActionCategory::Content;
  return rule;
}

ds::TypeSchema named(std::string name, ds::LanguageMap label, std::optional<ds::LanguageMap> description,
                     std::optional<std::string> icon) {
  ds::TypeSchema s;
  s.name = std::move(name);
  s.meta.label = std::move(label);
  s.meta.description = std::move(description);
  s.meta.icon = std::move(icon);
  return s;
}

ds::LanguageMap forum_label() { return labels({{"en", "Forum"}, {"fi", "Foorumi"}}); }
ds::LanguageMap license_label() { return labels({{"en", "License"}, {"fi", "Lisenssi"}}); }
ds::LanguageMap withdrawn_label() { return labels({{"en", "Withdrawn"}, {"fi", "Peruttu"}}); }

}  // namespace

ds::LanguageMap labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  ds::LanguageMap out;
  // The views are copied into strings, so the result doesn't depend on the lifetime of the pairs.
  for (const auto& [language, text] : pairs) out.emplace(std::string(language), std::string(text));
  return out;
}

FieldSchema enum_field(std::vector<std::string> values) {
  FieldSchema f = field(FieldKind::Enum);
  f.values = std::move(values);
  return f;
}

ds::TypeSchema forum_post_schema() {
  ds::TypeSchema s = named("forumPost", labels({{"en", "Forum post"}, {"fi", "Foorumiviesti"}}),
                           labels({{"en", "A post in a public forum"}}), "forum");
  // Built apart from the map below because it takes a description as well as a label.
  FieldSchema forum = with_label(field(FieldKind::Hash, true), forum_label());
  forum.description = labels({{"en", "Forum key: sha256 of the canonical {title, description, license}"}});
  s.fields = {
      {"forum", forum},
      {"license", with_label(field(FieldKind::Hash, true), license_label())},
      {"crossOf",
       ref_to(with_label(field(FieldKind::Hash), labels({{"en", "Cross-post of"}, {"fi", "Ristiinjulkaisu"}})),
              "forumPost", "title")},
      {"title", with_label(text_field(true, 1, 300), labels({{"en", "Title"}, {"fi", "Otsikko"}}))},
      {"body", with_label(text_field(false, std::nullopt, 40000), labels({{"en", "Text"}, {"fi", "Teksti"}}))},
      {"withdrawn", with_label(field(FieldKind::Boolean), withdrawn_label())},
  };
  const ds::LanguageMap edit = labels({{"en", "Edit post"}, {"fi", "Muokkaa viestiä"}});
  // Title, body and withdrawn stay editable; the forum, the license and the cross-posted source
  // are fixed at creation. No delete rule is set, and withdrawn is an ordinary field the owner can
  // change later.
  s.field_rules = {
      {"title", edit_rule(edit)},  {"body", edit_rule(edit)},     {"withdrawn", edit_rule(edit)},
      {"forum", immutable_rule()}, {"license", immutable_rule()}, {"crossOf", immutable_rule()},
  };
  return s;
}

ds::TypeSchema forum_comment_schema() {
  ds::TypeSchema s = named("forumComment", labels({{"en", "Forum comment"}, {"fi", "Foorumikommentti"}}),
                           labels({{"en", "A comment on a forum post"}}), "chat");
  // A comment must name its post, while replyTo is optional. replyTo passes no display field:
  // forumComment has no title, which is what the references to posts show.
  s.fields = {
      {"forum", with_label(field(FieldKind::Hash, true), forum_label())},
      {"license", with_label(field(FieldKind::Hash, true), license_label())},
      {"post", ref_to(with_label(field(FieldKind::Hash, true), labels({{"en", "Post"}, {"fi", "Viesti"}})), "forumPost",
                      "title")},
      {"replyTo", ref_to(with_label(field(FieldKind::Hash), labels({{"en", "Reply to"}, {"fi", "Vastaus"}})),
                         "forumComment", std::nullopt)},
      {"body", with_label(text_field(true, 1, 10000), labels({{"en", "Comment"}, {"fi", "Kommentti"}}))},
      {"withdrawn", with_label(field(FieldKind::Boolean), withdrawn_label())},
  };
  const ds::LanguageMap edit = labels({{"en", "Edit comment"}, {"fi", "Muokkaa kommenttia"}});
  s.field_rules = {
      {"body", edit_rule(edit)},     {"withdrawn", edit_rule(edit)}, {"forum", immutable_rule()},
      {"license", immutable_rule()}, {"post", immutable_rule()},     {"replyTo", immutable_rule()},
  };
  return s;
}

// A follow is never changed once written; its owner may only delete it.
ds::TypeSchema forum_follow_schema() {
  ds::TypeSchema s = named("forumFollow", labels({{"en", "Followed forum"}}),
                           labels({{"en", "A public forum this identity follows"}}), std::nullopt);
  s.fields = {
      {"forum", field(FieldKind::Hash, true)},
      {"title", text_field(true, std::nullopt, 120)},
      {"description", text_field(false, std::nullopt, 1000)},
      {"license", field(FieldKind::Hash, true)},
      {"followedAt", field(FieldKind::Number)},
  };
  // The names repeat the keys of s.fields, so a field added above must be added here to be
  // immutable too.
  for (const char* name : {"forum", "title", "description", "license", "followedAt"}) {
    s.field_rules.emplace(name, immutable_rule());
  }
  // The one delete rule among the forum types. Only the permission is set, so the action carries
  // no label, confirmation or icon.
  s.delete_rule =
      ds::PermSpec{.label = {}, .description = {}, .confirm = {}, .permission = owner(), .icon = {}, .category = {}};
  s.share = ds::ShareSpec{
      .description = labels({{"en", "Followed forums are private to the owner; sync across their devices"}}),
      .is_private = true,
      .ref = {},
      .license = {}};
  return s;
}

ds::TypeSchema forum_statement_schema() {
  using namespace forums::statements;
  ds::TypeSchema s =
      named("forumStatement", labels({{"en", "Forum statement"}, {"fi", "Foorumikannanotto"}}),
            labels({{"en", "A reader's score, label, note or fallacy tag on a forum post, comment or person"}}),
            std::nullopt);
  // enum_field returns an optional field, so kind and subjectType are made required afterwards,
  // while label, fallacy and effect stay optional.
  FieldSchema kind = enum_field(to_strings(KINDS));
  kind.required = true;
  FieldSchema subject_type = enum_field(to_strings(SUBJECT_TYPES));
  subject_type.required = true;
  FieldSchema score = field(FieldKind::Number);
  // Keeps the score between -1 and 1: 0.5 fits, 2 doesn't.
  score.minimum = -1;
  score.maximum = 1;
  s.fields = {
      {"forum", field(FieldKind::Hash, true)},
      {"kind", kind},
      {"subjectType", subject_type},
      {"subject", field(FieldKind::Hash, true)},
      {"score", score},
      {"label", enum_field(to_strings(LABELS))},
      {"fallacy", enum_field(to_strings(FALLACIES))},
      {"effect", enum_field(to_strings(EFFECTS))},
      {"note", text_field(false, std::nullopt, 1000)},
      {"withdrawn", field(FieldKind::Boolean)},
  };
  // plain_rule adds no label or icon, so these rules carry no texts for the interface. The six
  // names here and the four below together cover all ten fields.
  for (const char* name : {"score", "note", "withdrawn", "label", "fallacy", "effect"}) {
    s.field_rules.emplace(name, plain_rule());
  }
  // What the statement is about, and its kind, can't change after creation; the owner may only
  // revise the values listed above.
  for (const char* name : {"forum", "kind", "subjectType", "subject"}) s.field_rules.emplace(name, immutable_rule());
  return s;
}

}  // namespace ostrel_backend::schemas
