// Host operations: the host's id, listening port and display name, and the
// switch of the core's connection policy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"

namespace quon {

int quon_api_host_config(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_host_get(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_host_set_name(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_host_skip_connection_acl(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon
