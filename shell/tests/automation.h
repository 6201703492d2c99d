// What the test programs add to the desktop program through its test
// hooks: the switch --automation, under which WebDriver may drive the view
// and the page may hand the window a drop (a driven session cannot drag
// from another program), and links the user follows written to standard
// error as "[test] opened outside {uri}" rather than opened in a browser.
#pragma once

#include <string_view>

#include "shell/run.h"

namespace shell::testing {

// The script message handler a driven page posts a drop's URI list to (a
// JSON list of texts, or {uris, x, y} for a drop at a point).
inline constexpr std::string_view kTestDropHandler = "ostrelTestDrop";

const TestHooks& test_hooks();

}  // namespace shell::testing
