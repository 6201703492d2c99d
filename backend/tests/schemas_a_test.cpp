// The profile, discussion, comment, card, channel and videoPost schemas on a
// store over an on-disk database: their write rules, capabilities and field
// views as the schema methods answer them, against hand-written maps; and
// what document.add and document.edit accept and refuse under them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/schemas/card.h"
#include "backend/schemas/channel.h"
#include "backend/schemas/comment.h"
#include "backend/schemas/common.h"
#include "backend/schemas/discussion.h"
#include "backend/schemas/profile.h"
#include "backend/schemas/video_post.h"
#include "backend/tests/schema_store.h"
#include "document-store/store.h"
#include "i18n/i18n.h"

namespace ostrel_backend::schemas {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Map;
using cb::Value;

// 32-byte identities, as the schemas' uid fields ask.
const Value kAlice(cb::Bytes(32, 0xa1));
// In the two permission tests Bob is the plain member, Carol the admin and Dave the stranger,
// while Alice adds the parent documents and so owns them. Each id repeats its own byte, which
// makes it easy to spot in a failure message.
const Value kBob(cb::Bytes(32, 0xb0));
const Value kCarol(cb::Bytes(32, 0xc0));
const Value kDave(cb::Bytes(32, 0xd0));
// Fills any field that wants a hash. No test adds a document for it, yet cards with it as "ref"
// are accepted, so these cases also show that the reference need not lead to a stored document.
const Value kHash(cb::Bytes(32, 0x11));

// The whole reply, error count included. A case expected to fail with it must therefore break
// exactly one rule; a document with two faults would report another count and fail the comparison.
const char kInvalid1[] = "500 document.add: schema validation failed: 1 error(s)";

// A language map {"en": e, "fi": f} with both texts present becomes e, so
// that expectations read in English; a map missing its Finnish text (a key
// absent from a catalogue) stays a map and fails the comparison.
Value english(const Value& v) {
  // Lists are walked too, because labels sit inside list elements, such as the "actions" of a
  // capabilities answer.
  if (v.is_array()) {
    Array out;
    for (const auto& x : v.as_array()) out.push_back(english(x));
    return Value(std::move(out));
  }
  if (!v.is_map()) return v;
  const Map& m = v.as_map();
  // An empty text counts as missing, so a catalogue entry left blank in either language shows up
  // as an uncollapsed map.
  const auto is = [](const cb::Entry& e, const char* key) {
    return e.first.is_text() && e.first.as_text() == key && e.second.is_text() && !e.second.as_text().empty();
  };
  // The check goes by position: "en" first, "fi" second, and nothing else. A language map with a
  // third language, or in the other order, stays a map and so shows up in the comparison.
  if (m.size() == 2 && is(m[0], "en") && is(m[1], "fi")) return m[0].second;
  // Any other map is rebuilt with its keys and their order untouched and only its values
  // projected, so language maps are found at every depth and the order of entries still takes part
  // in the comparison.
  Map out;
  for (const auto& [k, x] : m) out.emplace_back(k, english(x));
  return Value(std::move(out));
}

// Text of `n` code points cycling through one, two and four UTF-8 bytes
// (the last two UTF-16 units), so a limit on bytes or UTF-16 units differs.
std::string text_of(std::size_t n) {
  // The three characters take 1, 2 and 4 bytes, and 1, 1 and 2 UTF-16 units. text_of(64) has 22,
  // 21 and 21 of them: 148 bytes and 85 UTF-16 units for 64 code points, so a limit of 64 counted
  // in either other unit would refuse it.
  static const char* const kChars[] = {"a", "\xc3\xa4", "\xf0\x9f\x98\x80"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[i % 3];
  return out;
}

// The three properties are the ones the schemas require of a file; the tests take one away, or
// replace one, to make a faulty file out of a complete one.
Value file(const char* name = "f.bin", const char* type = "application/octet-stream") {
  return Map{{"hash", kHash}, {"name", name}, {"type", type}};
}

// Takes the role as free text so that a role the schemas do not know, "owner", can be built as
// well.
Value member(const Value& uid, const char* role) { return Map{{"userId", uid}, {"role", role}}; }

// The least document of each type that its schema accepts.
Map minimal(const std::string& type) {
  // Tests start from these documents and change one thing, so a refusal can be put down to that
  // change. If a schema gains a required field, it has to be added here, or the cases expected to
  // be accepted will fail.
  if (type == "discussion") return {{"name", "Talk"}};
  if (type == "comment") return {{"comment", "Hello"}};
  if (type == "card") return {{"ref", kHash}, {"refType", "videoPost"}, {"title", "A video"}, {"standard", "v1"}};
  if (type == "channel") return {{"name", "Films"}};
  if (type == "videoPost") {
    return {{"title", "Clip"}, {"description", "A clip"}, {"videoFile", file("clip.mp4", "video/mp4")}};
  }
  // Reached for "profile", which has no required field. A mistyped type name also ends here, with
  // an empty document instead of an error.
  return {};
}

// `doc` with the top-level entry `key` set to `value` (replaced or appended).
Map with(Map doc, const std::string& key, Value value) {
  // The document is taken by value, so the caller's map is left as it was and calls can be nested.
  // A replaced entry keeps its place, and the search ends at the first match.
  for (auto& [k, v] : doc) {
    if (k.is_text() && k.as_text() == key) {
      v = std::move(value);
      return doc;
    }
  }
  // A key that was not there goes to the end, which is how optional fields such as "members" or
  // "parent" are added to a minimal document.
  doc.emplace_back(key, std::move(value));
  return doc;
}

Map without(Map doc, const std::string& key) {
  // Keys that are not text are left alone, and a key that is absent leaves the document unchanged
  // without complaint, so a misspelt name here would yield a valid document and a failed "refused"
  // case.
  std::erase_if(doc, [&](const cb::Entry& e) { return e.first.is_text() && e.first.as_text() == key; });
  return doc;
}

// One row of a table for expect_accepted_or_invalid: `doc` is complete as it stands and `name`
// appears only in the failure message.
struct DocCase {
  const char* name;
  const char* type;
  Map doc;
  bool accepted;
};

// GoogleTest builds a new fixture for each test, and the base's SetUp then opens a database in a
// scratch directory of its own and registers these schemas, so documents added by one test are not
// seen by the next.
class SchemasTest : public testing::TypeSchemaStore {
 protected:
  // Called by the base's SetUp, which registers the schemas one after another in this order and
  // stops the test if one is refused. A type missing here is unknown to the store and to the
  // schema methods that the tests call.
  std::vector<ds::TypeSchema> schemas() override {
    return {profile_schema(), discussion_schema(), comment_schema(),
            card_schema(),    channel_schema(),    video_post_schema()};
  }

  // A schema method's answer for `type`, language maps in English.
  std::string view(std::string_view op, const char* type) {
    // The result is one line of text, so a difference anywhere in the answer, the order of keys
    // included, fails the comparison.
    return cb::diagnostic(english(client->ok(op, Array{type})));
  }

  // "ok" with the data in `data`, or the error as "code text".
  std::string answer(std::string_view op, Value args, Value* data = nullptr) {
    // `last` belongs to the fixture and is overwritten by each successful call, so the data is
    // copied out at once. On an error `data` keeps what it had; a caller that goes on to use it
    // must have checked for "ok".
    std::string result = call(op, std::move(args));
    if (data != nullptr && result == "ok") *data = last;
    return result;
  }
  std::string add(const Value& author, const std::string& type, Map doc, Value* hash = nullptr) {
    // The author is an ordinary argument, which lets one client act as any of the four identities.
    // On success the answer's data, stored through `hash`, is what later calls pass as "parent",
    // "replyTo" or the document to edit.
    return answer("document.add", Array{author, type, Value(std::move(doc))}, hash);
  }
  // Each case's document added by alice: accepted, or refused by one schema error.
  void expect_accepted_or_invalid(const std::vector<DocCase>& cases) {
    // These are non-fatal checks, so one wrong case does not hide the ones after it. The document
    // is copied for each call, and the table stays intact.
    for (const auto& c : cases) EXPECT_EQ(add(kAlice, c.type, c.doc), c.accepted ? "ok" : kInvalid1) << c.name;
  }
  // A document of alice's that carries the write rules its schema declares.
  Value add_with_rules(const std::string& type, Map doc) {
    // The rules are fetched from the schema method instead of being repeated here, so the
    // permission tests run under what the schema declares. The entry is appended without looking
    // for an earlier one: `doc` must not carry "write" already.
    doc.emplace_back("write", client->ok("schema.writeRules", Array{type}));
    Value hash;
    // Should the document be refused, the test carries on with an empty value as its hash, and the
    // cases that use it as a parent will fail too; the first failure reported is the one to look
    // at.
    EXPECT_EQ(add(kAlice, type, std::move(doc), &hash), "ok") << type;
    return hash;
  }
};

TEST_F(SchemasTest, WriteRulesAreTheDeclaredOnes) {
  // Two differences in these rules decide results in WhoMayCreateChildren. A discussion's rule for
  // creating comments names the roles admin and member only, while a channel's rule for creating
  // videos names "uid" as well. And a comment lets "any" create comments below it. A card declares
  // no rules at all, which shows as an empty map, not as a missing answer.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"profile", R"({"$delete": "uid", "*": "uid"})"},
      {"discussion",
       R"({"$delete": ["^uid", {"role": "admin"}], )"
       R"("$child": {"comment": {"$create": [{"role": "admin"}, {"role": "member"}], )"
       R"("$delete": ["uid", "^uid", {"role": "admin"}], "*": "uid"}}, )"
       R"("*": ["^uid", {"role": "admin"}], )"
       R"("members": {"allow": {"role": "admin"}, "add": {"role": "admin"}, "remove": {"role": "admin"}}, )"
       R"("settings": {"role": "admin"}, "uid": "uid"})"},
      {"comment", R"({"$delete": "uid", "$child": {"comment": {"$create": "any", "*": "any"}}, )"
                  R"("*": "uid", "write": "uid"})"},
      {"card", "{}"},
      {"channel", R"({"$delete": ["uid", {"role": "admin"}], )"
                  R"("$child": {"videoPost": {"$create": ["uid", {"role": "admin"}, {"role": "member"}], )"
                  R"("$delete": ["^uid", {"role": "admin"}], "*": "^uid"}}, )"
                  R"("*": ["uid", {"role": "admin"}], )"
                  R"("members": {"allow": {"role": "admin"}, "add": {"role": "admin"}, "remove": {"role": "admin"}}, )"
                  R"("uid": "uid", "write": "uid"})"},
      {"videoPost", R"({"$delete": "uid", "$child": {"discussion": {"$create": "uid", "$delete": "^uid", )"
                    R"("*": "^uid"}}, "*": "uid"})"},
  };
  for (const auto& [type, rules] : expected) EXPECT_EQ(view("schema.writeRules", type), rules) << type;
}

TEST_F(SchemasTest, CapabilitiesAreTheDeclaredOnes) {
  // The same three entries occur in the discussion's and the channel's lists. The text ends with a
  // comma and a space because both lists go on after it; it cannot be placed last as it is.
  const std::string members_actions =
      R"({"key": "members", "label": "Manage members", "icon": "people", "category": "access"}, )"
      R"({"key": "members.add", "label": "Add member", "icon": "person-add", "category": "access"}, )"
      R"({"key": "members.remove", "label": "Remove member", "icon": "person-remove", "category": "access"}, )";
  // The action keys are paths into the write rules of the test above: "$child.comment.$create" is
  // the "$create" entry under "comment" under "$child", and "members.add" the "add" entry under
  // "members". So a rule added or renamed in a schema is likely to need a change in both tables.
  // The card, having no rules, has an empty list of actions.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"profile",
       R"({"type": "profile", "meta": {"label": "Profile", "description": "User profile information", )"
       R"("icon": "person"}, "fields": {)"
       R"("alias": {"label": "Display name", "placeholder": "Your name..."}, "brief": {"label": "Bio"}, )"
       R"("firstname": {"label": "First name"}, "image": {"label": "Profile picture"}, )"
       R"("lastname": {"label": "Last name"}, )"
       R"("status": {"label": "Status", "placeholder": "What are you up to?"}}, "actions": [)"
       R"({"key": "$delete", "label": "Delete profile", "description": "Remove your profile", "icon": "trash", )"
       R"("category": "danger", "confirm": "Delete your profile?"}, )"
       R"({"key": "*", "label": "Edit profile", "description": "Update your profile information", )"
       R"("icon": "edit", "category": "content"}], )"
       R"("share": {"public": {"license": "ZID"}, )"
       R"("description": "Profiles are public so they sync to all peers"}})"},
      {"discussion",
       R"({"type": "discussion", "meta": {"label": "Discussion", "description": "A group conversation with members", )"
       R"("icon": "chat-bubble"}, "fields": {)"
       R"("avatar": {"label": "Avatar"}, "description": {"label": "Description"}, )"
       R"("members": {"label": "Members", "temporal": {"table": "discussion_members", "key": "userId"}}, )"
       R"("name": {"label": "Name", "placeholder": "Discussion name..."}, "settings": {"label": "Settings"}}, )"
       R"("actions": [)"
       R"({"key": "$delete", "label": "Delete discussion", )"
       R"("description": "Permanently delete this discussion and all messages", "icon": "trash", )"
       R"("category": "danger", "confirm": "Are you sure? This cannot be undone."}, )"
       R"({"key": "$child.comment.$create", "label": "Add comment", )"
       R"("description": "Post a new message in this discussion", "icon": "chat", "category": "content"}, )"
       R"({"key": "$child.comment.$delete", "label": "Delete comment", "icon": "trash", "category": "danger"}, )"
       R"({"key": "$child.comment.*", "label": "Edit comment"}, )"
       R"({"key": "*", "label": "Edit discussion", "description": "Change name, description, or avatar", )"
       R"("icon": "edit", "category": "content"}, )" +
           members_actions +
           R"({"key": "settings", "label": "Change settings", "icon": "settings", "category": "settings"}, )"
           R"({"key": "uid", "label": "Transfer ownership", )"
           R"("description": "Transfer discussion ownership to another member", "icon": "swap-horiz", )"
           R"("category": "danger", "confirm": "Transfer ownership? You will lose owner privileges."}]})"},
      {"comment",
       R"({"type": "comment", "meta": {"label": "Comment", "description": "A message or reply", "icon": "chat"}, )"
       R"("fields": {"comment": {"label": "Message", "placeholder": "Write a message..."}, )"
       R"("files": {"label": "Attachments"}, )"
       R"("replyTo": {"label": "Reply to", "description": "Parent comment this is a reply to"}}, "actions": [)"
       R"({"key": "$delete", "label": "Delete comment", "description": "Remove this comment", "icon": "trash", )"
       R"("category": "danger", "confirm": "Delete this comment?"}, )"
       R"({"key": "$child.comment.$create", "label": "Reply", "description": "Reply to this comment", )"
       R"("icon": "reply", "category": "content"}, )"
       R"({"key": "$child.comment.*", "label": "Set reply fields"}, )"
       R"({"key": "*", "label": "Edit comment", "description": "Change the message text or attachments", )"
       R"("icon": "edit", "category": "content"}, )"
       R"({"key": "write", "label": "Change permissions", "description": "Enable or disable replies", )"
       R"("icon": "lock", "category": "settings"}]})"},
      {"card", R"({"type": "card", "meta": {"label": "Card", )"
               R"("description": "Compact public discovery card for another document", "icon": "card"}, "fields": {)"
               R"("duration": {"label": "Duration"}, "parentRef": {"label": "Parent of the referenced document"}, )"
               R"("poster": {"label": "Poster"}, "ref": {"label": "Referenced document"}, )"
               R"("refType": {"label": "Referenced type"}, "standard": {"label": "Card standard"}, )"
               R"("summary": {"label": "Summary"}, "tags": {"label": "Tags"}, "title": {"label": "Title"}}, )"
               R"("actions": []})"},
      {"channel",
       R"({"type": "channel", "meta": {"label": "Channel", "description": "A video channel", )"
       R"("icon": "video-library"}, "fields": {)"
       R"("avatar": {"label": "Avatar"}, "banner": {"label": "Banner"}, "description": {"label": "Description"}, )"
       R"("members": {"label": "Members", "temporal": {"table": "channel_members", "key": "userId"}}, )"
       R"("name": {"label": "Name", "placeholder": "Channel name..."}}, "actions": [)"
       R"({"key": "$delete", "label": "Delete channel", )"
       R"("description": "Permanently delete this channel and all videos", "icon": "trash", )"
       R"("category": "danger", "confirm": "Are you sure? This will delete all videos."}, )"
       R"({"key": "$child.videoPost.$create", "label": "Add video", )"
       R"("description": "Upload a new video to this channel", "icon": "video-add", "category": "content"}, )"
       R"({"key": "$child.videoPost.$delete", "label": "Delete video"}, )"
       R"({"key": "$child.videoPost.*", "label": "Edit video"}, )"
       R"({"key": "*", "label": "Edit channel", "description": "Change name, description, or images", )"
       R"("icon": "edit", "category": "content"}, )" +
           members_actions +
           R"({"key": "uid", "label": "Transfer ownership", )"
           R"("description": "Transfer this channel to another user. You will lose all access.", )"
           R"("icon": "swap-horiz", "category": "danger", )"
           R"("confirm": "Are you sure? You will lose all access to this channel."}, )"
           R"({"key": "write", "label": "Change permissions", )"
           R"("description": "Modify who can edit, delete, or manage this channel", "icon": "shield", )"
           R"("category": "access"}]})"},
      {"videoPost",
       R"({"type": "videoPost", "meta": {"label": "Video", )"
       R"("description": "A video post with title and description", "icon": "video"}, "fields": {)"
       R"("bannerImage": {"label": "Thumbnail"}, "description": {"label": "Description"}, )"
       R"("tags": {"label": "Tags"}, "title": {"label": "Title", "placeholder": "Video title..."}, )"
       R"("videoFile": {"label": "Video file"}}, "actions": [)"
       R"({"key": "$delete", "label": "Delete video", "description": "Remove this video", "icon": "trash", )"
       R"("category": "danger", "confirm": "Delete this video?"}, )"
       R"({"key": "$child.discussion.$create", "label": "Create discussion", )"
       R"("description": "Create discussion for this video", "icon": "chat", "category": "content"}, )"
       R"({"key": "$child.discussion.$delete", "label": "Delete discussion"}, )"
       R"({"key": "$child.discussion.*", "label": "Edit discussion"}, )"
       R"({"key": "*", "label": "Edit video", "description": "Change title, description, or thumbnail", )"
       R"("icon": "edit", "category": "content"}]})"},
  };
  for (const auto& [type, caps] : expected) EXPECT_EQ(view("schema.capabilities", type), caps) << type;
}

