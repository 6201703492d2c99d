// Ostrel, the desktop program.
#include "shell/program_assets.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  return shell::main_entry(argc, argv, [] { return shell::generated_context(shell::program_assets()); });
}
