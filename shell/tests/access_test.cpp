// The access-control data walked as built: each facility's operations,
// permissions and default set; the umbrella's reach; the capability's
// table; and the authority's decision for windows, commands and origins.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shell/access/access_map.h"
#include "shell/access/authority.h"

namespace shell::access {
namespace {

// Built on first use and then shared by the tests, which only read it; the static keeps the
// returned reference valid for the whole run.
const AccessMap& built() {
  static const AccessMap kMap = built_in_access_map();
  return kMap;
}

// The decisions and tables below are checked on this one instance, made by the same application()
// call for every test.
const AccessAuthority& authority() {
  static const AccessAuthority kAuthority = *AccessAuthority::application();
  return kAuthority;
}

// The command a permission names, whichever list holds it.
std::string command_of(const Permission& p) {
  // Needs a permission that names at least one command: with no allowed command it takes the first
  // denied one without looking whether there is any.
  return p.allowed_commands.empty() ? p.denied_commands.front() : p.allowed_commands.front();
}

// Compares each manifest with a row of counts and two end points instead of a full listing. The
// walk over the permissions checks the pairing, so the counts are enough to notice an operation
// added or lost.
TEST(AccessMap, EachFacilityHoldsItsOperationsAsAllowAndDenyPairsWithItsDefaultSet) {
  struct Case {
    const char* key;
    std::size_t operations;
    std::size_t in_default;
    const char* first_default;  // command of the default set's first and last entry
    const char* last_default;
  };
  // The counts are of operations, not permissions: core:app with 16 operations must hold 32
  // permissions, 16 that allow and 16 that deny. A new operation changes its row here and also the
  // sums checked after the loop.
  const Case cases[] = {
      {"core:app", 16, 8, "version", "supports_multiple_windows"},
      {"core:event", 4, 4, "listen", "emit_to"},
      {"core:image", 5, 5, "new", "size"},
      {"core:menu", 22, 22, "new", "set_icon"},
      {"core:path", 8, 8, "resolve_directory", "is_absolute"},
      {"core:resources", 1, 1, "close", "close"},
      {"core:tray", 12, 12, "new", "set_show_menu_on_left_click"},
      {"core:webview", 18, 4, "get_all_webviews", "internal_toggle_devtools"},
      {"core:window", 79, 28, "get_all_windows", "internal_toggle_maximize"},
      {"dialog", 5, 3, "message", "open"},
      {"log", 1, 1, "log", "log"},
  };
  // The keys are compared as a list in the map's own order, so a facility that has no row in the
  // table above is noticed here, as is one that went missing.
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : built()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                            "log"}));

  // Totals over the core: facilities other than core:window; the umbrella test uses the same
  // number of defaults.
  std::size_t namespace_operations = 0, namespace_defaults = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Manifest& m = built().at(c.key);
    // Stops the test on a mismatch, because the loop below tells allow from deny by position and
    // would report every later entry wrongly.
    ASSERT_EQ(m.permissions.size(), 2 * c.operations);
    EXPECT_TRUE(m.sets.empty());
    EXPECT_FALSE(m.scope_schema.has_value());
    // Every allow permission sorts before every deny permission, and each
    // deny mirrors an allow on the same command.
    std::size_t index = 0;
    // Relies on the map being sorted by identifier: with 5 operations, entries 0 to 4 must begin
    // with "allow-" and entries 5 to 9 with "deny-".
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      const bool is_allow = index < c.operations;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(id.rfind(is_allow ? "allow-" : "deny-", 0), 0u) << id;
      EXPECT_EQ(p.allowed_commands.size(), is_allow ? 1u : 0u) << id;
      EXPECT_EQ(p.denied_commands.size(), is_allow ? 0u : 1u) << id;
      EXPECT_FALSE(p.description || p.allowed_scope || p.denied_scope || p.platforms || p.version) << id;
      // Cuts at the first hyphen only, so "deny-internal-toggle-maximize" gives
      // "internal-toggle-maximize" and later hyphens stay in the operation.
      const std::string operation = id.substr(id.find('-') + 1);
      if (!is_allow) {
        // at() throws when the allow half is missing, which fails the test as well.
        const Permission& twin = m.permissions.at("allow-" + operation);
        EXPECT_EQ(command_of(twin), command_of(p)) << id;
      }
      // The identifier is the command's, except dialog's ask and confirm.
      if (std::string(c.key) != "dialog" || (operation != "ask" && operation != "confirm")) {
        // The identifier writes the command's underscores as hyphens: internal_toggle_maximize is
        // allowed by allow-internal-toggle-maximize.
        EXPECT_EQ(id, permission_identifier(is_allow ? kAllow : kDeny, command_of(p)));
      } else {
        EXPECT_EQ(command_of(p), "message") << id;
      }
      ++index;
    }
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    // Must hold before front() and back() are read below; no row has an empty default set.
    ASSERT_EQ(m.default_set.permissions.size(), c.in_default);
    for (const std::string& id : m.default_set.permissions) {
      ASSERT_TRUE(m.permissions.contains(id)) << id;
      // A default set may only grant, so a deny permission listed in one fails here.
      EXPECT_FALSE(m.permissions.at(id).allowed_commands.empty()) << id;
    }
    // Together with the size, the two ends catch a default set that was reordered or swapped
    // without listing all its entries.
    EXPECT_EQ(command_of(m.permissions.at(m.default_set.permissions.front())), c.first_default);
    EXPECT_EQ(command_of(m.permissions.at(m.default_set.permissions.back())), c.last_default);
    // core:window is left out because its numbers are added separately where they are needed;
    // dialog and log are not in the core namespace.
    if (std::string_view(c.key).starts_with("core:") && std::string_view(c.key) != "core:window") {
      namespace_operations += c.operations;
      namespace_defaults += c.in_default;
    }
  }
  // 16 + 4 + 5 + 22 + 8 + 1 + 12 + 18 operations, and for the defaults 8 + 4 + 5 + 22 + 8 + 1 + 12
  // + 4.
  EXPECT_EQ(namespace_operations, 86u);
  EXPECT_EQ(namespace_defaults, 64u);
  // Ask, confirm and message all govern one command.
  EXPECT_EQ(built().at("dialog").default_set.permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

// Checks the umbrella twice: as the references written in its manifest, and as the commands that
// resolve makes of them.
TEST(AccessMap, TheUmbrellaReachesEveryBuiltInDefaultSetAndNothingElse) {
  const Manifest& umbrella = built().at("core");
  EXPECT_TRUE(umbrella.permissions.empty());
  EXPECT_TRUE(umbrella.sets.empty());
  // The comparison is of lists, so the order of the references counts too, and it is not
  // alphabetical.
  EXPECT_EQ(umbrella.default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));

  // Expanded, it is exactly the nine default sets' commands.
  auto tables = resolve(built(), {"core:default"}, {"main"});
  ASSERT_TRUE(tables) << tables.error();
  std::set<std::string> expected;
  for (const auto& [key, m] : built()) {
    // The umbrella's own key is "core" without a colon, so it is skipped, as are dialog and log.
    if (!key.starts_with("core:")) continue;
    for (const std::string& id : m.default_set.permissions) {
      expected.insert(command_key(key, m.permissions.at(id).allowed_commands.front()));
    }
  }
  std::set<std::string> got;
  for (const auto& [key, grants] : tables->allowed) got.insert(key);
  EXPECT_EQ(got, expected);
  // 64 defaults outside core:window and 28 in it make 92. As these are sets, the sum also shows
  // that no two defaults share a command key.
  EXPECT_EQ(got.size(), 64u + 28u);
  EXPECT_TRUE(tables->denied.empty());
}

