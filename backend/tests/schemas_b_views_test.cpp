// The declarations of the album, playlist, invite, subscription,
// workspacePublic, readCursor, appState and hostState types against
// hand-written expectations: their write rules and capabilities as the
// schema methods show them, every field declaration (also what no view
// shows: limits, widgets, members, nested labels), and the languages of
// their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/tests/schema_store.h"

namespace ostrel_backend::schemas::testing {
namespace {

// The value with every language map replaced by its English text, so that
// the expectations below read like the declarations; the languages are
// checked on their own (LanguagesOfEveryText).
Value english(const Value& value) {
  // Lists keep their length and order. Going into the items is what reaches the texts inside
  // "actions".
  if (const auto* array = value.if_array()) {
    Array out;
    for (const auto& item : *array) out.push_back(english(item));
    return out;
  }
  const auto* map = value.if_map();
  // Ends the recursion: numbers, texts and booleans come back unchanged.
  if (map == nullptr) return value;
  // The check for emptiness is needed because all_of is true of an empty range: without it the
  // empty write rules of appState would become "(no English text)" instead of "{}". {"en":
  // "Album", "fi": "Albumi"} counts as a language map, {"label": ...} does not. A further language
  // in the schemas needs its code here, or its maps would stay unreplaced.
  const bool language_map = !map->empty() && std::ranges::all_of(*map, [](const auto& entry) {
    // Map keys are values themselves and need not be text, so is_text is asked before as_text.
    return entry.first.is_text() && (entry.first.as_text() == "en" || entry.first.as_text() == "fi");
  });
  if (language_map) {
    // A map with Finnish alone gives a marker text, which then stands out in the failed
    // comparison.
    const Value* en = value.find("en");
    return en != nullptr ? *en : Value("(no English text)");
  }
  // An ordinary map keeps its keys and their order, so the printed view still shows the order in
  // which the method returned them.
  Map out;
  for (const auto& [key, item] : *map) out.emplace_back(key, english(item));
  return out;
}

class SchemaViews : public SchemaStore {
 protected:
  // Reduces the answer of a schema method to one line of text. The expectations must match it
  // character for character, so an additional entry, another order of keys or other spacing fails
  // just as a missing entry does.
  std::string view(std::string_view op, std::string_view type) {
    const std::string outcome = call(op, Array{type});
    // When the call fails, its message takes the place of the view and shows up in the comparison.
    return outcome == "ok" ? cb::diagnostic(english(last)) : outcome;
  }
};

TEST_F(SchemaViews, WriteRules) {
  struct Case {
    const char* type;
    const char* rules;
  };
  // A rule is a field name such as "uid" or "invitee", a role, or a list of these in which one
  // match is enough. "photos.add" lists the role member and "photos.remove" does not, the
  // difference that SchemaWriteRules acts out on stored documents.
  const std::vector<Case> cases = {
      {"album",
       R"({"$delete": ["uid", {"role": "admin"}], "*": ["uid", {"role": "admin"}], )"
       R"("members": {"allow": {"role": "admin"}, "add": {"role": "admin"}, "remove": {"role": "admin"}}, )"
       R"("photos": {"allow": ["uid", {"role": "admin"}], "add": ["uid", {"role": "admin"}, {"role": "member"}], )"
       R"("remove": ["uid", {"role": "admin"}]}, "uid": "uid"})"},
      {"playlist",
       R"({"$delete": ["uid", {"role": "admin"}], "*": ["uid", {"role": "admin"}], )"
       R"("members": {"allow": {"role": "admin"}, "add": {"role": "admin"}, "remove": {"role": "admin"}}, )"
       R"("tracks": {"allow": ["uid", {"role": "admin"}], "add": ["uid", {"role": "admin"}, {"role": "member"}], )"
       R"("remove": ["uid", {"role": "admin"}]}, "uid": "uid"})"},
      {"invite", R"({"$delete": ["uid", "invitee"], "*": "uid", "profileHash": "invitee", "status": "invitee"})"},
      {"subscription", R"({"$delete": "uid"})"},
      {"workspacePublic", R"({"$delete": "uid", "*": "uid"})"},
      {"readCursor", R"({"$delete": "uid", "*": "uid"})"},
      {"appState", "{}"},
      {"hostState", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(view("schema.writeRules", c.type), c.rules) << c.type;
}

TEST_F(SchemaViews, Capabilities) {
  // Common to album and playlist. It ends in a comma and a space because the actions for photos or
  // tracks must follow.
  constexpr char kMemberActions[] =
      R"({"key": "members", "label": "Manage members", "icon": "people", "category": "access"}, )"
      R"({"key": "members.add", "label": "Add member", "icon": "person-add", "category": "access"}, )"
      R"({"key": "members.remove", "label": "Remove member", "icon": "person-remove", "category": "access"}, )";
  // The two braces at its end close "share" and then the whole view, so this piece has to come
  // last.
  constexpr char kDeviceShare[] =
      R"("share": {"private": true, "description": "Shared with the identity's own devices only"}})";
  struct Case {
    const char* type;
    // A std::string because the expectations for album, playlist, appState and hostState are
    // joined at run time.
    std::string capabilities;
  };
  // Where pieces are joined with +, the first is wrapped in std::string, since two character
  // arrays cannot be added. The contextType text needs the delimiter x: it has a closing
  // parenthesis right before a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"album",
       std::string(R"({"type": "album", "meta": {"label": "Album", "description": "A photo album", )"
                   R"("icon": "photo-library"}, )"
                   R"("fields": {"cover": {"label": "Cover"}, "description": {"label": "Description"}, )"
                   R"("members": {"label": "Members", "temporal": {"table": "album_members", "key": "userId"}}, )"
                   R"("name": {"label": "Name", "placeholder": "Album name..."}, "photos": {"label": "Photos"}}, )"
                   R"("actions": [{"key": "$delete", "label": "Delete album", "icon": "trash", "category": "danger", )"
                   R"("confirm": "Delete this album?"}, )"
                   R"({"key": "*", "label": "Edit album", "icon": "edit", "category": "content"}, )") +
           kMemberActions +
           R"({"key": "photos", "label": "Manage photos", "icon": "photo", "category": "content"}, )"
           R"({"key": "photos.add", "label": "Add photo", "icon": "add-photo", "category": "content"}, )"
           R"({"key": "photos.remove", "label": "Remove photo", "icon": "remove", "category": "content"}, )"
           R"({"key": "uid", "label": "Transfer ownership", "icon": "swap-horiz", "category": "danger"}]})"},
      {"playlist",
       std::string(
           R"({"type": "playlist", "meta": {"label": "Playlist", "description": "A collection of audio tracks", )"
           R"("icon": "music-note"}, )"
           R"("fields": {"cover": {"label": "Cover"}, "description": {"label": "Description"}, )"
           R"("members": {"label": "Members", "temporal": {"table": "playlist_members", "key": "userId"}}, )"
           R"("name": {"label": "Name", "placeholder": "Playlist name..."}, "tracks": {"label": "Tracks"}}, )"
           R"("actions": [{"key": "$delete", "label": "Delete playlist", "icon": "trash", "category": "danger", )"
           R"("confirm": "Delete this playlist?"}, )"
           R"({"key": "*", "label": "Edit playlist", "icon": "edit", "category": "content"}, )") +
           kMemberActions +
           R"({"key": "tracks", "label": "Manage tracks", "icon": "music-note", "category": "content"}, )"
           R"({"key": "tracks.add", "label": "Add track", "icon": "add", "category": "content"}, )"
           R"({"key": "tracks.remove", "label": "Remove track", "icon": "remove", "category": "content"}, )"
           R"({"key": "uid", "label": "Transfer ownership", "icon": "swap-horiz", "category": "danger", )"
           R"("confirm": "Transfer ownership?"}]})"},
      // The invite's actions carry no texts: the view labels each by its key.
      {"invite",
       R"({"type": "invite", "meta": {"label": "Invite", "description": "Invitation to join a shared context"}, )"
       R"("fields": {"context": {"label": "Context hash", )"
       R"("description": "Hash of the root document to sync after accepting"}, )"
       R"("contextName": {"label": "Context name", "description": "Display name of the context"}, )"
       R"("contextType": {"label": "Context type", )"
       R"x("description": "Document type of the context (e.g., discussion, channel)"}, )x"
       R"("invitee": {"label": "Invitee"}, "message": {"label": "Message"}, )"
       R"("profileHash": {"label": "Invitee profile hash", )"
       R"("description": "Set by invitee on accept — so inviter can pull the profile"}, )"
       R"("status": {"label": "Status"}}, )"
       R"("actions": [{"key": "$delete", "label": "$delete"}, {"key": "*", "label": "*"}, )"
       R"({"key": "profileHash", "label": "profileHash"}, {"key": "status", "label": "status"}]})"},
      {"subscription",
       R"({"type": "subscription", "meta": {"label": "Subscription", "description": "A subscription to a channel", )"
       R"("icon": "notifications"}, "fields": {"channelHash": {"label": "Channel"}}, )"
       R"("actions": [{"key": "$delete", "label": "Unsubscribe", "description": "Remove this subscription", )"
       R"("icon": "trash", "category": "danger"}], )"
       R"("share": {"private": true, "description": "Subscriptions are private to the owner"}})"},
      {"workspacePublic",
       R"({"type": "workspacePublic", "meta": {"label": "Workspace public profile", )"
       R"("description": "The public face of a workspace: what the organisation shows the world", "icon": "public"}, )"
       R"("fields": {"description": {"label": "Description"}, "logo": {"label": "Logo"}, )"
       R"("name": {"label": "Public name"}, "org": {"label": "Workspace"}, )"
       R"("publicMembers": {"label": "Public members"}, "standard": {"label": "Standard"}}, )"
       R"("actions": [{"key": "$delete", "label": "Delete public profile", "icon": "trash", "category": "danger", )"
       R"("confirm": "Delete this public profile? The workspace itself is not affected."}, )"
       R"({"key": "*", "label": "Edit", "description": "Update what the world sees about this organisation", )"
       R"("icon": "edit", "category": "content"}]})"},
      {"readCursor",
       R"({"type": "readCursor", "meta": {"label": "Read Cursor", )"
       R"("description": "Tracks last-read position in a discussion", "icon": "visibility"}, )"
       R"("fields": {"discussionHash": {"label": "Discussion"}, )"
       R"("lastReadTime": {"label": "Last read time", "description": "Timestamp of last read"}}, )"
       R"("actions": [{"key": "$delete", "label": "Delete read cursor"}, )"
       R"({"key": "*", "label": "Update read cursor"}], )"
       R"("share": {"private": true, "description": "Read cursors are private, synced across owner devices"}})"},
      {"appState",
       std::string(
           R"({"type": "appState", "meta": {"label": "Shared state", "description": "The one shared state of an )"
           R"(identity in this app, synced to all of the identity's devices. Every device computes the same document )"
           R"((a fixed genesis, so it is never created twice). Holds settings for all devices, user-defined groups, )"
           R"(and layers of settings for selected devices; each device has its own Device state child.", )"
           R"("icon": "devices"}, "fields": {)"
           R"("app": {"label": "App", )"
           R"("description": "The app this shared state belongs to; part of the frozen genesis."}, )"
           R"("groups": {"label": "Groups", )"
           R"("description": "Group id → { name }. User-defined groups; devices join them in their Device state."}, )"
           R"("layers": {"label": "Layers", "description": "Each layer has a match, a priority and settings. The )"
           R"(settings apply to the devices the match selects: `type:<t>`, `os:<o>`, `group:<id>`, combined with `,` )"
           R"((all must hold). A higher priority applies later; equal priorities apply in id order."}, )"
           R"("settings": {"label": "Settings for all devices", "description": "Setting key → value, applied on )"
           R"(every device unless a layer or the device overrides it. Map settings (e.g. pull roots) merge entry by )"
           R"(entry."}, )"
           R"("v": {"label": "Format version", )"
           R"("description": "Version of the frozen genesis. A different version is a different document."}}, )"
           R"("actions": [], )") +
           kDeviceShare},
      {"hostState",
       std::string(
           R"({"type": "hostState", "meta": {"label": "Device state", "description": "One device of the identity, )"
           R"(as a child of the Shared state: what the device is, the groups it is in, settings for this device )"
           R"(only, and status it reports about itself. Any of the identity's devices may change its groups and )"
           R"(settings; facts and status are written by the device itself.", "icon": "device"}, "fields": {)"
           R"("facts": {"label": "Facts", )"
           R"("description": "What the device is, as it reports itself. Written only when they change."}, )"
           R"("groups": {"label": "Groups", "description": "Group id → true for each group (declared in the )"
           R"(Shared state) this device is in."}, )"
           R"("hid": {"label": "Host id", "description": "The device's host id. With the parent it names this )"
           R"(document."}, )"
           R"("settings": {"label": "Settings for this device", "description": "Setting key → value for this )"
           R"(device only; overrides the Shared state and its layers."}, )"
           R"("status": {"label": "Status", "description": "Status key → value the device reports about itself )"
           R"((e.g. its backups)."}, )"
           R"("v": {"label": "Format version", "description": "Version of the frozen genesis."}}, )"
           R"("actions": [], )") +
           kDeviceShare},
  };
  for (const auto& c : cases) EXPECT_EQ(view("schema.capabilities", c.type), c.capabilities) << c.type;
}

