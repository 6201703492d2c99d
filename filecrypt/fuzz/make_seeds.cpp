// Writes the generated seeds of the container's fuzz entry point:
//   fuzz_seeds_filecrypt <module>/fuzz/corpus
// Containers are made under the entry point's fixed key (bytes 0..31).
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fuzz/seeds.h"
#include "filecrypt/filecrypt.h"

namespace fs = std::filesystem;
using namespace filecrypt;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Set by main before its first call of write(), which reads it for the corpus directory.
fs::path g_root;

void write(const std::string& name, const Bytes& bytes) {
  ostrel_fuzz::write_seed(g_root, "filecrypt_container", name, bytes);
}

// Returns the bytes of a container held in a memory file. The writer gets a duplicate descriptor,
// so `fd` stays open for the read back after finish() has consumed the writer. With `finish` false
// the bytes are taken while the writer still exists.
Bytes container(const Bytes& plaintext, bool finish) {
  std::array<std::uint8_t, 32> root;
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  auto crypt = FileCrypt::with_chunk_size(root, kMinChunkSize);
  int fd = ::memfd_create("seed", 0);
  auto writer = ContainerWriter::create(*crypt, File(::dup(fd)));
  ostrel_fuzz::must(writer && writer->write(plaintext), "write");
  if (finish) ostrel_fuzz::must(std::move(*writer).finish().has_value(), "finish");
  Bytes out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  // The duplicate shares its file offset with `fd`, and the lseek above has moved it to the end;
  // pread names its own offset and is not affected.
  ostrel_fuzz::must(::pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()), "read back");
  ::close(fd);
  return out;
}

Bytes with_mode(std::uint8_t mode, Bytes rest) {
  rest.insert(rest.begin(), mode);
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  g_root = ostrel_fuzz::corpus_root(argc, argv);
  const Bytes text(100, 'a');
  // 5000 bytes at a chunk size of 4096 make one full chunk and a last one of 904 bytes.
  Bytes two_chunks(5000);
  for (std::size_t i = 0; i < two_chunks.size(); ++i) two_chunks[i] = static_cast<std::uint8_t>(i * 7);

  write("file-empty", with_mode(0, container({}, true)));
  write("file-small", with_mode(0, container(text, true)));
  write("file-two-chunks", with_mode(0, container(two_chunks, true)));
  write("file-unfinished", with_mode(0, container(text, false)));
  Bytes cut = container(two_chunks, true);
  // The last chunk takes 904 + 16 tag bytes, so the cut falls inside it and leaves the header and
  // the first chunk whole.
  cut.erase(cut.end() - 100, cut.end());
  write("file-cut", with_mode(0, cut));

  // Written here, then changed: none, a flag, the length, a chunk byte.
  Bytes unchanged{1, 0};
  unchanged.insert(unchanged.end(), text.begin(), text.end());
  write("changed-none", unchanged);
  // One change: offset 6, the finalized flag, is xored with 1 and goes from 1 to 0.
  Bytes flag{1, 1, 6, 0, 1};
  flag.insert(flag.end(), text.begin(), text.end());
  write("changed-flag", flag);
  // Offset 96 is the low byte of the plaintext length: 5000 is 0x1388, and 0x88 ^ 0x10 makes it
  // 0x1398, or 5016.
  Bytes length{1, 1, 96, 0, 0x10};
  length.insert(length.end(), two_chunks.begin(), two_chunks.end());
  write("changed-length", length);
  // Two changes: offset 200 lies in the first chunk, and 0x10c8 = 4296 = 184 + 4096 + 16 is the
  // first byte of the second.
  Bytes chunk{1, 2, 200, 0, 0x80, 0xc8, 0x10, 0x01};
  chunk.insert(chunk.end(), two_chunks.begin(), two_chunks.end());
  write("changed-chunks", chunk);
  return 0;
}
