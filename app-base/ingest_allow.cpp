/*
 * Counts unused drops per (label, path) pair under one mutex: allow adds one, take uses one up.
 */
#include "app-base/ingest_allow.h"

namespace app_base {

const std::shared_ptr<IngestAllowSet>& IngestAllowSet::process() {
  static const std::shared_ptr<IngestAllowSet> set = std::make_shared<IngestAllowSet>();
  return set;
}

void IngestAllowSet::allow(std::string_view label, std::string path) {
  std::lock_guard lock(mutex_);
  ++allowed_[{std::string(label), std::move(path)}];
}

bool IngestAllowSet::take(std::string_view label, std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(std::pair<std::string, std::string>(label, path));
  if (it == allowed_.end()) return false;
  // Two drops permit two takes; the second erases the entry, so a third finds nothing.
  if (--it->second == 0) allowed_.erase(it);
  return true;
}

}  // namespace app_base
