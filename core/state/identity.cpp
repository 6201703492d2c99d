/*
 * Holds the identities in memory and turns them to and from CBOR documents. Each identity sits in
 * a heap entry linked into a key table by uid, and lookups hand out pointers straight into those
 * entries rather than copies. The functions that change signers, contacts or hosts find the entry,
 * edit it in place and then call quon_identity_db_write, so memory is already changed when a write
 * fails. Documents go the other way: the list readers fill records that belong to the caller until
 * quon_identity_save or quon_identity_index_put moves their buffers into the index. Nothing here
 * takes a lock, and a returned pointer lasts only as long as the entry, signer slot or host it
 * points to.
 */
#include "core/state/identity.h"

#include <sodium.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/base/text.h"

namespace quon {

namespace {

// ---- The index over uids ----------------------------------------------------

constexpr std::uint32_t kInitialBuckets = 32;
// The index cannot go on without its table.
constexpr char kIndexOutOfMemory[] = "identity index: out of memory";

// entry_of casts a node pointer straight to an entry pointer, which holds only while the node is
// the first member of a standard-layout struct.
static_assert(std::is_standard_layout_v<quon_identity_entry_t> && offsetof(quon_identity_entry_t, node) == 0,
              "the index's node is the entry itself");

// A null node gives a null entry, so a failed lookup and the end of the iteration both come out as
// nullptr without a separate test.
quon_identity_entry_t* entry_of(quon_key_node_t* n) { return reinterpret_cast<quon_identity_entry_t*>(n); }

quon_identity_entry_t* find_entry(quon_identity_index_t* index, const std::uint8_t* uid) {
  return entry_of(quon_key_table_find(&index->table, uid));
}

// Only the pointers are reset, not the counts. Each caller deals with those next: put_record
// overwrites the whole record, quon_identity_destroy zeroes them, and free_entry wipes the entry.
void free_owned(quon_identity_t* id) {
  quon_platform_free(id->contacts);
  quon_host_list_free(id->hosts);
  quon_platform_free(id->genesis);
  id->contacts = nullptr;
  id->hosts = nullptr;
  id->genesis = nullptr;
}

// The owned buffers must go first, since the wipe also erases the pointers to them. The entry must
// already be out of the table, or the whole table must be about to be cleared.
void free_entry(quon_identity_entry_t* e) {
  free_owned(&e->identity);
  // Signer private keys live in the entry.
  sodium_memzero(e, sizeof *e);
  quon_platform_free(e);
}

// Takes over `record` (its buffers included) and clears the caller's
// pointers and counts.
void take_over(quon_identity_t* dst, quon_identity_t* record) {
  *dst = *record;
  // After the struct copy both records point at the same buffers. Clearing the source leaves one
  // owner, so destroying the caller's record later cannot free what the index now holds.
  record->contacts = nullptr;
  record->num_contacts = 0;
  record->hosts = nullptr;
  record->num_hosts = 0;
  record->genesis = nullptr;
  record->genesis_len = 0;
}

// Inserts a new entry or replaces the one with the same uid in place.
int put_record(quon_core_t* core, quon_identity_t* record) {
  // On -1 the record keeps its buffers and the caller must still release them. On 0 they belong to
  // the index.
  quon_identity_index_t* index = &core->identities;
  quon_identity_entry_t* e = find_entry(index, record->uid);
  if (e != nullptr) {
    // Without this test, free_owned would release the very buffers that take_over is about to
    // keep. It makes the pattern of finding a record, editing it and saving the same pointer work.
    if (&e->identity == record) return 0;  // the caller changed the entry itself
    // Replacing in place keeps the entry's address, key and position in the insertion order.
    // Pointers into its old contacts, hosts or genesis are dead after this.
    free_owned(&e->identity);
    take_over(&e->identity, record);
    return 0;
  }
  e = static_cast<quon_identity_entry_t*>(quon_platform_malloc(sizeof(quon_identity_entry_t)));
  if (e == nullptr) {
    quon_platform_log("Failed to allocate identity entry");
    return -1;
  }
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->key, record->uid, 32);
  take_over(&e->identity, record);
  // The node points at the key inside its own entry, so an entry must never be copied or moved to
  // another address while it is in the table.
  e->node.key = e->key;
  quon_key_table_append(&index->table, &e->node, kInitialBuckets, kIndexOutOfMemory);
  return 0;
}

// Copies the list in order. When memory runs out it sets `ok` to false and still returns the hosts
// copied so far, properly terminated, which the caller has to free.
quon_host_t* copy_hosts(const quon_host_t* list, bool* ok) {
  quon_host_t* head = nullptr;
  // `tail` points at the link to fill next: first `head` itself, then the `next` of the latest
  // copy. This way the first host needs no special case.
  quon_host_t** tail = &head;
  *ok = true;
  for (const quon_host_t* h = list; h != nullptr; h = h->next) {
    auto* c = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    if (c == nullptr) {
      *ok = false;
      break;
    }
    *c = *h;
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return head;
}

// Needed after a removal, because the flag must fall back to 0 once no remaining signer holds a
// private key. That flag is what makes an identity count as local.
void recompute_has_privkey(quon_identity_t* id) {
  id->has_privkey = 0;
  for (int i = 0; i < id->num_signers && i < kQuonMaxSigners; ++i) {
    if (id->signers[i].has_privkey == 1) id->has_privkey = 1;
  }
}

// ---- Reading export documents ------------------------------------------------

}  // namespace

// ---- Index ---------------------------------------------------------------

void quon_identity_index_destroy(quon_core_t* core) {
  quon_identity_entry_t* e = quon_identity_index_first(core);
  while (e != nullptr) {
    // The successor is read before the entry is wiped and freed, as its link lives inside the
    // entry.
    quon_identity_entry_t* next = quon_identity_index_next(e);
    free_entry(e);
    e = next;
  }
  quon_key_table_clear(&core->identities.table);
}

quon_identity_entry_t* quon_identity_index_first(quon_core_t* core) {
  return entry_of(core->identities.table.head);
}

quon_identity_entry_t* quon_identity_index_next(const quon_identity_entry_t* e) {
  return entry_of(e->node.order_next);
}

// The result is the live record, not a copy. Changes through it show at once to other users of the
// index, but reach the file only with the next write.
quon_identity_t* quon_identity_find(quon_core_t* core, const std::uint8_t* uid) {
  if (core == nullptr || uid == nullptr) return nullptr;
  quon_identity_entry_t* e = find_entry(&core->identities, uid);
  return e != nullptr ? &e->identity : nullptr;
}

bool quon_identity_exists(quon_core_t* core, const std::uint8_t* uid) { return quon_identity_find(core, uid) != nullptr; }

int quon_identity_local_count(quon_core_t* core) {
  int n = 0;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    if (e->identity.has_privkey) ++n;
  }
  return n;
}

