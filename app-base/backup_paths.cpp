/*
 * Counts the paths chosen per dialog kind under one mutex, and lets `take` spend them.
 */
#include "app-base/backup_paths.h"

namespace app_base {

const std::shared_ptr<BackupPaths>& BackupPaths::process() {
  static const std::shared_ptr<BackupPaths> set = std::make_shared<BackupPaths>();
  return set;
}

void BackupPaths::require_picked() {
  std::lock_guard lock(mutex_);
  required_ = true;
}

void BackupPaths::picked(Dialog dialog, std::string path) {
  std::lock_guard lock(mutex_);
  ++picked_[{dialog, std::move(path)}];
}

bool BackupPaths::take(Dialog dialog, std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!required_) return true;
  auto it = picked_.find(std::pair<Dialog, std::string>(dialog, path));
  if (it == picked_.end()) return false;
  // Two picks of one path allow two takes; the second brings the count to 0 and removes the entry,
  // so a third is refused.
  if (--it->second == 0) picked_.erase(it);
  return true;
}

}  // namespace app_base
