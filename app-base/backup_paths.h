// The backup files the user chose in this program's save and open dialogs.
// In the desktop program a page may export to, or restore from, only a path
// that such a dialog returned, so a page cannot replace or read any file by
// naming it. A process without dialogs (the headless backend, tests) never
// turns the check on, and every path is accepted there.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace app_base {

class BackupPaths {
 public:
  enum class Dialog { Save, Open };

  // The set of this process, shared by the dialogs and the backup methods.
  static const std::shared_ptr<BackupPaths>& process();

  // Turns the check on; the desktop program calls it once at start-up.
  void require_picked();
  // Records a path a dialog returned.
  void picked(Dialog dialog, std::string path);
  // Whether `path` may be used: always while the check is off; otherwise
  // true, and one pick used, when a dialog of that kind returned it.
  bool take(Dialog dialog, std::string_view path);

 private:
  std::mutex mutex_;
  bool required_ = false;
  std::map<std::pair<Dialog, std::string>, unsigned, std::less<>> picked_;
};

}  // namespace app_base