// Fills `uids` in insertion order and stops at `capacity`, so a full array may mean that more
// local identities exist. The count returned is the number of uids written.
int quon_identity_get_local_list(quon_core_t* core, std::uint8_t (*uids)[32], int capacity) {
  if (core == nullptr || uids == nullptr || capacity < 1) return 0;
  int n = 0;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr && n < capacity;
       e = quon_identity_index_next(e)) {
    if (e->identity.has_privkey) std::memcpy(uids[n++], e->key, 32);
  }
  return n;
}

int quon_identity_load(quon_core_t* core, const std::uint8_t* uid, quon_identity_t* out) {
  if (out == nullptr) return -1;
  // Cleared before the lookup, so that even an unknown uid leaves a record that can be passed to
  // quon_identity_destroy.
  std::memset(out, 0, sizeof *out);
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  *out = *id;
  // The struct copy brought over the index's own pointers. They must be dropped before the first
  // failure path, or quon_identity_destroy would free buffers that the index still uses.
  out->contacts = nullptr;
  out->hosts = nullptr;
  out->genesis = nullptr;
  if (id->num_contacts > 0) {
    out->contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(id->num_contacts * 32u));
    if (out->contacts == nullptr) {
      quon_identity_destroy(out);
      return -1;
    }
    std::memcpy(out->contacts, id->contacts, id->num_contacts * 32u);
  }
  bool ok = true;
  out->hosts = copy_hosts(id->hosts, &ok);
  if (!ok) {
    quon_identity_destroy(out);
    return -1;
  }
  if (id->genesis_len > 0) {
    out->genesis = static_cast<std::uint8_t*>(quon_platform_malloc(id->genesis_len));
    if (out->genesis == nullptr) {
      quon_identity_destroy(out);
      return -1;
    }
    std::memcpy(out->genesis, id->genesis, id->genesis_len);
  }
  // The copy carries no open join window, though it keeps the ledger. Saving such a copy back
  // replaces the whole record, so it also closes a window open in the index.
  quon_identity_join_close(out);
  return 0;
}