// The field views show kinds, required flags, enum values, references and
// the shape of nested fields; the hints no view shows are checked on the
// schema records.
TEST_F(SchemasTest, FieldViewsAreTheDeclaredOnes) {
  // Within this test the name hides the helper function file(). The fragment closes "properties"
  // but not the object around it, which is why the text after each use begins with a closing
  // brace.
  const std::string file = R"("properties": {"hash": {"type": "hash", "required": true}, )"
                           R"("name": {"type": "string", "required": true}, )"
                           R"("type": {"type": "string", "required": true}})";
  // Unlike the fragment above, this one closes everything it opens, so the text after it goes
  // straight on with a comma. Only "userId" is required; the test of required fields accepts a
  // member without a role for that reason.
  const std::string members =
      R"("members": {"type": "array", "required": false, "label": "Members", "items": {"type": "object", )"
      R"("properties": {"role": {"type": "enum", "required": false, "label": "Role", "values": ["admin", "member"]}, )"
      R"("userId": {"type": "uid", "required": true, "label": "User"}}}})";
  // Labels are compared in English, through the same projection as the other views. The video file
  // spells its properties out because it has two more than a plain file, "duration" and
  // "resolution", and they fall between the shared ones.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"profile", R"({"alias": {"type": "string", "required": false, "label": "Display name"}, )"
                  R"("brief": {"type": "string", "required": false, "label": "Bio"}, )"
                  R"("firstname": {"type": "string", "required": false, "label": "First name"}, )"
                  R"("image": {"type": "object", "required": false, "label": "Profile picture", )" +
                      file +
                      R"(}, "lastname": {"type": "string", "required": false, "label": "Last name"}, )"
                      R"("status": {"type": "string", "required": false, "label": "Status"}})"},
      {"discussion",
       R"({"avatar": {"type": "object", "required": false, "label": "Avatar", )" + file +
           R"(}, "description": {"type": "string", "required": false, "label": "Description"}, )" + members +
           R"(, "name": {"type": "string", "required": true, "label": "Name"}, )"
           R"("settings": {"type": "object", "required": false, "label": "Settings", "properties": {)"
           R"("allowAttachments": {"type": "boolean", "required": false, "label": "Allow attachments"}, )"
           R"("allowImages": {"type": "boolean", "required": false, "label": "Allow images"}, )"
           R"("allowVideos": {"type": "boolean", "required": false, "label": "Allow videos"}, )"
           R"("maxMessageLength": {"type": "number", "required": false, "label": "Max message length"}}}})"},
      {"comment", R"({"comment": {"type": "string", "required": true, "label": "Message"}, )"
                  R"("files": {"type": "array", "required": false, "label": "Attachments", )"
                  R"("items": {"type": "object", "required": false, )" +
                      file +
                      R"(}}, "replyTo": {"type": "hash", "required": false, "label": "Reply to", )"
                      R"("description": "Parent comment this is a reply to", "refDoc": "comment"}})"},
      {"card", R"({"duration": {"type": "number", "required": false, "label": "Duration"}, )"
               R"("parentRef": {"type": "hash", "required": false, "label": "Parent of the referenced document"}, )"
               R"("poster": {"type": "object", "required": false, "label": "Poster", )" +
                   file +
                   R"(}, "ref": {"type": "hash", "required": true, "label": "Referenced document"}, )"
                   R"("refType": {"type": "string", "required": true, "label": "Referenced type"}, )"
                   R"("standard": {"type": "string", "required": true, "label": "Card standard"}, )"
                   R"("summary": {"type": "string", "required": false, "label": "Summary"}, )"
                   R"("tags": {"type": "array", "required": false, "label": "Tags", )"
                   R"("items": {"type": "string", "required": false}}, )"
                   R"("title": {"type": "string", "required": true, "label": "Title"}})"},
      {"channel", R"({"avatar": {"type": "object", "required": false, "label": "Avatar", )" + file +
                      R"(}, "banner": {"type": "object", "required": false, "label": "Banner", )" + file +
                      R"(}, "description": {"type": "string", "required": false, "label": "Description"}, )" + members +
                      R"(, "name": {"type": "string", "required": true, "label": "Name"}})"},
      {"videoPost", R"({"bannerImage": {"type": "object", "required": false, "label": "Thumbnail", )" + file +
                        R"(}, "description": {"type": "string", "required": true, "label": "Description"}, )"
                        R"("tags": {"type": "array", "required": false, "label": "Tags", )"
                        R"("items": {"type": "string", "required": false}}, )"
                        R"("title": {"type": "string", "required": true, "label": "Title"}, )"
                        R"("videoFile": {"type": "object", "required": true, "label": "Video file", "properties": {)"
                        R"("duration": {"type": "number", "required": false, "label": "Duration"}, )"
                        R"("hash": {"type": "hash", "required": true}, "name": {"type": "string", "required": true}, )"
                        R"("resolution": {"type": "string", "required": false, "label": "Resolution"}, )"
                        R"("type": {"type": "string", "required": true}}}})"},
  };
  for (const auto& [type, fields] : expected) {
    Value view = english(client->ok("schema.get", Array{type}));
    // The answer holds more than the fields; only that part is compared, so a change to the type's
    // label or icon is caught by the capabilities test and not here.
    EXPECT_EQ(cb::diagnostic(*field(view, "fields")), fields) << type;
  }

  using W = ds::Widget;
  using D = ds::Display;
  // One field with its expected hints. An empty optional is an expectation too: it says that the
  // schema sets no such hint, not that the hint goes unchecked.
  struct Hint {
    const char* type;
    ds::FieldSchema field;
    std::optional<W> widget;
    std::optional<D> display;
    std::optional<std::string> ref_display;
  };
  const auto top = [&](const char* type, const char* name) {
    // The lambda's return type is a plain value, so the field is copied out of the schema and does
    // not depend on the record that get_schema returned for this one expression.
    return services->store->get_schema(type)->fields.at(name);
  };
  const auto item = [&](const char* type, const char* name, const char* property) {
    // For lists whose elements are objects with named properties, as "members" is. If `items` held
    // its other form, std::get would throw and the test would fail here, before any hint is
    // compared.
    return std::get<ds::FieldMap>(top(type, name).items).at(property);
  };
  // The attachments of a comment use the other form of `items`, a single boxed field schema for
  // the element, hence the direct std::get in that row; its hint sits on the element, not on the
  // list. The card's poster expects no hints at all, in contrast to the profile's picture and the
  // video's banner, which are files with the image widget.
  const std::vector<Hint> hints = {
      {"profile", top("profile", "brief"), {}, D::Textarea, {}},
      {"profile", top("profile", "image"), W::Image, {}, {}},
      {"discussion", top("discussion", "description"), {}, D::Textarea, {}},
      {"discussion", top("discussion", "avatar"), W::File, {}, {}},
      {"discussion", item("discussion", "members", "userId"), {}, {}, "alias"},
      {"comment", top("comment", "comment"), {}, D::Markdown, {}},
      {"comment", *std::get<ds::Boxed<ds::FieldSchema>>(top("comment", "files").items), W::File, {}, {}},
      {"comment", top("comment", "replyTo"), {}, {}, "comment"},
      {"card", top("card", "poster"), {}, {}, {}},
      {"channel", top("channel", "description"), {}, D::Textarea, {}},
      {"channel", top("channel", "banner"), W::File, {}, {}},
      {"channel", item("channel", "members", "userId"), {}, {}, "alias"},
      {"videoPost", top("videoPost", "description"), {}, D::Markdown, {}},
      {"videoPost", top("videoPost", "videoFile"), W::Video, {}, {}},
      {"videoPost", top("videoPost", "bannerImage"), W::Image, {}, {}},
  };
  // The type alone labels a failure, so with several rows of the same type the values printed have
  // to tell which field it was.
  for (const auto& h : hints) {
    EXPECT_EQ(h.field.widget, h.widget) << h.type;
    EXPECT_EQ(h.field.display, h.display) << h.type;
    EXPECT_EQ(h.field.refDisplay, h.ref_display) << h.type;
  }

  // Members with the roles admin and member, highest first.
  for (const char* type : {"discussion", "channel"}) {
    auto config = services->store->type_config(type);
    // A fatal check, because the next line reads through both the configuration and its optional
    // membership.
    ASSERT_TRUE(config && config->membership) << type;
    EXPECT_EQ(*config->membership, (ds::MemberDecl{"members", "userId", {"admin", "member"}, "role"})) << type;
  }
}

