// A real pointer on an X display, through the XTEST extension: what a user's
// mouse does, below any toolkit. Kept apart so Xlib's macros stay out of the
// tests.
#pragma once

#include <string>

namespace shell::testing {

// Moves the pointer to (x, y) inside the window `window` (an X id as
// "0x..." text) and presses (or releases) the first button there. False
// when the display or the window cannot be reached.
bool x_pointer_button(const std::string& display, const std::string& window, int x, int y, bool press);

}  // namespace shell::testing
