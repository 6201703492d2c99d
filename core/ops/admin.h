// Admin operations: the app.* family with which an admin app (the Quon
// dashboard) manages the apps the core knows, and the admin.* family that
// carries an app's requests to the admin apps and their answers back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"

namespace quon {

struct quon_core_t;

inline constexpr std::size_t kQuonAdminTypeMax = 31;
inline constexpr std::size_t kQuonAdminMessageMax = 255;
// How many answers one app may wait for at a time: enough for any dialog,
// too few to flood the admin apps or the core's memory.
inline constexpr int kQuonAdminMaxPendingPerApp = 8;

// A pending admin request, kept in memory in arrival order until answered.
struct quon_admin_request_t {
  std::int32_t id;
  std::uint8_t app_id[32];
  char type[kQuonAdminTypeMax + 1];
  char app_name[32];
  std::uint8_t* access;  // the encoded access map, or null
  std::size_t access_length;
  quon_admin_request_t* next;
};

// Frees every pending admin request.
void quon_admin_requests_free(quon_core_t* core);

int quon_api_app_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_remove(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_pending(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_approve(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_deny(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_grant_identity(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_revoke_identity(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_set_admin(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_peers(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_set_contacts(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_app_get_contacts(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_admin_request(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_admin_response(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_api_admin_requests(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon
