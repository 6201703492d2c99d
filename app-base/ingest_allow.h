// The local files the user handed to a window by dropping them on it. A
// page may ask to ingest a path only when the user dropped that file on
// the same window; every drop allows each of its paths once, so a page
// cannot read arbitrary files by naming them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace app_base {

class IngestAllowSet {
 public:
  // The set the process's windows and its file methods share.
  static const std::shared_ptr<IngestAllowSet>& process();

  // Records one drop of `path` on the window `label`.
  void allow(std::string_view label, std::string path);
  // True, and one allowance used, when `path` was dropped on `label` and
  // not yet taken as often as it was dropped.
  bool take(std::string_view label, std::string_view path);

 private:
  std::mutex mutex_;
  // (label, path) -> drops not yet taken
  std::map<std::pair<std::string, std::string>, unsigned, std::less<>> allowed_;
};

}  // namespace app_base
