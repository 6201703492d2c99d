// The test programs' hand on the native dialogs: each file dialog that
// appears is reported on standard error ("[test-dialog] shown ..." with the
// process's id) and answered at the next SIGWINCH with the next line of
// OSTREL_TEST_DIALOG_ANSWERS: "cancel", "save:<path>" or "open:<path>", or
// "click-save:<path>" and "click-cancel", answered with a click on the
// dialog's button through the X server. The report names the dialog's
// parent window, its folder and its title.
// Nothing is installed when that variable is unset.
#pragma once

namespace shell::testing {

// Call before the program's main entry.
void install_dialog_hand();

}  // namespace shell::testing
