// Writing secret files so that a crash or a race never leaves a partial or
// world-readable file under the final name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace keyslots::secret_file {

// Where a write failed: the path to report and the errno value.
struct Failure {
  std::string path;
  int err = 0;
};

// Replaces `target` with `bytes` through the temporary sibling `tmp`: any
// stale `tmp` is removed, `tmp` is created exclusively with mode 0600 (never
// readable by others, not even for a moment), written whole and flushed,
// then renamed over `target`, and the directory is flushed so the rename
// survives a crash. Failures name `tmp` while writing it and `target` when
// the rename fails; the target then keeps its previous content.
std::expected<void, Failure> replace(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                     std::span<const std::uint8_t> bytes);

// Creates `target` holding `bytes` only if nothing exists there. The bytes
// go to a uniquely named 0600 sibling first, are flushed, and the sibling is
// hard-linked to `target` (which fails if anyone got there first), so the
// target never exists half-written. Returns the errno value on failure.
std::expected<void, int> create_exclusive(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Removes the staging siblings that create_exclusive leaves behind when the
// process dies between creating and linking them (".<name>.XXXXXX", each
// holding an unused key). Returns how many were removed.
int remove_staging(const std::filesystem::path& target);

// Reads a whole file; the errno value on failure.
std::expected<std::vector<std::uint8_t>, int> read_all(const std::filesystem::path& path);

// Flushes a directory's entries to stable storage (best effort).
void sync_directory(const std::filesystem::path& dir);

}  // namespace keyslots::secret_file