// Every language map holds the catalogues' own texts: Finnish as well as
// English (the projection above drops it), not something made up here.
TEST_F(SchemasTest, TextsComeFromBothCatalogues) {
  const Value caps = client->ok("schema.capabilities", Array{"profile"});
  const Value& label = *field(*field(caps, "meta"), "label");
  // Compared as a whole map, so a third language or a missing one fails as well. The Finnish text
  // is looked up in the catalogue, not written out, so a better translation does not break the
  // test.
  EXPECT_EQ(label, Value(Map{{"en", "Profile"}, {"fi", i18n::loc("schema.profile.label").at("fi")}}));
  // Guards against a catalogue, or a fallback, that gives the English word for Finnish: the
  // comparison above would pass then, as both sides come from the same place.
  EXPECT_NE(field(label, "fi")->as_text(), "Profile");
  // A key in neither catalogue gives an empty map, not the key itself as text. Such a map is not
  // collapsed by english(), so a mistyped key in a schema shows up in the views.
  EXPECT_EQ(language_map("schema.nothing.here"), LanguageMap{});
}

TEST_F(SchemasTest, ASecondRegistrationLeavesTheFirstInForce) {
  auto first = services->store->get_schema("profile");
  ds::TypeSchema again = profile_schema();
  // The second schema has the same name but no fields, so it would be noticeably laxer if it took
  // the first one's place.
  again.fields.clear();
  auto refused = services->store->register_type_schema(again, ds::RenderKey::standard(), ds::RenderKey::standard());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "type 'profile' is already registered");
  EXPECT_EQ(services->store->get_schema("profile"), first);
  // Checks the effect as well as the record: the limit of 64 on the alias still refuses 65 code
  // points. Under the schema without fields there would be no such limit to break.
  EXPECT_EQ(add(kAlice, "profile", {{"alias", text_of(65)}}), kInvalid1);
}