// Releases what the record owns and wipes its signers, but not the struct itself, which stays the
// caller's. Never pass a record obtained from quon_identity_find, since its buffers belong to the
// index.
void quon_identity_destroy(quon_identity_t* record) {
  if (record == nullptr) return;
  free_owned(record);
  sodium_memzero(record->signers, sizeof record->signers);
  record->num_signers = 0;
  record->num_contacts = 0;
  record->num_hosts = 0;
  record->genesis_len = 0;
}

void quon_host_list_free(quon_host_t* list) {
  while (list != nullptr) {
    quon_host_t* next = list->next;
    quon_platform_free(list);
    list = next;
  }
}

int quon_identity_save(quon_core_t* core, quon_identity_t* record) {
  if (core == nullptr) return -1;
  // A -1 from here means the record was not taken and still owns its buffers. A -1 from the write
  // below comes after the index took them over.
  if (record != nullptr && put_record(core, record) != 0) return -1;
  return quon_identity_db_write(core);
}

int quon_identity_remove(quon_core_t* core, const std::uint8_t* uid) {
  quon_identity_entry_t* e = core != nullptr ? find_entry(&core->identities, uid) : nullptr;
  if (e == nullptr) return -1;
  // Unlinked before it is freed, because the table's links run through the entry's node.
  quon_key_table_remove(&core->identities.table, &e->node);
  free_entry(e);
  return quon_identity_db_write(core);
}

int quon_identity_add_signer(quon_core_t* core, const std::uint8_t* uid, const quon_identity_signer_t* signer) {
  if (signer == nullptr) return -1;
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  int n = quon_identity_signer_count(id);
  for (int i = 0; i < n; ++i) {
    // A public key already listed counts as success: the stored signer stays as it is and nothing
    // is written.
    if (std::memcmp(id->signers[i].pubkey, signer->pubkey, 32) == 0) return 0;
  }
  if (n >= kQuonMaxSigners) return -1;
  id->signers[n] = *signer;
  id->num_signers = n + 1;
  // The flag is only ever raised here. A signer without a private key must not turn a local
  // identity into a remote one.
  if (signer->has_privkey == 1) id->has_privkey = 1;
  return quon_identity_db_write(core);
}

int quon_identity_remove_signer(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* pubkey) {
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr || pubkey == nullptr) return -1;
  int n = quon_identity_signer_count(id);
  if (n == 0) return -1;
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (std::memcmp(id->signers[i].pubkey, pubkey, 32) == 0) {
      at = i;
      break;
    }
  }
  if (at < 0) return -1;
  // Closes the gap so that the signers in use stay contiguous from slot 0. With n = 3 and at = 1,
  // slot 2 is copied to slot 1, slot 2 is wiped and the count becomes 2.
  for (int i = at; i + 1 < n; ++i) id->signers[i] = id->signers[i + 1];
  // After the shift the last slot still holds a second copy of a signer, perhaps with its private
  // key, so it is wiped and not just left out of the count.
  sodium_memzero(&id->signers[n - 1], sizeof id->signers[n - 1]);
  id->num_signers = n - 1;
  recompute_has_privkey(id);
  return quon_identity_db_write(core);
}