// One line per field: path, kind ("!" when required) and every setting
// the field declares; the texts of nested fields (the capabilities above
// carry those of the top-level ones).
void describe(const std::string& path, const ds::FieldSchema& field, bool nested, std::vector<std::string>& out) {
  // The album's name gives "name: string! max=128". Settings are appended in the fixed order below
  // and just when declared, so an expected line also asserts that whatever it leaves out is not
  // declared.
  std::string line = path + ": " + std::string(ds::field_kind_name(field.type)) + (field.required ? "!" : "");
  // Commas without a space, as in "admin,member".
  auto join = [](const std::vector<std::string>& items) {
    std::string s;
    for (const auto& item : items) s += (s.empty() ? "" : ",") + item;
    return s;
  };
  if (field.maxLength) line += " max=" + std::to_string(*field.maxLength);
  if (field.minLength) line += " min=" + std::to_string(*field.minLength);
  // Tells that one of the three is declared, not its value. No expected line carries this mark, so
  // a bound or pattern added to one of these types fails the test.
  if (field.minimum || field.maximum || field.pattern) line += " (bounds or pattern)";
  if (field.values) line += " values=" + join(*field.values);
  if (field.widget) {
    // Indexed by the number of the enumerator, so the names must stand in the order of the widget
    // enum, and a new widget needs an entry here.
    static constexpr const char* kWidgets[] = {"file", "video", "image", "audio"};
    line += std::string(" widget=") + kWidgets[static_cast<int>(*field.widget)];
  }
  // Two displays are told apart: whatever is not Textarea prints as markdown.
  if (field.display) line += field.display == ds::Display::Textarea ? " display=textarea" : " display=markdown";
  if (field.refDoc) line += " refDoc=" + *field.refDoc;
  if (field.refDisplay) line += " refDisplay=" + *field.refDisplay;
  if (field.icon) line += " icon=" + *field.icon;
  // Id key, role key and roles, parted by slashes, with "-" for one that is not declared. The
  // album's members give "userId/role/admin,member"; without role key and roles it would be
  // "userId/-/-".
  if (field.members) {
    line += " members=" + field.members->id_key + "/" + field.members->role_key.value_or("-") + "/" +
            (field.members->roles ? join(*field.members->roles) : "-");
  }
  if (field.temporal) line += " temporal=" + field.temporal->table + "/" + field.temporal->key;
  // The texts of top-level fields are left to the Capabilities test. Nested ones do not appear in
  // that view, so this is where their wording is checked.
  if (nested) {
    auto text = [](const std::optional<ds::LanguageMap>& map) {
      // Reads the English text, which must be there. The Finnish one is covered by
      // LanguagesOfEveryText.
      return map ? " \"" + map->at("en") + "\"" : std::string();
    };
    // The order is fixed as label, description, placeholder, and an absent text leaves no gap:
    // facts.type prints "Device type" and then "mobile or desktop".
    line += text(field.label) + text(field.description) + text(field.placeholder);
  }
  // Added before going down, so a field's line stands ahead of the lines of its nested fields. The
  // expected lists rely on this.
  out.push_back(line);
  // Named fields of an object are joined with a dot, as in "cover.hash".
  if (field.properties) {
    for (const auto& [name, sub] : *field.properties) describe(path + "." + name, sub, true, out);
  }
  // `items` holds either one schema for the elements or a map of named fields. get_if gives null
  // for the alternative that is not held, so at most one of these two branches runs. A single
  // schema gets a line of its own, "path[]".
  if (const auto* item = std::get_if<ds::Boxed<ds::FieldSchema>>(&field.items)) {
    describe(path + "[]", **item, true, out);
  }
  // Here the element itself gets no line: "photos: array" is followed directly by
  // "photos[].caption".
  if (const auto* props = std::get_if<ds::FieldMap>(&field.items)) {
    for (const auto& [name, sub] : *props) describe(path + "[]." + name, sub, true, out);
  }
}

