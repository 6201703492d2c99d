// The desktop program: its context built on a thread of its own, one
// process per state directory, the core started when none answers, the
// main window, the setup hook at the event loop's first turn, and the
// orderly end when the window closes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/config.h"
#include "shell/window.h"

namespace shell {

// What only a test program adds; the program that ships passes none, so
// none of it is linked into what a user runs.
struct TestHooks {
  // Given the switch --automation: WebDriver's control of the view and
  // whatever else a driven test needs of the window.
  WindowExtension automation;
  // Links the user follows off the app origin, in place of the system
  // browser.
  std::function<void(const std::string& uri)> open_outside;
};

// The program's entry: SIGPIPE ignored, then run. Exit statuses: 0 after
// the window closed (or SIGINT/SIGTERM), 101 when the context or the GTK
// start fails, 1 when the program cannot start (its state directory is
// taken, no core, or the backend fails: the "[fatal]" line says why), 2 for
// an option it does not take. Options: --core PATH (the quon-core
// executable), --core-arg ARG (passed to a core this program starts;
// repeatable), and with test hooks --automation.
int main_entry(int argc, char** argv, const ContextFactory& make_context, const TestHooks* test = nullptr);

}  // namespace shell
