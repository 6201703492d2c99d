// The web UI compiled into the program: a table of files, each one Brotli
// stream, and the app origin's answers from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_source.h"

namespace shell {

// One file: its absolute path, where its stream lies in the table's blob and
// the size it decompresses to.
struct AssetEntry {
  std::string_view path;
  std::uint32_t offset;
  std::uint32_t compressed_size;
  std::uint32_t size;
};

struct AssetTable {
  std::span<const std::uint8_t> blob;
  // Sorted by path, byte for byte.
  std::span<const AssetEntry> entries;
  // 'sha256-...' sources of the inline scripts of the table's documents.
  std::span<const std::string_view> script_hashes;

  std::span<const std::uint8_t> compressed(const AssetEntry& entry) const {
    return blob.subspan(entry.offset, entry.compressed_size);
  }
};

// The table built from webui/ (generated at build time).
const AssetTable& embedded_asset_table();

// The media type for a path's extension; application/octet-stream when the
// extension is unknown.
std::string_view media_type(std::string_view path);

// The policy every answer carries: the page shows text written by peers and
// holds commands that read files and sign, so scripts run only from the app
// origin and the inline scripts named by hash.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// One whole Brotli stream. The output is reserved at `size_hint` first.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                                                        std::size_t size_hint);

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(const AssetTable& table);

  // The entry stored under exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;

  // The first hit of the lookup rules, decompressed, with its media type and
  // the content security policy. A stream that does not decompress to its
  // recorded size answers 500.
  std::optional<ServedAsset> serve(std::string_view path) const override;

 private:
  AssetTable table_;  // three views of constant data
  std::string policy_;
};

}  // namespace shell