// Limits count code points: the text at the limit is longer than it in
// bytes and in UTF-16 units, and is accepted; one more code point is not.
TEST_F(SchemasTest, TextLimitsCountCodePoints) {
  using Make = std::function<Map(std::string)>;
  // Each of these helpers returns a function from the text under test to a complete document. The
  // captures are by copy, because the returned function is called from the table long after the
  // helper has returned. minimal() runs at each call, so the two documents of a case share
  // nothing.
  const auto top = [](const char* type, const char* key) -> Make {
    return [=](std::string s) { return with(minimal(type), key, Value(std::move(s))); };
  };
  const auto in_object = [](const char* type, const char* key, const char* property) -> Make {
    return [=](std::string s) {
      // Starts from a complete file, so the text under test is its only doubtful part. "name" and
      // "type" are replaced, while "resolution" is not there yet and gets appended. The banner
      // image is built from the same video file; its schema limits the length of the type and does
      // not ask for an image.
      Map object = file("v.mp4", "video/mp4").as_map();
      object = with(std::move(object), property, Value(std::move(s)));
      return with(minimal(type), key, Value(std::move(object)));
    };
  };
  const auto in_file_list = [](const char* property) -> Make {
    return [=](std::string s) {
      // Two levels of with(): the inner one changes a property of the file, the outer one puts the
      // list with that file into the comment.
      return with(minimal("comment"), "files", Array{Value(with(file().as_map(), property, Value(std::move(s))))});
    };
  };
  const auto tag = [](const char* type) -> Make {
    // The text under test is the second tag, after a valid one, so a check that looked at the
    // first element alone would let the long tag through and fail the case.
    return [=](std::string s) { return with(minimal(type), "tags", Array{"ok", Value(std::move(s))}); };
  };
  struct Case {
    const char* name;
    const char* type;
    // In code points; the loop below derives both texts from it, so a changed limit in a schema
    // needs a change in this one number.
    std::size_t limit;
    Make make;
  };
  const std::vector<Case> cases = {
      {"profile.alias", "profile", 64, top("profile", "alias")},
      {"profile.firstname", "profile", 64, top("profile", "firstname")},
      {"profile.lastname", "profile", 64, top("profile", "lastname")},
      {"profile.status", "profile", 256, top("profile", "status")},
      {"profile.brief", "profile", 1024, top("profile", "brief")},
      {"discussion.name", "discussion", 128, top("discussion", "name")},
      {"discussion.description", "discussion", 1024, top("discussion", "description")},
      {"comment.comment", "comment", 8192, top("comment", "comment")},
      {"comment.files.name", "comment", 256, in_file_list("name")},
      {"comment.files.type", "comment", 64, in_file_list("type")},
      {"card.refType", "card", 64, top("card", "refType")},
      {"card.title", "card", 256, top("card", "title")},
      {"card.summary", "card", 1024, top("card", "summary")},
      {"card.tags", "card", 64, tag("card")},
      {"card.standard", "card", 32, top("card", "standard")},
      {"channel.name", "channel", 128, top("channel", "name")},
      {"channel.description", "channel", 1024, top("channel", "description")},
      {"videoPost.title", "videoPost", 256, top("videoPost", "title")},
      {"videoPost.description", "videoPost", 8192, top("videoPost", "description")},
      {"videoPost.videoFile.name", "videoPost", 256, in_object("videoPost", "videoFile", "name")},
      {"videoPost.videoFile.type", "videoPost", 64, in_object("videoPost", "videoFile", "type")},
      {"videoPost.videoFile.resolution", "videoPost", 32, in_object("videoPost", "videoFile", "resolution")},
      {"videoPost.bannerImage.name", "videoPost", 256, in_object("videoPost", "bannerImage", "name")},
      {"videoPost.bannerImage.type", "videoPost", 64, in_object("videoPost", "bannerImage", "type")},
      {"videoPost.tags", "videoPost", 64, tag("videoPost")},
  };
  for (const auto& c : cases) {
    // The accepted text comes first for a reason when reading a failure: if it is refused too, the
    // document is wrong in some other way and the refusal on the next line says nothing about the
    // limit.
    EXPECT_EQ(add(kAlice, c.type, c.make(text_of(c.limit))), "ok") << c.name;
    EXPECT_EQ(add(kAlice, c.type, c.make(text_of(c.limit + 1))), kInvalid1) << c.name;
  }
}

