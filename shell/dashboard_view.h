// What sets the Quon dashboard's view apart from the main window's, in one
// place: the camera for its own pages (video only: it reads a device's QR
// code), files dropped at a point of its page (a card, a picture of a QR
// code) handed to the page as a drop event of its own, and the cards it
// makes saved as downloads where the person says. The window code
// (window.cpp) asks a view's role at these points and knows nothing of the
// dashboard's rules; the main window's view has no role.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class ViewRole {
 public:
  virtual ~ViewRole() = default;
  // Settings and signals of the view just made (`automated`: a test's
  // driver controls it). Its signals carry the role, which the view's
  // owner disconnects before the role goes.
  virtual void equip(WebKitWebView* view, bool automated) = 0;
  // Files (URIs) dropped at a point of the page, in the view's coordinates.
  virtual void drop_at(const std::vector<std::string>& uris, int x, int y) = 0;
  // Whether the page may go to `uri` without leaving its window: a file it
  // made itself, which WebKit turns into a download.
  virtual bool saves(std::string_view uri) const = 0;
  // A download the view started: true when the role takes it (where it
  // goes is asked of the person), false when it is to be refused.
  virtual bool take_download(WebKitDownload* download) = 0;
};

// Asks the person where a file goes (its suggested name); none cancels.
using SaveAs = std::function<void(std::string suggested, std::function<void(std::optional<std::string> path)> done)>;
// Runs a script in the view, on the main thread, if the view is still there.
using RunScript = std::function<void(std::string script)>;

// The dashboard's role; without `save_as` it saves nothing.
std::unique_ptr<ViewRole> dashboard_view_role(SaveAs save_as, RunScript run_script);

}  // namespace shell
