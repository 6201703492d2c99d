/*
 * Guards the call into RenderHandler::render: a null handler or an empty batch counts as success,
 * and render is not called.
 */
#include "document-store/render_handler.h"

namespace document_store {

std::expected<void, StoreError> render_changes(RenderHandler* handler, std::vector<RenderChange> batch) {
  if (handler == nullptr || batch.empty()) return {};
  auto rendered = handler->render(batch);
  if (!rendered) return std::unexpected(StoreError::render_handler(std::move(rendered.error())));
  return {};
}

}  // namespace document_store
