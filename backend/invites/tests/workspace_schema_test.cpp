// The workspace and presentation types over a real store and the schema and
// document methods: their write maps against hand-written ones, the
// contents they take, who their derived rules let change what (inside a
// workspace too), and the catalogue texts the schema view shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/schemas/album.h"
#include "backend/schemas/discussion.h"
#include "backend/schemas/playlist.h"
#include "backend/schemas/presentation.h"
#include "backend/schemas/workspace.h"
#include "backend/tests/schema_store.h"

namespace ostrel_backend::schemas::testing {
namespace {

// Builds a 32-byte identity from one repeated byte, so different fills give identities that cannot
// be confused in a failure text.
cb::Bytes id_of(std::uint8_t fill) { return cb::Bytes(32, fill); }
// Creates the documents in the rule tests but is left out of their members lists. What it may do
// there comes from being the author, never from a role.
const cb::Bytes kOwner = id_of(0x0a);
const cb::Bytes kOwnerRole = id_of(0x0b);  // a member whose role is "owner"
// This identity and kMember hold the roles "admin" and "member" in the lists below. In the child
// tests they hold them in the workspace, and in the child itself only where a case says so.
const cb::Bytes kAdmin = id_of(0xad);
const cb::Bytes kMember = id_of(0xbe);
// Appears in no initial members list and authors nothing, so a rule that lets it through would be
// open to anyone.
const cb::Bytes kStranger = id_of(0x55);

// The size is a parameter so that a case can miss the length of a hash by one: 32 bytes pass as a
// profileHash and 31 are refused.
Value bytes(std::size_t size, std::uint8_t fill = 0x4a) { return Value(cb::Bytes(size, fill)); }
// The smallest file object the schemas take: hash, name and type are all required, as the cases
// that leave one out show.
Value file() { return Map{{"hash", bytes(32)}, {"name", "a.png"}, {"type", "image/png"}}; }
// The role is passed as text and not checked here, so a case can also build an entry with a role
// the schema refuses, such as "guest".
Value member(const cb::Bytes& id, const char* role) { return Map{{"userId", Value(id)}, {"role", role}}; }
// Two calls with the same id build equal values. The removal cases rely on this: they name the
// stored slide by building slide("s1") again.
Value slide(const char* id) { return Map{{"id", id}, {"position", Map{{"x", 1}}}, {"element", Map{}}}; }

// Runs the schema and document methods against a store that knows the workspace types, and folds
// their answers into short verdicts. run() makes the call, add() builds a document around it, and
// create() adds the write map and hands back the hash. The latest reply stays in last, so a test
// must read it before the next call.
class WorkspaceSchemas : public TypeSchemaStore {
 protected:
  // The four other types are here because the workspace's "$child" rules name them: album,
  // discussion, playlist and presentation.
  std::vector<ds::TypeSchema> schemas() override {
    return {workspace_schema(), presentation_schema(), discussion_schema(), album_schema(), playlist_schema()};
  }

