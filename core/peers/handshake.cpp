/*
 * Carries a connection from its first bytes to encrypted messaging: opener, Diffie-Hellman
 * exchange, a signature from each side over a transcript hash, one handshake message each way,
 * then length-framed encrypted messages. Received bytes go into a ring with quon_core_feed;
 * quon_core_process_data cuts them into frames by transport state and hands each payload to the
 * step the protocol state names. A key exchange may run on a worker, and reading pauses until its
 * job is collected. Sending and receiving share the connection's keys, nonces and single slot of
 * unsent output, so frames must be sealed, sent and opened in one unbroken order.
 */
#include "core/peers/handshake.h"

#include <sodium.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "core/base/cbor.h"
#include "core/peers/conn_crypto.h"
#include "core/peers/contact_requests.h"
#include "core/peers/ice_upgrade.h"
#include "core/peers/key_exchange.h"
#include "core/peers/pool.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/base/text.h"
#include "core/base/iov.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/base/events.h"
#include "core/links/network.h"
#include "core/apps/presence.h"
#include "core/base/ring_buffer.h"

namespace quon {

namespace {

constexpr std::size_t kSignatureSize = 64;
// The client treats this as the least a DH reply may hold and takes whatever follows the 32-byte
// signer id as the server's public value.
constexpr std::size_t kDhReplySize = 32 + kQuonDhSize;  // signer id, public value

// Steps ask this again after calls that may close the connection. FREE counts as well, because the
// pool may release the slot at once, and the steps still look at the slot's state afterwards.
bool stopped(const quon_connection_t* c) {
  return c->state == QUON_CONNECTION_FREE || c->state == QUON_CONNECTION_CLOSING;
}

// Ends the connection after a protocol failure. The pool's close marks it
// closing (and may release it at once); it is marked closing here too so
// that no further step runs whoever does the release.
void close_connection(quon_core_t* core, quon_connection_t* c) {
  if (stopped(c)) return;
  quon_close_connection(core, c);
  // A slot that is already FREE keeps that state. Writing CLOSING over it would make a released
  // slot look like a connection still being torn down.
  if (c->state != QUON_CONNECTION_FREE) c->state = QUON_CONNECTION_CLOSING;
}

void fail(quon_core_t* core, quon_connection_t* c, const char* message) {
  quon_platform_log("%s", message);
  close_connection(core, c);
}

// Keeps the low 16 bits, so callers must bound the value first, as the send path does with its
// 0xFFFF limit. 300 is 0x012C and is written as 01 2C, the form the short header is read back in.
void put_be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The counterpart of the long header's length in quon_core_process_data, which rebuilds it from
// bytes 1 to 4. 70000 is 0x00011170 and is written as 00 01 11 70.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Hands a whole frame (allocated with quon_platform_malloc, taken over) to
// the transport. What it does not take stays as unsent output and marks
// the connection write-blocked until a flush drains it.
int transmit(quon_connection_t* c, std::uint8_t* frame, std::size_t length) {
  // The caller must have made sure that no unsent output is pending, since a partial write stores
  // this frame in the one out_data slot. A negative result means the transport failed; the frame
  // is freed and nothing is kept.
  long n = c->send(c, frame, length);
  if (n < 0) {
    quon_platform_free(frame);
    return QUON_SEND_FAILED;
  }
  c->bytes_out += static_cast<std::uint64_t>(n);
  // The whole frame is kept together with the count already written. If 60 of 100 bytes were
  // taken, out_length is 100 and out_written is 60, and the flush goes on from byte 60 and frees
  // the frame at the end. A write of 0 bytes takes this path too.
  if (static_cast<std::size_t>(n) < length) {
    c->out_data = frame;
    c->out_length = static_cast<std::uint32_t>(length);
    c->out_written = static_cast<std::uint32_t>(n);
    c->would_block = 1;
    return QUON_SEND_PARTIAL;
  }
  quon_platform_free(frame);
  return QUON_SEND_OK;
}

// An unencrypted frame or preamble (opener, relay session, DH values).
int send_raw(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length) {
  if (c->send == nullptr) {
    quon_platform_log("Can't send, the connection's send function is NULL");
    return QUON_SEND_REFUSED;
  }
  // Nothing may overtake frames held for a batch.
  if (c->held_count > 0 && quon_connection_send_held(c) < 0) return QUON_SEND_FAILED;
  // Tested after the held frames have gone out, because that send may itself leave a rest in
  // out_data. A second frame cannot be queued behind it, so the caller gets BUSY and nothing is
  // copied.
  if (c->out_data != nullptr || c->would_block) return QUON_SEND_BUSY;
  // Callers pass buffers from their own stack, while transmit takes over its frame and may keep it
  // until a later flush. Hence the heap copy.
  auto* frame = static_cast<std::uint8_t*>(quon_platform_malloc(length));
  if (frame == nullptr) {
    quon_platform_log("Memory allocation fail: %d", static_cast<int>(length));
    return QUON_SEND_REFUSED;
  }
  std::memcpy(frame, bytes, length);
  return transmit(c, frame, length);
}

// A partial write counts as sent: the rest sits in out_data and the flush finishes it. For an
// encrypted frame this means its nonce is used up, just as after a full write.
bool sent(int rc) { return rc == QUON_SEND_OK || rc == QUON_SEND_PARTIAL; }

void queue_established(quon_connection_t* c) {
  quon_event_t event{QUON_EVENT_CONNECTED, c};
  quon_message_processor_notify(&event);
}

// Drops the Diffie-Hellman context once the secret is known.
void drop_dh(quon_connection_t* c) {
  // The pointer is cleared along with the context because server_dh_public reads null as "no
  // exchange under way".
  quon_dh_free(c->dh);
  c->dh = nullptr;
}

// The context's first steps failed: logged, connection closed. False when
// they did not.
bool dh_start_failed(quon_core_t* core, quon_connection_t* c, const quon_key_exchange_t* job) {
  // The results are tested in the order the steps ran: the context first, then the public value
  // made with it. Callers ask this before they touch job->dh or job->own_public, and on true they
  // leave their switch case so that the job is still freed.
  if (job->new_rc == QUON_DH_NO_MEMORY) {
    quon_platform_log("Failed allocation near line %d", __LINE__);
    close_connection(core, c);
    return true;
  }
  if (job->new_rc != QUON_DH_OK) {
    fail(core, c, "Error setting up DHM group, closing connection");
    return true;
  }
  if (job->make_rc != 0) {
    quon_platform_log("Error writing DHM own public %hhx", static_cast<unsigned char>(-job->make_rc));
    close_connection(core, c);
    return true;
  }
  return false;
}

// The derivation of S failed: logged, connection closed.
bool secret_failed(quon_core_t* core, quon_connection_t* c, const quon_key_exchange_t* job) {
  // Must be asked before take_secret. Keys derived from a secret that was not computed would let
  // the handshake run on with meaningless state.
  if (job->secret_rc == 0) return false;
  quon_platform_log("Error deriving shared secret %x", static_cast<unsigned>(-job->secret_rc));
  close_connection(core, c);
  return true;
}

bool send_signature(quon_core_t* core, quon_connection_t* c, const std::uint8_t hash[32]);
void take_secret(quon_connection_t* c, std::uint8_t secret[kQuonDhSize], bool client);

// The handshake's step after a finished key exchange; the job is freed.
void key_exchange_done(quon_core_t* core, quon_key_exchange_t* job) {
  // Finishes a job in the loop's thread, whether the worker or run_key_exchange computed it. When
  // the connection is gone or stopped, the result is dropped and the job freed without a protocol
  // step.
  quon_connection_t* c = job->connection;
  if (c == nullptr || stopped(c)) {
    if (c != nullptr) c->key_exchange = nullptr;
    return quon_key_exchange_free(job);
  }
  // Cleared before the step runs. The job is freed at the end of this function, so a teardown
  // inside the step must not find it on the connection, and quon_core_process_data reads on once
  // the pointer is null.
  c->key_exchange = nullptr;
  switch (job->kind) {
    case QUON_KX_SERVER_OPEN: {
      if (dh_start_failed(core, c, job)) break;
      std::uint8_t reply[kQuonShortHeaderSize + kDhReplySize];
      put_be16(reply, kDhReplySize);
      std::memcpy(reply + kQuonShortHeaderSize, c->local_signer_id, 32);
      std::memcpy(reply + kQuonShortHeaderSize + 32, job->own_public, kQuonDhSize);
      // Ownership of the context moves to the connection, where it waits for the client's public
      // value. The job gives up its pointer so that the context has one owner when the job is
      // freed below.
      c->dh = job->dh;  // kept for the peer's value
      job->dh = nullptr;
      c->transport_state = QUON_TRANSPORT_STATE_HEADER;
      c->protocol_state = QUON_PROTO_SERVER_WAIT_DH;
      send_raw(c, reply, sizeof reply);
      break;
    }
    case QUON_KX_SERVER_SECRET:
      if (job->read_rc != 0) quon_platform_log("Error reading DHM peer public ");
      if (secret_failed(core, c, job)) break;
      // Has to come before the signature: it fills server_hash, which is signed, and the send key
      // and nonce under which the signature frame is encrypted.
      take_secret(c, job->secret, false);
      if (!send_signature(core, c, c->server_hash)) break;
      c->protocol_state = QUON_PROTO_SERVER_WAIT_SIGNATURE;
      break;
    case QUON_KX_CLIENT: {
      if (dh_start_failed(core, c, job)) break;
      // An unreadable server value ends the exchange before our own public value is sent, as there
      // is no secret to share with that peer.
      if (job->read_rc != 0) {
        fail(core, c, "Error reading DHM peer public ");
        break;
      }
      std::uint8_t frame[kQuonShortHeaderSize + kQuonDhSize];
      put_be16(frame, kQuonDhSize);
      std::memcpy(frame + kQuonShortHeaderSize, job->own_public, kQuonDhSize);
      // Our public value travels unencrypted, and the server cannot derive the keys without it. It
      // therefore goes out before anything encrypted; the client's signature follows later, once
      // the server's signature frame has come in.
      send_raw(c, frame, sizeof frame);
      if (secret_failed(core, c, job)) break;
      take_secret(c, job->secret, true);
      c->protocol_state = QUON_PROTO_CLIENT_WAIT_SIGNATURE;
      break;
    }
    default:
      break;
  }
  // The cases leave with break, not return, failures included, so that the job is freed here in
  // each of them.
  quon_key_exchange_free(job);
}

// Runs a key exchange: on the worker while the loop runs one (the receive
// machine waits for it, the loop finishes it), else here and now.
void run_key_exchange(quon_core_t* core, quon_connection_t* c, quon_key_exchange_t* job) {
  // A posted job stays with the worker until quon_core_key_exchanges_collect brings it back.
  // Otherwise the whole step runs before this function returns: the job is freed by then, and the
  // connection may have moved to its next protocol state or been closed. Callers must not use the
  // job afterwards.
  if (quon_key_exchange_post(core, job)) {
    // This pointer is what makes quon_core_process_data stop. Without it, bytes meant for the next
    // step would be handled under the old protocol state while the secret is still being computed.
    c->key_exchange = job;
    return;
  }
  quon_loop_note_key_exchange();
  quon_key_exchange_compute(job);
  key_exchange_done(core, job);
}

// A job for the connection, or null (logged, connection closed).
quon_key_exchange_t* new_job(quon_core_t* core, quon_connection_t* c, int kind) {
  quon_key_exchange_t* job = quon_key_exchange_new(c, kind);
  if (job == nullptr) {
    quon_platform_log("Failed allocation near line %d", __LINE__);
    close_connection(core, c);
  }
  return job;
}

// The keys, nonces and transcript hashes from S; S is wiped.
void take_secret(quon_connection_t* c, std::uint8_t secret[kQuonDhSize], bool client) {
  quon_session_keys_t keys;
  // The client flag decides which half of the derived material is for sending and which for
  // receiving. The two ends pass opposite values, so what one sends with, the other receives with.
  quon_session_keys_derive(secret, client, &keys);
  // Cipher contexts are built from the keys at first use, in quon_core_decrypt and
  // quon_core_send_message_parts. Dropping them here forces a rebuild; a context left over would
  // go on using the earlier key.
  quon_gcm_free(c->tx_gcm);
  quon_gcm_free(c->rx_gcm);
  c->tx_gcm = c->rx_gcm = nullptr;
  std::memcpy(c->tx_key, keys.send_key, sizeof c->tx_key);
  std::memcpy(c->tx_nonce, keys.send_nonce, sizeof c->tx_nonce);
  std::memcpy(c->rx_key, keys.receive_key, sizeof c->rx_key);
  std::memcpy(c->rx_nonce, keys.receive_nonce, sizeof c->rx_nonce);
  std::memcpy(c->client_hash, keys.client_hash, sizeof c->client_hash);
  std::memcpy(c->server_hash, keys.server_hash, sizeof c->server_hash);
  // Wipes the caller's buffer too, which is the job's secret field. What the connection still
  // needs has been copied by now.
  sodium_memzero(secret, kQuonDhSize);
  sodium_memzero(&keys, sizeof keys);
}

// Signs one transcript hash with the local identity's signer and sends it.
bool send_signature(quon_core_t* core, quon_connection_t* c, const std::uint8_t hash[32]) {
  // A signer record can exist without its private key, so both are checked. The opener steps need
  // just the public key for the signer id, which is why a missing private key shows up here and
  // not earlier.
  quon_identity_signer_t* signer = quon_identity_get_local_signer(core, c->luid);
  if (signer == nullptr || !signer->has_privkey) {
    fail(core, c, "Could not find local signer with privkey");
    return false;
  }
  std::uint8_t signature[kSignatureSize];
  ed25519_sign(signature, hash, 32, signer->privkey);
  // The protocol state is not yet the running one, so this goes out as an encrypted frame with the
  // short header. It needs the keys from take_secret to be in place.
  quon_core_send_message(core, c, signature, sizeof signature);
  return !stopped(c);
}

// Decrypts the peer's signature and, on a normal connection, checks it
// against the peer signer's key over the given transcript hash.
bool check_signature(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length,
                     const std::uint8_t hash[32], const char* decrypt_failed, const char* bad_signature) {
  // The payload is ciphertext followed by the tag. The length test comes first because length -
  // kQuonTagSize would wrap around for a shorter payload. The buffer starts zeroed since a short
  // ciphertext fills just part of it, and one longer than 64 bytes is refused by
  // quon_core_decrypt.
  std::uint8_t signature[kSignatureSize] = {};
  if (length < kQuonTagSize ||
      quon_core_decrypt(c, payload, length - kQuonTagSize, payload + length - kQuonTagSize, signature,
                        sizeof signature) != 0) {
    fail(core, c, decrypt_failed);
    return false;
  }
  if (c->contact_request) {
    // Neither side knows the other's key yet: the peer's certificate, which
    // comes later, names it (core/peers/contact_requests.h).
    c->has_remote_proof = length - kQuonTagSize == kSignatureSize ? 1 : 0;
    // The signature is stored unverified, and this function reports success. has_remote_proof is 1
    // only for a full 64-byte signature, so a shorter, zero-padded one is not taken for a proof
    // later.
    std::memcpy(c->remote_proof, signature, sizeof c->remote_proof);
    return true;
  }
  // The signer is looked up afresh, although its presence was checked before the key exchange. The
  // record can be missing by now, and then the connection is closed.
  quon_identity_signer_t* signer = quon_identity_get_signer(core, c->ruid, c->remote_signer_id);
  if (signer == nullptr) {
    fail(core, c, "Could not find remote signer in identity");
    return false;
  }
  // The exact length is required because a shorter plaintext would leave zero bytes at the end of
  // the buffer. The hash is the one for the peer's role: client_hash when the server checks,
  // server_hash when the client does.
  if (length - kQuonTagSize != kSignatureSize || ed25519_verify(signature, hash, 32, signer->pubkey) != 1) {
    fail(core, c, bad_signature);
    return false;
  }
  return true;
}

// Whether the remote identity may use this connection; logs a refusal.
bool admitted(quon_core_t* core, const quon_connection_t* c) {
  if (quon_connection_access_allowed(core, c->luid, c->ruid)) return true;
  quon_platform_log(
      "Connection refused: identity %02x%02x.. is neither a contact of local identity %02x%02x.. nor one of its "
      "devices",
      c->ruid[0], c->ruid[1], c->luid[0], c->luid[1]);
  return false;
}

// The opener named a signer its identity does not have: say what is known,
// for the user to see that the contact is stale.
void log_unknown_client_signer(quon_core_t* core, const quon_connection_t* c) {
  // Loads its own copy of the contact, which has to be destroyed again at the end. Signer ids are
  // not read from the record but computed from each public key, the same way the local signer id
  // in an opener is made, so the logged values can be compared directly.
  quon_identity_t remote{};
  if (quon_identity_load(core, c->ruid, &remote) != 0) {
    quon_platform_log("Client signer not found in their identity (uid %02x%02x.., signer %02x%02x.., contact load "
                      "failed)",
                      c->ruid[0], c->ruid[1], c->remote_signer_id[0], c->remote_signer_id[1]);
    return;
  }
  int count = quon_identity_signer_count(&remote);
  quon_platform_log("Client signer not found in their identity: contact '%s' (uid %02x%02x..) presented signer "
                    "%02x%02x.. — we know %d signer(s):",
                    quon_shown(remote.name).text, c->ruid[0], c->ruid[1], c->remote_signer_id[0],
                    c->remote_signer_id[1], count);
  for (int i = 0; i < count; ++i) {
    std::uint8_t id[32];
    quon_identity_compute_signer_id(remote.signers[i].pubkey, id);
    quon_platform_log("  known signer %d: %02x%02x.. '%s'", i, id[0], id[1], quon_shown(remote.signers[i].name).text);
  }
  quon_platform_log("  → likely a stale contact; re-exchange/re-import it to pick up the peer's new device key");
  quon_identity_destroy(&remote);
}

// Server side: the opener names the identities; the DH reply answers it.
void process_opener(quon_core_t* core, quon_connection_t* c, const std::uint8_t* o) {
  // The opener is two marker bytes, a version and type byte, then four 32-byte fields at 3, 35, 67
  // and 99. They are named from the client's side: its remote identity at 3 is our local one, and
  // its local identity at 67 is our remote one. The host id at 35 is not read here.
  if (o[0] != 'Q' || o[1] != '.') return fail(core, c, "Bad connection attempt");
  if (o[2] < 0x10 || o[2] > 0x1F) return fail(core, c, "Bad version attempted");
  // The high half of the byte must be 1, and the low half is the connection type. 0x13 gives type
  // 3, a contact request; 0x12 gives type 2, a normal connection; 0x17 passes the version test but
  // is refused as an unknown type.
  int type = o[2] & 0x0F;
  if (type != 2 && type != 3) {
    quon_platform_log("Unknown connection type 0x%x", type);
    return close_connection(core, c);
  }
  c->contact_request = type == 3 ? 1 : 0;
  std::memcpy(c->luid, o + 3, 32);
  std::memcpy(c->ruid, o + 67, 32);
  std::memcpy(c->remote_signer_id, o + 99, 32);

  // A normal connection must name two known identities, be admitted, and present a signer listed
  // in the remote identity. A contact request skips this, because the peer may be a stranger whose
  // certificate arrives later.
  if (!c->contact_request) {
    if (!quon_identity_exists(core, c->luid)) return fail(core, c, "Local identity not found");
    if (!quon_identity_exists(core, c->ruid)) return fail(core, c, "Remote identity not found");
    if (!admitted(core, c)) return close_connection(core, c);
    if (quon_identity_get_signer(core, c->ruid, c->remote_signer_id) == nullptr) {
      log_unknown_client_signer(core, c);
      return close_connection(core, c);
    }
  }
  // Applies to both connection types. For a contact request it is the one test here that the
  // requested identity has a signer on this core.
  quon_identity_signer_t* local = quon_identity_get_local_signer(core, c->luid);
  if (local == nullptr) return fail(core, c, "No local signer found for identity");
  quon_identity_compute_signer_id(local->pubkey, c->local_signer_id);
  // The key exchange is the costly part; an address asking for too many
  // gets none before any work is done.
  if (!quon_pool_take_key_exchange(core, c)) return close_connection(core, c);

  drop_dh(c);
  quon_key_exchange_t* job = new_job(core, c, QUON_KX_SERVER_OPEN);
  if (job != nullptr) run_key_exchange(core, c, job);
}

// Client, protocol state 1: the server's signer id and public value.
void client_dh_reply(quon_core_t* core, quon_connection_t* c, const std::uint8_t* payload, std::size_t length) {
  if (length < kDhReplySize) {
    quon_platform_log("DH response too short: %d", static_cast<int>(length));
    return close_connection(core, c);
  }
  // The server's signer id comes from the reply, as the client did not name one in its opener. It
  // is stored before the checks since the lookup here and the later signature check both use it.
  std::memcpy(c->remote_signer_id, payload, 32);
  if (!c->contact_request) {
    if (!admitted(core, c)) return close_connection(core, c);
    if (quon_identity_get_signer(core, c->ruid, c->remote_signer_id) == nullptr) {
      return fail(core, c, "Server signer not found in their identity");
    }
  }
  drop_dh(c);
  // A value longer than the group's cannot be read: the job is told so.
  quon_key_exchange_t* job = new_job(core, c, QUON_KX_CLIENT);
  if (job == nullptr) return;
  // The value's length is whatever remains after the 32-byte signer id; the test above keeps the
  // subtraction from wrapping.
  job->peer_length = length - 32;
  if (job->peer_length <= sizeof job->peer_public) {
    std::memcpy(job->peer_public, payload + 32, job->peer_length);
  } else {
    // One more than the buffer holds marks the value as too long. None of its bytes are copied, so
    // the length alone makes the job fail to read it.
    job->peer_length = sizeof job->peer_public + 1;
  }
  run_key_exchange(core, c, job);
}

// Server, protocol state 6: the client's public value gives the secret.
void server_dh_public(quon_core_t* core, quon_connection_t* c, const std::uint8_t* payload, std::size_t length) {
  // The context is made in the opener step and handed to the job below. Without it there is no
  // private value to combine with the client's, so the connection ends.
  if (c->dh == nullptr) {
    quon_platform_log("Error reading DHM peer public ");
    quon_platform_log("Error deriving shared secret %x", 1u);
    return close_connection(core, c);
  }
  quon_key_exchange_t* job = new_job(core, c, QUON_KX_SERVER_SECRET);
  if (job == nullptr) return;
  job->dh = c->dh;  // the job's until it is done
  // The connection lets go of the context while the job uses it. A teardown in the meantime then
  // cannot free it under the worker through drop_dh.
  c->dh = nullptr;
  job->peer_length = length;
  if (length <= sizeof job->peer_public) {
    std::memcpy(job->peer_public, payload, length);
  } else {
    job->peer_length = sizeof job->peer_public + 1;
  }
  run_key_exchange(core, c, job);
}

// Server, protocol state 7: the client's signature, then our handshake.
void server_check_signature(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  if (!check_signature(core, c, payload, length, c->client_hash, "Decryption fails in client hash check",
                       "Client hash signature check fail")) {
    return;
  }
  // Reached only when check_signature returned true. On a contact request that means the proof was
  // stored, not verified.
  c->protocol_state = QUON_PROTO_SERVER_SEND_HANDSHAKE;
  std::uint8_t message[kQuonHandshakeMax];
  std::size_t n = quon_core_create_handshake_msg(core, c, message, sizeof message);
  if (n == 0) {
    quon_platform_log("Invalid CBOR message in server state quon send handshake");
  } else if (!sent(quon_core_send_message(core, c, message, n))) {
    quon_platform_log("Send fails in server state quon send handshake");
  }
  if (stopped(c)) return;
  // Set after our handshake message is sent. The connection is still short of the running state,
  // so the client's answer is expected with the short header as well.
  c->protocol_state = QUON_PROTO_SERVER_WAIT_HANDSHAKE;
}

// Client, protocol state 2: our signature goes first, then the server's is
// checked.
void client_check_signature(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  if (!send_signature(core, c, c->client_hash)) return;
  if (!check_signature(core, c, payload, length, c->server_hash, "Decryption fails in server hash check",
                       "Server hash signature check fail")) {
    return;
  }
  c->protocol_state = QUON_PROTO_CLIENT_WAIT_HANDSHAKE;
}

// A missing "banned" field, or one that is not a boolean, counts as not banned.
bool says_banned(const std::uint8_t* message, std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t v;
  std::uint8_t banned = 0;
  return cbor_reader_find(&reader, message, length, "banned", &v) == 0 && cbor_reader_get_bool(&v, &banned) == 0 &&
         banned == 1;
}

// Decrypts a handshake message in place; the plaintext length, or -1.
long decrypt_handshake(quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  // Ciphertext and plaintext have the same length, so decrypting over the input works and the
  // returned length is that of the payload less the tag. A message longer than kQuonHandshakeMax
  // gets that as its capacity, which makes quon_core_decrypt refuse it before writing.
  if (length < kQuonTagSize) return -1;
  std::size_t cipher = length - kQuonTagSize;
  if (quon_core_decrypt(c, payload, cipher, payload + cipher, payload,
                        cipher <= kQuonHandshakeMax ? cipher : kQuonHandshakeMax) != 0) {
    return -1;
  }
  return static_cast<long>(cipher);
}

// Client, protocol state 4: the server's handshake message.
void client_handshake(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  long n = decrypt_handshake(c, payload, length);
  if (n < 0) return fail(core, c, "Decrypt fails in Quon handshake");
  auto size = static_cast<std::size_t>(n);
  // Answers with our own handshake message and must run before the protocol state changes. The
  // state selects the header form: an answer sent as running would carry the 5-byte header while
  // the server still reads a 2-byte one.
  quon_core_process_handshake(core, c, payload, size);
  if (stopped(c)) return;
  c->protocol_state = kQuonProtocolRunning;
  if (c->contact_request && c->outgoing) {
    // The contact request itself is the request side's to send.
    c->state = QUON_CONNECTION_CONNECTED;
    quon_core_send_contact_request(core, c);
    return;
  }
  if (says_banned(payload, size)) {
    return fail(core, c, "Note: We are banned from the remote host (outgoing connection)");
  }
  queue_established(c);
}

// Server, protocol state 9: the client's handshake message. A bad "host"
// is logged and the remote host id stays as it is.
void server_handshake(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  long n = decrypt_handshake(c, payload, length);
  if (n < 0) return fail(core, c, "There was an error while decrypting Quon message");
  auto size = static_cast<std::size_t>(n);
  cbor_reader_t reader;
  cbor_value_t host;
  std::size_t host_length = 0;
  const std::uint8_t* bytes = nullptr;
  if (cbor_reader_find(&reader, payload, size, "host", &host) != 0) {
    quon_platform_log("We could not get the host field from client handshake");
  } else if (cbor_reader_type(&host) != CBOR_TYPE_BYTES) {
    quon_platform_log("We could not get the host field from client handshake, invalid type");
  } else if (cbor_reader_get_binary_len(&host, &host_length) != 0) {
    quon_platform_log("We could not read the host field length from client handshake");
  } else if (host_length != 32) {
    quon_platform_log("We could not get the host field from client handshake, invalid len. Expected %d, got %zu", 32,
                      host_length);
  } else if ((bytes = cbor_reader_get_binary_ptr(&host, &host_length)) == nullptr) {
    quon_platform_log("Could not extract host id from client handshake");
  } else {
    // Reached only with a byte string of exactly 32 bytes, so the copy neither reads past the
    // field nor stores part of an id.
    std::memcpy(c->rhid, bytes, 32);
  }
  if (says_banned(payload, size)) {
    return fail(core, c, "Note: We are banned from the remote host (incoming connection)");
  }
  // From here on the next header is read in its 5-byte form. The client switches right after
  // sending the message just handled, so both ends change at the same point in the stream.
  c->protocol_state = kQuonProtocolRunning;
  if (!c->contact_request) queue_established(c);
}

// Established: one message, or the last-frame marker of a path upgrade.
// A frame of a running connection decrypted into `plain` from `sealed`
// (ciphertext then tag, `length` bytes), which may be `plain`. When the
// frame lies in the receive ring (`in_ring`), the ring lets go of it once
// it is decrypted, before anything acts on it (which may close the
// connection and its ring).
void running_frame(quon_core_t* core, quon_connection_t* c, const std::uint8_t* sealed, std::size_t length,
                   std::uint8_t* plain, bool in_ring) {
  // The flags belong to this one frame. They are taken and cleared first so that they cannot carry
  // over to another frame, whatever the handling does.
  std::uint8_t flags = c->last_frame;
  c->last_frame = 0;
  bool opened = length >= kQuonTagSize &&
                quon_core_decrypt(c, sealed, length - kQuonTagSize, sealed + length - kQuonTagSize, plain,
                                  length - kQuonTagSize) == 0;
  // Waits until after decryption because `sealed` may point into the ring, whose space could be
  // reused once skipped. It happens on failure too, and before fail, which may release the ring.
  if (in_ring) ring_buffer_skip(&c->rx, static_cast<std::uint32_t>(length));
  if (!opened) return fail(core, c, "There was an error while decrypting Quon message");
  std::size_t cipher = length - kQuonTagSize;
  std::uint8_t* payload = plain;
  if (flags & kQuonFlagLastFrame) {
    // Nothing more of this connection comes over the relay.
    quon_platform_log("LAST frame received on relay connection");
    quon_ice_conn_handle_last_frame(core, c);
    return;
  }
  if (cipher == 0) return;  // an empty frame carries no message
  quon_core_process_message(core, c, payload, cipher);
}

// Used when the frame did not lie in one piece in the ring. It was copied out and removed from the
// ring already, so it is decrypted over itself and no skip is due.
void running_payload(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  running_frame(core, c, payload, length, payload, false);
}

void send_flag_message(quon_core_t* core, quon_connection_t* c, const char* key, int* result) {
  std::uint8_t buffer[16];
  // The buffer fits one short key with a boolean. If the map does not fit, the writer finishes
  // with 0 and the result is REFUSED, with nothing sent.
  cbor_writer_t w;
  cbor_writer_init(&w, buffer, sizeof buffer);
  cbor_append_bool(&w, key, true);
  std::size_t n = cbor_writer_finish(&w);
  *result = n > 0 ? quon_core_send_message(core, c, buffer, n) : QUON_SEND_REFUSED;
}

}  // namespace

// ---- Opening ------------------------------------------------------------------

int quon_core_send_opener(quon_core_t* core, quon_connection_t* c) {
  quon_identity_signer_t* local = quon_identity_get_local_signer(core, c->luid);
  if (local == nullptr) {
    fail(core, c, "No local signer found for identity");
    return -1;
  }
  quon_identity_compute_signer_id(local->pubkey, c->local_signer_id);
  std::uint8_t opener[kQuonOpenerSize];
  opener[0] = 'Q';
  opener[1] = '.';
  opener[2] = c->contact_request ? kQuonOpenerContactRequest : kQuonOpenerNormal;
  // The fields are written from our side, the remote identity first; process_opener reads them
  // with the roles swapped. Changing an offset here means changing it there.
  std::memcpy(opener + 3, c->ruid, 32);
  std::memcpy(opener + 35, c->rhid, 32);
  std::memcpy(opener + 67, c->luid, 32);
  std::memcpy(opener + 99, c->local_signer_id, 32);
  c->outgoing = 1;
  c->transport_state = QUON_TRANSPORT_STATE_HEADER;
  c->protocol_state = QUON_PROTO_CLIENT_WAIT_DH;
  // A partly written opener is a success, since the flush sends the rest. The states were set
  // before the send, so the connection is ready for the server's reply.
  return sent(send_raw(c, opener, sizeof opener)) ? 0 : -1;
}

void quon_core_accept_as_server(quon_core_t*, quon_connection_t* c) {
  c->outgoing = 0;
  c->transport_state = QUON_TRANSPORT_STATE_OPENER;
}

void quon_core_accept_via_relay(quon_core_t* core, quon_connection_t* c,
                                const std::uint8_t session_id[kQuonRelaySessionIdSize]) {
  std::memcpy(c->relay_session, session_id, kQuonRelaySessionIdSize);
  c->outgoing = 0;
  c->transport_state = QUON_TRANSPORT_STATE_RELAY_ACCEPT;
  // The relay step sends its preamble without waiting for input, so the state machine is started
  // by hand. Otherwise it would stand still until bytes arrived.
  quon_core_process_data(core, c);
}

// ---- Receiving ----------------------------------------------------------------

int quon_core_feed(quon_core_t* core, quon_connection_t* c, const std::uint8_t* bytes, std::size_t length) {
  // A ring not yet set up counts as having no space, so non-empty input closes the connection.
  // Input is taken whole or not at all: dropping a part would lose the frame boundaries in the
  // stream.
  std::uint32_t space = c->rx.initialised ? ring_buffer_space(&c->rx) : 0;
  if (length > space) {
    quon_platform_log("No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free bytes. "
                      "Not going any further",
                      static_cast<int>(length), space);
    close_connection(core, c);
    return -1;
  }
  // Space was available, so a short write here means the ring could not get memory. Part of the
  // input may be stored by then, and the connection is closed rather than read on from a broken
  // stream.
  if (ring_buffer_write(&c->rx, bytes, static_cast<std::uint32_t>(length)) != length) {
    quon_platform_log("No memory for %d received bytes, closing connection %d", static_cast<int>(length), c->id);
    close_connection(core, c);
    return -1;
  }
  c->last_input = core->seconds;
  c->bytes_in += length;
  return 0;
}

void quon_core_process_data(quon_core_t* core, quon_connection_t* c) {
  // Runs until a step needs more bytes than are held, a key exchange is pending or the connection
  // stops. Position is kept in the connection, not in locals, so a later call resumes in the
  // middle of a frame.
  while (!stopped(c)) {
    // The next bytes belong to the step after the key exchange.
    if (c->key_exchange != nullptr) return;
    // Bytes an upgraded path brought before the swap come first.
    quon_ice_conn_drain_pending_utp(core, c);
    // Measured anew on each pass, and after the drain, because both the previous step and the
    // drain change what the ring holds.
    std::uint32_t held = c->rx.initialised ? ring_buffer_length(&c->rx) : 0;
    switch (c->transport_state) {
      case QUON_TRANSPORT_STATE_HEADER: {
        std::uint8_t header[kQuonLongHeaderSize];
        // Two header forms: before the running state, two length bytes, so 01 2C announces 300
        // bytes; afterwards a byte whose low half holds the flags, then four length bytes. Nothing
        // is consumed until the whole header is there.
        if (c->protocol_state == kQuonProtocolRunning) {
          if (held < kQuonLongHeaderSize) return;
          ring_buffer_read(&c->rx, header, kQuonLongHeaderSize);
          c->last_frame = header[0] & 0x0F;
          c->expected_length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | header[4];
        } else {
          if (held < kQuonShortHeaderSize) return;
          ring_buffer_read(&c->rx, header, kQuonShortHeaderSize);
          c->expected_length = (std::uint32_t{header[0]} << 8) | header[1];
        }
        // A frame the ring cannot hold would wait for ever.
        if (c->expected_length > ring_buffer_limit(&c->rx)) {
          quon_platform_log("Frame of %u bytes exceeds the receive ring of %u bytes, closing connection %d",
                            c->expected_length, ring_buffer_limit(&c->rx), c->id);
          return close_connection(core, c);
        }
        c->transport_state = QUON_TRANSPORT_STATE_PAYLOAD;
        break;
      }
      case QUON_TRANSPORT_STATE_PAYLOAD: {
        if (held < c->expected_length) return;
        // The extra byte keeps the request above zero for an empty frame. An allocation of size 0
        // may return null, which would look like running out of memory.
        auto* payload = static_cast<std::uint8_t*>(quon_platform_malloc(c->expected_length + 1u));
        if (payload == nullptr) {
          quon_platform_log("Could not allocate memory for payload");
          return;
        }
        std::uint32_t length = c->expected_length;
        // The state moves on before the payload is handled. Handling may close the connection or
        // set new states, and nothing after it may write over those.
        c->transport_state = QUON_TRANSPORT_STATE_HEADER;
        c->last_input = core->seconds;
        // A running connection's frame in one piece in the ring (nearly
        // always) is decrypted straight out of it, not copied first.
        const std::uint8_t* sealed =
            c->protocol_state == kQuonProtocolRunning ? ring_buffer_peek(&c->rx, length) : nullptr;
        if (sealed != nullptr) {
          running_frame(core, c, sealed, length, payload, true);
        } else {
          ring_buffer_read(&c->rx, payload, length);
          quon_core_handle_payload(core, c, payload, length);
        }
        // The buffer holds decrypted content after handling, so it is wiped before it is freed.
        sodium_memzero(payload, length);
        quon_platform_free(payload);
        break;
      }
      case QUON_TRANSPORT_STATE_OPENER: {
        if (held < kQuonOpenerSize) return;
        std::uint8_t opener[kQuonOpenerSize];
        ring_buffer_read(&c->rx, opener, kQuonOpenerSize);
        process_opener(core, c, opener);
        break;
      }
      case QUON_TRANSPORT_STATE_RELAY_ACCEPT: {
        std::uint8_t message[kQuonRelaySessionSize] = {'Q', '.', 0x17};
        std::memcpy(message + 3, c->relay_session, kQuonRelaySessionIdSize);
        // Set before the preamble is sent, so the next pass already waits for the peer's opener
        // coming through the relay.
        c->transport_state = QUON_TRANSPORT_STATE_OPENER;
        send_raw(c, message, sizeof message);
        break;
      }
      default:
        quon_platform_log("Impossible transport state reached %i", c->transport_state);
        return;
    }
  }
}

void quon_core_key_exchanges_collect(quon_core_t* core) {
  quon_key_exchange_collect(core, [](quon_core_t* k, quon_key_exchange_t* job) {
    // Read out first because key_exchange_done frees the job. Bytes that arrived during the
    // computation sit in the ring unread, and without the call below they would wait until more
    // input came.
    quon_connection_t* c = job->connection;
    key_exchange_done(k, job);
    // What came in meanwhile is read now.
    if (c != nullptr && !stopped(c)) quon_core_process_data(k, c);
  });
}

// The protocol state alone decides what a payload means; a frame carries no type of its own during
// the handshake. Running frames get here when they wrapped around the end of the ring; the others
// go directly to running_frame.
void quon_core_handle_payload(quon_core_t* core, quon_connection_t* c, std::uint8_t* payload, std::size_t length) {
  switch (c->protocol_state) {
    case QUON_PROTO_CLIENT_WAIT_DH:
      return client_dh_reply(core, c, payload, length);
    case QUON_PROTO_SERVER_WAIT_DH:
      return server_dh_public(core, c, payload, length);
    case QUON_PROTO_CLIENT_WAIT_SIGNATURE:
      return client_check_signature(core, c, payload, length);
    case QUON_PROTO_SERVER_WAIT_SIGNATURE:
      return server_check_signature(core, c, payload, length);
    case QUON_PROTO_CLIENT_WAIT_HANDSHAKE:
      return client_handshake(core, c, payload, length);
    case QUON_PROTO_SERVER_WAIT_HANDSHAKE:
      return server_handshake(core, c, payload, length);
    case kQuonProtocolRunning:
      return running_payload(core, c, payload, length);
    case QUON_PROTO_INITIAL:
      quon_platform_log("PROTO_STATE_INITIAL: id %d", c->id);
      [[fallthrough]];
    default:
      quon_platform_log("illegal protocol state reached, connection id %d", c->id);
  }
}

int quon_core_decrypt(quon_connection_t* c, const std::uint8_t* ciphertext, std::size_t length,
                      const std::uint8_t tag[kQuonTagSize], std::uint8_t* output, std::size_t capacity) {
  // The bound is checked before anything is decrypted, as the output is as long as the ciphertext.
  // Like the other failures it gives 1, so callers need only compare with 0.
  if (length > capacity) {
    quon_platform_log("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", static_cast<int>(length),
                      static_cast<int>(capacity));
    return 1;
  }
  std::uint8_t computed[kQuonTagSize];
  if (c->rx_gcm == nullptr) c->rx_gcm = quon_gcm_new(c->rx_key, false);
  int rc = c->rx_gcm != nullptr ? quon_gcm_open_with(c->rx_gcm, c->rx_nonce, ciphertext, length, tag, output, computed)
                                : -1;
  if (rc < 0) {
    quon_platform_log("Decrypting failed, ret=%x", static_cast<unsigned>(-rc));
    return 1;
  }
  if (rc == 1) {
    quon_debug_print_array(9, "Auth tag check fail, auth", tag, kQuonTagSize);
    quon_debug_print_array(9, "Auth tag check fail, check", computed, kQuonTagSize);
    // A wrong tag takes the connection out of its protocol. A further payload would end in the
    // illegal-state branch of quon_core_handle_payload and not be processed.
    c->protocol_state = QUON_PROTO_INITIAL;
    return 1;
  }
  // Moves on once per frame opened, in step with the sender, which advances its own nonce per
  // frame sent or held. One frame lost or repeated puts the two out of step, and the following
  // tags no longer match.
  quon_nonce_advance(c->rx_nonce);
  return 0;
}

// ---- Sending ------------------------------------------------------------------

int quon_core_send_message(quon_core_t* core, quon_connection_t* c, const std::uint8_t* plaintext,
                           std::size_t length) {
  // An iovec has no const form, hence the cast. The single piece takes the same path as a message
  // in several parts.
  iovec whole{const_cast<std::uint8_t*>(plaintext), length};
  return quon_core_send_message_parts(core, c, &whole, 1);
}

namespace {

// The pieces gathered into one buffer, for a stand-in that takes one.
int send_gathered(quon_core_t* core, quon_connection_t* c, const iovec* parts, int count, std::size_t length) {
  // At least one byte is requested, so that an empty message is not mistaken for a failed
  // allocation.
  auto* whole = static_cast<std::uint8_t*>(quon_platform_malloc(length > 0 ? length : 1));
  if (whole == nullptr) {
    quon_platform_log("Memory allocation fail: %d", static_cast<int>(length));
    return QUON_SEND_REFUSED;
  }
  quon_iov_copy(parts, count, 0, whole);
  int rc = core->net.send_message(core, c, whole, length);
  quon_platform_free(whole);
  return rc;
}

}  // namespace

int quon_core_send_message_parts(quon_core_t* core, quon_connection_t* c, const iovec* parts, int count) {
  const std::size_t length = quon_iov_length(parts, count);
  // A stand-in for the whole connection side (installed through the
  // links, as the tests of the app-facing parts do) takes the message.
  if (core->net.send_message != nullptr) {
    if (count == 1) {
      return core->net.send_message(core, c, static_cast<const std::uint8_t*>(parts[0].iov_base), length);
    }
    return send_gathered(core, c, parts, count, length);
  }
  if (c->state == QUON_CONNECTION_CLOSING) {
    quon_platform_log("Attempt to send data on a connection which is already closing down");
    return QUON_SEND_REFUSED;
  }
  if (c->state == QUON_CONNECTION_FREE) {
    quon_platform_log("Attempt to send data on a connection which is not connected");
    return QUON_SEND_REFUSED;
  }
  // While a path upgrade swaps the connection nothing new may follow the
  // swap point on the relay.
  if (c->out_data != nullptr || c->would_block || quon_connection_has_active_upgrade(core, c)) {
    return QUON_SEND_BUSY;
  }

  // The state at the moment of sending fixes the header form, so the order of sends and state
  // changes in the handshake steps decides whether the peer can read the frame.
  bool running = c->protocol_state == kQuonProtocolRunning;
  std::size_t header = running ? kQuonLongHeaderSize : kQuonShortHeaderSize;
  std::size_t limit = running ? 0xFFFFFFFFu : 0xFFFFu;
  // The length field counts the tag too, so the tag is taken off the limit. Before the running
  // state the field has 16 bits, and a message may be at most 65535 - kQuonTagSize bytes.
  if (length > limit - kQuonTagSize) {
    quon_platform_log("Memory allocation fail: %d", static_cast<int>(length));
    return QUON_SEND_REFUSED;
  }
  std::size_t total = header + length + kQuonTagSize;
  // In a batch a frame waits beside the others for one write, on a
  // transport that takes pieces (never one through a relay, which an
  // upgrade may swap); those held go first when this one may not join them.
  const bool hold = core->connection_batch_depth > 0 && running && c->send_parts != nullptr && !c->via_relay &&
                    total <= kQuonHeldBytesMax;
  if (c->held_count > 0 &&
      (!hold || c->held_count == kQuonHeldFramesMax || c->held_bytes + total > kQuonHeldBytesMax)) {
    // Held frames were sealed with earlier nonces, so they have to reach the peer before this one.
    // Their send may leave a rest unsent; then this message is refused as BUSY before it is
    // sealed.
    if (quon_connection_send_held(c) < 0) return QUON_SEND_FAILED;
    if (c->out_data != nullptr || c->would_block) return QUON_SEND_BUSY;
  }
  // One buffer takes header, ciphertext and tag in wire order, so the frame can be written, held
  // or kept as unsent output as a single piece.
  auto* frame = static_cast<std::uint8_t*>(quon_platform_malloc(total));
  if (frame == nullptr) {
    quon_platform_log("Memory allocation fail: %d", static_cast<int>(total));
    return QUON_SEND_REFUSED;
  }
  // Counts ciphertext and tag but not the header, matching what the receiver waits for after
  // reading the header. For a 100-byte message it is 100 + kQuonTagSize.
  auto sealed = static_cast<std::uint32_t>(length + kQuonTagSize);
  if (running) {
    frame[0] = kQuonLongHeaderByte;
    put_be32(frame + 1, sealed);
  } else {
    put_be16(frame, sealed);
  }
  if (c->tx_gcm == nullptr) c->tx_gcm = quon_gcm_new(c->tx_key, true);
  if (c->tx_gcm == nullptr ||
      quon_gcm_seal_parts(c->tx_gcm, c->tx_nonce, parts, count, frame + header, frame + header + length) != 0) {
    quon_platform_log("Encryption fail");
    quon_platform_free(frame);
    return QUON_SEND_REFUSED;
  }
  if (c->send == nullptr) {
    quon_platform_log("Can't send, the connection's send function is NULL");
    quon_platform_free(frame);
    return QUON_SEND_REFUSED;
  }
  if (hold) {
    c->held[c->held_count] = frame;
    c->held_length[c->held_count] = static_cast<std::uint32_t>(total);
    ++c->held_count;
    c->held_bytes += static_cast<std::uint32_t>(total);
    // The frame's place in the stream is fixed now, although nothing is written yet. The next
    // frame needs the next nonce, and so OK here means accepted, not on the wire. The connection
    // owns the frame until drop_held.
    quon_nonce_advance(c->tx_nonce);
    return QUON_SEND_OK;
  }
  int rc = transmit(c, frame, total);
  // PARTIAL advances the nonce as well, since the peer will get the whole frame after the flush.
  // When the transport failed, the nonce stays.
  if (sent(rc)) quon_nonce_advance(c->tx_nonce);
  return rc;
}

namespace {

void drop_held(quon_connection_t* c) {
  // Frees the frames whether or not they were sent. Callers that still need unsent bytes must have
  // copied them out before.
  for (int i = 0; i < c->held_count; ++i) quon_platform_free(c->held[i]);
  c->held_count = 0;
  c->held_bytes = 0;
}

}  // namespace

int quon_connection_send_held(quon_connection_t* c) {
  // Returns 0 also when the transport took just a part, so callers that want to send next must
  // look at out_data and would_block. -1 means the frames are gone while their nonces are spent,
  // and the stream cannot continue.
  const int count = c->held_count;
  if (count == 0) return 0;
  iovec parts[kQuonHeldFramesMax];
  for (int i = 0; i < count; ++i) parts[i] = {c->held[i], c->held_length[i]};
  long n = c->send_parts != nullptr ? c->send_parts(c, parts, count) : -1;
  if (n < 0) {
    drop_held(c);
    return -1;
  }
  c->bytes_out += static_cast<std::uint64_t>(n);
  // What the socket did not take is kept as one piece of unsent output,
  // as a partial write's rest: the held frames stay bounded, and so does it.
  std::size_t rest = c->held_bytes - static_cast<std::size_t>(n);
  if (rest > 0) {
    auto* out = static_cast<std::uint8_t*>(quon_platform_malloc(rest));
    if (out == nullptr) {
      quon_platform_log("Memory allocation fail: %d", static_cast<int>(rest));
      drop_held(c);
      return -1;
    }
    // Copies from the first byte not taken. With held frames of 100 and 50 bytes and 120 written,
    // the rest is 30: the last 30 bytes of the second frame, stored with out_written 0.
    quon_iov_copy(parts, count, static_cast<std::size_t>(n), out);
    c->out_data = out;
    c->out_length = static_cast<std::uint32_t>(rest);
    c->out_written = 0;
    c->would_block = 1;
  }
  drop_held(c);
  return 0;
}

// A depth and not a flag, so batches can nest. Each begin needs its end, as frames are held while
// the depth is above zero.
void quon_connections_batch_begin(quon_core_t* core) { ++core->connection_batch_depth; }

void quon_connections_batch_end(quon_core_t* core) {
  // A surplus end leaves the depth at zero. Held frames go out at each batch end, an inner one
  // included, so leaving a nested batch already writes what was gathered so far.
  if (core->connection_batch_depth > 0) --core->connection_batch_depth;
  for (quon_connection_t& c : core->connections) {
    if (c.held_count == 0) continue;
    if (quon_connection_send_held(&c) < 0 && c.state == QUON_CONNECTION_CONNECTED) {
      // The frames' nonces are spent: the stream cannot go on without them.
      fail(core, &c, "Send of held frames failed, closing the connection");
    }
  }
}

int quon_connection_flush_out_buffer(quon_core_t* core, quon_connection_t* c) {
  // The transport said it can take more: whatever blocked it is over.
  c->would_block = 0;
  if (c->out_data == nullptr) return 0;
  // With no transport to write to, the unsent output is discarded and the connection counts as
  // drained, without the writable notice.
  if (c->send == nullptr) {
    quon_platform_free(c->out_data);
    c->out_data = nullptr;
    c->out_length = c->out_written = 0;
    return 0;
  }
  while (c->out_written < c->out_length) {
    // Offers the remainder until it is taken. Of a 100-byte frame with 60 written, the call passes
    // 40 bytes from offset 60; if 25 go, the next pass offers 15. A result of 0 means blocked, and
    // the position is kept for the next flush.
    long n = c->send(c, c->out_data + c->out_written, c->out_length - c->out_written);
    if (n < 0) return -1;
    if (n == 0) {
      c->would_block = 1;
      return 1;
    }
    c->out_written += static_cast<std::uint32_t>(n);
    c->bytes_out += static_cast<std::uint64_t>(n);
  }
  quon_platform_free(c->out_data);
  c->out_data = nullptr;
  c->out_length = c->out_written = 0;
  // Comes after the slot has been cleared, so that a sender woken by it does not find old output
  // and get BUSY. It is sent only when there was output to drain.
  quon_connection_notify_writable(core, c);
  return 0;
}

void quon_core_send_pong(quon_core_t* core, quon_connection_t* c) {
  int rc = QUON_SEND_REFUSED;
  send_flag_message(core, c, "pong", &rc);
  if (rc != QUON_SEND_OK) quon_platform_log("Pong send failed (ret=%d), peer may timeout", rc);
}

int quon_core_send_ping(quon_core_t* core, quon_connection_t* c) {
  int rc = QUON_SEND_REFUSED;
  send_flag_message(core, c, "ping", &rc);
  return rc;
}

// ---- Handshake message and established messages ---------------------------------

std::size_t quon_core_create_handshake_msg(quon_core_t* core, quon_connection_t* c, std::uint8_t* buffer,
                                           std::size_t capacity) {
  // The receiving side gives the plaintext no more room than kQuonHandshakeMax, so a larger
  // message would fail there however large this buffer is.
  if (capacity > kQuonHandshakeMax) capacity = kQuonHandshakeMax;
  // Each relay server once, however many identities its clients serve.
  char transports[8][32];
  int count = 0;
  for (const quon_relay_client_t* r = core->relay_clients; r != nullptr && count < 8; r = r->next) {
    // The longest form, with four three-digit numbers and a five-digit port, takes 28 characters
    // and the terminator, so it fits. Comparing the text finds clients of the same server, as
    // address and port are all it contains.
    char url[32];
    std::snprintf(url, sizeof url, "quon://%d.%d.%d.%d:%d", r->server_ip[0], r->server_ip[1], r->server_ip[2],
                  r->server_ip[3], r->server_port);
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = std::strcmp(transports[i], url) == 0;
    if (!seen) std::memcpy(transports[count++], url, sizeof url);
  }
  std::uint8_t host[32];
  quon_link_host_id(core, host);
  // Relay entries that would not fit are left out rather than the message.
  for (int listed = count; listed >= 0; --listed) {
    // Each round writes the message from the start with one relay entry fewer. With three entries
    // and room for one, the rounds for 3 and 2 give 0 and the round for 1 is returned. If it does
    // not fit without entries either, the result is 0.
    cbor_writer_t w;
    cbor_writer_init(&w, buffer, capacity);
    cbor_append_binary(&w, "host", host, sizeof host);
    cbor_append_start_array(&w, "transports");
    for (int i = 0; i < listed; ++i) cbor_append_string_elem(&w, transports[i]);
    cbor_append_finish_array(&w);
    // Required by the other end: quon_core_process_handshake closes the connection when this
    // integer is missing.
    cbor_append_int(&w, "max_frame_kb", kQuonMaxFrameKb);
    if (c->via_relay) cbor_append_bool(&w, "relay", true);
    std::size_t n = cbor_writer_finish(&w);
    if (n > 0) return n;
  }
  return 0;
}

void quon_core_process_handshake(quon_core_t* core, quon_connection_t* c, const std::uint8_t* plaintext,
                                 std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t v;
  std::size_t host_length = 0;
  const std::uint8_t* host = nullptr;
  if (cbor_reader_find(&reader, plaintext, length, "host", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    quon_platform_log("We could not get the host field");
    return;
  }
  if ((host = cbor_reader_get_binary_ptr(&v, &host_length)) == nullptr) {
    quon_platform_log("Failed to extract host id");
    return;
  }
  if (host_length != 32) {
    quon_platform_log("Bad hostid length");
    return;
  }
  // Stored before the later fields are looked at, so the host id is known even if the connection
  // is then refused.
  std::memcpy(c->rhid, host, 32);

  std::int64_t max_frame_kb = 0;
  if (cbor_reader_find(&reader, plaintext, length, "max_frame_kb", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_INTEGER || cbor_reader_get_long(&v, &max_frame_kb) != 0) {
    return fail(core, c, "Peer doesn't support max_frame_kb negotiation, closing connection");
  }
  std::uint8_t relay = 0;
  if (cbor_reader_find(&reader, plaintext, length, "relay", &v) == 0 && cbor_reader_get_bool(&v, &relay) == 0 &&
      relay == 1) {
    // Set before our answer is built, so the answer carries the "relay" mark too. It also keeps
    // this connection's frames out of batches, as the send path does not hold frames for a relayed
    // connection.
    c->via_relay = 1;
  }
  std::uint8_t message[kQuonHandshakeMax];
  std::size_t n = quon_core_create_handshake_msg(core, c, message, sizeof message);
  if (n == 0) {
    quon_platform_log("Failed to get handshake message size");
    return;
  }
  // This is the client's handshake message, which the server waits for. It goes out from inside
  // the processing of the server's message, while the protocol state still selects the short
  // header.
  quon_core_send_message(core, c, message, n);
}

void quon_core_process_message(quon_core_t* core, quon_connection_t* c, const std::uint8_t* plaintext,
                               std::size_t length) {
  cbor_reader_t reader;
  cbor_value_t v;
  std::size_t inner = 0;
  const std::uint8_t* bytes = nullptr;
  std::uint8_t flag = 0;
  // The first key found decides, in the order req, res, ping, pong. A request or response wrapped
  // as a byte string is passed on without its wrapper; with another type under the key, the whole
  // message is passed on.
  if (cbor_reader_find(&reader, plaintext, length, "req", &v) == 0) {
    bytes = cbor_reader_type(&v) == CBOR_TYPE_BYTES ? cbor_reader_get_binary_ptr(&v, &inner) : nullptr;
    if (bytes != nullptr) return quon_core_feed_to_rpc_server(core, c, bytes, inner);
    return quon_core_feed_to_rpc_server(core, c, plaintext, length);
  }
  if (cbor_reader_find(&reader, plaintext, length, "res", &v) == 0) {
    bytes = cbor_reader_type(&v) == CBOR_TYPE_BYTES ? cbor_reader_get_binary_ptr(&v, &inner) : nullptr;
    if (bytes != nullptr) return quon_core_feed_to_rpc_client(core, c, bytes, inner);
    return quon_core_feed_to_rpc_client(core, c, plaintext, length);
  }
  // The boolean's value does not matter, just its presence. A pong needs no action of its own:
  // quon_core_process_data noted the input time when it cut the frame.
  if (cbor_reader_find(&reader, plaintext, length, "ping", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) {
    return quon_core_send_pong(core, c);
  }
  if (cbor_reader_find(&reader, plaintext, length, "pong", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) return;
  std::uint8_t first[8] = {};
  // Copies at most 8 bytes, and the rest stay zero. A 3-byte message is therefore logged with five
  // 00 at the end.
  std::memcpy(first, plaintext, length < sizeof first ? length : sizeof first);
  quon_platform_log("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", first[0],
                    first[1], first[2], first[3], first[4], first[5], first[6], first[7]);
}

// ---- Access and teardown ------------------------------------------------------

bool quon_connection_access_allowed(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  if (core->skip_connection_acl) return true;
  if (std::memcmp(luid, ruid, 32) == 0) return true;  // another device of the same identity
  return quon_identity_is_contact(core, luid, ruid);
}

void quon_connection_protocol_free(quon_connection_t* c) {
  // A job still on the worker is freed when it comes back.
  if (c->key_exchange != nullptr) quon_key_exchange_abandon(c->key_exchange);
  // Cleared so that the slot no longer refers to the abandoned job, which may outlive this
  // connection on the worker.
  c->key_exchange = nullptr;
  drop_held(c);
  drop_dh(c);
  quon_gcm_free(c->rx_gcm);
  quon_gcm_free(c->tx_gcm);
  // Null contexts make a later use of the slot build new ones from its own keys. The wipes below
  // remove the key material and transcript hashes the handshake left in the slot.
  c->rx_gcm = c->tx_gcm = nullptr;
  sodium_memzero(c->rx_key, sizeof c->rx_key);
  sodium_memzero(c->tx_key, sizeof c->tx_key);
  sodium_memzero(c->rx_nonce, sizeof c->rx_nonce);
  sodium_memzero(c->tx_nonce, sizeof c->tx_nonce);
  sodium_memzero(c->client_hash, sizeof c->client_hash);
  sodium_memzero(c->server_hash, sizeof c->server_hash);
}

void quon_debug_print_array(int level, const char* label, const std::uint8_t* bytes, std::size_t length) {
  // Levels below 8 print nothing; the dumps after a failed tag check use 9.
  if (level < 8) return;
  quon_platform_log("%s: print_array len: %d:", label, static_cast<int>(length));
  // 32 bytes on the first line, 31 on each further one.
  std::size_t i = 0;
  std::size_t per_line = 32;
  while (i < length) {
    // Sized for two spaces, 32 groups of three characters and the terminator, which is the fullest
    // line. 70 bytes come out as lines of 32, 31 and 7.
    char line[2 + 32 * 3 + 1] = "  ";
    std::size_t used = 2;
    for (std::size_t k = 0; k < per_line && i < length; ++k, ++i) {
      std::snprintf(line + used, sizeof line - used, "%02x ", bytes[i]);
      used += 3;
    }
    quon_platform_log("%s", line);
    per_line = 31;
  }
}

}  // namespace quon