// The lines follow the iteration order of schema.fields, and the comparison with the expected
// lists is by position. The top level is passed as not nested, which keeps its texts out.
std::vector<std::string> declarations(const ds::TypeSchema& schema) {
  std::vector<std::string> out;
  for (const auto& [name, field] : schema.fields) describe(name, field, false, out);
  return out;
}

// Reads the declarations straight from the schema objects, without a store, hence a plain TEST
// instead of the fixture.
TEST(SchemaDeclarations, EveryFieldWithItsSettings) {
  using Lines = std::vector<std::string>;
  const Lines stored_file = {"hash: hash!", "name: string!", "type: string!"};
  // Expands a stored file to the line of the field and its three parts: file_at("cover", "object
  // widget=file") gives "cover: object widget=file", "cover.hash: hash!", "cover.name: string!"
  // and "cover.type: string!".
  auto file_at = [&](const std::string& path, const std::string& head) {
    Lines lines{path + ": " + head};
    for (const auto& sub : stored_file) lines.push_back(path + "." + sub);
    return lines;
  };
  // Joins the blocks in the order given. The initializer_list lets braced lines stand beside the
  // results of the helpers.
  auto concat = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The same three lines serve album and playlist, which differ in the name of the temporal table.
  // The role comes before userId, as describe reaches it first.
  auto members = [](const std::string& table) {
    return Lines{"members: array members=userId/role/admin,member temporal=" + table + "/userId",
                 R"(members[].role: enum values=admin,member "Role")",
                 R"(members[].userId: uid! refDisplay=alias "User")"};
  };
  const Lines collection_head = {"description: string max=1024 display=textarea"};

  // The blocks stand in the order of the fields: cover, description, members, name, photos.
  // Swapping two of them fails the test even though the lines are the same.
  EXPECT_EQ(declarations(album_schema()),
            concat({file_at("cover", "object widget=file"), collection_head, members("album_members"),
                    {"name: string! max=128", "photos: array", R"(photos[].caption: string max=512 "Caption")"},
                    file_at("photos[].file", R"(object! widget=file "Image file")")}));
  // "title" comes after the lines of the track's file, so it needs a block of its own behind
  // file_at. The duration's label has a parenthesis right before a quote, hence the delimiter x.
  EXPECT_EQ(declarations(playlist_schema()),
            concat({file_at("cover", "object widget=file"), collection_head, members("playlist_members"),
                    {"name: string! max=128", "tracks: array", R"(tracks[].album: string "Album")",
                     R"(tracks[].artist: string "Artist")", R"x(tracks[].duration: number "Duration (seconds)")x"},
                    file_at("tracks[].file", R"(object! widget=audio "Audio file")"),
                    {R"(tracks[].title: string! "Title")"}}));
  // The parentheses around Lines{...} are needed: without them the preprocessor would take the
  // commas between the braces as separators of macro arguments.
  EXPECT_EQ(declarations(invite_schema()),
            (Lines{"context: hash!", "contextName: string", "contextType: string!", "invitee: uid!",
                   "message: string max=1024", "profileHash: hash", "status: enum values=pending,accepted,declined"}));
  EXPECT_EQ(declarations(subscription_schema()), (Lines{"channelHash: hash! refDoc=channel"}));
  // publicMembers prints as a plain array: unlike the members of album and playlist it declares no
  // id key, roles or temporal table.
  EXPECT_EQ(declarations(workspace_public_schema()),
            concat({{"description: string max=1024 display=textarea"}, file_at("logo", "object widget=file"),
                    {"name: string! max=128", "org: hash!", "publicMembers: array",
                     R"(publicMembers[].profileHash: hash "Profile")",
                     R"(publicMembers[].title: string max=128 "Public title")",
                     R"(publicMembers[].userId: uid! refDisplay=alias "Member")", "standard: string! max=32"}}));
  EXPECT_EQ(declarations(read_cursor_schema()),
            (Lines{"discussionHash: hash! refDoc=discussion", "lastReadTime: number!"}));
  // groups, layers and settings have no nested lines: the schema fixes that they are objects and
  // leaves their content open, which the validation test tries with mixed values.
  EXPECT_EQ(declarations(app_state_schema()),
            (Lines{"app: string!", "groups: object", "layers: object", "settings: object", "v: number!"}));
  // facts names four texts but does not shut out others: the validation test stores a "cpu" beside
  // them.
  EXPECT_EQ(declarations(host_state_schema()),
            (Lines{"facts: object", R"(facts.name: string "Name" "The host's name")",
                   R"(facts.os: string "Operating system" "android, ios, linux, macos, windows")",
                   R"(facts.type: string "Device type" "mobile or desktop")",
                   R"(facts.version: string "App version" "The app version running there")", "groups: object",
                   "hid: hash!", "settings: object", "status: object", "v: number!"}));
}

