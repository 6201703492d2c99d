// The window's rules that need no display: which addresses load, which go
// to the system browser, which new window is the dashboard's, and what a
// drop allows.
#include <gtest/gtest.h>

#include "app-base/ingest_allow.h"
#include "shell/gtk_dialogs.h"
#include "shell/window.h"

namespace shell {
namespace {

TEST(WindowRules, OnlyTheAppOriginLoadsAndOnlyFollowedWebLinksLeave) {
  struct Case {
    const char* uri;
    bool user_link;
    Navigation expected;
  };
  const Case cases[] = {
      {"ostrel-app://localhost/index.html", false, Navigation::Load},
      {"ostrel-app://localhost", false, Navigation::Load},
      {"ostrel-app://localhost/?q=1#top", true, Navigation::Load},
      {"ostrel-app://localhost.evil/index.html", false, Navigation::Refuse},
      {"ostrel-app://localhost@evil/", false, Navigation::Refuse},
      {"ostrel-app://other/index.html", false, Navigation::Refuse},
      {"https://example.org/", true, Navigation::OpenOutside},
      {"HTTP://example.org/", true, Navigation::OpenOutside},
      {"mailto:a@example.org", true, Navigation::OpenOutside},
      {"https://example.org/", false, Navigation::Refuse},  // a script's redirect
      {"file:///etc/passwd", true, Navigation::Refuse},      // a dropped or linked file
      {"file:///home/u/photo.jpg", false, Navigation::Refuse},
      {"ostrel://video/00", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,<p>x</p>", true, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"", false, Navigation::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_for(c.uri, c.user_link), c.expected) << c.uri;
}

// opens_dashboard compares everything after the origin with one fixed path and normalizes nothing:
// a missing final slash, a query, a fragment or a capital D is enough to fail. The gesture is
// required even for the exact address.
TEST(WindowRules, OnlyTheDashboardsPageAskedForOnAClickOpensItsWindow) {
  struct Case {
    const char* uri;
    bool gesture;
    bool opens;
  };
  const Case cases[] = {
      {"ostrel-app://localhost/dashboard/", true, true},
      {"ostrel-app://localhost/dashboard/", false, false},  // a script on its own
      {"ostrel-app://localhost/dashboard", true, false},
      {"ostrel-app://localhost/dashboard/?x=1", true, false},
      {"ostrel-app://localhost/dashboard/#people", true, false},
      {"ostrel-app://localhost/dashboard/index.html", true, false},
      {"ostrel-app://localhost/Dashboard/", true, false},
      {"ostrel-app://localhost/index.html", true, false},
      {"ostrel-app://localhost.evil/dashboard/", true, false},
      {"https://example.org/dashboard/", true, false},
      {"", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(opens_dashboard(c.uri, c.gesture), c.opens) << c.uri << " " << c.gesture;
}

TEST(WindowRules, ADropAllowsItsLocalPathsOnceOnThatWindow) {
  app_base::IngestAllowSet allowed;
  // Of these six URIs two survive record_drop: the https one and the last yield no file name, %FF
  // decodes to a byte that is not UTF-8, and otherhost is not this machine.
  const auto paths = record_drop(allowed, "main",
                                 {"file:///home/u/a%20b.jpg", "file:///home/u/%C3%A9t%C3%A9.txt",
                                  "https://example.org/x.png", "file:///home/u/%FF.bin", "file://otherhost/x",
                                  "not a uri"});
  // Paths come back percent-decoded and in drop order: %20 is a space, %C3%A9 the two UTF-8 bytes
  // of one letter.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/a b.jpg", "/home/u/\xc3\xa9t\xc3\xa9.txt"}));
  // Asking under another window's label must fail without using up the entry, since the next take
  // relies on it.
  EXPECT_FALSE(allowed.take("dashboard", "/home/u/a b.jpg"));
  EXPECT_TRUE(allowed.take("main", "/home/u/a b.jpg"));
  // The take above consumed the entry, so one drop allows one read.
  EXPECT_FALSE(allowed.take("main", "/home/u/a b.jpg"));
  EXPECT_TRUE(allowed.take("main", "/home/u/\xc3\xa9t\xc3\xa9.txt"));
  EXPECT_FALSE(allowed.take("main", "/home/u/\xff.bin")) << "a name the page could not hand back is not allowed";
}

TEST(WindowRules, DialogFiltersMatchExtensionsInAnyLetterCase) {
  EXPECT_EQ(case_free_pattern("qbk"), "*.[qQ][bB][kK]");
  EXPECT_EQ(case_free_pattern("m4a"), "*.[mM]4[aA]");
  // A star inside the extension is bracketed so that the glob matches it literally instead of as a
  // wildcard.
  EXPECT_EQ(case_free_pattern("a*b"), "*.[aA][*][bB]");
  EXPECT_EQ(case_free_pattern(""), "*.");
}

}  // namespace
}  // namespace shell