TEST_F(SchemasTest, RequiredFieldsAndNestedRequiredProperties) {
  // Leaves out the id but has a valid role, so that the missing id is the one error counted.
  const Map member_without_id{{"role", "member"}};
  const Map file_without_hash = without(file().as_map(), "hash");
  // Besides top-level fields the table covers properties required inside an optional object or
  // list: a profile needs no image, but an image that is given must be a complete file. The
  // accepted rows keep the rule from being read too strictly, such as a member without a role.
  const std::vector<DocCase> cases = {
      {"profile may be empty", "profile", {}, true},
      {"profile image without name", "profile", {{"image", without(file().as_map(), "name")}}, false},
      {"discussion without name", "discussion", without(minimal("discussion"), "name"), false},
      {"discussion member without role", "discussion",
       with(minimal("discussion"), "members", Array{Map{{"userId", kBob}}}), true},
      {"discussion member without userId", "discussion",
       with(minimal("discussion"), "members", Array{member_without_id}), false},
      {"comment without comment", "comment", {{"replyTo", kHash}}, false},
      {"comment attachment without hash", "comment", with(minimal("comment"), "files", Array{file_without_hash}),
       false},
      {"card without ref", "card", without(minimal("card"), "ref"), false},
      {"card without refType", "card", without(minimal("card"), "refType"), false},
      {"card without title", "card", without(minimal("card"), "title"), false},
      {"card without standard", "card", without(minimal("card"), "standard"), false},
      {"card poster without type", "card", with(minimal("card"), "poster", without(file().as_map(), "type")), false},
      {"channel without name", "channel", without(minimal("channel"), "name"), false},
      {"channel banner without type", "channel", with(minimal("channel"), "banner", without(file().as_map(), "type")),
       false},
      {"channel avatar complete", "channel", with(minimal("channel"), "avatar", file()), true},
      {"videoPost without title", "videoPost", without(minimal("videoPost"), "title"), false},
      {"videoPost without description", "videoPost", without(minimal("videoPost"), "description"), false},
      {"videoPost without videoFile", "videoPost", without(minimal("videoPost"), "videoFile"), false},
      {"videoPost videoFile without hash", "videoPost", with(minimal("videoPost"), "videoFile", file_without_hash),
       false},
      {"videoPost bannerImage without name", "videoPost",
       with(minimal("videoPost"), "bannerImage", without(file().as_map(), "name")), false},
  };
  expect_accepted_or_invalid(cases);
}