// Every language map a schema holds, wherever it sits.
void language_maps(const ds::TypeSchema& schema, const std::function<void(const ds::LanguageMap&)>& visit) {
  // An absent text is skipped, not reported. The language test therefore checks the texts that
  // exist, not whether a field ought to have one.
  auto opt = [&](const std::optional<ds::LanguageMap>& map) {
    if (map) visit(*map);
  };
  // Used for the delete rule and for the add and remove parts of a field rule, which hold their
  // three texts in the same kind of object.
  auto action = [&](const ds::PermSpec& spec) {
    opt(spec.label);
    opt(spec.description);
    opt(spec.confirm);
  };
  // A std::function because the walk calls itself by name, which a lambda held in an auto variable
  // cannot do in its own initializer.
  std::function<void(const ds::FieldSchema&)> field = [&](const ds::FieldSchema& f) {
    opt(f.label);
    opt(f.description);
    opt(f.placeholder);
    // Goes down the same three ways as describe: properties, a single item schema, a map of item
    // fields. A new way of nesting has to be added in both places, or the texts below it go
    // unchecked.
    if (f.properties) {
      for (const auto& [_, sub] : *f.properties) field(sub);
    }
    if (const auto* item = std::get_if<ds::Boxed<ds::FieldSchema>>(&f.items)) field(**item);
    if (const auto* props = std::get_if<ds::FieldMap>(&f.items)) {
      for (const auto& [_, sub] : *props) field(sub);
    }
  };
  // The type's label is not optional, so it is visited without a check.
  visit(schema.meta.label);
  opt(schema.meta.description);
  if (schema.share) opt(schema.share->description);
  if (schema.delete_rule) action(*schema.delete_rule);
  for (const auto& [_, rule] : schema.field_rules) {
    // A field rule has texts of its own besides those of its add and remove parts: for "members"
    // the rule says "Manage members" and the parts "Add member" and "Remove member".
    opt(rule.label);
    opt(rule.description);
    opt(rule.confirm);
    if (rule.add) action(*rule.add);
    if (rule.remove) action(*rule.remove);
  }
  for (const auto& [_, f] : schema.fields) field(f);
}

