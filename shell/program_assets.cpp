/*
 * Wraps the embedded asset table in a new EmbeddedAssets on each call.
 */
#include "shell/program_assets.h"

#include "shell/assets/embedded_assets.h"

namespace shell {

std::unique_ptr<const AssetSource> program_assets() {
  return std::make_unique<EmbeddedAssets>(embedded_asset_table());
}

}  // namespace shell