TEST_F(SchemasTest, ValueKindsAndRoles) {
  // One byte short of 32. It serves both as a member's id and as a hash in "replyTo", since the
  // two kinds are checked for length separately.
  const Value short_id(cb::Bytes(31, 0xb0));
  // Number fields take integers and fractions alike, 500 and 190.5, but not text that looks like a
  // number, "500". "owner" is refused as a role because the owner is given by the document's "uid"
  // and the enum has only admin and member.
  const std::vector<DocCase> cases = {
      {"discussion roles admin and member", "discussion",
       with(minimal("discussion"), "members", Array{member(kBob, "admin"), member(kCarol, "member")}), true},
      {"discussion role owner", "discussion", with(minimal("discussion"), "members", Array{member(kBob, "owner")}),
       false},
      {"channel role owner", "channel", with(minimal("channel"), "members", Array{member(kBob, "owner")}), false},
      {"member id of 31 bytes", "channel", with(minimal("channel"), "members", Array{member(short_id, "member")}),
       false},
      {"discussion settings", "discussion",
       with(minimal("discussion"), "settings", Map{{"allowImages", true}, {"maxMessageLength", 500}}), true},
      {"discussion setting of the wrong kind", "discussion",
       with(minimal("discussion"), "settings", Map{{"maxMessageLength", "500"}}), false},
      {"replyTo of 31 bytes", "comment", with(minimal("comment"), "replyTo", short_id), false},
      {"card duration as text", "card", with(minimal("card"), "duration", "3:10"), false},
      {"card duration and parentRef", "card", with(with(minimal("card"), "duration", 190.5), "parentRef", kHash), true},
      {"profile name as a number", "profile", {{"alias", 7}}, false},
      {"videoPost tags not a list", "videoPost", with(minimal("videoPost"), "tags", "news"), false},
  };
  expect_accepted_or_invalid(cases);
}

