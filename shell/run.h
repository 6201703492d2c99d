// The desktop program: its context built on a thread of its own, one
// process per state directory, the core started when none answers, the
// main window, the setup hook at the event loop's first turn, and the
// orderly end when the window closes.
#pragma once

#include <memory>

#include "shell/config.h"

namespace shell {

// The program's entry: SIGPIPE ignored, then run. Exit statuses: 0 after
// the window closed (or SIGINT/SIGTERM), 101 when the context or the GTK
// start fails, 1 when the program cannot start (its state directory is
// taken, no core, or the backend fails: the "[fatal]" line says why).
// Options: --core PATH (the quon-core executable), --core-arg ARG (passed
// to a core this program starts; repeatable), --automation (WebDriver may
// drive the view; for tests).
int main_entry(int argc, char** argv, const ContextFactory& make_context);

}  // namespace shell
