// A RenderHandler for tests: records every batch and can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document-store/render_handler.h"

namespace document_store::fakes {

class RecordingRenderHandler final : public RenderHandler {
 public:
  std::expected<void, std::string> render(std::span<const RenderChange> batch) override;

  // Every later batch is recorded and then refused with `text`; nullopt
  // makes the handler succeed again.
  void fail_with(std::optional<std::string> text);

  std::vector<std::vector<RenderChange>> batches() const;
  // All changes of all batches, in order.
  std::vector<RenderChange> changes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<RenderChange>> batches_;
  std::optional<std::string> failure_;
};

}  // namespace document_store::fakes
