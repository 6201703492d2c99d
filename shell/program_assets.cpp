#include "shell/program_assets.h"

#include <string_view>

namespace shell {

namespace {

// Until the web UI's build is embedded, the app origin serves one page
// that says so, and nothing else.
class NoWebUi final : public AssetSource {
 public:
  std::optional<ServedAsset> serve(std::string_view path) const override {
    const std::string_view file = path.substr(0, path.find('?'));
    if (file != "/" && file != "/index.html") return std::nullopt;
    constexpr std::string_view kPage =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ostrel</title></head>"
        "<body><p>This build of Ostrel carries no web UI.</p></body></html>";
    ServedAsset asset;
    asset.mime = "text/html";
    asset.body.assign(kPage.begin(), kPage.end());
    return asset;
  }
};

}  // namespace

std::unique_ptr<const AssetSource> program_assets() { return std::make_unique<NoWebUi>(); }

}  // namespace shell
