// What the transfer fuzz entry points share: a scratch directory for the
// process, and a client Rpc whose requests a function answers at once.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/cbor.h"
#include "sdk/rpc.h"

namespace ostrel_backend::transfer::fuzzing {

namespace cb = common::cbor;

// A directory made once per process under the system's temporary folder,
// removed with everything in it when the process exits.
inline const std::filesystem::path& scratch() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-transfer-fuzz-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// A peer that answers each request (its id and args) with `answer`,
// through the returned Rpc, before the request call returns.
inline std::shared_ptr<sdk::Rpc> answering_peer(std::function<void(sdk::Rpc&, std::uint64_t)> answer) {
  auto back = std::make_shared<std::weak_ptr<sdk::Rpc>>();
  auto rpc = sdk::Rpc::with_sender([back, answer = std::move(answer)](const cb::Value& frame) -> sdk::RpcResult<void> {
    const cb::Value* id = frame.find("id");
    auto rpc = back->lock();
    if (id == nullptr || !id->if_u64() || !rpc) return {};
    answer(*rpc, *id->if_u64());
    return {};
  });
  *back = rpc;
  return rpc;
}

}  // namespace ostrel_backend::transfer::fuzzing
