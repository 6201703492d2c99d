// The desktop program as it ships, the web UI's embedded table and all,
// with the tests' hand on its native dialogs: what the WebDriver scenarios
// of the web UI drive when a scenario picks or saves a file.
#include "shell/program_assets.h"
#include "shell/run.h"
#include "shell/tests/automation.h"
#include "shell/tests/dialog_hand.h"

int main(int argc, char** argv) {
  shell::testing::install_dialog_hand();
  return shell::main_entry(argc, argv, [] { return shell::generated_context(shell::program_assets()); },
                           &shell::testing::test_hooks());
}
