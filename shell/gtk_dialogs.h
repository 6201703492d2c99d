// The dialog facility on GTK: each dialog a GtkFileChooserNative shown on the
// main thread, its "response" turned into the dialog's one completion.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/dialogs.h"

namespace shell {

std::shared_ptr<DialogFacility> gtk_dialog_facility();

// A file name pattern for `extension` that ignores letter case:
// "*.[qQ][bB][kK]" for "qbk".
std::string case_free_pattern(std::string_view extension);

}  // namespace shell
