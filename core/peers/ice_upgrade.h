// The ICE upgrade of relayed connections: a connection that runs through a
// relay server is moved onto a direct path once both cores found one.
//
// The two cores exchange ICE descriptions over the relayed connection (the
// core-to-core request iceOffer), their agents find a UDP path, the end
// that compares higher opens a stream over it, and then the very same
// encrypted connection (keys, nonces, state) is swapped from the relay
// onto the stream without losing or reordering a byte:
//
//   higher end -> stream   "Q." 0x14, token (8)        the upgrade request
//   lower end  -> relay    last-frame marker           then sends on the stream
//   higher end -> relay    last-frame marker           then sends and reads on the stream
//   lower end              reads the stream from the marker on
//
// The token is the first 8 bytes of SHA-256 over the XOR of the
// connection's two AES keys, the same on both ends. The marker is an
// encrypted empty frame whose header flag says "last" (0x21). Before the
// marker goes out, everything the relayed connection still holds unsent
// is written first, so nothing sent earlier is lost or overtaken; while
// that and the swap run, the connection refuses new messages as busy.
// Stream bytes that arrive before this core reads the connection from the
// stream wait in the record and are fed before any later ones.
//
// Records live in core->ice (8, quon_ice_conn_t in core/links/network.h). A
// failure marks a record FAILED; the next pass tears it down and, for a
// first attempt, schedules one retry 5 seconds later. The relayed
// connection keeps working through the relay whatever the upgrade does.
// Everything runs on the core's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct quon_relay_client_t;
struct quon_ice_conn_t;
struct rpc_server_req_t;

// Record states (quon_ice_conn_state_name gives their texts).
enum : std::uint8_t {
  QUON_ICE_CONN_IDLE = 0,
  QUON_ICE_CONN_GATHERING = 1,
  QUON_ICE_CONN_POLLING_ANSWER = 2,
  QUON_ICE_CONN_CONNECTING = 3,
  QUON_ICE_CONN_CONNECTED = 4,
  QUON_ICE_CONN_READY = 5,
  QUON_ICE_CONN_FAILED = 6,
  QUON_ICE_CONN_CLOSED = 7,
};

// Swap progress (quon_ice_upgrade_state_name).
enum : std::uint8_t {
  QUON_UPGRADE_NONE = 0,
  QUON_UPGRADE_SENT_UPGRADE = 1,
  QUON_UPGRADE_SENT_LAST = 2,
  QUON_UPGRADE_COMPLETE = 3,
};

inline constexpr std::size_t kQuonUpgradeRequestSize = 11;
inline constexpr std::uint8_t kQuonUpgradeRequestType = 0x14;
inline constexpr std::size_t kQuonLastFrameSize = 21;
// Seconds: a record that never completes, a gathering, a swap, and the
// wait before the one retry.
inline constexpr std::uint32_t kQuonUpgradeLifetime = 301;
inline constexpr std::uint32_t kQuonUpgradeGatherLimit = 11;
inline constexpr std::uint32_t kQuonUpgradeSwapLimit = 10;
inline constexpr std::int32_t kQuonUpgradeRetryDelay = 5;

// Sets up the table once and installs the iceOffer actions in core->net;
// -1 when ICE does not run.
int quon_ice_conn_init(quon_core_t* core);
// Tears every record down (the core's shut-down).
void quon_ice_conn_free(quon_core_t* core);
bool quon_ice_conn_running(const quon_core_t* core);

// Starts an upgrade of a relayed connection as initiator: 0 started (or a
// live record for the pair exists already), -1 without ICE or a free
// record, or when the agent cannot be made or gather.
int quon_ice_conn_connect_via_relay(quon_core_t* core, quon_connection_t* relayed);
// Answers the peer's offer (the iceOffer request, answered later): 0, or
// -1 when a live record exists, none is free or the agent fails.
int quon_ice_conn_handle_relay_offer(quon_core_t* core, quon_connection_t* relayed, const char* offer,
                                     rpc_server_req_t* request);
// The live record of the pair; records of the pair that failed, closed or
// lost their upgraded connection are torn down on the way.
quon_ice_conn_t* quon_ice_conn_find_by_peer(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid);
// Tears a record down: stream, agent, pending bytes; CLOSED and free.
void quon_ice_conn_close(quon_core_t* core, quon_ice_conn_t* record);
// Every pass of the loop: deferred markers, time-outs, tear-downs, retries.
void quon_ice_conn_periodic(quon_core_t* core);

// The connection's side of the swap.
// A last-frame marker arrived on `connection`.
void quon_ice_conn_handle_last_frame(quon_core_t* core, quon_connection_t* connection);
// Moves pre-swap stream bytes into the connection's receive ring as far as
// it has room: the number moved.
std::size_t quon_ice_conn_drain_pending_utp(quon_core_t* core, quon_connection_t* connection);
// True while the connection is the swap target of a record that is
// swapping: it then takes no new messages.
bool quon_connection_has_active_upgrade(const quon_core_t* core, const quon_connection_t* connection);
// The connection is going away: every record forgets it.
void quon_ice_conn_close_by_connection(quon_core_t* core, quon_connection_t* connection);
// A relay control connection dropped: records still answering an offer
// forget it and fail.
void quon_ice_conn_clear_pending_relay_requests(quon_core_t* core, quon_relay_client_t* client);

// The stream bytes of a record (its uTP read callback): the lower end's
// upgrade request while it waits for one, else the connection's bytes.
void quon_ice_conn_on_utp_data(quon_core_t* core, quon_ice_conn_t* record, const std::uint8_t* bytes,
                               std::size_t length);
// The 8-byte token of a connection.
void quon_ice_conn_token(const quon_connection_t* connection, std::uint8_t token[8]);
// Whether this end is the higher one of the pair (the relayed
// connection's host id decides between two hosts of one identity).
bool quon_ice_conn_is_higher(quon_core_t* core, const quon_ice_conn_t* record);

}  // namespace quon
