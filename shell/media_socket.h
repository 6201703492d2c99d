// The private socket through which the web view's video player reads
// ostrel:// URLs: WebKit's player cannot load a custom scheme itself, so
// the program's web extension (shell/web-extension) asks here for each
// slice, and the answer is the scheme's own (see backend/files/protocol.h).
//
// The socket lives in a directory of its own, mode 0700, in the runtime
// directory; a request is accepted only with the token handed to the web
// extension at start-up.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace shell {

class ManagedState;

class MediaSocket {
 public:
  // None when the directory or the socket cannot be made (videos then
  // fail to load; pictures and files do not need it).
  static std::unique_ptr<MediaSocket> open(std::shared_ptr<ManagedState> state);
  ~MediaSocket();
  MediaSocket(const MediaSocket&) = delete;
  MediaSocket& operator=(const MediaSocket&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // What the web extension is started with: the socket's path and the
  // token, on two lines.
  std::string extension_data() const;

 private:
  MediaSocket() = default;
  void accept_loop();

  std::shared_ptr<ManagedState> state_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::string token_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace shell
