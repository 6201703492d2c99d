// Documents of the album, playlist, invite, subscription, workspacePublic,
// readCursor, appState and hostState types written through the generic
// document methods over a real store: which contents the schemas take,
// where their text limits lie (counted in code points), and who their
// write rules let change or delete a document.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backend/tests/schema_store.h"

namespace ostrel_backend::schemas::testing {
namespace {

// An identity id is 32 bytes, here one fill byte repeated: id_of(0x0a) is 0x0a 32 times. The
// length matters, as KindsAndValues has a userId of 31 bytes refused. The constants below differ
// by their fill alone.
cb::Bytes id_of(std::uint8_t fill) { return cb::Bytes(32, fill); }
// The author in both fixtures: add and create put this id in "uid" and also pass it as the acting
// identity of document.add. These constants live until the program ends, which lets Act hold plain
// pointers to them.
const cb::Bytes kOwner = id_of(0x0a);
const cb::Bytes kAdmin = id_of(0xad);
const cb::Bytes kMember = id_of(0xbe);
const cb::Bytes kInvitee = id_of(0x1e);
// In none of the created documents is this id the owner, a member or the invitee. It turns up in
// content once, as the new member that push_member tries to add.
const cb::Bytes kStranger = id_of(0x55);

// The defaults give a hash of the accepted length. Cases pass 16, 31 or 33 to get a wrong one, and
// the subscription edit passes another fill so that the new value differs from the stored one.
Value hash(std::size_t size = 32, std::uint8_t fill = 0x4a) { return Value(cb::Bytes(size, fill)); }

// `n` code points of one, two, three and four bytes in turn, so a limit
// counted in bytes or in UTF-16 units would refuse it.
std::string text(std::size_t n) {
  // Four code points in turn take 1 + 2 + 3 + 4 = 10 bytes and 1 + 1 + 1 + 2 = 5 UTF-16 units. So
  // text(32) is 80 bytes and 40 units, over a limit of 32 by either measure, yet exactly 32 code
  // points.
  static const char* const kChars[] = {"a", "\u00e4", "\u20ac", "\U0001F600"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kChars[i % 4];
  return s;
}

// A stored-file reference without `without`.
Value file(std::string_view without = "") {
  Map m;
  for (auto [key, value] : {std::pair<const char*, Value>{"hash", hash()}, {"name", "a.jpg"}, {"type", "image/jpeg"}}) {
    // The comparison is by content, because `without` is a string_view. Its empty default equals
    // none of the three keys, so file() is complete, while file("name") holds just hash and type.
    if (key != without) m.emplace_back(key, value);
  }
  return m;
}

// The smallest content of each type: its required fields alone.
Map minimal(std::string_view type) {
  // These lists must match what the schemas require. RequiredFields drops the entries one at a
  // time and expects a refusal, so an optional field added here fails that test, and a required
  // one left out makes the untouched content fail.
  if (type == "album" || type == "playlist") return {{"name", "Summer"}};
  if (type == "invite") return {{"context", hash()}, {"contextType", "discussion"}, {"invitee", Value(kInvitee)}};
  if (type == "subscription") return {{"channelHash", hash()}};
  if (type == "workspacePublic") return {{"org", hash()}, {"name", "Acme"}, {"standard", "org.v1"}};
  if (type == "readCursor") return {{"discussionHash", hash()}, {"lastReadTime", 1'700'000'000'000}};
  if (type == "appState") return {{"v", 1}, {"app", "ostrel"}};
  if (type == "hostState") return {{"v", 1}, {"hid", hash()}};
  // Records the failure without ending the test, so a mistyped type is named in the output while
  // the caller goes on with an empty map.
  ADD_FAILURE() << "no minimal content for " << type;
  return {};
}

// `content` with the type's required fields it does not set itself.
Map completed(std::string_view type, Map content) {
  // Lets a case state just the fields it is about. completed("album", {"photos": [...]}) gains
  // "name": "Summer" at the end, while completed("album", {"name": t}) gains nothing, because the
  // case's own name stands.
  for (const auto& [key, value] : minimal(type)) {
    // Without this check a required field that the case sets itself would be in the map twice, the
    // value under test beside the valid one.
    if (std::ranges::none_of(content, [&](const auto& entry) { return entry.first == key; })) {
      content.emplace_back(key, value);
    }
  }
  return content;
}

// Tries contents on document.add alone. Its documents carry no "write" entry, unlike those of
// SchemaWriteRules, and the tests here do not edit or delete them afterwards.
class SchemaValidation : public SchemaStore {
 protected:
  // "accepted", "refused" for a schema validation failure, or the answer.
  std::string add(std::string_view type, Value content) {
    // The content has to be a map without a "uid" of its own: its entries are appended behind this
    // one with no check for duplicates.
    Map doc{{"uid", Value(kOwner)}};
    for (auto& entry : content.as_map()) doc.push_back(entry);
    const std::string outcome = call("document.add", Array{Value(kOwner), type, Value(std::move(doc))});
    if (outcome == "ok") return "accepted";
    // The prefix names both the operation and the reason. Another error comes back word for word,
    // so a case that expects "refused" fails and shows the real answer instead of passing for the
    // wrong reason.
    if (outcome.starts_with("500 document.add: schema validation failed:")) return "refused";
    return outcome;
  }
};

TEST_F(SchemaValidation, RequiredFields) {
  for (const char* type : {"album", "playlist", "invite", "subscription", "workspacePublic", "readCursor",
                           "appState", "hostState"}) {
    const Map whole = minimal(type);
    // The untouched content goes first: once it is accepted, a refusal in the loop below can be
    // put down to the dropped field.
    EXPECT_EQ(add(type, whole), "accepted") << type;
    // Drops by position from a fresh copy, so exactly one field is missing per round. An invite is
    // tried without context, then contextType, then invitee; for a subscription the single round
    // leaves a document with "uid" alone.
    for (std::size_t drop = 0; drop < whole.size(); ++drop) {
      Map part = whole;
      part.erase(part.begin() + static_cast<std::ptrdiff_t>(drop));
      EXPECT_EQ(add(type, part), "refused") << type << " without " << whole[drop].first.as_text();
    }
  }
}

TEST_F(SchemaValidation, ItemsAndStoredFiles) {
  struct Case {
    // A std::string rather than a literal, because the stored-file cases below put their names
    // together at run time.
    std::string name;
    const char* type;
    Value content;
    const char* verdict;
  };
  const Value photo = Map{{"file", file()}};
  const Value track = Map{{"title", "Intro"}, {"file", file()}};
  // The rows leave out the type's other required fields, such as the album's name; the loop at the
  // end adds them through completed. The verdict then hangs on the nested entry that the row is
  // about.
  std::vector<Case> cases = {
      {"photo without caption", "album", Map{{"photos", Array{photo}}}, "accepted"},
      {"photo without file", "album", Map{{"photos", Array{Map{{"caption", "Beach"}}}}}, "refused"},
      {"track with title and file only", "playlist", Map{{"tracks", Array{track}}}, "accepted"},
      {"track without title", "playlist", Map{{"tracks", Array{Map{{"file", file()}}}}}, "refused"},
      {"track without file", "playlist", Map{{"tracks", Array{Map{{"title", "Intro"}}}}}, "refused"},
      {"member without role", "album", Map{{"members", Array{Map{{"userId", Value(kMember)}}}}}, "accepted"},
      {"member without userId", "playlist", Map{{"members", Array{Map{{"role", "member"}}}}}, "refused"},
      {"public member with userId only", "workspacePublic",
       Map{{"publicMembers", Array{Map{{"userId", Value(kMember)}}}}}, "accepted"},
      {"public member without userId", "workspacePublic", Map{{"publicMembers", Array{Map{{"title", "CEO"}}}}},
       "refused"},
      {"facts with further entries", "hostState",
       Map{{"facts", Map{{"type", "desktop"}, {"os", "linux"}, {"cpu", 8}}}}, "accepted"},
  };
  // Every stored-file reference needs its hash, name and type.
  const std::vector<std::pair<const char*, std::function<Value(Value)>>> places = {
      {"album", [](Value f) { return Map{{"cover", std::move(f)}}; }},
      {"album", [](Value f) { return Map{{"photos", Array{Map{{"file", std::move(f)}}}}}; }},
      {"playlist", [](Value f) { return Map{{"cover", std::move(f)}}; }},
      {"playlist", [](Value f) { return Map{{"tracks", Array{Map{{"title", "Intro"}, {"file", std::move(f)}}}}}; }},
      {"workspacePublic", [](Value f) { return Map{{"logo", std::move(f)}}; }},
  };
  // Five places in four forms give twenty cases on top of the ten rows above. The number in a name
  // is the index into places: "file 3 without hash" is the file of a playlist track.
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& [type, place] = places[i];
    // The same place must also take a complete reference. Otherwise a refusal below could come
    // from the map around the file rather than from the missing part.
    cases.push_back({"file " + std::to_string(i) + " whole", type, place(file()), "accepted"});
    for (const char* part : {"hash", "name", "type"}) {
      cases.push_back({"file " + std::to_string(i) + " without " + part, type, place(file(part)), "refused"});
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.type, completed(c.type, c.content.as_map())), c.verdict) << c.name;
  }
}

TEST_F(SchemaValidation, TextLimitsInCodePoints) {
  struct Case {
    const char* name;
    const char* type;
    // Puts the text it is given into the field under test, so one row serves for both lengths
    // tried at its limit.
    std::function<Map(std::string)> content;
    std::size_t limit;  // 0: none
  };
  // Makes the entry the sole element of the named list: item("photos", e) is {"photos": [e]}. Rows
  // that use it capture it by reference, which holds because they are called within this test.
  auto item = [](const char* list, Map entry) { return Map{{list, Array{Value(std::move(entry))}}}; };
  const std::vector<Case> cases = {
      {"album name", "album", [](std::string t) { return Map{{"name", t}}; }, 128},
      {"album description", "album", [](std::string t) { return Map{{"description", t}}; }, 1024},
      {"photo caption", "album", [&](std::string t) { return item("photos", {{"caption", t}, {"file", file()}}); },
       512},
      {"playlist name", "playlist", [](std::string t) { return Map{{"name", t}}; }, 128},
      {"playlist description", "playlist", [](std::string t) { return Map{{"description", t}}; }, 1024},
      {"invite message", "invite", [](std::string t) { return Map{{"message", t}}; }, 1024},
      {"public name", "workspacePublic", [](std::string t) { return Map{{"name", t}}; }, 128},
      {"public description", "workspacePublic", [](std::string t) { return Map{{"description", t}}; }, 1024},
      {"public standard", "workspacePublic", [](std::string t) { return Map{{"standard", t}}; }, 32},
      {"public member title", "workspacePublic",
       [&](std::string t) { return item("publicMembers", {{"userId", Value(kMember)}, {"title", t}}); }, 128},
      // Texts without a limit.
      {"track title and artist", "playlist",
       [&](std::string t) { return item("tracks", {{"title", t}, {"artist", t}, {"album", t}, {"file", file()}}); },
       0},
      {"cover file name", "album",
       [](std::string t) { return Map{{"cover", Map{{"hash", hash()}, {"name", t}, {"type", t}}}}; }, 0},
      {"invite context texts", "invite", [](std::string t) { return Map{{"contextType", t}, {"contextName", t}}; },
       0},
      {"app name", "appState", [](std::string t) { return Map{{"app", t}}; }, 0},
      {"device facts", "hostState", [](std::string t) { return Map{{"facts", Map{{"name", t}, {"version", t}}}}; },
       0},
  };
  // completed keeps the row's text even where the field is required: for "album name" the long
  // text stands and "Summer" is not added.
  auto content = [](const Case& c, std::size_t n) { return completed(c.type, c.content(text(n))); };
  for (const auto& c : cases) {
    // 4096 code points, here 10240 bytes, is four times the largest limit in the table. Acceptance
    // shows that there is no limit up to that length.
    if (c.limit == 0) {
      EXPECT_EQ(add(c.type, content(c, 4096)), "accepted") << c.name;
      continue;
    }
    // Both sides of the edge are needed: this line fails when the limit is lower or counted in
    // bytes, the next when it is higher. For "public standard" 32 code points pass and 33 do not.
    EXPECT_EQ(add(c.type, content(c, c.limit)), "accepted") << c.name;
    EXPECT_EQ(add(c.type, content(c, c.limit + 1)), "refused") << c.name;
  }
}

TEST_F(SchemaValidation, KindsAndValues) {
  struct Case {
    const char* name;
    const char* type;
    Map content;
    const char* verdict;
  };
  // The userId is valid, so the role alone decides the verdict.
  auto member = [](const char* role) {
    return Map{{"members", Array{Map{{"userId", Value(kMember)}, {"role", role}}}}};
  };
  // Takes a Value instead of a number, so that the same track can carry 195.5 or the text "3:15".
  auto track = [](Value duration) {
    return Map{{"tracks", Array{Map{{"title", "Intro"}, {"file", file()}, {"duration", std::move(duration)}}}}};
  };
  // Number fields take integers and floats alike: minimal writes lastReadTime as an integer, a row
  // here as 1.7e12. Hashes must be bytes of the right length, so org is refused as 64 letters even
  // though they would read as hex for 32 bytes. The settings of appState may hold mixed values
  // inside but must be a map, not a list.
  const std::vector<Case> cases = {
      {"album role admin", "album", member("admin"), "accepted"},
      {"album role member", "album", member("member"), "accepted"},
      {"album role owner", "album", member("owner"), "refused"},
      {"playlist role owner", "playlist", member("owner"), "refused"},
      {"member userId of 31 bytes", "album",
       Map{{"members", Array{Map{{"userId", Value(cb::Bytes(31, 1))}}}}}, "refused"},
      {"track duration in seconds", "playlist", track(195.5), "accepted"},
      {"track duration as text", "playlist", track("3:15"), "refused"},
      {"invite pending", "invite", Map{{"status", "pending"}}, "accepted"},
      {"invite accepted", "invite", Map{{"status", "accepted"}}, "accepted"},
      {"invite declined", "invite", Map{{"status", "declined"}}, "accepted"},
      {"invite other status", "invite", Map{{"status", "maybe"}}, "refused"},
      {"invitee as text", "invite", Map{{"invitee", "bob"}}, "refused"},
      {"invite context of 33 bytes", "invite", Map{{"context", hash(33)}}, "refused"},
      {"invite profileHash", "invite", Map{{"profileHash", hash()}}, "accepted"},
      {"subscription channel of 31 bytes", "subscription", Map{{"channelHash", hash(31)}}, "refused"},
      {"public org as text", "workspacePublic", Map{{"org", std::string(64, 'a')}}, "refused"},
      {"read time as a float", "readCursor", Map{{"lastReadTime", 1.7e12}}, "accepted"},
      {"read time as text", "readCursor", Map{{"lastReadTime", "yesterday"}}, "refused"},
      {"discussion as text", "readCursor", Map{{"discussionHash", "abc"}}, "refused"},
      {"state version as text", "appState", Map{{"v", "1"}}, "refused"},
      {"any settings, groups and layers", "appState",
       Map{{"settings", Map{{"pullRoots", Map{{"ab", true}}}, {"theme", Array{1, "dark"}}}},
           {"groups", Map{{"g1", Map{{"name", "Home"}}}}},
           {"layers", Map{{"l1", Map{{"match", "os:linux"}, {"priority", 2}}}}}},
       "accepted"},
      {"settings as a list", "appState", Map{{"settings", Array{}}}, "refused"},
      {"host id of 16 bytes", "hostState", Map{{"hid", hash(16)}}, "refused"},
      {"os as a number", "hostState", Map{{"facts", Map{{"os", 11}}}}, "refused"},
      {"any groups, settings and status", "hostState",
       Map{{"groups", Map{{"g1", true}}}, {"settings", Map{{"k", 1}}}, {"status", Map{{"backup", Map{{"at", 5}}}}}},
       "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.type, completed(c.type, c.content)), c.verdict) << c.name;
  }
}

// ---- Who may change or delete -------------------------------------------------

class SchemaWriteRules : public SchemaStore {
 protected:
  // A new document of the owner's carrying the type's own write rules.
  Value create(std::string_view type, Map content) {
    // The content must bring neither "uid" nor "write", since its entries are appended without a
    // look for duplicates.
    Map doc{{"uid", Value(kOwner)}, {"write", write_rules(type)}};
    for (auto& entry : content) doc.push_back(std::move(entry));
    EXPECT_EQ(call("document.add", Array{Value(kOwner), type, Value(std::move(doc))}), "ok") << type;
    // `last` holds the result of the latest call, here what edit and remove take as the document.
    // It is returned by value, so the caller keeps it when a later call replaces `last`.
    return last;
  }

  // "allowed", "refused" for a write-rule refusal, or the answer.
  std::string edit(const Value& doc, const cb::Bytes& actor, Value update) {
    return verdict(call("document.edit", Array{Value(actor), doc, std::move(update)}));
  }
  std::string remove(const Value& doc, const cb::Bytes& actor) {
    return verdict(call("document.delete", Array{Value(actor), doc}));
  }

 private:
  static std::string verdict(const std::string& outcome) {
    if (outcome == "ok") return "allowed";
    // Searched for within the answer rather than at its start, because the text in front differs
    // between document.edit and document.delete. A refusal for another reason, such as a schema
    // failure, comes back whole and fails the case.
    if (outcome.find(": write-rule validation failed:") != std::string::npos) return "refused";
    return outcome;
  }
};

// One attempt on a document made for it. The actor is dereferenced without a check, so it must
// point at one of the constants above.
struct Act {
  const char* name;
  const cb::Bytes* actor;
  std::optional<Value> update;  // none: delete
  const char* verdict;
};

// An update of a single field: set("name", "Winter") is {"$set": {"name": "Winter"}}.
Value set(const char* key, Value value) { return Map{{"$set", Map{{key, std::move(value)}}}}; }

TEST_F(SchemaWriteRules, MembersAddEntriesAdminsManageOwnerTransfers) {
  // `first` is in the list from creation, so the $pull names an entry that is really there;
  // `second` differs from it and is what the $push adds.
  struct Collection {
    const char* type;
    const char* list;
    Value first;
    Value second;
  };
  const std::vector<Collection> collections = {
      {"album", "photos", Map{{"file", file()}}, Map{{"caption", "Sunset"}, {"file", file()}}},
      {"playlist", "tracks", Map{{"title", "Intro"}, {"file", file()}}, Map{{"title", "Outro"}, {"file", file()}}},
  };
  for (const auto& c : collections) {
    const Value push_entry = Map{{"$push", Map{{c.list, c.second}}}};
    const Value pull_entry = Map{{"$pull", Map{{c.list, c.first}}}};
    const Value push_member = Map{{"$push", Map{{"members", Map{{"userId", Value(kStranger)}, {"role", "member"}}}}}};
    // The owner stands in "uid" but not in "members". A rule that names the role admin alone
    // therefore does not cover the owner, which is why the owner may not add a member while an
    // admin may. Removing an entry is open to both, as that rule names "uid" as well.
    const std::vector<Act> acts = {
        {"member adds an entry", &kMember, push_entry, "allowed"},
        {"stranger adds an entry", &kStranger, push_entry, "refused"},
        {"member removes an entry", &kMember, pull_entry, "refused"},
        {"admin removes an entry", &kAdmin, pull_entry, "allowed"},
        {"owner removes an entry", &kOwner, pull_entry, "allowed"},
        {"member renames", &kMember, set("name", "Winter"), "refused"},
        {"admin renames", &kAdmin, set("name", "Winter"), "allowed"},
        {"admin adds a member", &kAdmin, push_member, "allowed"},
        {"member adds a member", &kMember, push_member, "refused"},
        {"owner adds a member", &kOwner, push_member, "refused"},
        // The "uid" rule names the owner, but the store keeps a document's
        // author fixed from its genesis: no one, the owner included, moves it.
        {"owner transfers ownership", &kOwner, set("uid", Value(kAdmin)), "refused"},
        {"member deletes", &kMember, std::nullopt, "refused"},
        {"admin deletes", &kAdmin, std::nullopt, "allowed"},
        {"owner deletes", &kOwner, std::nullopt, "allowed"},
    };
    for (const auto& act : acts) {
      // A new document per act keeps the rows independent: an allowed delete, rename or pull
      // cannot change the outcome of the next row. Fourteen acts on two types make 28 documents.
      const Value doc = create(c.type, {{"name", "Summer"},
                                        {"members", Array{Map{{"userId", Value(kAdmin)}, {"role", "admin"}},
                                                          Map{{"userId", Value(kMember)}, {"role", "member"}}}},
                                        {c.list, Array{c.first}}});
      const std::string got = act.update ? edit(doc, *act.actor, *act.update) : remove(doc, *act.actor);
      EXPECT_EQ(got, act.verdict) << c.type << ": " << act.name;
    }
  }
}

TEST_F(SchemaWriteRules, OwnerAndOnlyOwnerTypes) {
  struct Case {
    const char* type;
    Act act;
  };
  // A field's own rule stands in for "*": "status" names the invitee, so the inviter cannot answer
  // the invite although "*" gives it the message. The subscription's rules name just "$delete",
  // which leaves even its owner no way to edit.
  const std::vector<Case> cases = {
      // The invitee answers; everything else is the inviter's.
      {"invite", {"invitee accepts", &kInvitee, set("status", "accepted"), "allowed"}},
      {"invite", {"invitee leaves its profile", &kInvitee, set("profileHash", hash()), "allowed"}},
      {"invite", {"inviter answers", &kOwner, set("status", "accepted"), "refused"}},
      {"invite", {"stranger answers", &kStranger, set("status", "declined"), "refused"}},
      {"invite", {"invitee rewrites the message", &kInvitee, set("message", "hi"), "refused"}},
      {"invite", {"inviter rewrites the message", &kOwner, set("message", "hi"), "allowed"}},
      {"invite", {"inviter deletes", &kOwner, std::nullopt, "allowed"}},
      {"invite", {"invitee deletes", &kInvitee, std::nullopt, "allowed"}},
      {"invite", {"stranger deletes", &kStranger, std::nullopt, "refused"}},
      // A subscription is never edited, only removed by its owner.
      {"subscription", {"owner edits", &kOwner, set("channelHash", hash(32, 1)), "refused"}},
      {"subscription", {"owner deletes", &kOwner, std::nullopt, "allowed"}},
      {"subscription", {"stranger deletes", &kStranger, std::nullopt, "refused"}},
      {"workspacePublic", {"owner renames", &kOwner, set("name", "Acme Ltd"), "allowed"}},
      {"workspacePublic", {"stranger renames", &kStranger, set("name", "Acme Ltd"), "refused"}},
      {"workspacePublic", {"owner deletes", &kOwner, std::nullopt, "allowed"}},
      {"workspacePublic", {"stranger deletes", &kStranger, std::nullopt, "refused"}},
      {"readCursor", {"owner reads on", &kOwner, set("lastReadTime", 1'700'000'000'001), "allowed"}},
      {"readCursor", {"stranger moves it", &kStranger, set("lastReadTime", 0), "refused"}},
      {"readCursor", {"owner deletes", &kOwner, std::nullopt, "allowed"}},
      {"readCursor", {"stranger deletes", &kStranger, std::nullopt, "refused"}},
  };
  for (const auto& c : cases) {
    Map content = minimal(c.type);
    // Gives the invite a message, so that the rows about rewriting it replace an existing text.
    // The string_view makes this a comparison of content; on the bare pointers == would compare
    // addresses.
    if (std::string_view(c.type) == "invite") content.emplace_back("message", "join us");
    const Value doc = create(c.type, std::move(content));
    const std::string got = c.act.update ? edit(doc, *c.act.actor, *c.act.update) : remove(doc, *c.act.actor);
    EXPECT_EQ(got, c.act.verdict) << c.type << ": " << c.act.name;
  }
}

}  // namespace
}  // namespace ostrel_backend::schemas::testing