// An identifier means something only together with its facility key, so each reference is resolved
// alone and must give that facility's own command.
TEST(AccessMap, OneIdentifierNamesDifferentPermissionsUnderDifferentFacilityKeys) {
  std::set<std::string> holders;
  for (const auto& [key, m] : built()) {
    if (m.permissions.contains("allow-new")) holders.insert(key);
  }
  EXPECT_EQ(holders, (std::set<std::string>{"core:image", "core:menu", "core:tray"}));
  std::set<std::string> commands;
  for (const std::string& key : holders) {
    auto tables = resolve(built(), {key + ":allow-new"}, {"main"});
    ASSERT_TRUE(tables) << tables.error();
    // Stops here unless there is exactly one entry, since the next line reads the first.
    ASSERT_EQ(tables->allowed.size(), 1u);
    commands.insert(tables->allowed.begin()->first);
  }
  EXPECT_EQ(commands, (std::set<std::string>{"plugin:image|new", "plugin:menu|new", "plugin:tray|new"}));
  // A granted deny permission lands in the denied table only.
  auto denied = resolve(built(), {"core:window:deny-close"}, {"main"});
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->allowed.empty());
  EXPECT_EQ(denied->denied.count("plugin:window|close"), 1u);
  // References no manifest holds.
  for (const char* bad : {"core:window:allow-fly", "core:nothing:default", "default", "core:menu:named"}) {
    // In turn: an unknown permission of a known facility, an unknown facility, a reference without
    // a facility key, and an identifier core:menu does not have. Each must fail rather than
    // resolve to empty tables.
    EXPECT_FALSE(resolve(built(), {bad}, {"main"})) << bad;
  }
}