// Children are created under parents that carry their schema's write rules
// (as the web UI gives a new document): who may create which child.
TEST_F(SchemasTest, WhoMayCreateChildren) {
  // Alice is left out of the list on purpose: she owns the parents added below, so a case that
  // lets her in must do so through "uid" and not through a role.
  const Value members = Array{member(kBob, "member"), member(kCarol, "admin")};
  const Value talk = add_with_rules("discussion", with(minimal("discussion"), "members", members));
  const Value films = add_with_rules("channel", with(minimal("channel"), "members", members));
  const Value note = add_with_rules("comment", minimal("comment"));
  const Value clip = add_with_rules("videoPost", minimal("videoPost"));

  // A different reply from kInvalid1: these documents satisfy their schemas, and it is the
  // parent's rules that refuse them. The text after the prefix says which rule, so a refusal for
  // the wrong reason fails the case.
  const std::string refused = "500 document.add: write-rule validation failed: ";
  // `author` and `parent` are references, so the table must be filled with named values that
  // outlive it, as the constants and the hashes above do; a temporary would be gone by the time
  // the loop runs.
  struct Case {
    const char* name;
    const Value& author;
    const char* type;
    const Value& parent;
    std::string expected;
  };
  // Two stages are visible in the replies. If the author may not create the child, that is the
  // single message; if he may, each field is checked in turn and the refused ones are listed with
  // "; " between them, in the order in which minimal() writes them.
  const std::vector<Case> cases = {
      {"a discussion member writes a message", kBob, "comment", talk, "ok"},
      {"a discussion admin writes a message", kCarol, "comment", talk, "ok"},
      {"a stranger may not", kDave, "comment", talk, refused + "Uid not allowed to create comment documents"},
      // The create rule names roles only: the owner writes as a member.
      {"nor the owner outside the members", kAlice, "comment", talk,
       refused + "Uid not allowed to create comment documents"},
      {"anyone replies to a comment", kDave, "comment", note, "ok"},
      {"the channel owner adds a video", kAlice, "videoPost", films, "ok"},
      {"a stranger may not add a video", kDave, "videoPost", films,
       refused + "Uid not allowed to create videoPost documents"},
      // A member passes the create rule, but the video's fields are the
      // channel owner's to set ("^uid").
      {"a member may not set a video's fields", kBob, "videoPost", films,
       refused + "title: Not allowed to set this field; description: Not allowed to set this field; "
                 "videoFile: Not allowed to set this field"},
      {"the video's author opens its discussion", kAlice, "discussion", clip, "ok"},
      {"nobody else does", kBob, "discussion", clip, refused + "Uid not allowed to create discussion documents"},
  };
  for (const auto& c : cases) {
    // The child carries no rules of its own here, just the least fields and its parent, so the
    // answer depends on the parent's rules.
    EXPECT_EQ(add(c.author, c.type, with(minimal(c.type), "parent", c.parent)), c.expected) << c.name;
  }

  // Messages as the page writes them: shared as their discussion is, with
  // the comment type's own rules; a reply stays the discussion's child and
  // names the comment it answers, so the discussion's members decide it.
  const Map shared = with(with(with(minimal("comment"), "parent", talk), "share", Map{{"ref", "parent"}}), "write",
                          client->ok("schema.writeRules", Array{"comment"}));
  // Receives the hash of Bob's first message, which the three replies below name in "replyTo".
  Value first;
  EXPECT_EQ(add(kBob, "comment", shared, &first), "ok");
  EXPECT_EQ(add(kCarol, "comment", with(shared, "replyTo", first)), "ok");
  EXPECT_EQ(add(kBob, "comment", with(shared, "replyTo", first)), "ok");
  // Set against "anyone replies to a comment" above: there the comment was the parent and its rule
  // "any" let Dave in. Here the parent is still the discussion, so the open rule of the comment in
  // "replyTo" does not help him.
  EXPECT_EQ(add(kDave, "comment", with(shared, "replyTo", first)),
            refused + "Uid not allowed to create comment documents");
}