int quon_identity_signer_count(const quon_identity_t* record) {
  if (record->num_signers < 0) return 0;
  return record->num_signers > kQuonMaxSigners ? kQuonMaxSigners : record->num_signers;
}

// Picks the first signer by slot that holds its private key. The pointer leads into the signer
// array, so after quon_identity_remove_signer the same slot may hold another signer.
quon_identity_signer_t* quon_identity_get_local_signer(quon_core_t* core, const std::uint8_t* uid) {
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return nullptr;
  for (int i = 0; i < quon_identity_signer_count(id); ++i) {
    if (id->signers[i].has_privkey == 1) return &id->signers[i];
  }
  return nullptr;
}

quon_identity_signer_t* quon_identity_get_signer(quon_core_t* core, const std::uint8_t* uid,
                                                 const std::uint8_t* signer_id) {
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr || signer_id == nullptr) return nullptr;
  for (int i = 0; i < quon_identity_signer_count(id); ++i) {
    std::uint8_t sid[32];
    // Ids are not stored with the signers, so each lookup hashes the public keys one after another
    // until one matches.
    quon_identity_compute_signer_id(id->signers[i].pubkey, sid);
    if (std::memcmp(sid, signer_id, 32) == 0) return &id->signers[i];
  }
  return nullptr;
}

void quon_identity_compute_signer_id(const std::uint8_t* pubkey, std::uint8_t out[32]) {
  quon_sha256(pubkey, 32, out);
}

void quon_fingerprint_from_digest(const std::uint8_t digest[32], char out[10]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::uint64_t bits = 0;
  // Packs the first five digest bytes, most significant first, into the low 40 bits.
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[i];
  int at = 0;
  for (int g = 0; g < 8; ++g) {
    // Takes five bits at a time from the top: the shift runs from 35 for the first letter down to
    // 0 for the eighth. A digest starting 08 00 00 00 00 gives 1 and then zeros, so "BAAA-AAAA".
    // Eight letters, the hyphen and the NUL fill all 10 bytes.
    out[at++] = kAlphabet[(bits >> (35 - 5 * g)) & 0x1f];
    if (g == 3) out[at++] = '-';
  }
  out[at] = '\0';
}

void quon_signer_fingerprint(const std::uint8_t* pubkey, char out[10]) {
  std::uint8_t digest[32];
  quon_sha256(pubkey, 32, digest);
  quon_fingerprint_from_digest(digest, out);
}

int quon_identity_add_contact(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* contact) {
  if (contact == nullptr) return -1;
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  if (quon_identity_is_contact(core, uid, contact)) return 0;
  // num_contacts has 16 bits, so one more contact at 65535 would wrap it to 0.
  if (id->num_contacts >= kQuonMaxContacts) {
    quon_platform_log("Contact limit reached");
    return -1;
  }
  auto* grown = static_cast<std::uint8_t(*)[32]>(
      quon_platform_realloc(id->contacts, (static_cast<std::size_t>(id->num_contacts) + 1) * 32));
  if (grown == nullptr) return -1;
  // Stored only after the null check, so a failed growth leaves the old pointer and count in
  // place. The count rises only once the new slot is filled.
  id->contacts = grown;
  std::memcpy(id->contacts[id->num_contacts], contact, 32);
  ++id->num_contacts;
  // With -6 the contact is already in memory and counts as one until the end of the process, and
  // any later successful write saves it too.
  return quon_identity_db_write(core) == 0 ? 1 : -6;
}

