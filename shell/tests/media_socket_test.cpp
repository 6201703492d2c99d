// The media socket the web extension reads videos through: a request with
// the start-up token gets the scheme's slice from that offset; one without
// it, or before the store is there, gets nothing of the file.
#include "shell/media_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/files/ingest.h"
#include "shell/managed_state.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// One exchange: the request line out, the whole answer back.
std::string ask(const fs::path& socket, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf cuts a longer path and still terminates it, instead
  // of writing past the end.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, line.data(), line.size());
  std::string out;
  char buf[4096];
  // Reads until the server closes the connection, so an answer that left it open would block the
  // test here.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(MediaSocket, AnswersSlicesOnlyToTheTokenAndRemovesItsDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/media-socket-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::array<std::uint8_t, 32> key;
  key.fill(1);
  auto store = backend::files::BlobStore::create(dir / "files", key);
  ASSERT_TRUE(store.has_value()) << store.error();
  // Each digit equals its own offset, so a slice shows where it began.
  const std::string text = "0123456789";
  auto meta = (*store)->ingest_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "v",
                                     "video/webm");
  ASSERT_TRUE(meta.has_value());

  auto state = std::make_shared<ManagedState>();
  // Kept outside the block so that the directory can be checked after the socket is gone.
  fs::path socket_dir;
  {
    auto socket = MediaSocket::open(state);
    ASSERT_NE(socket, nullptr);
    socket_dir = socket->dir();
    struct stat st {};
    ASSERT_EQ(::stat(socket_dir.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The data is the socket's path, a newline, then the token.
    const std::string data = socket->extension_data();
    const fs::path path = data.substr(0, data.find('\n'));
    const std::string token = data.substr(data.find('\n') + 1);
    ASSERT_EQ(token.size(), 64u);
    const std::string uri = "ostrel://video/" + meta->hash;

    // The answer's first line holds status, offset, total size and body length. This text has 23
    // characters, hence 23 twice. It must be asked before the store is managed below.
    EXPECT_EQ(ask(path, token + " " + uri + " 3\n"), "503 0 23 23\nmedia not available yet");
    auto files = std::make_shared<backend::files::AppFiles>();
    files->set_store(*store);
    state->manage(files);
    // The same socket now finds the store. From offset 3 of 10 bytes, 7 remain: "3456789".
    EXPECT_EQ(ask(path, token + " " + uri + " 3\n"), "206 3 10 7\n3456789");
    EXPECT_EQ(ask(path, token + " ostrel://video/zz 0\n"), "400 0 12 12\ninvalid hash");
    std::string wrong = token;
    // Changes one character and keeps the length, so the token differs whatever its first
    // character was.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // A wrong token, no token, a token without a request and an empty line all get the same
    // refusal.
    for (const std::string& line : {wrong + " " + uri + " 0\n", uri + " 0\n", token + "\n", std::string("\n")}) {
      EXPECT_EQ(ask(path, line), "403 0 21 21\nmedia socket: refused") << line;
    }
  }
  EXPECT_FALSE(fs::exists(socket_dir));
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace shell
