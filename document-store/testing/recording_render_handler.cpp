/*
 * Keeps a copy of each batch under one mutex, so a test can read what was rendered while other
 * threads are still rendering.
 */
#include "document-store/testing/recording_render_handler.h"

namespace document_store::fakes {

std::expected<void, std::string> RecordingRenderHandler::render(std::span<const RenderChange> batch) {
  std::lock_guard lock(mu_);
  // Stored before the failure check, so a refused batch still shows up in batches() and changes().
  batches_.emplace_back(batch.begin(), batch.end());
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void RecordingRenderHandler::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

std::vector<std::vector<RenderChange>> RecordingRenderHandler::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::vector<RenderChange> RecordingRenderHandler::changes() const {
  std::lock_guard lock(mu_);
  std::vector<RenderChange> all;
  for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

}  // namespace document_store::fakes
