// Ostrel, the desktop program.
#include "common/allocator.h"
#include "shell/program_assets.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  common::keep_freed_memory();
  // The context is built only when main_entry calls this, after the arguments have parsed.
  return shell::main_entry(argc, argv, [] { return shell::generated_context(shell::program_assets()); });
}
