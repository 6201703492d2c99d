// The asset source the program serves on its app origin.
#pragma once

#include <memory>

#include "shell/asset_source.h"

namespace shell {

std::unique_ptr<const AssetSource> program_assets();

}  // namespace shell
