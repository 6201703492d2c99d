// state/: what the core keeps on disk and in memory across connections:
// identities and signers, the apps' permissions with their registry and pins,
// contact and join requests, the host configuration and the state directory.
//
// The identity index and the identity database file.
//
// Every identity the core knows is kept in one in-memory index keyed by
// its 32-byte uid (iterated in insertion order) and mirrored whole into
// "quon_identity_db.cbor" after every change. Local identities hold at
// least one signer private key; remote ones (contacts) hold none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/key_table.h"

namespace quon {

struct quon_core_t;

inline constexpr int kQuonMaxSigners = 16;
inline constexpr std::size_t kQuonNameSize = 48;       // 47 bytes and a NUL
inline constexpr std::size_t kQuonRoleSize = 16;
inline constexpr std::size_t kQuonTransportSize = 64;
inline constexpr int kQuonMaxTransports = 4;
inline constexpr int kQuonMaxHosts = 255;              // num_hosts is 8 bits
// Hosts kept per identity; a new one beyond it replaces the oldest. (Older
// files may hold up to kQuonMaxHosts; they load as they are.)
inline constexpr int kQuonHostsKept = 32;
inline constexpr std::size_t kQuonMaxContacts = 65535; // num_contacts is 16 bits
inline constexpr std::size_t kQuonIdentityDbMax = 262144;
inline constexpr char kQuonIdentityDbFile[] = "quon_identity_db.cbor";
// Registering this host looks at this many local identities.
inline constexpr int kQuonRegisterHostMax = 16;

struct quon_identity_signer_t {
  std::uint8_t pubkey[32];
  std::uint8_t privkey[64];  // seed || public key; zero when not held
  std::uint8_t has_privkey;
  char name[kQuonNameSize];
};

struct quon_host_t {
  std::uint8_t host_id[32];
  char name[kQuonNameSize];
  char transports[kQuonMaxTransports][kQuonTransportSize];
  std::uint8_t num_transports;
  char role[kQuonRoleSize];
  std::uint32_t last_seen;   // 0 when never reported
  std::uint8_t is_public;
  quon_host_t* next;
};

// The guesses a join window takes. Wrong codes are counted per requester:
// a network (quon_address_network) and a requester key may each make a few
// wrong guesses, after which their join requests are turned away
// unchecked (and uncounted), so that one stranger, or a few, cannot close
// the owner's window; and the window closes when it has taken the most
// wrong codes it may take in all, so that a six-digit code is never
// guessed (at most 20 tries in 1,000,000).
inline constexpr int kQuonJoinWrongCodesMax = 20;
inline constexpr int kQuonJoinWrongPerNetwork = 3;
inline constexpr int kQuonJoinWrongPerKey = 3;

// Who made one wrong guess at a join window.
struct quon_join_guess_t {
  std::uint8_t network[6];  // the requester's network prefix (3 or 6 bytes)
  std::uint8_t network_len; // 0: no address
  std::uint8_t key[32];     // the requester's proven signer key
};

// What strangers tried against a join window since its owner last opened
// or closed it (kept when it closes otherwise: expired, locked by wrong
// codes, or by an accepted join, so that the owner can still be told).
struct quon_join_ledger_t {
  quon_join_guess_t guesses[kQuonJoinWrongCodesMax];
  std::uint8_t wrong;         // guesses used: wrong codes taken
  std::uint32_t turned_away;  // requests refused unchecked, their share used
  std::uint32_t last_at;      // Unix seconds of the latest of either; 0 none
};

struct quon_identity_t {
  std::uint8_t uid[32];
  char name[kQuonNameSize];
  quon_identity_signer_t signers[kQuonMaxSigners];
  std::int32_t num_signers;
  std::uint8_t (*contacts)[32];  // owned
  std::uint16_t num_contacts;
  quon_host_t* hosts;            // owned list
  std::uint8_t num_hosts;
  std::uint8_t has_privkey;
  std::uint8_t* genesis;         // owned
  std::uint32_t genesis_len;
  std::uint8_t head_hash[32];
  std::uint8_t has_head_hash;
  // The join window lives in memory only.
  std::uint8_t join_enabled;
  char join_code[7];
  std::uint32_t join_expires;
  std::uint8_t join_wrong_codes;
  quon_join_ledger_t join_ledger;
};

struct quon_identity_entry_t {
  quon_key_node_t node;  // first: its place in the index, keyed by `key`
  std::uint8_t key[32];
  quon_identity_t identity;
};

struct quon_identity_index_t {
  quon_key_table_t table;  // insertion order
  // Set when the last load failed and the file stayed in its place (it
  // could not be opened or read, or could not be moved aside): the core
  // then refuses to write over it until a load succeeds.
  std::uint8_t file_blocked;
};

// ---- Index ---------------------------------------------------------------

// Empties the index and loads the file: the number of identity maps read,
// 0 without a file or identities, -1 on failure. A file that was read and
// cannot be parsed is moved aside; after any other failure it stays as it
// is and writes are refused until a load succeeds.
int quon_identity_index_init(quon_core_t* core);
void quon_identity_index_destroy(quon_core_t* core);
// The entries in insertion order: the first, and the one after.
quon_identity_entry_t* quon_identity_index_first(quon_core_t* core);
quon_identity_entry_t* quon_identity_index_next(const quon_identity_entry_t* e);

quon_identity_t* quon_identity_find(quon_core_t* core, const std::uint8_t* uid);
bool quon_identity_exists(quon_core_t* core, const std::uint8_t* uid);
int quon_identity_local_count(quon_core_t* core);
int quon_identity_get_local_list(quon_core_t* core, std::uint8_t (*uids)[32], int capacity);

// Copies an indexed identity (with its own contacts, hosts and genesis).
int quon_identity_load(quon_core_t* core, const std::uint8_t* uid, quon_identity_t* out);
void quon_identity_destroy(quon_identity_t* record);
void quon_host_list_free(quon_host_t* list);

// Puts the record into the index (taking over its buffers) and rewrites
// the file; with no record it only rewrites the file.
int quon_identity_save(quon_core_t* core, quon_identity_t* record);
int quon_identity_remove(quon_core_t* core, const std::uint8_t* uid);

// The signers in use: num_signers held within 0 .. kQuonMaxSigners.
int quon_identity_signer_count(const quon_identity_t* record);
int quon_identity_add_signer(quon_core_t* core, const std::uint8_t* uid, const quon_identity_signer_t* signer);
int quon_identity_remove_signer(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* pubkey);
quon_identity_signer_t* quon_identity_get_local_signer(quon_core_t* core, const std::uint8_t* uid);
quon_identity_signer_t* quon_identity_get_signer(quon_core_t* core, const std::uint8_t* uid,
                                                 const std::uint8_t* signer_id);
void quon_identity_compute_signer_id(const std::uint8_t* pubkey, std::uint8_t out[32]);
// "ABCD-EFGH": the first 40 bits of SHA-256(public key) in base32.
void quon_signer_fingerprint(const std::uint8_t* pubkey, char out[10]);
// The same from a ready digest.
void quon_fingerprint_from_digest(const std::uint8_t digest[32], char out[10]);

// 1 added and written, 0 already a contact, -6 not written, -1 bad argument,
// unknown uid or out of memory.
int quon_identity_add_contact(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* contact);
bool quon_identity_is_contact(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* contact);

quon_host_t* quon_identity_get_hosts(quon_core_t* core, const std::uint8_t* uid);
quon_host_t* quon_identity_find_host(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* host_id);
int quon_identity_add_host(quon_core_t* core, const std::uint8_t* uid, const quon_host_t* host);
int quon_identity_host_add_transport(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* host_id,
                                     const char* url);
void quon_core_register_local_host(quon_core_t* core);

// A remote identity record from an identity's export document. -1 when the
// document is not one, or when memory for its hosts runs out.
int quon_identity_from_cert_inner(const std::uint8_t* document, std::size_t length, quon_identity_t* out);

// ---- Signer and host lists in documents ---------------------------------------------------

struct cbor_value_t;

// How a document names and bounds a host's fields.
struct quon_host_dialect_t {
  const char* id_key;  // "host_id" (certificates, exports) or "hostId" (identity.update)
  bool cut_long;       // a text longer than its field is cut at a whole character (else ignored)
  bool read_public;    // "public" is taken (an app's own update), else left 0 (a peer's document)
};

// Which of the optional fields a host map gave.
struct quon_host_named_t {
  bool name;
  bool role;
  bool is_public;
};

// The signer maps of a "signers" array, at most kQuonMaxSigners of them,
// into `out`: "pubkey" (at most 32 bytes, zero-padded) and "name", cut or
// ignored when too long as `cut_long` says. The count.
int quon_signers_read(const cbor_value_t* list, bool cut_long, quon_identity_signer_t* out);

// One host map into `h`, cleared first: its id (a byte string of at most 32
// bytes, zero-padded), "name", "role", "public" as the dialect says, and the
// first kQuonMaxTransports texts of "transports" that it accepts.
quon_host_named_t quon_host_read(const cbor_value_t* map, const quon_host_dialect_t& dialect, quon_host_t* h);

// The host maps of a "hosts" array, at most `max` of them (other elements
// are passed over), into a new list in the array's order; `fill`, when
// given, finishes each host with what its map named. The count, or -1 when
// memory runs out (then nothing is kept).
using quon_host_fill_fn = void (*)(quon_host_t* h, quon_host_named_t named, void* context);
int quon_host_list_read(const cbor_value_t* list, const quon_host_dialect_t& dialect, int max, quon_host_t** out,
                        quon_host_fill_fn fill = nullptr, void* context = nullptr);
// The export document: uid, name, signers, hosts, headHash; no private keys,
// contacts, genesis or last_seen.
int quon_identity_export_cbor(quon_core_t* core, const std::uint8_t* uid, std::uint8_t* buffer,
                              std::size_t capacity, std::size_t* length);

void quon_identity_join_close(quon_identity_t* record);
// Forgets what the window's ledger holds (its owner opened or closed it).
void quon_identity_join_forget(quon_identity_t* record);

// ---- File ----------------------------------------------------------------

// Encodes the whole index in the file format; the length, or 0 when it
// does not fit `capacity`.
std::size_t quon_identity_db_encode(quon_core_t* core, std::uint8_t* buffer, std::size_t capacity);
// Rewrites the file from the index: 0 or -1. When the index would not fit
// the file's limit, the hosts least recently seen are dropped first
// (contacts' hosts before the user's own, never this host) until it does.
int quon_identity_db_write(quon_core_t* core);
// Puts a record into the index like quon_identity_save, without a write.
int quon_identity_index_put(quon_core_t* core, quon_identity_t* record);

}  // namespace quon
