// The blob store under SIGKILL: a child process ingests files of random
// sizes in a loop and acknowledges each ingest once it returned success;
// the parent kills it at a random moment, opens the store again and checks
// that every blob the store reports opens, hashes to its name and has its
// sidecar, that every acknowledged file is held with its sidecar, and that
// no temporary file survives the opening. The short run is part of the normal tests;
// DISABLED_ManyKills (run with --gtest_also_run_disabled_tests) does 250
// trials.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/files/blob_store.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace backend::files {
namespace {

namespace fs = std::filesystem;

constexpr char kMark = 'M';  // an ingest is about to start
constexpr char kAck = 'A';   // the ingest returned success

std::array<std::uint8_t, 32> files_key() {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

// The content of step k: its size and bytes follow from k alone, so the
// parent can tell which hash an acknowledgement stands for.
std::vector<std::uint8_t> content(std::int32_t k) {
  std::mt19937 rng(static_cast<unsigned>(k) * 2654435761u + 1);
  std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3 * 65536 + 100)(rng);
  std::vector<std::uint8_t> b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  // Every step's content differs, even when it is short.
  std::vector<std::uint8_t> tag(reinterpret_cast<std::uint8_t*>(&k), reinterpret_cast<std::uint8_t*>(&k) + 4);
  b.insert(b.begin(), tag.begin(), tag.end());
  return b;
}

void send(int fd, char type, std::int32_t step) {
  char msg[5];
  msg[0] = type;
  std::memcpy(msg + 1, &step, 4);
  if (::write(fd, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) std::_Exit(3);
}

// The child: ingests step after step, in pieces, with a rendition now and then.
[[noreturn]] void ingest_forever(const fs::path& root, int out) {
  auto store = BlobStore::create(root, files_key());
  if (!store) std::_Exit(4);
  for (std::int32_t k = 0;; ++k) {
    auto data = content(k);
    send(out, kMark, k);
    auto in = (*store)->begin();
    if (!in) std::_Exit(5);
    for (std::size_t at = 0; at < data.size(); at += 10000) {
      if (!in->write_all(std::span<const std::uint8_t>(data).subspan(at, std::min<std::size_t>(10000, data.size() - at))))
        std::_Exit(6);
    }
    auto meta = std::move(*in).finish("step" + std::to_string(k), "application/x-step");
    if (!meta) std::_Exit(7);
    if (k % 3 == 0) (*store)->cache_put(meta->hash, "thumb", data);
    send(out, kAck, k);
  }
}

struct Trial {
  std::int32_t last_ack = -1;
  int marks_seen = 0;
};

bool read_until(int in, int marks, Trial* t) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (t->marks_seen < marks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char msg[5];
    if (::read(in, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) return false;
    std::int32_t step = 0;
    std::memcpy(&step, msg + 1, 4);
    if (msg[0] == kMark) ++t->marks_seen;
    if (msg[0] == kAck) t->last_ack = step;
  }
  return true;
}

// Opens the store as the next process would and checks what it finds.
void check_store(const fs::path& root, std::int32_t last_ack) {
  auto opened = BlobStore::create(root, files_key());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const BlobStore& store = **opened;
  auto crypt = filecrypt::FileCrypt::with_chunk_size(files_key(), kChunkSize);

  for (const fs::path& dir : {root, root / ".meta", root / "cache"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".ingest.") || name.starts_with(".small.")) << "left behind: " << name;
    }
  }
  // Every blob the store would report as held opens and hashes to its name.
  for (const auto& e : fs::directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    auto file = filecrypt::File::open_read(e.path());
    ASSERT_TRUE(file.has_value());
    auto reader = filecrypt::ContainerReader::open(*crypt, std::move(*file));
    ASSERT_TRUE(reader.has_value()) << name << ": " << reader.error().message();
    std::string hash = common::hex_encode(reader->content_hash());
    EXPECT_EQ(store.name_for(hash), name);
    ASSERT_TRUE(store.has(hash));
    auto bytes = store.read_all(hash);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(common::hex_encode(common::crypto::sha256(*bytes)), hash) << name;
    // Whether or not its ingest was acknowledged, a held blob has its
    // record: the listings and backups go by it.
    EXPECT_TRUE(store.read_meta(hash).has_value()) << "a blob held without its sidecar: " << name;
  }
  // Every acknowledged ingest is there with its sidecar.
  for (std::int32_t k = 0; k <= last_ack; ++k) {
    auto data = content(k);
    std::string hash = common::hex_encode(common::crypto::sha256(data));
    EXPECT_TRUE(store.has(hash)) << "step " << k;
    auto meta = store.read_meta(hash);
    ASSERT_TRUE(meta.has_value()) << "step " << k;
    EXPECT_EQ(*meta, (FileMeta{hash, "step" + std::to_string(k), "application/x-step", data.size()}));
  }
  // Renditions are whole or absent.
  for (const auto& e : fs::directory_iterator(root / "cache")) {
    auto bytes = store.read_small(e.path());
    if (bytes) {
      EXPECT_FALSE(bytes->empty());
    }
  }
}

class BlobStoreKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/blob-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void run_trials(int trials) {
    std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
    int acked_total = 0;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      fs::path root = dir_ / ("trial-" + std::to_string(trial));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        ingest_forever(root, fds[1]);
      }
      ::close(fds[1]);
      Trial t;
      int marks = std::uniform_int_distribution<int>(1, 12)(rng);
      bool seen = read_until(fds[0], marks, &t);
      // A little further on at random, so the kill falls anywhere in an ingest.
      int spin = std::uniform_int_distribution<int>(0, 2000000)(rng);
      for (int i = 0; i < spin; ++i) asm volatile("" ::: "memory");
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Acknowledgements sent before the kill are still in the pipe.
      for (;;) {
        char msg[5];
        if (::read(fds[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) break;
        std::int32_t step = 0;
        std::memcpy(&step, msg + 1, 4);
        if (msg[0] == kAck) t.last_ack = step;
      }
      ::close(fds[0]);
      ASSERT_TRUE(seen) << "the ingesting child went quiet";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped by itself: " << status;
      check_store(root, t.last_ack);
      acked_total += t.last_ack + 1;
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
    std::printf("%d trials, %d acknowledged ingests checked\n", trials, acked_total);
  }

  fs::path dir_;
};

TEST_F(BlobStoreKillTest, KilledIngestsLeaveOnlyWholeBlobs) { run_trials(8); }

TEST_F(BlobStoreKillTest, DISABLED_ManyKills) { run_trials(250); }

}  // namespace
}  // namespace backend::files
