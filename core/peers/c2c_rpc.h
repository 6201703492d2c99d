// RPC between connected cores. Each connection carries requests to the
// other core's servers as {"req": bytes} and their replies as {"res":
// bytes}. "core-to-core" serves contacts and one's own devices: which apps
// run here (`peers`), named signals (`signals`), an app's message to a
// local app (`send`), the ICE upgrade offer (`iceOffer`), and the keeping
// in step of own devices and contacts (`ownSync`, `ownChanged`,
// `identityCert`, core/peers/own_devices.h); "c2c insecure"
// serves contact-request connections. Also here: the peer updates pushed to
// remote cores and local apps, app-to-app frames in both directions, and
// the core's handler of messages from admitted apps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_app_entry_t;
struct rpc_client_req_t;
struct rpc_server_req_t;

// The largest message plaintext a connection carries: a frame (5-byte
// header, ciphertext, 16-byte tag) must fit the peer's 4 MiB receive ring.
inline constexpr std::size_t kQuonMaxMessage = 4u * 1024 * 1024 - 5 - 16;
// Remote apps kept per connection: as many as a core's app registry holds.
inline constexpr int kQuonRemoteAppsMax = 10;

// Creates both servers, registers their operations, and installs the peer
// update and `peers` links.
int quon_core_init_rpc(quon_core_t* core);

// The send function of every connection's RPC client: the request wrapped
// as {"req": bytes} and sent on the request's connection. The send result
// (core/links/network.h), or 1 for a refusal (logged).
int quon_core_rpc_client_send(rpc_client_req_t* request, const std::uint8_t* bytes, std::size_t length);

// Asks the remote core which apps run there; its answers stay coming.
void quon_core_send_peers_rpc_req(quon_core_t* core, quon_connection_t* connection);
// Tells every remote core that asked for `peers` that a local app came
// online or went away.
void quon_send_peer_update(quon_core_t* core, quon_app_entry_t* entry, int online);
// Ends what a released connection leaves behind: its client's pending
// requests and the open "core-to-core" requests that came from it.
void quon_cleanup_core_rpc_server(quon_core_t* core, quon_connection_t* connection);

// A local app's frame for a peer app behind `connection`, issued as `send`
// without a request id. The send result (0 sent, -3 partly sent with the
// rest buffered, -2 or -4 busy), or 1 when it was refused (too large, no
// memory, connection not usable).
int quon_core_send_app_frame(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* sender,
                             const std::uint8_t* rsid, const char* protocol, const std::uint8_t* payload,
                             std::size_t length);

// The longest message an app reads in one frame; a frame for an app that
// would be longer is refused to its sender, never written.
inline constexpr std::size_t kQuonAppMessageMax = 4194304;
inline constexpr char kQuonAppFrameTooLarge[] = "Payload too large for the receiving app";
inline constexpr int kQuonAppFrameTooLargeCode = 413;

// The length quon_app_frame_message gives for a payload of `length` bytes
// under `protocol`.
std::size_t quon_app_frame_message_length(const char* protocol, std::size_t length);

// {type: "frame", peer: {luid, ruid, rhid, rsid, protocol}, data}: an app
// frame as a local app receives it. Its length, or 0 when it does not fit.
std::size_t quon_app_frame_message(std::uint8_t* buf, std::size_t size, const std::uint8_t* luid,
                                   const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                   const char* protocol, const std::uint8_t* payload, std::size_t length);
// The same frame without copying the payload: what comes before the
// payload's bytes is written to `buf` (its length returned, 0 when it does
// not fit), and kQuonAppFrameTail ends the frame after them.
std::size_t quon_app_frame_head(std::uint8_t* buf, std::size_t size, const std::uint8_t* luid,
                                const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                const char* protocol, std::size_t length);
inline constexpr std::uint8_t kQuonAppFrameTail = 0xFF;
// Room quon_app_frame_head always fits in.
inline constexpr std::size_t kQuonAppFrameHeadMax = 256;
// Sends that frame to the local app `app_id`, the payload where it lies;
// false when the frame could not be written.
bool quon_send_app_frame_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                                const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                const char* protocol, const std::uint8_t* payload, std::size_t length);

// Messages from admitted apps: "ready", or a request for the app-facing
// server.
void quon_core_handle_app_to_core(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* message,
                                  std::size_t length);

// The crossing of two ICE offers between the same pair of identities: true
// when this side's own offer wins (the remote one is refused).
bool quon_ice_offer_own_wins(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                             const std::uint8_t* own_relayed_rhid);

}  // namespace quon