// Reads the finished table of the application's authority rather than the capability's source, so
// the numbers here change whenever a default set or the capability does.
TEST(CommandTable, TheCapabilityGrantsTheDefaultSetsAndTheTopBarsWindowOperations) {
  const CommandTable& table = authority().allowed();
  std::map<std::string, std::size_t> keys_per_facility;
  std::size_t grants = 0;
  for (const auto& [key, list] : table) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // The facility is the text between "plugin:" and the bar: in "plugin:window|close" the bar is
    // at 13, so 13 - 7 = 6 characters, "window", are taken.
    keys_per_facility[key.substr(7, key.find('|') - 7)]++;
    grants += list.size();
    // One command is granted twice, which is why there are 97 grants for 96 commands. The decision
    // test below expects that count of 2.
    EXPECT_EQ(list.size(), key == "plugin:window|is_maximized" ? 2u : 1u) << key;
    for (const Grant& g : list) {
      std::vector<std::string> windows;
      for (const Pattern& p : g.windows) windows.push_back(p.text());
      EXPECT_EQ(windows, (std::vector<std::string>{"dashboard", "main", "main-*"})) << key;
      // The window patterns are the only limit these grants carry: no webviews, no remote origins
      // and no scope.
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.remote.has_value());
      EXPECT_FALSE(g.scope.has_value());
    }
  }
  // The window's 32 are its 28 defaults and the four named below. dialog and log have no entry at
  // all, so calls to them are refused.
  EXPECT_EQ(keys_per_facility, (std::map<std::string, std::size_t>{{"app", 8},
                                                                   {"event", 4},
                                                                   {"image", 5},
                                                                   {"menu", 22},
                                                                   {"path", 8},
                                                                   {"resources", 1},
                                                                   {"tray", 12},
                                                                   {"webview", 4},
                                                                   {"window", 32}}));
  EXPECT_EQ(table.size(), 96u);
  EXPECT_EQ(grants, 97u);
  // With nothing denied, every refusal in the decision test comes from a grant that is missing or
  // does not fit.
  EXPECT_TRUE(authority().denied().empty());
  EXPECT_TRUE(authority().command_scopes().empty());
  EXPECT_TRUE(authority().global_scopes().empty());
  EXPECT_FALSE(authority().app_manifest());

  // The window commands allowed: its default set and four more by name.
  const Manifest& window = authority().map().at("core:window");
  // Built from the manifest's defaults and these four names, then compared as a whole, so an extra
  // window command in the table fails too.
  std::set<std::string> expected{"plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                                 "plugin:window|toggle_maximize"};
  for (const std::string& id : window.default_set.permissions) {
    expected.insert(command_key("core:window", window.permissions.at(id).allowed_commands.front()));
  }
  std::set<std::string> allowed_window;
  for (const auto& [key, list] : table) {
    if (key.starts_with("plugin:window|")) allowed_window.insert(key);
  }
  EXPECT_EQ(allowed_window, expected);
  // The two toggles are two operations: only the internal one is a default.
  const auto& defaults = window.default_set.permissions;
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "allow-internal-toggle-maximize"), defaults.end());
  EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "allow-toggle-maximize"), defaults.end());
}

