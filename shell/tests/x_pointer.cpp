/*
 * Translates a point inside a window to root coordinates and plays a motion and a button event
 * there, on a display connection that lasts for one call.
 */
#include "shell/tests/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace shell::testing {

bool x_pointer_button(const std::string& display, const std::string& window, int x, int y, bool press) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window w = static_cast<Window>(std::strtoul(window.c_str(), nullptr, 16));
  int root_x = 0, root_y = 0;
  Window child = 0;
  const bool found =
      XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &root_x, &root_y, &child) != 0;
  if (found) {
    // The motion goes first: a button event carries no position and lands wherever the pointer is.
    XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(d, 1, press ? True : False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace shell::testing