// Edits of a channel by its owner, an admin, a member and a stranger.
TEST_F(SchemasTest, WhoMayEditAChannel) {
  const Value channel = add_with_rules(
      "channel", with(minimal("channel"), "members", Array{member(kBob, "member"), member(kCarol, "admin")}));
  // The method's name is part of the reply, so the prefix differs from the one for document.add.
  const std::string refused = "500 document.edit: write-rule validation failed: ";
  const Value rename = Map{{"$set", Map{{"name", "Renamed"}}}};
  // The channel starts with Bob at index 0 and Carol at index 1, so the pushed member would land
  // at index 2. That is where "members[2]" in the refusal comes from; adding a member to the
  // channel above changes it.
  const Value push_member = Map{{"$push", Map{{"members", member(kDave, "member")}}}};
  // The channel's own rules with every field opened to anyone.
  const Value open_up =
      Map{{"$set", Map{{"write", with(client->ok("schema.writeRules", Array{"channel"}).as_map(), "*", "any")}}}};
  // References again: the editors are constants and the updates are named values declared above
  // the table.
  struct Case {
    const char* name;
    const Value& editor;
    const Value& update;
    std::string expected;
  };
  // Refused edits first: each accepted one makes a new version.
  const std::vector<Case> cases = {
      {"a member may not rename", kBob, rename, refused + "name: Not allowed to modify this field"},
      {"a stranger may not rename", kDave, rename, refused + "name: Not allowed to modify this field"},
      {"a member may not add members", kBob, push_member, refused + "members[2]: Not allowed to modify this field"},
      {"an admin may not change the rules", kCarol, open_up, refused + "write.*: Not allowed to modify this field"},
      {"an admin renames", kCarol, rename, "ok"},
      {"an admin adds a member", kCarol, push_member, "ok"},
      {"the owner renames", kAlice, rename, "ok"},
      {"the owner changes the rules", kAlice, open_up, "ok"},
  };
  for (const auto& c : cases) {
    // All cases edit one channel, through the hash it was first added under, which stays valid
    // after the accepted edits. The order matters at the end as well: opening "*" to anyone would
    // let the member and the stranger rename, so it comes last. For Carol that same update is
    // refused at "write.*", the one entry it changes, because the channel's rule for "write" names
    // "uid" and no role.
    EXPECT_EQ(answer("document.edit", Array{c.editor, channel, c.update}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel_backend::schemas
