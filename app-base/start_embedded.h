// The start of the embedded link, apart from the rest of start-up so that a
// program that only dials a core's socket (the headless backend) does not
// link the core itself, nor libraries it loads. A program that runs the core
// on a thread of its own links the `app_base_embedded` objects, which set
// `embedded_start` before main; without them the embedded link fails with
// "spawn kernel: this program has no in-process core".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app-base/start.h"

namespace app_base::detail {

using EmbeddedStart = std::expected<std::shared_ptr<Services>, std::string> (*)(
    const EmbeddedLink& link, const std::filesystem::path& state_dir, std::string_view app,
    const std::shared_ptr<keyslots::secrets::AppSecrets>& secrets, std::shared_ptr<document_store::RenderHandler> render);

extern EmbeddedStart embedded_start;

// ds.db under the vault's "ds" subkey, signed and verified through `app`.
std::expected<std::shared_ptr<Services>, std::string> open_store(
    const std::filesystem::path& state_dir, const std::shared_ptr<keyslots::secrets::AppSecrets>& secrets,
    std::shared_ptr<document_store::RenderHandler> render, sdk::SharedApp app);

}  // namespace app_base::detail
