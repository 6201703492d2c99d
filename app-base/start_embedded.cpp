// The embedded link: the core on the thread "quon-core-kernel" of this
// process, reached over its in-process descriptor as admin.
#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/start_embedded.h"
#include "common/log.h"
#include "core-runner/runner.h"
#include "sdk/app.h"
#include "sdk/signing.h"

namespace app_base::detail {

namespace {

namespace fs = std::filesystem;
namespace ds = document_store;
namespace secrets_ns = keyslots::secrets;

std::expected<std::shared_ptr<Services>, std::string> start_embedded(const EmbeddedLink& link, const fs::path& state_dir,
                                                                     std::string_view app,
                                                                     const std::shared_ptr<secrets_ns::AppSecrets>& secrets,
                                                                     std::shared_ptr<ds::RenderHandler> render) {
  // The core keeps its files in the state directory through its file
  // hooks: the process's working directory stays as it is.
  auto kernel = spawn_kernel(build_argv(app, link.kernel_args), state_dir);
  if (!kernel) return std::unexpected(fmt::format("spawn kernel: {}", kernel.error()));
  std::shared_ptr<core_runner::Kernel> running = std::move(*kernel);
  auto fd = wait_for_inproc_fd_at(0);
  if (!fd) return std::unexpected(fd.error());
  common::logf("quon-app-base: kernel inproc fd = {}", *fd);

  sdk::ConnectOptions options;
  options.protocols = link.protocols;
  options.credential = sdk::Credential(secrets);
  options.admin = true;
  auto connected = sdk::App::connect_fd_with(*fd, app, options);
  if (!connected) return std::unexpected(fmt::format("connect to kernel via inproc: {}", connected.error().message()));

  auto services = open_store(state_dir, secrets, std::move(render), sdk::share_app(std::move(*connected)));
  if (!services) return std::unexpected(fmt::format("services init: {}", services.error()));
  (*services)->kernel = std::move(running);
  common::logf("quon-app-base: services initialised (embedded)");
  return services;
}

// Before main: start_services runs the embedded link through this.
[[maybe_unused]] const bool registered = (embedded_start = start_embedded, true);

}  // namespace

}  // namespace app_base::detail