bool quon_identity_is_contact(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* contact) {
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr || contact == nullptr) return false;
  for (std::uint16_t i = 0; i < id->num_contacts; ++i) {
    if (std::memcmp(id->contacts[i], contact, 32) == 0) return true;
  }
  return false;
}

quon_host_t* quon_identity_get_hosts(quon_core_t* core, const std::uint8_t* uid) {
  quon_identity_t* id = quon_identity_find(core, uid);
  return id != nullptr ? id->hosts : nullptr;
}

// The host belongs to the identity's list. Do not keep the pointer across a call that writes the
// file or adds a host, since both may drop hosts.
quon_host_t* quon_identity_find_host(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* host_id) {
  if (host_id == nullptr) return nullptr;
  for (quon_host_t* h = quon_identity_get_hosts(core, uid); h != nullptr; h = h->next) {
    if (std::memcmp(h->host_id, host_id, 32) == 0) return h;
  }
  return nullptr;
}

// An unknown host is copied in whole at the head of the list. A known one is merged field by
// field, so that a sparse report cannot erase what is already stored. The caller keeps `host` in
// both cases.
int quon_identity_add_host(quon_core_t* core, const std::uint8_t* uid, const quon_host_t* host) {
  if (host == nullptr) return -1;
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  quon_host_t* stored = quon_identity_find_host(core, uid, host->host_id);
  if (stored == nullptr) {
    auto* copy = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    if (copy == nullptr) {
      quon_platform_log("Failed to allocate host");
      return -1;
    }
    *copy = *host;
    // Fields from a caller may fill their whole width: keep them terminated.
    copy->name[kQuonNameSize - 1] = '\0';
    copy->role[kQuonRoleSize - 1] = '\0';
    for (auto& t : copy->transports) t[kQuonTransportSize - 1] = '\0';
    if (copy->num_transports > kQuonMaxTransports) copy->num_transports = kQuonMaxTransports;
    copy->next = id->hosts;
    id->hosts = copy;
    ++id->num_hosts;
    // Newest first: the oldest hosts are at the tail.
    while (id->num_hosts > kQuonHostsKept) {
      quon_host_t** last = &id->hosts;
      while ((*last)->next != nullptr) last = &(*last)->next;
      quon_platform_free(*last);
      *last = nullptr;
      --id->num_hosts;
    }
    int rc = quon_identity_db_write(core);
    quon_link_emit_admin_only(core, "identity");
    return rc;
  }

  bool changed = false;
  // A report without transports leaves the stored ones alone; one with transports replaces the
  // whole set. The comparison covers all slots to their full width, so callers should zero the
  // unused bytes, or equal addresses will look changed and cause a write.
  if (host->num_transports > 0 &&
      (host->num_transports != stored->num_transports ||
       std::memcmp(host->transports, stored->transports, sizeof stored->transports) != 0)) {
    std::memcpy(stored->transports, host->transports, sizeof stored->transports);
    for (auto& t : stored->transports) t[kQuonTransportSize - 1] = '\0';
    stored->num_transports = host->num_transports > kQuonMaxTransports ? kQuonMaxTransports : host->num_transports;
    changed = true;
  }
  // The first name wins: a later report fills an empty name but never replaces one. The role
  // follows the same rule.
  if (stored->name[0] == '\0' && host->name[0] != '\0') {
    quon_text_copy_field(stored->name, sizeof stored->name, host->name, sizeof host->name);
    changed = true;
  }
  if (stored->role[0] == '\0' && host->role[0] != '\0') {
    quon_text_copy_field(stored->role, sizeof stored->role, host->role, sizeof host->role);
    changed = true;
  }
  // The time only moves forward. A stored 100 stays when 90 is reported and becomes 120 when 120
  // is, while 0 means that the report carries no time.
  if (host->last_seen != 0 && host->last_seen > stored->last_seen) {
    stored->last_seen = host->last_seen;
    changed = true;
  }
  if (host->is_public && !stored->is_public) {
    stored->is_public = 1;
    changed = true;
  }
  // A report that brings nothing new costs neither a file write nor an event.
  if (!changed) return 0;
  int rc = quon_identity_db_write(core);
  quon_link_emit_admin_only(core, "identity");
  return rc;
}