  // "ok", "refused" for a schema or write-rule refusal, or the answer.
  std::string run(std::string_view op, Array args) {
    const std::string outcome = call(op, Value(std::move(args)));
    // Both kinds of refusal become the same word, so a table says that a change is refused but not
    // by which check. Another error comes back with its full text, matches no verdict and shows up
    // in the failure message.
    if (outcome.find("schema validation failed") != std::string::npos) return "refused";
    if (outcome.find("write-rule validation failed") != std::string::npos) return "refused";
    return outcome;
  }
  // Puts the author into uid and sends the same identity as the caller, so the document is always
  // added by the one it names. No write map is added here; content must bring one if the document
  // is to have its own rules.
  std::string add(const cb::Bytes& author, std::string_view type, Map content) {
    Map doc{{"uid", Value(author)}};
    for (auto& entry : content) doc.push_back(std::move(entry));
    return run("document.add", {Value(author), type, Value(std::move(doc))});
  }
  // A new document of `author` with the type's own write map; its hash.
  Value create(const cb::Bytes& author, std::string_view type, Map content) {
    // Stores the rules inside the document, as the later edits and deletions are judged by them.
    content.emplace_back("write", write_rules(type));
    EXPECT_EQ(add(author, type, std::move(content)), "ok") << type;
    // After the add, last holds the new document's hash. It is returned as a value so that the
    // caller keeps it when later calls replace last.
    return last;
  }
};

// Compares the derived maps as text with maps written by hand. The shared parts are spelled once
// and joined, because the same collection rule must come out for photos, tracks and slides, both
// inside a workspace and in a presentation of its own.
TEST_F(WorkspaceSchemas, WriteRulesAreTheDerivedMaps) {
  // The rule of a list that members may add to: "add" also names the member role, while "allow"
  // and "remove" stop at the author and the admins. So a member may push a slide but may not pull
  // one or set the whole list.
  const std::string collection =
      R"({"allow": ["uid", {"role": "admin"}], "add": ["uid", {"role": "admin"}, {"role": "member"}], )"
      R"("remove": ["uid", {"role": "admin"}]})";
  // The rules a workspace lays on a child. "uid" is the child's author and "^uid" the author of
  // its parent, the workspace. Creating takes a role, deleting is open to both authors and to
  // owners and admins, and other fields are the child's author's alone.
  const std::string child =
      R"("$create": [{"role": "owner"}, {"role": "admin"}, {"role": "member"}], )"
      R"("$delete": ["uid", "^uid", {"role": "owner"}, {"role": "admin"}], "*": "uid", "members": {"role": "admin"})";
  // The same rule for replacing, adding and removing members: the admin role and nothing else. The
  // author is not named, so authorship by itself gives no say over the list.
  const std::string members = R"("members": {"allow": {"role": "admin"}, "add": {"role": "admin"}, )"
                              R"("remove": {"role": "admin"}})";
  EXPECT_EQ(run("schema.writeRules", {"workspace"}), "ok");
  // The comparison is of text, so the order of the keys counts as well: "$delete" stands before
  // "$child" here. A discussion has the child rules without a collection, unlike the other three
  // types.
  EXPECT_EQ(cb::diagnostic(last),
            R"({"$delete": ["^uid", {"role": "admin"}], "$child": {)"
            R"("album": {)" + child + R"(, "photos": )" + collection + "}, " +
            R"("discussion": {)" + child + "}, " +
            R"("playlist": {)" + child + R"(, "tracks": )" + collection + "}, " +
            R"("presentation": {)" + child + R"(, "slides": )" + collection + "}}, " +
            R"("*": ["^uid", {"role": "admin"}], )" + members +
            R"(, "uid": "uid", "write": ["uid", {"role": "owner"}]})");
  EXPECT_EQ(run("schema.writeRules", {"presentation"}), "ok");
  // Here "$delete" and "*" name "uid", where the workspace has "^uid", so a presentation's author
  // may delete and rename it without a role. There is also no "write" entry.
  EXPECT_EQ(cb::diagnostic(last), R"({"$delete": ["uid", {"role": "admin"}], "*": ["uid", {"role": "admin"}], )" +
                                      members + R"(, "slides": )" + collection + R"(, "uid": "uid"})");
}

// Adds a document for each case and looks only at whether the schema takes it. Limits come in
// pairs, one value at the limit and one just past it, so a limit that moves by one changes a
// verdict.
TEST_F(WorkspaceSchemas, Validation) {
  struct Case {
    const char* name;
    const char* type;
    Map content;
    const char* verdict;
  };
  // Supplies the required name, so that a refusal in these cases comes from the field under test
  // and not from a missing name.
  auto with_name = [](Map m) {
    m.emplace_back("name", "Acme");
    return m;
  };
  // An always-on entry needs all three of uid, hid and sid; a later case leaves out sid and is
  // refused.
  const Value device = Map{{"uid", Value(kMember)}, {"hid", bytes(32)}, {"sid", bytes(32)}};
  // Required means present, not filled: an empty workspace name passes. Text of 128 characters is
  // taken as a name and 129 refused; for a tag the step is from 64 to 65. Keys the schema does not
  // know are let through beside the known ones, such as size in an avatar or theme in settings,
  // but a known key must have its type. The role "owner" belongs to the workspace's list and is
  // refused in a presentation.
  const std::vector<Case> cases = {
      {"workspace without name", "workspace", {}, "refused"},
      {"workspace with an empty name", "workspace", {{"name", ""}}, "ok"},
      {"workspace name of 128", "workspace", {{"name", std::string(128, 'w')}}, "ok"},
      {"workspace name of 129", "workspace", {{"name", std::string(129, 'w')}}, "refused"},
      {"workspace description of 1025", "workspace", with_name({{"description", std::string(1025, 'd')}}), "refused"},
      {"member role owner", "workspace", with_name({{"members", Array{member(kMember, "owner")}}}), "ok"},
      {"member role guest", "workspace", with_name({{"members", Array{member(kMember, "guest")}}}), "refused"},
      {"member without role", "workspace", with_name({{"members", Array{Map{{"userId", Value(kMember)}}}}}), "ok"},
      {"member with a profile", "workspace",
       with_name({{"members", Array{Map{{"userId", Value(kMember)}, {"profileHash", bytes(32)}}}}}), "ok"},
      {"member profile of 31 bytes", "workspace",
       with_name({{"members", Array{Map{{"userId", Value(kMember)}, {"profileHash", bytes(31)}}}}}), "refused"},
      {"always-on device whole", "workspace", with_name({{"alwaysOn", Array{device}}}), "ok"},
      {"always-on device without sid", "workspace",
       with_name({{"alwaysOn", Array{Map{{"uid", Value(kMember)}, {"hid", bytes(32)}}}}}), "refused"},
      {"avatar with a size besides", "workspace",
       with_name({{"avatar", Map{{"hash", bytes(32)}, {"name", "a.png"}, {"type", "image/png"}, {"size", 5}}}}),
       "ok"},
      {"avatar without type", "workspace", with_name({{"avatar", Map{{"hash", bytes(32)}, {"name", "a.png"}}}}),
       "refused"},
      {"presentation without name", "presentation", {}, "refused"},
      {"presentation name of 128", "presentation", {{"name", std::string(128, 'p')}}, "ok"},
      {"presentation name of 129", "presentation", {{"name", std::string(129, 'p')}}, "refused"},
      {"tag of 64", "presentation", with_name({{"tags", Array{std::string(64, 't')}}}), "ok"},
      {"tag of 65", "presentation", with_name({{"tags", Array{std::string(65, 't')}}}), "refused"},
      {"no tags", "presentation", with_name({{"tags", Array{}}}), "ok"},
      {"member without userId", "presentation", with_name({{"members", Array{Map{{"role", "admin"}}}}}), "refused"},
      {"member role owner", "presentation", with_name({{"members", Array{member(kMember, "owner")}}}), "refused"},
      {"member role admin", "presentation", with_name({{"members", Array{member(kMember, "admin")}}}), "ok"},
      {"slide whole", "presentation", with_name({{"slides", Array{slide("s1")}}}), "ok"},
      {"slide without position", "presentation",
       with_name({{"slides", Array{Map{{"id", "s1"}, {"element", Map{}}}}}}), "refused"},
      {"slide with a width as text", "presentation",
       with_name({{"slides", Array{Map{{"id", "s1"}, {"position", Map{}}, {"element", Map{}}, {"width", "wide"}}}}}),
       "refused"},
      {"settings with a key of its own", "presentation",
       with_name({{"settings", Map{{"width", 1920}, {"theme", "dark"}}}}), "ok"},
      {"settings width as text", "presentation", with_name({{"settings", Map{{"width", "1920"}}}}), "refused"},
      {"overview scale", "presentation", with_name({{"overview", Map{{"x", 0}, {"y", 0}, {"scale", 0.5}}}}), "ok"},
      {"cover without hash", "presentation", with_name({{"cover", Map{{"name", "c.png"}, {"type", "image/png"}}}}),
       "refused"},
      {"cover whole", "presentation", with_name({{"cover", file()}}), "ok"},
  };
  // Uses add() and not create(), so these documents carry no write map and the verdict is about
  // their contents. The cases share the store, but none refers to another's document.
  for (const auto& c : cases) EXPECT_EQ(add(kOwner, c.type, c.content), c.verdict) << c.name;
}

// One attempt on a freshly made document: who tries it, what is tried and the expected verdict.
// Both rule tests below run through tables of these.
struct Act {
  const char* name;
  // Points at one of the identities above, which live as long as the program, so the table may
  // keep the pointer.
  const cb::Bytes* actor;
  std::optional<Value> update;  // none: delete
  const char* verdict;
};

// Replaces the whole field. On a collection this is judged by its "allow" rule, even when the new
// value is just an empty list.
Value set(const char* key, Value value) { return Map{{"$set", Map{{key, std::move(value)}}}}; }
// Adds one entry to a list and is judged by the "add" rule, the one a plain member can pass for
// slides.
Value push(const char* key, Value value) { return Map{{"$push", Map{{key, std::move(value)}}}}; }
// Takes out the entry equal to value and is judged by the "remove" rule. The value must match what
// the document was created with, hence slide("s1") in the tests.
Value pull(const char* key, Value value) { return Map{{"$pull", Map{{key, std::move(value)}}}}; }

// Plays the derived presentation rules through real edits and deletions, so the map checked as
// text above is also shown to have its effect.
TEST_F(WorkspaceSchemas, PresentationRules) {
  // Each verdict follows from one rule. A member's push of a slide passes as "add" names the
  // member role; its pull fails as "remove" does not. A rename falls under "*", which takes the
  // author or an admin. An admin cannot set uid, because that rule names the author alone.
  const std::vector<Act> acts = {
      {"member adds a slide", &kMember, push("slides", slide("s2")), "ok"},
      {"member removes a slide", &kMember, pull("slides", slide("s1")), "refused"},
      {"member rewrites the slides", &kMember, set("slides", Array{}), "refused"},
      {"admin adds a slide", &kAdmin, push("slides", slide("s2")), "ok"},
      {"admin removes a slide", &kAdmin, pull("slides", slide("s1")), "ok"},
      {"admin rewrites the slides", &kAdmin, set("slides", Array{}), "ok"},
      {"owner removes a slide", &kOwner, pull("slides", slide("s1")), "ok"},
      {"stranger adds a slide", &kStranger, push("slides", slide("s2")), "refused"},
      {"owner renames", &kOwner, set("name", "Q2"), "ok"},
      {"admin renames", &kAdmin, set("name", "Q2"), "ok"},
      {"member renames", &kMember, set("name", "Q2"), "refused"},
      {"admin adds a member", &kAdmin, push("members", member(kStranger, "member")), "ok"},
      {"member adds a member", &kMember, push("members", member(kStranger, "member")), "refused"},
      // Members are the admins' alone; the owner is not a member.
      {"owner adds a member", &kOwner, push("members", member(kStranger, "member")), "refused"},
      {"admin transfers ownership", &kAdmin, set("uid", Value(kAdmin)), "refused"},
      // The rule names the owner, but the store keeps a document's author
      // fixed from its genesis.
      {"owner transfers ownership", &kOwner, set("uid", Value(kAdmin)), "refused"},
      {"member deletes", &kMember, std::nullopt, "refused"},
      {"admin deletes", &kAdmin, std::nullopt, "ok"},
      {"owner deletes", &kOwner, std::nullopt, "ok"},
  };
  // Every act gets a document of its own, since an earlier act may have removed the slide, emptied
  // the list or deleted the whole document.
  for (const auto& act : acts) {
    // The owner is the author but is missing from the members, so the cases can tell the rights of
    // authorship from those of a role. The single slide "s1" is the one the removals name.
    const Value doc = create(kOwner, "presentation",
                             {{"name", "Q1"},
                              {"members", Array{member(kAdmin, "admin"), member(kMember, "member")}},
                              {"slides", Array{slide("s1")}}});
    // An act without an update is a deletion, which takes just the actor and the hash; an edit
    // takes the update as a third argument.
    const std::string got = act.update ? run("document.edit", {Value(*act.actor), doc, *act.update})
                                       : run("document.delete", {Value(*act.actor), doc});
    EXPECT_EQ(got, act.verdict) << act.name;
  }
}

TEST_F(WorkspaceSchemas, WorkspaceRules) {
  // "^uid" names the author of a parent, which a workspace does not have:
  // its own author counts only through a role in its members.
  const std::vector<Act> acts = {
      {"admin renames", &kAdmin, set("name", "Acme Ltd"), "ok"},
      {"owner renames", &kOwner, set("name", "Acme Ltd"), "refused"},
      {"owner-role member renames", &kOwnerRole, set("name", "Acme Ltd"), "refused"},
      {"member renames", &kMember, set("name", "Acme Ltd"), "refused"},
      {"admin adds a member", &kAdmin, push("members", member(kStranger, "member")), "ok"},
      {"owner adds a member", &kOwner, push("members", member(kStranger, "member")), "refused"},
      {"member adds a member", &kMember, push("members", member(kStranger, "member")), "refused"},
      {"admin transfers ownership", &kAdmin, set("uid", Value(kAdmin)), "refused"},
      {"member deletes", &kMember, std::nullopt, "refused"},
      {"owner deletes", &kOwner, std::nullopt, "refused"},
      {"admin deletes", &kAdmin, std::nullopt, "ok"},
  };
  // As with presentations, a new workspace for each act keeps a successful rename, addition or
  // deletion from changing what the next act meets.
  for (const auto& act : acts) {
    // Lists one member for each of the three roles and leaves out the author. The role "owner" is
    // not named by "*" or "$delete" in the workspace's map, so its holder is refused a rename just
    // like a plain member; only the admin gets through.
    const Value doc = create(
        kOwner, "workspace",
        {{"name", "Acme"},
         {"members", Array{member(kOwnerRole, "owner"), member(kAdmin, "admin"), member(kMember, "member")}}});
    // The update decides between an edit and a deletion, as for presentations. The actor is passed
    // as the caller, and its role is looked up in the members the workspace was created with.
    const std::string got = act.update ? run("document.edit", {Value(*act.actor), doc, *act.update})
                                       : run("document.delete", {Value(*act.actor), doc});
    EXPECT_EQ(got, act.verdict) << act.name;
  }
}

// A child's creation is judged with the roles of the workspace's members;
// its edits and deletion, as the store resolves them, with the roles of the
// child's own members (the parent's "$child" rules, read against the
// child). A workspace role alone therefore lets its holder start a child
// but not manage someone else's.
TEST_F(WorkspaceSchemas, ChildrenInsideAWorkspace) {
  // One workspace serves the whole test. That works because the cases act on children made anew
  // and never edit or delete the workspace itself.
  const Value workspace = create(
      kOwner, "workspace",
      {{"name", "Acme"},
       {"members", Array{member(kOwnerRole, "owner"), member(kAdmin, "admin"), member(kMember, "member")}}});
  // Children carry no rules of their own: the workspace's "$child" governs.
  auto child = [&](const cb::Bytes& author, const char* type, Map content) {
    // The parent's hash is what puts the new document under the workspace. Without it there would
    // be no parent whose "$child" rules could apply, and no "^uid" to resolve.
    content.emplace_back("parent", workspace);
    // The same name for every child: presentations require one, and no case depends on its text.
    content.emplace_back("name", "Inside");
    return add(author, type, std::move(content));
  };
  // The author needs a role in the workspace to create a child: kMember has "member", which
  // "$create" names.
  EXPECT_EQ(child(kMember, "discussion", {}), "ok") << "a plain member starts a discussion";
  // kStranger has no role in the workspace, so naming itself as the author of the child does not
  // help.
  EXPECT_EQ(child(kStranger, "discussion", {}), "refused") << "a stranger starts a discussion";

  // The members of the child are part of the case, because the same actor and change can get
  // another verdict once the actor has a role inside the child.
  struct Case {
    const char* name;
    const cb::Bytes* actor;
    Array child_members;  // besides its author, of the member's discussion or the owner member's presentation
    std::optional<Value> update;  // none: delete the discussion
    const char* verdict;
  };
  // No members beyond the author. members_of() then leaves the field out, so nobody has a role
  // inside that child, its author included.
  const Array none;
  // Gives kAdmin the admin role inside the child as well. Compared with none, it shows which
  // verdicts need a role in the child itself.
  const Array admin_inside{member(kAdmin, "admin")};
  // The same for kMember with the plain member role, which is enough to add a slide but not to
  // remove one or to rename.
  const Array member_inside{member(kMember, "member")};
  // The pairs are the point. kAdmin is an admin of the workspace throughout, but deletes the
  // discussion only when the discussion lists it too. kMember likewise adds a slide only when the
  // presentation lists it. The two authors need no role: kOwner deletes through "^uid", and
  // kOwnerRole manages its own presentation through "uid". A member's rename fails even inside,
  // since "*" names just the child's author.
  const std::vector<Case> cases = {
      {"the author deletes", &kMember, none, std::nullopt, "ok"},
      {"the workspace's author deletes", &kOwner, none, std::nullopt, "ok"},
      {"another member deletes", &kStranger, none, std::nullopt, "refused"},
      {"a workspace admin deletes", &kAdmin, none, std::nullopt, "refused"},
      {"a workspace owner member deletes", &kOwnerRole, none, std::nullopt, "refused"},
      {"an admin of the discussion deletes", &kAdmin, admin_inside, std::nullopt, "ok"},
      {"a workspace member adds a slide", &kMember, none, push("slides", slide("s2")), "refused"},
      {"a member of the presentation adds a slide", &kMember, member_inside, push("slides", slide("s2")), "ok"},
      {"a member of the presentation removes a slide", &kMember, member_inside, pull("slides", slide("s1")),
       "refused"},
      {"the author removes a slide", &kOwnerRole, none, pull("slides", slide("s1")), "ok"},
      {"a workspace admin removes a slide", &kAdmin, none, pull("slides", slide("s1")), "refused"},
      {"an admin of the presentation removes a slide", &kAdmin, admin_inside, pull("slides", slide("s1")), "ok"},
      {"a member of the presentation renames it", &kMember, member_inside, set("name", "Q3"), "refused"},
      {"the author renames it", &kOwnerRole, none, set("name", "Q3"), "ok"},
  };
  // A child's own members list is the admins' to set, so its author lists
  // itself as one.
  auto members_of = [](const cb::Bytes& author, const Array& others) {
    Map content;
    // Without others the field is left out altogether, so the "none" cases show what authorship
    // does with no role to help it.
    if (others.empty()) return content;
    // The author goes in as admin because the rule on members asks for that role and does not name
    // the author. With admin_inside a discussion thus starts with two admins, kMember and kAdmin.
    Array list{member(author, "admin")};
    list.insert(list.end(), others.begin(), others.end());
    content.emplace_back("members", std::move(list));
    return content;
  };
  // Each case makes its own child, so a deletion or a removed slide does not reach the next case.
  for (const auto& c : cases) {
    // The case's kind also picks the child: deletions act on a discussion written by kMember,
    // edits on a presentation written by kOwnerRole.
    if (!c.update) {
      // An assertion and not an expectation, since the next line uses last as the new child's
      // hash. After a failed add it would hold something else.
      ASSERT_EQ(child(kMember, "discussion", members_of(kMember, c.child_members)), "ok") << c.name;
      // The arguments are built before the call is made, so last is still the hash of the child
      // here, although the call then replaces it.
      EXPECT_EQ(run("document.delete", {Value(*c.actor), last}), c.verdict) << c.name;
      continue;
    }
    // kOwnerRole is an owner in the workspace but the presentation's author here, and it is the
    // authorship that lets it rename and remove slides.
    Map content = members_of(kOwnerRole, c.child_members);
    // The slide that the removal cases name; an added slide is "s2", so the two never meet.
    content.emplace_back("slides", Array{slide("s1")});
    ASSERT_EQ(child(kOwnerRole, "presentation", std::move(content)), "ok") << c.name;
    // For kAdmin removing a slide with no members inside, the child's list gives it no role and it
    // is not the author, so the answer is "refused". With admin_inside the same edit finds the
    // admin role and passes.
    EXPECT_EQ(run("document.edit", {Value(*c.actor), last, *c.update}), c.verdict) << c.name;
  }
}

// Every text from the catalogues, in English and Finnish: the
// presentation's and the workspace's.
TEST_F(WorkspaceSchemas, SchemaViewShowsTheCatalogueTexts) {
  // A view is a method together with a type: the same type appears once through schema.get and
  // once through schema.capabilities, with different texts.
  struct Case {
    const char* op;
    const char* type;
    std::string view;
  };
  // The raw strings use the delimiter x because the texts contain a closing parenthesis followed
  // by a quote, as in "(upgrade, delegation)", which would end a plain raw string. The pieces are
  // joined by the compiler without a break, so a space between two of them must be written inside
  // one. schema.get gives the fields with their types; schema.capabilities gives labels,
  // placeholders and actions, whose keys follow the paths of the write map, such as
  // "$child.album.$create" or "members.add".
  const std::vector<Case> cases = {
      {"schema.get", "presentation",
       R"x({"type": "presentation", "meta": {"label": {"en": "Presentation", "fi": "Esitys"}, )x"
       R"x("description": {"en": "A canvas-based presentation", "fi": "Canvas-pohjainen esitys"}, )x"
       R"x("icon": "slideshow"}, "fields": {"cover": {"type": "object", "required": false, )x"
       R"x("label": {"en": "Cover", "fi": "Kansi"}, "properties": {"hash": {"type": "hash", "required": true}, )x"
       R"x("name": {"type": "string", "required": true}, "type": {"type": "string", "required": true}}}, )x"
       R"x("description": {"type": "string", "required": false, "label": {"en": "Description", )x"
       R"x("fi": "Kuvaus"}}, "members": {"type": "array", "required": false, "label": {"en": "Members", )x"
       R"x("fi": "Jäsenet"}, "items": {"type": "object", "properties": {"role": {"type": "enum", )x"
       R"x("required": false, "label": {"en": "Role", "fi": "Rooli"}, "values": ["admin", "member"]}, )x"
       R"x("userId": {"type": "uid", "required": true, "label": {"en": "User", "fi": "Käyttäjä"}}}}}, )x"
       R"x("name": {"type": "string", "required": true, "label": {"en": "Name", "fi": "Nimi"}}, )x"
       R"x("overview": {"type": "object", "required": false, "label": {"en": "Overview position", )x"
       R"x("fi": "Yleisnäkymän sijainti"}, "properties": {"scale": {"type": "number", "required": false}, )x"
       R"x("x": {"type": "number", "required": false}, "y": {"type": "number", "required": false}}}, )x"
       R"x("settings": {"type": "object", "required": false, "label": {"en": "Settings", "fi": "Asetukset"}, )x"
       R"x("properties": {"height": {"type": "number", "required": false}, "maxScale": {"type": "number", )x"
       R"x("required": false}, "minScale": {"type": "number", "required": false}, )x"
       R"x("perspective": {"type": "number", "required": false}, "transitionDuration": {"type": "number", )x"
       R"x("required": false}, "width": {"type": "number", "required": false}}}, "slides": {"type": "array", )x"
       R"x("required": false, "label": {"en": "Slides", "fi": "Kalvot"}, "items": {"type": "object", )x"
       R"x("properties": {"element": {"type": "object", "required": true, "label": {"en": "Element", )x"
       R"x("fi": "Elementti"}}, "id": {"type": "string", "required": true, "label": {"en": "Slide ID", )x"
       R"x("fi": "Kalvon tunnus"}}, "position": {"type": "object", "required": true, )x"
       R"x("label": {"en": "Position", "fi": "Sijainti"}}, "width": {"type": "number", "required": false, )x"
       R"x("label": {"en": "Width", "fi": "Leveys"}}}}}, "tags": {"type": "array", "required": false, )x"
       R"x("label": {"en": "Tags", "fi": "Tunnisteet"}, "items": {"type": "string", "required": false}}}})x"},
      {"schema.get", "workspace",
       R"x({"type": "workspace", "meta": {"label": {"en": "Workspace", "fi": "Työtila"}, )x"
       R"x("description": {"en": "A private organisation: members, shared documents, one membership )x"
       R"x(grant for everything inside", "fi": "Yksityinen organisaatio: jäsenet, yhteiset dokumentit ja )x"
       R"x(yksi jäsenyys kaikkeen sen sisältöön"}, "icon": "domain"}, "fields": {"alwaysOn": )x"
       R"x({"type": "array", "required": false, "label": {"en": "Always-on devices", )x"
       R"x("fi": "Aina päällä olevat laitteet"}, "items": {"type": "object", "properties": {"hid": )x"
       R"x({"type": "hash", "required": true, "label": {"en": "Device", "fi": "Laite"}}, "sid": {"type": )x"
       R"x("hash", "required": true, "label": {"en": "App", "fi": "Sovellus"}}, "uid": {"type": "uid", )x"
       R"x("required": true, "label": {"en": "Identity", "fi": "Identiteetti"}}}}}, "avatar": {"type": )x"
       R"x("object", "required": false, "label": {"en": "Avatar", "fi": "Profiilikuva"}, )x"
       R"x("properties": {"hash": {"type": "hash", "required": true}, "name": {"type": "string", )x"
       R"x("required": true}, "type": {"type": "string", "required": true}}}, "description": {"type": )x"
       R"x("string", "required": false, "label": {"en": "Description", "fi": "Kuvaus"}}, )x"
       R"x("members": {"type": "array", "required": false, "label": {"en": "Members", "fi": "Jäsenet"}, )x"
       R"x("items": {"type": "object", "properties": {"profileHash": {"type": "hash", "required": false, )x"
       R"x("label": {"en": "Profile", "fi": "Profiili"}}, "role": {"type": "enum", "required": false, )x"
       R"x("label": {"en": "Role", "fi": "Rooli"}, "values": ["owner", "admin", "member"]}, )x"
       R"x("userId": {"type": "uid", "required": true, "label": {"en": "Member", "fi": "Jäsen"}}}}}, )x"
       R"x("name": {"type": "string", "required": true, "label": {"en": "Name", "fi": "Nimi"}}}})x"},
      {"schema.capabilities", "presentation",
       R"x({"type": "presentation", "meta": {"label": {"en": "Presentation", "fi": "Esitys"}, )x"
       R"x("description": {"en": "A canvas-based presentation", "fi": "Canvas-pohjainen esitys"}, )x"
       R"x("icon": "slideshow"}, "fields": {"cover": {"label": {"en": "Cover", "fi": "Kansi"}}, )x"
       R"x("description": {"label": {"en": "Description", "fi": "Kuvaus"}}, )x"
       R"x("members": {"label": {"en": "Members", "fi": "Jäsenet"}, )x"
       R"x("temporal": {"table": "presentation_members", "key": "userId"}}, "name": {"label": {"en": "Name", )x"
       R"x("fi": "Nimi"}, "placeholder": {"en": "Presentation name...", "fi": "Esityksen nimi..."}}, )x"
       R"x("overview": {"label": {"en": "Overview position", "fi": "Yleisnäkymän sijainti"}}, )x"
       R"x("settings": {"label": {"en": "Settings", "fi": "Asetukset"}}, "slides": {"label": {"en": "Slides", )x"
       R"x("fi": "Kalvot"}}, "tags": {"label": {"en": "Tags", "fi": "Tunnisteet"}}}, )x"
       R"x("actions": [{"key": "$delete", "label": {"en": "Delete presentation", "fi": "Poista esitys"}, )x"
       R"x("icon": "trash", "category": "danger", "confirm": {"en": "Delete this presentation?", )x"
       R"x("fi": "Poistetaanko tämä esitys?"}}, {"key": "*", "label": {"en": "Edit presentation", )x"
       R"x("fi": "Muokkaa esitystä"}, "icon": "edit", "category": "content"}, {"key": "members", )x"
       R"x("label": {"en": "Manage members", "fi": "Hallitse jäseniä"}, "icon": "people", )x"
       R"x("category": "access"}, {"key": "members.add", "label": {"en": "Add member", "fi": "Lisää jäsen"}, )x"
       R"x("icon": "person-add", "category": "access"}, {"key": "members.remove", )x"
       R"x("label": {"en": "Remove member", "fi": "Poista jäsen"}, "icon": "person-remove", )x"
       R"x("category": "access"}, {"key": "slides", "label": {"en": "Manage slides", )x"
       R"x("fi": "Hallitse kalvoja"}, "icon": "slideshow", "category": "content"}, {"key": "slides.add", )x"
       R"x("label": {"en": "Add slide", "fi": "Lisää kalvo"}, "icon": "add", "category": "content"}, )x"
       R"x({"key": "slides.remove", "label": {"en": "Remove slide", "fi": "Poista kalvo"}, "icon": "remove", )x"
       R"x("category": "content"}, {"key": "uid", "label": {"en": "Transfer ownership", )x"
       R"x("fi": "Siirrä omistajuus"}, "icon": "swap-horiz", "category": "danger", )x"
       R"x("confirm": {"en": "Transfer ownership?", "fi": "Siirretäänkö omistajuus?"}}]})x"},
      {"schema.capabilities", "workspace",
       R"x({"type": "workspace", "meta": {"label": {"en": "Workspace", "fi": "Työtila"}, )x"
       R"x("description": {"en": "A private organisation: members, shared documents, one membership )x"
       R"x(grant for everything inside", "fi": "Yksityinen organisaatio: jäsenet, yhteiset dokumentit ja )x"
       R"x(yksi jäsenyys kaikkeen sen sisältöön"}, "icon": "domain"}, "fields": {"alwaysOn": )x"
       R"x({"label": {"en": "Always-on devices", "fi": "Aina päällä olevat laitteet"}}, )x"
       R"x("avatar": {"label": {"en": "Avatar", "fi": "Profiilikuva"}}, "description": {"label": )x"
       R"x({"en": "Description", "fi": "Kuvaus"}}, "members": {"label": {"en": "Members", )x"
       R"x("fi": "Jäsenet"}, "temporal": {"table": "workspace_members", "key": "userId"}}, )x"
       R"x("name": {"label": {"en": "Name", "fi": "Nimi"}, "placeholder": {"en": "Workspace name", )x"
       R"x("fi": "Työtilan nimi"}}}, "actions": [{"key": "$delete", "label": {"en": "Delete workspace", )x"
       R"x("fi": "Poista työtila"}, "description": {"en": )x"
       R"x("Delete the workspace and everything inside it", )x"
       R"x("fi": "Poista työtila ja kaikki sen sisältö"}, "icon": "trash", "category": "danger", )x"
       R"x("confirm": {"en": "Delete this workspace and everything in it? This cannot be undone.", )x"
       R"x("fi": "Poistetaanko tämä työtila ja kaikki sen sisältö? Tätä ei voi perua."}}, )x"
       R"x({"key": "$child.album.$create", "label": {"en": "Add album", "fi": "Lisää albumi"}, )x"
       R"x("description": {"en": "Create an album inside this workspace", )x"
       R"x("fi": "Luo albumi tähän työtilaan"}, "icon": "photo", "category": "content"}, )x"
       R"x({"key": "$child.album.$delete", "label": {"en": "Delete album", "fi": "Poista albumi"}, )x"
       R"x("icon": "trash", "category": "danger"}, {"key": "$child.album.*", "label": {"en": )x"
       R"x("Edit album", "fi": "Muokkaa albumia"}}, {"key": "$child.album.members", "label": {"en": )x"
       R"x("Manage members", "fi": "Hallitse jäseniä"}, "category": "access"}, )x"
       R"x({"key": "$child.album.photos", "label": {"en": "Manage photos", "fi": "Hallitse kuvia"}, )x"
       R"x("icon": "photo", "category": "content"}, {"key": "$child.discussion.$create", "label": {"en": )x"
       R"x("Add discussion", "fi": "Lisää keskustelu"}, "description": {"en": )x"
       R"x("Start a new discussion inside this workspace", )x"
       R"x("fi": "Aloita uusi keskustelu tässä työtilassa"}, "icon": "chat", "category": "content"}, )x"
       R"x({"key": "$child.discussion.$delete", "label": {"en": "Delete discussion", )x"
       R"x("fi": "Poista keskustelu"}, "icon": "trash", "category": "danger"}, )x"
       R"x({"key": "$child.discussion.*", "label": {"en": "Edit discussion", )x"
       R"x("fi": "Muokkaa keskustelua"}}, {"key": "$child.discussion.members", "label": {"en": )x"
       R"x("Manage members", "fi": "Hallitse jäseniä"}, "category": "access"}, )x"
       R"x({"key": "$child.playlist.$create", "label": {"en": "Add playlist", )x"
       R"x("fi": "Lisää soittolista"}, "description": {"en": "Create a playlist inside this workspace", )x"
       R"x("fi": "Luo soittolista tähän työtilaan"}, "icon": "music-note", "category": "content"}, )x"
       R"x({"key": "$child.playlist.$delete", "label": {"en": "Delete playlist", )x"
       R"x("fi": "Poista soittolista"}, "icon": "trash", "category": "danger"}, )x"
       R"x({"key": "$child.playlist.*", "label": {"en": "Edit playlist", "fi": "Muokkaa soittolistaa"}}, )x"
       R"x({"key": "$child.playlist.members", "label": {"en": "Manage members", )x"
       R"x("fi": "Hallitse jäseniä"}, "category": "access"}, {"key": "$child.playlist.tracks", )x"
       R"x("label": {"en": "Manage tracks", "fi": "Hallitse kappaleita"}, "icon": "music-note", )x"
       R"x("category": "content"}, {"key": "$child.presentation.$create", "label": {"en": )x"
       R"x("Add presentation", "fi": "Lisää esitys"}, "description": {"en": )x"
       R"x("Create a presentation inside this workspace", "fi": "Luo esitys tähän työtilaan"}, )x"
       R"x("icon": "slideshow", "category": "content"}, {"key": "$child.presentation.$delete", )x"
       R"x("label": {"en": "Delete presentation", "fi": "Poista esitys"}, "icon": "trash", )x"
       R"x("category": "danger"}, {"key": "$child.presentation.*", "label": {"en": "Edit presentation", )x"
       R"x("fi": "Muokkaa esitystä"}}, {"key": "$child.presentation.members", "label": {"en": )x"
       R"x("Manage members", "fi": "Hallitse jäseniä"}, "category": "access"}, )x"
       R"x({"key": "$child.presentation.slides", "label": {"en": "Manage slides", )x"
       R"x("fi": "Hallitse kalvoja"}, "icon": "slideshow", "category": "content"}, {"key": "*", )x"
       R"x("label": {"en": "Edit", "fi": "Muokkaa"}, "description": {"en": )x"
       R"x("Modify the workspace name, description, or avatar", )x"
       R"x("fi": "Muuta työtilan nimeä, kuvausta tai profiilikuvaa"}, "icon": "edit", )x"
       R"x("category": "content"}, {"key": "members", "label": {"en": "Manage members", )x"
       R"x("fi": "Hallitse jäseniä"}, "icon": "people", "category": "access"}, {"key": "members.add", )x"
       R"x("label": {"en": "Add member", "fi": "Lisää jäsen"}, "icon": "person-add", )x"
       R"x("category": "access"}, {"key": "members.remove", "label": {"en": "Remove member", )x"
       R"x("fi": "Poista jäsen"}, "icon": "person-remove", "category": "access"}, {"key": "uid", )x"
       R"x("label": {"en": "Transfer ownership", "fi": "Siirrä omistajuus"}, "description": {"en": )x"
       R"x("Hand the workspace over to another member", "fi": "Luovuta työtila toiselle jäsenelle"}, )x"
       R"x("icon": "swap-horiz", "category": "danger", "confirm": {"en": )x"
       R"x("Transfer ownership of this workspace? You will lose the owner role.", )x"
       R"x("fi": "Siirretäänkö tämän työtilan omistajuus? Menetät omistajan roolin."}}, {"key": "write", )x"
       R"x("label": {"en": "Rewrite rules", "fi": "Kirjoita säännöt uudelleen"}, "description": {"en": )x"
       R"x("Rewrite the workspace rules (upgrade, delegation)", )x"
       R"x("fi": "Kirjoita työtilan säännöt uudelleen (päivitys, valtuutus)"}, "icon": "gavel", )x"
       R"x("category": "danger", "confirm": {"en": )x"
       R"x("Rewrite the workspace rules? Past changes stay valid; new rules apply from now on.", )x"
       R"x("fi": "Kirjoitetaanko työtilan säännöt uudelleen? Aiemmat muutokset pysyvät voimassa; uudet )x"
       R"x(säännöt ovat voimassa tästä eteenpäin."}}]})x"},
  };
  for (const auto& c : cases) {
    // Checked before the text, because last is the view only when the call succeeded.
    EXPECT_EQ(run(c.op, {c.type}), "ok");
    // The whole view is compared as one text, so a changed label, a new field or another order of
    // keys fails the case. A change to a schema's texts or fields has to be made here as well, in
    // both languages and in both views of the type.
    EXPECT_EQ(cb::diagnostic(last), c.view) << c.op << " " << c.type;
  }
}

// The default stands in for a name that is not given, not for an empty one: std::nullopt becomes
// "Workspace", while "" is kept as it is. That agrees with the schema, which takes a workspace
// with an empty name.
TEST(DefaultWorkspaceName, GivenNameOrWorkspace) {
  EXPECT_EQ(default_workspace_name(std::nullopt), "Workspace");
  EXPECT_EQ(default_workspace_name(""), "");
  EXPECT_EQ(default_workspace_name("Acme"), "Acme");
}

}  // namespace
}  // namespace ostrel_backend::schemas::testing