TEST(SchemaDeclarations, LanguagesOfEveryText) {
  for (const auto& schema : group_schemas()) {
    const std::set<std::string> expected{"en", "fi"};
    // The checks sit in a callback, so a walk that found no map would pass unnoticed. Counting the
    // visits and asking for more than zero rules that out.
    int maps = 0;
    language_maps(schema, [&](const ds::LanguageMap& map) {
      ++maps;
      // Comparing whole sets catches both directions: a map with "en" alone fails, and so does one
      // with a third language.
      std::set<std::string> languages;
      for (const auto& [language, text] : map) {
        languages.insert(language);
        EXPECT_FALSE(text.empty()) << schema.name << " " << language;
      }
      // The first text of the map goes into the message, since the visitor is not told which field
      // or rule the map belongs to.
      EXPECT_EQ(languages, expected) << schema.name << ": " << map.begin()->second;
    });
    EXPECT_GT(maps, 0) << schema.name;
  }
  // One Finnish text each, as the catalogue words them.
  EXPECT_EQ(album_schema().meta.label.at("fi"), "Albumi");
  // An English text copied into "fi" would pass the loop above, which looks at language codes and
  // emptiness. These fixed words show that the entries really hold Finnish.
  EXPECT_EQ(read_cursor_schema().meta.label.at("fi"), "Lukukohta");
  EXPECT_EQ(app_state_schema().meta.label.at("fi"), "Yhteinen tila");
  EXPECT_EQ(workspace_public_schema().meta.label.at("fi"), "Työtilan julkinen profiili");
}

}  // namespace
}  // namespace ostrel_backend::schemas::testing