int quon_identity_host_add_transport(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* host_id,
                                     const char* url) {
  if (url == nullptr) return -1;
  quon_host_t* h = quon_identity_find_host(core, uid, host_id);
  if (h == nullptr) return -1;
  if (h->num_transports >= kQuonMaxTransports) return -1;
  char field[kQuonTransportSize];
  // The whole slot is copied below, so the bytes after the text must be zero.
  // quon_identity_add_host compares the slots bytewise.
  std::memset(field, 0, sizeof field);
  quon_text_copy_cstr(field, sizeof field, url);
  for (int i = 0; i < h->num_transports; ++i) {
    if (std::strncmp(h->transports[i], field, kQuonTransportSize) == 0) return 0;
  }
  std::memcpy(h->transports[h->num_transports], field, sizeof field);
  ++h->num_transports;
  return quon_identity_db_write(core);
}

void quon_core_register_local_host(quon_core_t* core) {
  std::uint8_t uids[kQuonRegisterHostMax][32];
  int n = quon_identity_get_local_list(core, uids, kQuonRegisterHostMax);
  for (int i = 0; i < n; ++i) {
    quon_host_t host;
    // Role, transports and last_seen stay empty, which the merge reads as not reported. For a host
    // already listed, this call can therefore only fill in a missing name.
    std::memset(&host, 0, sizeof host);
    std::memcpy(host.host_id, core->host_id, 32);
    quon_text_copy_field(host.name, sizeof host.name, core->host_name, sizeof core->host_name);
    // Public is set only on first registration. Passing 1 each time would make the merge raise the
    // flag again on a host whose stored value is 0.
    host.is_public = quon_identity_find_host(core, uids[i], core->host_id) == nullptr ? 1 : 0;
    quon_identity_add_host(core, uids[i], &host);
  }
}

