// The "QFC1" container as read back from disk. The first input byte picks
// how the rest is used:
//   even: the rest is a whole container file, opened under a fixed key;
//   odd:  the rest is [n][n x (offset lo, offset hi, xor)][plaintext]: the
//         plaintext is written into a container under the same key, the n
//         byte changes are made to the file, and it is read back.
// Whatever the file holds, a read that reaches the end without an error has
// returned exactly the stated length with the stated content hash, and a
// changed container never reads back to other plaintext than was written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/fuzz/fuzz.h"
#include "filecrypt/filecrypt.h"

using namespace filecrypt;

namespace {

const FileCrypt& crypt() {
  static const FileCrypt c = [] {
    std::array<std::uint8_t, 32> root;
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
    return *FileCrypt::with_chunk_size(root, kMinChunkSize);
  }();
  return c;
}

File memory_file(std::span<const std::uint8_t> bytes) {
  int fd = ::memfd_create("container", 0);
  FUZZ_CHECK(fd >= 0);
  File f(fd);
  FUZZ_CHECK(f.write_all(bytes).has_value() && f.seek(0).has_value());
  return f;
}

std::vector<std::uint8_t> file_bytes(File& f) {
  const off_t size = ::lseek(f.fd(), 0, SEEK_END);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  FUZZ_CHECK(f.seek(0).has_value());
  auto full = f.read_exact(out);
  FUZZ_CHECK(full.has_value() && *full);
  return out;
}

// Everything the reader returns up to its end; none on the first error.
std::optional<std::vector<std::uint8_t>> read_all(File file) {
  auto reader = ContainerReader::open(crypt(), std::move(file));
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[3000];
  for (;;) {
    auto n = reader->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    FUZZ_CHECK(*n <= sizeof buf);
    out.insert(out.end(), buf, buf + *n);
    FUZZ_CHECK(out.size() <= reader->plaintext_len());
  }
  FUZZ_CHECK(out.size() == reader->plaintext_len());
  FUZZ_CHECK(common::crypto::sha256(out) == reader->content_hash());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    read_all(memory_file(in.rest()));
    return 0;
  }
  std::vector<std::array<std::uint8_t, 3>> changes(in.byte());
  for (auto& c : changes) c = {in.byte(), in.byte(), in.byte()};
  const std::span<const std::uint8_t> plaintext = in.rest();

  // The writer owns its descriptor; a duplicate reads the file back.
  File kept = memory_file({});
  auto writer = ContainerWriter::create(crypt(), File(::dup(kept.fd())));
  FUZZ_CHECK(writer.has_value());
  FUZZ_CHECK(writer->write(plaintext).has_value());
  auto finished = std::move(*writer).finish();
  FUZZ_CHECK(finished.has_value() && finished->plaintext_len == plaintext.size());
  const std::vector<std::uint8_t> written = file_bytes(kept);

  std::vector<std::uint8_t> bytes = written;
  for (const auto& c : changes) bytes[(c[0] | c[1] << 8) % bytes.size()] ^= c[2];
  auto read = read_all(memory_file(bytes));
  if (bytes == written) FUZZ_CHECK(read.has_value());
  if (read) FUZZ_CHECK(std::equal(read->begin(), read->end(), plaintext.begin(), plaintext.end()));
  return 0;
}
