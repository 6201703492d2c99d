/*
 * Answers the web view's media requests by handing them to the backend's protocol handler and
 * reshaping its response. The store is looked up anew on each request, so a handler made before
 * the setup hook has run starts serving once the store is there.
 */
#include "shell/media_scheme.h"

#include <utility>

#include "backend/files/protocol.h"
#include "shell/managed_state.h"
#include "shell/pools.h"

namespace shell {

ServedAsset served_media(backend::files::Response response) {
  ServedAsset out;
  out.status = response.status;
  out.body = std::move(response.body);
  for (auto& [name, value] : response.headers) {
    // The type travels in its own field and is left out of the header list; the match is on this
    // exact spelling.
    if (name == "Content-Type") {
      out.mime = std::move(value);
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  out.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  return out;
}

SchemeHandler media_scheme(std::shared_ptr<ManagedState> state) {
  return [state = std::move(state)](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    auto files = state->get<backend::files::AppFiles>();
    if (!files || !files->find_store()) return unavailable_media(std::move(request), std::move(responder));
    backend::files::ProtocolRequest r{std::move(request.uri), std::move(request.host), std::move(request.path),
                                      std::move(request.headers)};
    backend::files::handle_protocol(
        std::move(files), std::move(r),
        [responder = std::move(responder)](backend::files::Response answer) {
          responder->finish(served_media(std::move(answer)));
        },
        [](std::move_only_function<void()> job) { spawn_blocking(std::move(job)); });
  };
}

}  // namespace shell