// A pattern must cover the whole label and letter case counts. In "a*a" the two letters need two
// characters, so "a" alone fails, while "?" and "." stand for themselves.
TEST(Pattern, OnlyTheStarIsSpecialAndItMatchesAnyRunIncludingNone) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main-*", "main-", true},     {"main-*", "main-2", true},   {"main-*", "main-a-b", true},
      {"main-*", "main", false},     {"main-*", "Main-2", false},  {"main-*", "xmain-2", false},
      {"main", "main", true},        {"main", "main-", false},     {"main", "MAIN", false},
      {"a*b*c", "abc", true},        {"a*b*c", "axxbyyc", true},   {"a*b*c", "acbc", true},
      {"a*b*c", "ab", false},        {"a*a", "a", false},          {"a*a", "aa", true},
      {"*", "", true},               {"?", "x", false},            {"m.in", "main", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.pattern).matches(c.label), c.matches) << c.pattern << " on " << c.label;
  }
}

// Runs every combination of 10 labels, 6 commands and 2 origins, 120 calls, so that a rule that
// holds for one window or origin is also tried on the others.
TEST(AccessAuthority, DecidesEachCallByItsWindowCommandAndOrigin) {
  // Labels covered by "dashboard", "main" or "main-*", and near misses.
  const std::vector<std::pair<std::string, bool>> labels = {
      {"main", true},   {"main-", true},  {"main-7", true},   {"dashboard", true}, {"main7", false},
      {"mainx", false}, {"Main", false},  {"MAIN-1", false},  {"dashboard-1", false}, {"", false},
  };
  // What a command gets at best: Facility2 needs a covered window and the app origin, AppIfLocal
  // needs the app origin alone, and Refused is never let through.
  enum Expect { Facility2, Refused, AppIfLocal };
  const std::vector<std::pair<std::string, Expect>> commands = {
      {"plugin:window|is_maximized", Facility2},  // a window read, granted twice
      {"plugin:window|set_title", Refused},       // a window setter
      {"plugin:dialog|message", Refused},
      {"plugin:dialog|confirm", Refused},
      {"plugin:image|nothing", Refused},          // no such command at all
      {"rpc_send", AppIfLocal},                   // the app's own
  };
  for (const auto& [label, covered] : labels) {
    for (const auto& [command, expect] : commands) {
      for (bool local : {true, false}) {
        SCOPED_TRACE(command + " from window '" + label + "'" + (local ? " on the app origin" : " elsewhere"));
        const Call call{command, label, label, local ? "ostrel-app://localhost/index.html" : "https://example.org/",
                        local};
        const Decision d = authority().decide(call);
        // The label is not looked at here: the app's own command goes through from an uncovered
        // window, even one with an empty label.
        if (expect == AppIfLocal && local) {
          EXPECT_EQ(d.route, Decision::Route::AppCommand);
        } else if (expect == Facility2 && local && covered) {
          EXPECT_EQ(d.route, Decision::Route::Facility);
          EXPECT_EQ(d.grants, 2u);
        } else {
          // The text is the same for an unknown command, one not granted, an uncovered window and
          // a foreign origin.
          EXPECT_EQ(d.route, Decision::Route::Refused);
          EXPECT_EQ(d.error, "command " + command + " not allowed");
        }
      }
    }
  }
}

}  // namespace
}  // namespace shell::access