int quon_identity_from_cert_inner(const std::uint8_t* document, std::size_t length, quon_identity_t* out) {
  if (out == nullptr) return -1;
  // Signers are read straight into this record, and quon_signers_read does not clear its output.
  // The fields that no document sets, such as private keys and genesis, stay zero from here.
  std::memset(out, 0, sizeof *out);
  if (document == nullptr) return -1;
  cbor_reader_t reader;
  cbor_value_t top;
  if (cbor_reader_find(&reader, document, length, "", &top) != 0 || cbor_reader_type(&top) != CBOR_TYPE_MAP) {
    return -1;
  }
  cbor_value_t v;
  std::size_t n = 0;
  // The uid is the key in the index, so it must be exactly 32 bytes. It is not padded the way
  // shorter host ids and public keys are.
  if (cbor_reader_map_find(&top, "uid", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES ||
      cbor_reader_get_binary_len(&v, &n) != 0 || n != 32) {
    return -1;
  }
  cbor_reader_get_binary(&v, out->uid, 32, nullptr);
  // The name must fit the field; one that fills it exactly is cut at the
  // last whole character so it keeps its terminator.
  char name[kQuonNameSize];
  if (cbor_reader_map_find(&top, "name", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, name, sizeof name, &n) != 0) {
    // The uid is already filled in, so the record is cleared again and a failure never leaves half
    // an identity behind.
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  quon_text_copy(out->name, sizeof out->name, name, n);

  cbor_value_t list;
  if (cbor_reader_map_find(&top, "signers", &list) == 0) {
    out->num_signers = quon_signers_read(&list, true, out->signers);
  }

  if (cbor_reader_map_find(&top, "hosts", &list) == 0) {
    static constexpr quon_host_dialect_t kCertificate{"host_id", true, false};
    // At most 16 hosts are taken, so the count fits the 8-bit field. On -1 the reader has already
    // freed its list, and the clearing below loses no memory.
    int count = quon_host_list_read(&list, kCertificate, 16, &out->hosts);
    if (count < 0) {
      std::memset(out, 0, sizeof *out);
      return -1;
    }
    out->num_hosts = static_cast<std::uint8_t>(count);
  }
  out->has_privkey = 0;
  return 0;
}

// ---- Signer and host lists in documents -------------------------------------------

namespace {

// A byte string of at most 32 bytes, zero-padded (the field starts cleared).
void read_id(const cbor_value_t* map, const char* key, std::uint8_t out[32]) {
  cbor_value_t v;
  std::size_t n = 0;
  // A longer byte string is ignored and not cut, so the id stays all zero. A 20-byte one fills the
  // first 20 bytes and leaves 12 zeros.
  if (cbor_reader_map_find(map, key, &v) == 0 && cbor_reader_get_binary_len(&v, &n) == 0 && n <= 32) {
    cbor_reader_get_binary(&v, out, 32, nullptr);
  }
}

bool read_text(const cbor_value_t* map, const char* key, bool cut_long, char* field, std::size_t size) {
  cbor_value_t v;
  // The last argument is the longest text accepted, the size is what the field can hold. For the
  // 16-byte role, a 20-byte text is cut to fit when `cut_long` is set; otherwise the limit is 15
  // and the text is ignored.
  return cbor_reader_map_find(map, key, &v) == 0 &&
         cbor_read_text_cut(&v, field, size, cut_long ? kCborMaxTextCut - 1 : size - 1);
}

}  // namespace

int quon_signers_read(const cbor_value_t* list, bool cut_long, quon_identity_signer_t* out) {
  int count = 0;
  cbor_each_element(list, [&](const cbor_value_t* it) {
    if (count >= kQuonMaxSigners) return false;
    if (cbor_reader_type(it) != CBOR_TYPE_MAP) return true;
    // The slot is used up as soon as the element is a map, so a signer without a readable key
    // still counts, with a zero key. Elements that are not maps take no slot.
    quon_identity_signer_t& s = out[count++];
    read_id(it, "pubkey", s.pubkey);
    read_text(it, "name", cut_long, s.name, sizeof s.name);
    return true;
  });
  return count;
}

quon_host_named_t quon_host_read(const cbor_value_t* map, const quon_host_dialect_t& dialect, quon_host_t* h) {
  // Also sets `next` to null and last_seen to 0, neither of which comes from the map.
  // quon_host_list_read relies on that null to end its list.
  std::memset(h, 0, sizeof *h);
  read_id(map, dialect.id_key, h->host_id);
  quon_host_named_t named{};
  named.name = read_text(map, "name", dialect.cut_long, h->name, sizeof h->name);
  named.role = read_text(map, "role", dialect.cut_long, h->role, sizeof h->role);
  cbor_value_t f;
  named.is_public = dialect.read_public && cbor_reader_map_find(map, "public", &f) == 0 &&
                    cbor_reader_get_bool(&f, &h->is_public) == 0;
  if (cbor_reader_map_find(map, "transports", &f) == 0) {
    std::size_t max = dialect.cut_long ? kCborMaxTextCut - 1 : kQuonTransportSize - 1;
    cbor_each_element(&f, [&](const cbor_value_t* t) {
      if (h->num_transports >= kQuonMaxTransports) return false;
      // The count advances only for an accepted text, so a refused one leaves no gap and the next
      // text reuses its slot.
      if (cbor_read_text_cut(t, h->transports[h->num_transports], kQuonTransportSize, max)) ++h->num_transports;
      return true;
    });
  }
  return named;
}

// Whatever `out` pointed at is overwritten, not freed, so it must not hold a list that is still
// owned. The caller owns the new list and releases it with quon_host_list_free.
int quon_host_list_read(const cbor_value_t* list, const quon_host_dialect_t& dialect, int max, quon_host_t** out,
                        quon_host_fill_fn fill, void* context) {
  *out = nullptr;
  quon_host_t** tail = out;
  int count = 0;
  bool ok = true;
  cbor_each_element(list, [&](const cbor_value_t* it) {
    if (count >= max) return false;
    if (cbor_reader_type(it) != CBOR_TYPE_MAP) return true;
    auto* h = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    if (h == nullptr) {
      // Returning false also ends the walk when `max` is reached, so a separate flag is needed to
      // tell lack of memory from a full list.
      ok = false;
      return false;
    }
    quon_host_named_t named = quon_host_read(it, dialect, h);
    // Runs before the host is linked in. `fill` may set the fields, but must leave `next` null, as
    // this may be the last host.
    if (fill != nullptr) fill(h, named, context);
    *tail = h;
    tail = &h->next;
    ++count;
    return true;
  });
  if (!ok) {
    quon_host_list_free(*out);
    *out = nullptr;
    return -1;
  }
  return count;
}

int quon_identity_export_cbor(quon_core_t* core, const std::uint8_t* uid, std::uint8_t* buffer, std::size_t capacity,
                              std::size_t* length) {
  if (buffer == nullptr || length == nullptr) return -1;
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  cbor_writer_t w;
  cbor_writer_init(&w, buffer, capacity);
  cbor_append_binary(&w, "uid", id->uid, 32);
  cbor_append_string(&w, "name", id->name);
  cbor_append_start_array(&w, "signers");
  for (int i = 0; i < quon_identity_signer_count(id); ++i) {
    const quon_identity_signer_t& s = id->signers[i];
    std::uint8_t sid[32];
    quon_identity_compute_signer_id(s.pubkey, sid);
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "signerId", sid, 32);
    cbor_append_binary(&w, "pubkey", s.pubkey, 32);
    if (s.name[0] != '\0') cbor_append_string(&w, "name", s.name);
    cbor_append_finish_object(&w);
  }
  cbor_append_finish_array(&w);
  // The hosts array is left out when there are no hosts, while the signers array is written even
  // when empty. Empty names and roles are omitted too, and the readers here take a missing field
  // as empty.
  if (id->hosts != nullptr) {
    cbor_append_start_array(&w, "hosts");
    for (const quon_host_t* h = id->hosts; h != nullptr; h = h->next) {
      cbor_append_start_object_elem(&w);
      cbor_append_binary(&w, "host_id", h->host_id, 32);
      if (h->name[0] != '\0') cbor_append_string(&w, "name", h->name);
      if (h->role[0] != '\0') cbor_append_string(&w, "role", h->role);
      if (h->num_transports > 0) {
        cbor_append_start_array(&w, "transports");
        for (int t = 0; t < h->num_transports && t < kQuonMaxTransports; ++t) {
          cbor_append_string_elem(&w, h->transports[t]);
        }
        cbor_append_finish_array(&w);
      }
      cbor_append_finish_object(&w);
    }
    cbor_append_finish_array(&w);
  }
  if (id->has_head_hash) cbor_append_binary(&w, "headHash", id->head_hash, 32);
  // The appends are not checked one by one; a result of 0 here stands for failure. `length` is
  // then left untouched, and the buffer may hold part of a document.
  std::size_t n = cbor_writer_finish(&w);
  if (n == 0) return -1;
  *length = n;
  return 0;
}

// Leaves the ledger as it is, so the guesses made against the window can still be reported after
// it closes. quon_identity_join_forget clears them separately.
void quon_identity_join_close(quon_identity_t* record) {
  record->join_enabled = 0;
  record->join_code[0] = '\0';
  record->join_expires = 0;
  record->join_wrong_codes = 0;
}

void quon_identity_join_forget(quon_identity_t* record) {
  std::memset(&record->join_ledger, 0, sizeof record->join_ledger);
}

// Used by the file loader: the index without a write.
int quon_identity_index_put(quon_core_t* core, quon_identity_t* record) { return put_record(core, record); }

}  // namespace quon
