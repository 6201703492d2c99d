// The standalone Quon core: the command line goes to the core's entry, and
// its result is the process's exit status.
#include "core/core_app.h"

int main(int argc, char** argv) { return quon::quon_core_app_run(argc, argv); }
