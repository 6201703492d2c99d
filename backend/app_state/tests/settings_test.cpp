// The settings schema: the checks of one entry before it is written, layer
// match expressions, and the resolution of a device's effective settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/app_state/settings.h"
#include "backend/app_state/shared_state.h"

namespace ostrel_backend::app_state {
namespace {

namespace ds = document_store;
using cb::Array;
using cb::Map;
using cb::Value;

// Exercises Schema and matches on documents built in memory, with no store, core or identity. The
// tests follow a setting's life: check_entry decides whether an entry may be written, entries
// turns a CBOR map into sorted text keys, matches decides whether a layer selects a device, and
// resolve combines defaults, appState, layers, hostState and local values. Most are tables of
// named cases, whose name is printed on failure. Small builders make the documents, and take
// loosely typed values so that malformed ones can be built too.
std::string check(const Schema& schema, std::string_view key, std::string_view id, Scope scope) {
  auto checked = schema.check_entry(key, id, scope);
  return checked ? "ok" : checked.error().message();
}

TEST(SharedStateSchema, DeclaresTheAppsSettingsAndStatusRows) {
  const Schema s = shared_state::schema();
  ASSERT_EQ(s.settings.size(), 3u);
  EXPECT_EQ(s.settings[0].key, "pullRoots");
  EXPECT_EQ(s.settings[0].default_value, Value(Map{}));
  EXPECT_EQ(s.settings[0].scopes, (std::vector<Scope>{Scope::User, Scope::Host}));
  EXPECT_EQ(s.settings[0].kind, ValueKind::Map);
  EXPECT_EQ(s.settings[1].key, "lending");
  EXPECT_EQ(s.settings[1].default_value, Value(Map{}));
  EXPECT_EQ(s.settings[1].scopes, (std::vector<Scope>{Scope::Host}));
  EXPECT_EQ(s.settings[1].kind, ValueKind::Map);
  EXPECT_EQ(s.settings[2].key, "downloadLimit");
  // The cast comes before the shift because 4 << 30 is 4,294,967,296, which does not fit a 32-bit
  // int.
  EXPECT_EQ(s.settings[2].default_value, Value(std::uint64_t{4} << 30));
  EXPECT_EQ(s.settings[2].scopes, (std::vector<Scope>{Scope::User, Scope::Host}));
  EXPECT_EQ(s.settings[2].kind, ValueKind::Int);
  ASSERT_EQ(s.status.size(), 1u);
  EXPECT_EQ(s.status[0].key, "backups");
  EXPECT_EQ(s.status[0].kind, ValueKind::Map);
}

TEST(CheckEntry, ChecksKeyThenIdThenRowThenScopeThenKind) {
  Schema s = shared_state::schema();
  // Rows of every kind and scope, so each check can be the first to fail.
  s.settings.push_back({Value(false), "dark", {Scope::User, Scope::Group, Scope::Host, Scope::Local}, ValueKind::Bool});
  // Tells apart which of two rows with one key counts: this one forbids Group, so if it were used,
  // the Group case below would report the scope and not the kind.
  s.settings.push_back({Value(Map{}), "dark", {Scope::User}, ValueKind::Map});  // shadowed by the first
  // At User scope this row is wrong in both scope and kind, which lets one case show that scope is
  // reported first.
  s.settings.push_back({Value(0), "count", {Scope::Local}, ValueKind::Int});
  const std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::string key, id;
    Scope scope;
    std::string want;
  };
  const Case cases[] = {
      {"a root at User", "pullRoots", hex64, Scope::User, "ok"},
      {"a root at Host", "pullRoots", "A-z_09", Scope::Host, "ok"},
      {"lending at Host", "lending", "x", Scope::Host, "ok"},
      {"roots at Group", "pullRoots", hex64, Scope::Group, R"(setting "pullRoots" cannot be set at Group scope)"},
      {"roots at Local", "pullRoots", "a", Scope::Local, R"(setting "pullRoots" cannot be set at Local scope)"},
      {"lending at User", "lending", "a", Scope::User, R"(setting "lending" cannot be set at User scope)"},
      {"undeclared", "nope", "a", Scope::User, R"(unknown setting "nope")"},
      {"a status key is no setting", "backups", "a", Scope::Host, R"(unknown setting "backups")"},
      {"id with a slash", "pullRoots", "a/b", Scope::User, R"("a/b" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"id with a dot", "pullRoots", "a.b", Scope::User, R"("a.b" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"empty id", "pullRoots", "", Scope::User, R"("" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"non-ASCII id", "pullRoots", "\xc3\xa9", Scope::User,
       "\"\xc3\xa9\" is not a valid key or id (use A-Z a-z 0-9 _ -)"},
      {"quote and control character quoted", "a\"\\\n\x1b", "x", Scope::User,
       R"("a\"\\\n\u{1b}" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"bad key before bad id", "no pe", "a/b", Scope::User, R"("no pe" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"empty key", "", "a", Scope::User, R"("" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"bad id before unknown key", "nope", "", Scope::User, R"("" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"first row decides the scope", "dark", "a", Scope::Group, R"(setting "dark" expects Bool)"},
      {"scope before kind", "count", "a", Scope::User, R"(setting "count" cannot be set at User scope)"},
      {"kind when the scope fits", "count", "a", Scope::Local, R"(setting "count" expects Int)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(s, c.key, c.id, c.scope), c.want) << c.name;
}

// Covers the names that the table above never produces: the kinds Text, Bytes and Map, and the
// scope Host.
TEST(SchemaError, NamesEveryKindAndScope) {
  EXPECT_EQ(SchemaError::wrong_kind("k", ValueKind::Text).message(), R"(setting "k" expects Text)");
  EXPECT_EQ(SchemaError::wrong_kind("k", ValueKind::Bytes).message(), R"(setting "k" expects Bytes)");
  EXPECT_EQ(SchemaError::wrong_kind("k", ValueKind::Map).message(), R"(setting "k" expects Map)");
  EXPECT_EQ(SchemaError::wrong_scope("k", Scope::Host).message(), R"(setting "k" cannot be set at Host scope)");
}

TEST(Entries, KeepsTextKeysInByteOrderTheLaterOfARepeatedKeyWinning) {
  // A CBOR Map here is a list of pairs, so it can hold b twice and keys that are not text. entries
  // drops the keys 7 and h'63', and keeps 4 for b because that pair comes later.
  const Value map(Map{{"b", 1}, {Value(7), 2}, {"a", 3}, {"b", 4}, {Value(cb::Bytes{'c'}), 5}, {"\xc3\xa9", 6},
                      {"B", 7}, {"ab", 8}});
  const Entries want{{"B", Value(7)}, {"a", Value(3)}, {"ab", Value(8)}, {"b", Value(4)}, {"\xc3\xa9", Value(6)}};
  EXPECT_EQ(entries(map), want);
  EXPECT_EQ(entries(map).begin()->first, "B");
  EXPECT_EQ(std::prev(entries(map).end())->first, "\xc3\xa9");  // bytes above 0x7f sort last
  // A value that is not a map gives no entries rather than an error, so callers can pass whatever
  // a document holds.
  EXPECT_TRUE(entries(Value(Array{Value("a")})).empty());
  EXPECT_TRUE(entries(Value("a")).empty());
}

ds::Document host_with(Value facts, Value groups) {
  return ds::Document(Map{{"_type", "hostState"}, {"facts", std::move(facts)}, {"groups", std::move(groups)}});
}

TEST(Matches, ComparesClausesExactly) {
  // Group membership counts only when the value is the boolean true; the integer 1 and the text
  // "true" are there to be refused. The fact name is set to show that a clause naming it still
  // fails, even with the right value.
  const ds::Document desktop = host_with(Map{{"type", "desktop"}, {"os", "linux"}, {"name", "box"}},
                                         Map{{"fam", true}, {"work", false}, {"one", 1}, {"txt", "true"}});
  struct Case {
    const char* name;
    std::string expression;
    bool want;
  };
  // White space is trimmed around a clause but not around its colon, so "os: linux" compares "
  // linux" with "linux" and fails. The trimming knows Unicode spaces too: the bytes are a no-break
  // space before and an ideographic space after. All clauses must hold, and an empty clause fails,
  // so an empty expression or a stray comma selects no device.
  const Case cases[] = {
      {"os and type", "os:linux,type:desktop", true},
      {"one clause", "type:desktop", true},
      {"white space around clauses", " os:linux ,\ttype:desktop\n", true},
      {"Unicode white space around a clause", "\xc2\xa0os:linux\xe3\x80\x80", true},
      {"a space after the colon", "os: linux", false},
      {"a space before the colon", "os :linux", false},
      {"case differs", "os:Linux", false},
      {"value is a prefix", "os:lin", false},
      {"other os", "os:macos", false},
      {"one clause fails", "os:linux,type:phone", false},
      {"empty expression", "", false},
      {"only white space", "  ", false},
      {"trailing comma", "os:linux,", false},
      {"leading comma", ",os:linux", false},
      {"no colon", "linux", false},
      {"unknown name", "name:box", false},
      {"value holds a colon", "os:linux:x", false},
      {"group true", "group:fam", true},
      {"group false", "group:work", false},
      {"group as integer", "group:one", false},
      {"group as text", "group:txt", false},
      {"group not joined", "group:none", false},
      {"group and os", "group:fam,os:linux", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.expression, desktop), c.want) << c.name;
}

TEST(Matches, ReadsFactsAndGroupsOnlyAsTextKeyedMaps) {
  struct Case {
    const char* name;
    ds::Document host;
    std::string expression;
    bool want;
  };
  // Odd shapes make a clause false rather than raise an error. Text and bytes are never equal,
  // even with the same content, and of a repeated fact the later one counts. The empty group id is
  // no special case: "group:" looks up "" and finds true.
  const Case cases[] = {
      {"no facts", ds::Document(Map{{"_type", "hostState"}}), "os:linux", false},
      {"facts not a map", host_with(Value("os:linux"), Map{}), "os:linux", false},
      {"fact not text", host_with(Map{{"os", cb::Bytes{'l'}}}, Map{}), "os:l", false},
      {"later fact wins", host_with(Map{{"os", "macos"}, {"os", "linux"}}, Map{}), "os:linux", true},
      {"groups not a map", host_with(Map{}, Array{Value("fam")}), "group:fam", false},
      {"group key not text", host_with(Map{}, Map{{Value(cb::Bytes{'f'}), true}}), "group:f", false},
      {"empty group id", host_with(Map{}, Map{{"", true}}), "group:", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.expression, c.host), c.want) << c.name;
}

// A schema with the app's rows and a setting of every other kind.
Schema wide_schema() {
  // Three rows from the app and five more make the eight keys that the Resolve table expects in
  // every result. The scopes differ on purpose: key allows only User, quiet has neither User nor
  // Host, and groupMap takes Group and Host but not Local.
  Schema s = shared_state::schema();
  s.settings.push_back({Value("plain"), "theme", {Scope::User, Scope::Group, Scope::Host, Scope::Local}, ValueKind::Text});
  s.settings.push_back({Value(10), "limit", {Scope::User, Scope::Group, Scope::Host}, ValueKind::Int});
  s.settings.push_back({Value(false), "quiet", {Scope::Group, Scope::Local}, ValueKind::Bool});
  s.settings.push_back({Value(cb::Bytes{}), "key", {Scope::User}, ValueKind::Bytes});
  s.settings.push_back({Value(Map{}), "groupMap", {Scope::Group, Scope::Host}, ValueKind::Map});
  return s;
}

ds::Document app_doc(Map settings, Map layers = {}) {
  return ds::Document(Map{{"_type", "appState"}, {"settings", std::move(settings)}, {"layers", std::move(layers)}});
}

// The facts and groups are fixed, so in the cases below a layer matching os:linux is selected and
// one matching os:macos is not.
ds::Document host_doc(Map settings) {
  return ds::Document(Map{{"_type", "hostState"},
                          {"facts", Map{{"type", "desktop"}, {"os", "linux"}}},
                          {"groups", Map{{"fam", true}}},
                          {"settings", std::move(settings)}});
}

// With nullopt the priority field is left out altogether, which is not the same document as one
// holding a null. match and priority are plain Values so that cases can pass the wrong type.
Value layer(Value match, std::optional<Value> priority, Map settings) {
  Map l{{"match", std::move(match)}, {"settings", std::move(settings)}};
  if (priority) l.emplace_back("priority", std::move(*priority));
  return Value(std::move(l));
}

// Places are applied from weakest to strongest: default, user, matching layers, host, local. A
// value is skipped if the row does not allow its scope or its type is not the row's kind, and the
// weaker value then stands. Map settings merge entry by entry, while other kinds are replaced.
TEST(Resolve, CombinesThePlacesInOrder) {
  const Schema schema = wide_schema();
  const Value any("os:linux");
  struct Case {
    const char* name;
    std::optional<ds::Document> app, host;
    Entries local;
    std::string key;
    Value want;
  };
  // Layers run in rising priority and then by id, so the last one wins: 5 beats 2, and with equal
  // priorities b beats a even when listed first. A missing or non-integer priority counts as 0,
  // which puts it after -1 and before 1. Merging goes one level deep: the host's r1 {z: 3}
  // replaces the user's {x: 1, y: 2} whole, while r0 stays. In the two groupMap layers, y runs
  // first with k "early" and j 1; x then overwrites k, giving j 1 and k "late".
  const Case cases[] = {
      {"defaults without documents", std::nullopt, std::nullopt, {}, "theme", Value("plain")},
      {"user value", app_doc({{"theme", "dark"}}), std::nullopt, {}, "theme", Value("dark")},
      {"maps merge user and host",
       app_doc({{"pullRoots", Map{{"r1", "a"}}}}), host_doc({{"pullRoots", Map{{"r2", "b"}}}}), {}, "pullRoots",
       Value(Map{{"r1", "a"}, {"r2", "b"}})},
      {"host entry wins whole, one level deep",
       app_doc({{"pullRoots", Map{{"r1", Map{{"x", 1}, {"y", 2}}}, {"r0", 0}}}}),
       host_doc({{"pullRoots", Map{{"r1", Map{{"z", 3}}}}}}), {}, "pullRoots",
       Value(Map{{"r0", 0}, {"r1", Map{{"z", 3}}}})},
      {"non-text keys dropped from a merged map",
       app_doc({{"pullRoots", Map{{Value(1), "n"}, {"r", "a"}}}}), std::nullopt, {}, "pullRoots", Value(Map{{"r", "a"}})},
      {"lending at User ignored", app_doc({{"lending", Map{{"l", 1}}}}), std::nullopt, {}, "lending", Value(Map{})},
      {"lending at Host", app_doc({}), host_doc({{"lending", Map{{"l", 1}}}}), {}, "lending", Value(Map{{"l", 1}})},
      {"roots in a layer ignored",
       app_doc({}, {{"L", layer(any, Value(1), {{"pullRoots", Map{{"r", 1}}}})}}), host_doc({}), {}, "pullRoots",
       Value(Map{})},
      {"text where a map is expected ignored", app_doc({{"pullRoots", "r1"}}), std::nullopt, {}, "pullRoots",
       Value(Map{})},
      {"integer where text is expected ignored", app_doc({{"theme", 3}}), std::nullopt, {}, "theme", Value("plain")},
      {"float is no integer", app_doc({{"limit", 2.0}}), std::nullopt, {}, "limit", Value(10)},
      {"bytes at User", app_doc({{"key", cb::Bytes{1}}}), std::nullopt, {}, "key", Value(cb::Bytes{1})},
      {"bytes at Host ignored", app_doc({}), host_doc({{"key", cb::Bytes{2}}}), {}, "key", Value(cb::Bytes{})},
      {"host over user", app_doc({{"theme", "dark"}}), host_doc({{"theme", "light"}}), {}, "theme", Value("light")},
      {"local over host", app_doc({}), host_doc({{"theme", "light"}}), {{"theme", Value("mine")}}, "theme",
       Value("mine")},
      {"local where not allowed", std::nullopt, std::nullopt, {{"limit", Value(1)}}, "limit", Value(10)},
      {"local where a map does not allow it", std::nullopt, host_doc({{"groupMap", Map{{"a", 1}}}}), {{"groupMap", Value(Map{{"b", 2}})}},
       "groupMap", Value(Map{{"a", 1}})},
      {"local bool", std::nullopt, std::nullopt, {{"quiet", Value(true)}}, "quiet", Value(true)},
      {"layer over user, under host",
       app_doc({{"theme", "dark"}, {"limit", 1}}, {{"L", layer(any, std::nullopt, {{"theme", "blue"}, {"limit", 2}})}}),
       host_doc({{"limit", 3}}), {}, "theme", Value("blue")},
      {"host over layer",
       app_doc({}, {{"L", layer(any, std::nullopt, {{"limit", 2}})}}), host_doc({{"limit", 3}}), {}, "limit", Value(3)},
      {"priorities 5 and 2: 5 wins",
       app_doc({}, {{"a", layer(any, Value(5), {{"theme", "five"}})}, {"b", layer(any, Value(2), {{"theme", "two"}})}}),
       host_doc({}), {}, "theme", Value("five")},
      {"equal priorities: id b after a",
       app_doc({}, {{"b", layer(any, Value(1), {{"theme", "b"}})}, {"a", layer(any, Value(1), {{"theme", "a"}})}}),
       host_doc({}), {}, "theme", Value("b")},
      {"a prefix id first",
       app_doc({}, {{"ab", layer(any, Value(0), {{"theme", "ab"}})}, {"a", layer(any, Value(0), {{"theme", "a"}})}}),
       host_doc({}), {}, "theme", Value("ab")},
      {"no priority is 0, after -1",
       app_doc({}, {{"a", layer(any, std::nullopt, {{"theme", "zero"}})}, {"b", layer(any, Value(-1), {{"theme", "neg"}})}}),
       host_doc({}), {}, "theme", Value("zero")},
      {"a text priority is 0, before 1",
       app_doc({}, {{"a", layer(any, Value(1), {{"theme", "one"}})}, {"b", layer(any, Value("9"), {{"theme", "text"}})}}),
       host_doc({}), {}, "theme", Value("one")},
      {"layers merge maps in order",
       app_doc({}, {{"x", layer(any, Value(2), {{"groupMap", Map{{"k", "late"}}}})},
                    {"y", layer(any, Value(1), {{"groupMap", Map{{"k", "early"}, {"j", 1}}}})}}),
       host_doc({}), {}, "groupMap", Value(Map{{"j", 1}, {"k", "late"}})},
      {"a layer that does not match",
       app_doc({}, {{"L", layer(Value("os:macos"), Value(1), {{"theme", "mac"}})}}), host_doc({}), {}, "theme",
       Value("plain")},
      {"a match that is not text",
       app_doc({}, {{"L", layer(Value(cb::Bytes{'o'}), Value(1), {{"theme", "x"}})}}), host_doc({}), {}, "theme",
       Value("plain")},
      {"a layer's settings not a map", app_doc({}, {{"L", Value(Map{{"match", any}, {"settings", "theme"}})}}),
       host_doc({}), {}, "theme", Value("plain")},
      {"layers not a map", ds::Document(Map{{"layers", Array{layer(any, Value(1), {{"theme", "x"}})}}}), host_doc({}),
       {}, "theme", Value("plain")},
      {"no layer without a hostState",
       app_doc({}, {{"L", layer(Value("os:linux"), Value(1), {{"theme", "x"}})}}), std::nullopt, {}, "theme",
       Value("plain")},
      {"no user values or layers without an appState", std::nullopt, host_doc({{"theme", "h"}}), {}, "theme",
       Value("h")},
      {"settings not a map", ds::Document(Map{{"settings", Array{}}}), std::nullopt, {}, "theme", Value("plain")},
  };
  for (const Case& c : cases) {
    // A null pointer means that the document does not exist. Without a hostState there are no
    // facts to match, so no layer applies either.
    const Entries got = schema.resolve(c.app ? &*c.app : nullptr, c.host ? &*c.host : nullptr, c.local);
    // Every declared key is present whatever the inputs are, as each has a default. The check also
    // comes before at(), which would throw on a missing key.
    ASSERT_EQ(got.size(), 8u) << c.name;
    EXPECT_EQ(got.at(c.key), c.want) << c.name << ": " << cb::diagnostic(got.at(c.key));
  }
}

TEST(Resolve, GivesEveryDeclaredKeyInKeyOrderTheLaterOfTwoRowsWinning) {
  Schema s = shared_state::schema();
  // Repeats a key with another kind. The first row, a Map, ignores the user's 5 and gives {}; this
  // one accepts it, and its result replaces the earlier one. check_entry goes the other way and
  // uses the first row of a key.
  s.settings.push_back({Value(1), "pullRoots", {Scope::User}, ValueKind::Int});
  const ds::Document app = app_doc({{"pullRoots", 5}, {"other", 1}});
  const Entries got = s.resolve(&app, nullptr, {});
  EXPECT_EQ(got, (Entries{{"downloadLimit", Value(std::uint64_t{4} << 30)},
                          {"lending", Value(Map{})},
                          {"pullRoots", Value(5)}}));
  // The keys of the result come from the schema and not from the document, so a schema without
  // rows gives nothing; for the same reason "other" is missing above.
  EXPECT_TRUE(Schema{}.resolve(&app, nullptr, {}).empty());
}

TEST(Resolve, AMapDefaultThatIsNotAMapIsReplacedWhole) {
  Schema s;
  // The default is null although the kind is Map, so there is no map to merge the user's value
  // into.
  s.settings.push_back({Value(), "m", {Scope::User}, ValueKind::Map});
  // The integer key is the telltale: a merge keeps only text keys and would drop it, so finding it
  // in the result shows that the value was taken over whole.
  const ds::Document app = app_doc({{"m", Map{{Value(1), "kept"}, {"a", 2}}}});
  // With nothing to merge into, the value is taken as it stands.
  EXPECT_EQ(s.resolve(&app, nullptr, {}).at("m"), Value(Map{{Value(1), "kept"}, {"a", 2}}));
}

}  // namespace
}  // namespace ostrel_backend::app_state
