// The identity database file "quon_identity_db.cbor": one CBOR map with
// definite lengths throughout, {"version": 1, "identities": [...]}, at most
// 262144 bytes. Written through the codec's head routines into a fixed
// buffer (it holds private keys: no growing buffers, wiped after use) and
// read back with the core reader.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cbor.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/base/text.h"

namespace quon {

namespace {

namespace cb = common::cbor;

// ---- Encoding --------------------------------------------------------------

void encode_host(cbor_sink_t& s, const quon_host_t* h) {
  bool named = h->name[0] != '\0';
  s.head(cb::kMap, 4 + (named ? 1 : 0) + (h->is_public ? 1 : 0));
  s.text("host_id");
  s.bytes(h->host_id, 32);
  if (named) {
    s.text("name");
    s.field(h->name, sizeof h->name);
  }
  int nt = h->num_transports > kQuonMaxTransports ? kQuonMaxTransports : h->num_transports;
  s.text("transports");
  s.head(cb::kArray, static_cast<std::uint64_t>(nt));
  for (int t = 0; t < nt; ++t) s.field(h->transports[t], kQuonTransportSize);
  s.text("role");
  s.field(h->role, sizeof h->role);
  s.text("last_seen");
  s.uint(h->last_seen);
  if (h->is_public) {
    s.text("public");
    s.boolean(true);
  }
}

void encode_identity(cbor_sink_t& s, const quon_identity_t* id) {
  std::size_t hosts = 0;
  for (const quon_host_t* h = id->hosts; h != nullptr; h = h->next) ++hosts;
  int n = quon_identity_signer_count(id);
  std::uint64_t entries = 5;
  if (id->num_contacts > 0) ++entries;
  if (hosts > 0) ++entries;
  if (id->genesis_len > 0) ++entries;
  if (id->has_head_hash == 1) ++entries;
  if (id->num_contact_changes > 0) ++entries;
  const int removed = id->num_removed_signers > kQuonMaxSigners ? kQuonMaxSigners : id->num_removed_signers;
  if (removed > 0) ++entries;

  s.head(cb::kMap, entries);
  s.text("uid");
  s.bytes(id->uid, 32);
  s.text("name");
  s.field(id->name, sizeof id->name);
  s.text("has_privkey");
  s.boolean(id->has_privkey != 0);
  s.text("num_signers");
  s.uint(static_cast<std::uint64_t>(n));
  s.text("signers");
  s.head(cb::kArray, static_cast<std::uint64_t>(n));
  for (int i = 0; i < n; ++i) {
    const quon_identity_signer_t& g = id->signers[i];
    bool priv = g.has_privkey == 1;
    s.head(cb::kMap, priv ? 4 : 3);
    s.text("pubkey");
    s.bytes(g.pubkey, 32);
    if (priv) {
      s.text("privkey");
      s.bytes(g.privkey, 64);
    }
    s.text("has_privkey");
    s.boolean(priv);
    s.text("name");
    s.field(g.name, sizeof g.name);
  }
  if (id->num_contacts > 0) {
    s.text("contacts");
    s.head(cb::kArray, id->num_contacts);
    for (std::uint16_t i = 0; i < id->num_contacts; ++i) s.bytes(id->contacts[i], 32);
  }
  if (hosts > 0) {
    s.text("hosts");
    s.head(cb::kArray, hosts);
    for (const quon_host_t* h = id->hosts; h != nullptr; h = h->next) encode_host(s, h);
  }
  if (id->genesis_len > 0) {
    s.text("genesis");
    s.bytes(id->genesis, id->genesis_len);
  }
  if (id->has_head_hash == 1) {
    s.text("head_hash");
    s.bytes(id->head_hash, 32);
  }
  // Last, so that a reader that knows only the keys above skips them whole.
  if (removed > 0) {
    s.text("removed_signers");
    s.head(cb::kArray, static_cast<std::uint64_t>(removed));
    for (int i = 0; i < removed; ++i) s.bytes(id->removed_signers[i], 32);
  }
  if (id->num_contact_changes > 0) {
    s.text("contact_changes");
    s.head(cb::kArray, id->num_contact_changes);
    for (std::uint32_t i = 0; i < id->num_contact_changes; ++i) {
      const quon_contact_change_t& c = id->contact_changes[i];
      s.head(cb::kMap, c.removed ? 3 : 2);
      s.text("uid");
      s.bytes(c.uid, 32);
      s.text("at");
      s.uint(c.at);
      if (c.removed) {
        s.text("removed");
        s.boolean(true);
      }
    }
  }
}

// ---- Decoding ----------------------------------------------------------------

bool key_is(const cbor_value_t* k, const char* name) {
  char buf[32];
  std::size_t n = 0;
  if (cbor_reader_type(k) != CBOR_TYPE_TEXT || cbor_reader_get_string(k, buf, sizeof buf, &n) != 0) return false;
  return n == std::strlen(name) && std::memcmp(buf, name, n) == 0;
}

bool read_uint(const cbor_value_t* v, std::uint64_t* out) {
  if (cbor_reader_type(v) != CBOR_TYPE_INTEGER || (v->data[v->offset] >> 5) != 0) return false;
  std::int64_t x = 0;
  if (cbor_reader_get_long(v, &x) != 0) return false;
  *out = static_cast<std::uint64_t>(x);
  return true;
}

bool read_bool(const cbor_value_t* v, std::uint8_t* out) {
  return cbor_reader_type(v) == CBOR_TYPE_BOOL && cbor_reader_get_bool(v, out) == 0;
}

void read_signer(const cbor_value_t* map, quon_identity_signer_t* s) {
  cbor_each_entry(map, [&](const cbor_value_t* k, const cbor_value_t* v) {
    if (key_is(k, "pubkey")) cbor_read_bytes_exact(v, s->pubkey, 32);
    else if (key_is(k, "privkey")) cbor_read_bytes_exact(v, s->privkey, 64);
    else if (key_is(k, "has_privkey")) read_bool(v, &s->has_privkey);
    else if (key_is(k, "name")) cbor_read_text_field(v, s->name, sizeof s->name);
    return true;
  });
}

void read_host(const cbor_value_t* map, quon_host_t* h) {
  cbor_each_entry(map, [&](const cbor_value_t* k, const cbor_value_t* v) {
    std::uint64_t u = 0;
    if (key_is(k, "host_id")) {
      cbor_read_bytes_exact(v, h->host_id, 32);
    } else if (key_is(k, "name")) {
      cbor_read_text_field(v, h->name, sizeof h->name);
    } else if (key_is(k, "role")) {
      cbor_read_text_field(v, h->role, sizeof h->role);
    } else if (key_is(k, "last_seen")) {
      if (read_uint(v, &u)) h->last_seen = static_cast<std::uint32_t>(u);
    } else if (key_is(k, "public")) {
      read_bool(v, &h->is_public);
    } else if (key_is(k, "transports") && cbor_reader_type(v) == CBOR_TYPE_ARRAY) {
      h->num_transports = 0;
      std::memset(h->transports, 0, sizeof h->transports);
      cbor_each_element(v, [&](const cbor_value_t* t) {
        if (h->num_transports >= kQuonMaxTransports) return true;
        char* field = h->transports[h->num_transports];
        std::size_t n = 0;
        if (cbor_reader_type(t) == CBOR_TYPE_TEXT &&
            cbor_reader_get_string(t, field, kQuonTransportSize, &n) == 0 && n < kQuonTransportSize) {
          ++h->num_transports;
        } else {
          std::memset(field, 0, kQuonTransportSize);
        }
        return true;
      });
    }
    return true;
  });
}

// A byte string of at most 32 bytes, zero-padded into `out`.
bool read_id(const cbor_value_t* v, std::uint8_t out[32]) {
  std::size_t n = 0;
  if (cbor_reader_type(v) != CBOR_TYPE_BYTES || cbor_reader_get_binary_len(v, &n) != 0 || n > 32) return false;
  std::memset(out, 0, 32);
  cbor_reader_get_binary(v, out, 32, nullptr);
  return true;
}

// The signer maps into the record's slots; how many were filled.
int read_signers(const cbor_value_t* list, quon_identity_t* id) {
  sodium_memzero(id->signers, sizeof id->signers);
  int filled = 0;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (filled < kQuonMaxSigners && cbor_reader_type(e) == CBOR_TYPE_MAP) read_signer(e, &id->signers[filled++]);
    return true;
  });
  return filled;
}

bool is_contact_id(const cbor_value_t* e) {
  std::size_t len = 0;
  return cbor_reader_type(e) == CBOR_TYPE_BYTES && cbor_reader_get_binary_len(e, &len) == 0 && len <= 32;
}

// The contact ids, counted first so that one allocation holds them. False
// on exhausted memory.
bool read_contacts(const cbor_value_t* list, quon_identity_t* id) {
  quon_platform_free(id->contacts);
  id->contacts = nullptr;
  id->num_contacts = 0;
  std::size_t count = 0;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (is_contact_id(e) && count < kQuonMaxContacts) ++count;
    return true;
  });
  if (count == 0) return true;
  id->contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(count * 32));
  if (id->contacts == nullptr) return false;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (id->num_contacts < count && read_id(e, id->contacts[id->num_contacts])) ++id->num_contacts;
    return true;
  });
  return true;
}

// False on exhausted memory.
bool read_hosts(const cbor_value_t* list, quon_identity_t* id) {
  quon_host_list_free(id->hosts);
  id->hosts = nullptr;
  id->num_hosts = 0;
  quon_host_t** tail = &id->hosts;
  bool ok = true;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (cbor_reader_type(e) != CBOR_TYPE_MAP || id->num_hosts >= kQuonMaxHosts) return true;
    auto* h = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    if (h == nullptr) {
      ok = false;
      return false;
    }
    std::memset(h, 0, sizeof *h);
    read_host(e, h);
    *tail = h;
    tail = &h->next;
    ++id->num_hosts;
    return true;
  });
  return ok;
}

// False on exhausted memory.
bool read_genesis(const cbor_value_t* v, quon_identity_t* id) {
  // Room for the contents: never more than the item itself.
  std::size_t bound = cbor_data_size(v->data + v->offset, v->length - v->offset);
  quon_platform_free(id->genesis);
  id->genesis = nullptr;
  id->genesis_len = 0;
  auto* g = bound > 0 ? static_cast<std::uint8_t*>(quon_platform_malloc(bound)) : nullptr;
  if (bound > 0 && g == nullptr) return false;
  std::size_t n = 0;
  if (g != nullptr && cbor_reader_get_binary(v, g, bound, &n) == 0 && n > 0) {
    id->genesis = g;
    id->genesis_len = static_cast<std::uint32_t>(n);
  } else {
    quon_platform_free(g);
  }
  return true;
}

// The change entries as stored, at most as many as a record may hold, each
// uid once (the first). False on exhausted memory.
bool read_contact_changes(const cbor_value_t* list, quon_identity_t* id) {
  quon_platform_free(id->contact_changes);
  id->contact_changes = nullptr;
  id->num_contact_changes = 0;
  constexpr std::size_t kMax = kQuonMaxContacts + kQuonContactTombstonesKept;
  std::size_t count = 0;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (cbor_reader_type(e) == CBOR_TYPE_MAP && count < kMax) ++count;
    return true;
  });
  if (count == 0) return true;
  auto* changes = static_cast<quon_contact_change_t*>(quon_platform_malloc(count * sizeof(quon_contact_change_t)));
  if (changes == nullptr) return false;
  std::uint32_t n = 0;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (n >= count) return false;
    if (cbor_reader_type(e) != CBOR_TYPE_MAP) return true;
    quon_contact_change_t c{};
    bool has_uid = false;
    cbor_each_entry(e, [&](const cbor_value_t* k, const cbor_value_t* v) {
      std::uint64_t u = 0;
      if (key_is(k, "uid")) has_uid = cbor_read_bytes_exact(v, c.uid, 32);
      else if (key_is(k, "at") && read_uint(v, &u)) c.at = u;
      else if (key_is(k, "removed")) read_bool(v, &c.removed);
      return true;
    });
    bool seen = false;
    for (std::uint32_t i = 0; i < n && !seen; ++i) seen = std::memcmp(changes[i].uid, c.uid, 32) == 0;
    if (has_uid && !seen) {
      c.removed = c.removed ? 1 : 0;
      changes[n++] = c;
    }
    return true;
  });
  id->contact_changes = changes;
  id->num_contact_changes = n;
  return true;
}

void read_removed_signers(const cbor_value_t* list, quon_identity_t* id) {
  id->num_removed_signers = 0;
  cbor_each_element(list, [&](const cbor_value_t* e) {
    if (id->num_removed_signers >= kQuonMaxSigners) return false;
    if (cbor_read_bytes_exact(e, id->removed_signers[id->num_removed_signers], 32)) ++id->num_removed_signers;
    return true;
  });
}

bool listed_contact(const quon_identity_t* id, const std::uint8_t* uid) {
  for (std::uint16_t i = 0; i < id->num_contacts; ++i) {
    if (std::memcmp(id->contacts[i], uid, 32) == 0) return true;
  }
  return false;
}

// The contact list says who is a contact: a change entry that disagrees
// with it goes, as do tombstones beyond those kept. (A contact without an
// entry, of a file written before they were kept, counts as made at an
// unknown time, 0.)
void settle_contact_changes(quon_identity_t* id) {
  std::uint32_t kept = 0;
  std::uint32_t tombstones = 0;
  for (std::uint32_t i = 0; i < id->num_contact_changes; ++i) {
    const quon_contact_change_t c = id->contact_changes[i];
    if ((c.removed != 0) == listed_contact(id, c.uid)) continue;
    if (c.removed && ++tombstones > static_cast<std::uint32_t>(kQuonContactTombstonesKept)) continue;
    id->contact_changes[kept++] = c;
  }
  id->num_contact_changes = kept;
  if (kept == 0) {
    quon_platform_free(id->contact_changes);
    id->contact_changes = nullptr;
  }
}

// One identity map into a cleared record. False on exhausted memory.
bool read_identity(const cbor_value_t* map, quon_identity_t* id) {
  std::uint64_t stored_signers = 0;
  int filled = 0;
  bool ok = true;
  cbor_each_entry(map, [&](const cbor_value_t* k, const cbor_value_t* v) {
    bool is_array = cbor_reader_type(v) == CBOR_TYPE_ARRAY;
    if (key_is(k, "uid")) read_id(v, id->uid);
    else if (key_is(k, "name")) cbor_read_text_field(v, id->name, sizeof id->name);
    else if (key_is(k, "has_privkey")) read_bool(v, &id->has_privkey);
    else if (key_is(k, "num_signers")) read_uint(v, &stored_signers);
    else if (key_is(k, "signers") && is_array) filled = read_signers(v, id);
    else if (key_is(k, "contacts") && is_array) ok = read_contacts(v, id);
    else if (key_is(k, "hosts") && is_array) ok = read_hosts(v, id);
    else if (key_is(k, "genesis") && cbor_reader_type(v) == CBOR_TYPE_BYTES) ok = read_genesis(v, id);
    else if (key_is(k, "head_hash")) id->has_head_hash = cbor_read_bytes_exact(v, id->head_hash, 32) ? 1 : 0;
    else if (key_is(k, "contact_changes") && is_array) ok = read_contact_changes(v, id);
    else if (key_is(k, "removed_signers") && is_array) read_removed_signers(v, id);
    return ok;
  });
  if (ok) settle_contact_changes(id);
  // The stored count never reaches past the slots actually filled.
  id->num_signers = static_cast<std::int32_t>(stored_signers < static_cast<std::uint64_t>(filled) ? stored_signers
                                                                                                   : filled);
  for (int i = id->num_signers; i < kQuonMaxSigners; ++i) sodium_memzero(&id->signers[i], sizeof id->signers[i]);
  return ok;
}

// ---- Keeping the file within its limit -----------------------------------------

std::size_t host_size(const quon_host_t* h) {
  cbor_sink_t s{nullptr, SIZE_MAX, 0, false};
  encode_host(s, h);
  return s.len;
}

// The host to give up first: the least recently seen of a contact's hosts,
// then of the user's own identities' (never this host's own record); on a
// tie the one nearer the tail, which was added earlier. Null when none.
quon_host_t** oldest_host(quon_core_t* core, quon_identity_t** owner) {
  quon_host_t** best = nullptr;
  bool best_local = true;
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    quon_identity_t* id = &e->identity;
    bool local = id->has_privkey != 0;
    for (quon_host_t** at = &id->hosts; *at != nullptr; at = &(*at)->next) {
      if (local && std::memcmp((*at)->host_id, core->host_id, 32) == 0) continue;
      bool better = best == nullptr || (best_local && !local) ||
                    (best_local == local && (*at)->last_seen <= (*best)->last_seen);
      if (better) {
        best = at;
        best_local = local;
        *owner = id;
      }
    }
  }
  return best;
}

// Drops hosts, oldest first, until the whole index encodes within `limit`.
// False when it cannot get there.
bool trim_hosts_to_fit(quon_core_t* core, std::size_t limit) {
  std::size_t size = quon_identity_db_encode(core, nullptr, SIZE_MAX);
  int dropped = 0;
  while (size > limit) {
    quon_identity_t* owner = nullptr;
    quon_host_t** at = oldest_host(core, &owner);
    if (at == nullptr) break;
    quon_host_t* h = *at;
    // Less its own bytes; the counts around it only shrink.
    size -= host_size(h);
    *at = h->next;
    quon_platform_free(h);
    --owner->num_hosts;
    ++dropped;
  }
  if (dropped > 0) {
    quon_platform_log("Identity DB over %zu bytes: dropped the %d oldest host(s)", limit, dropped);
    size = quon_identity_db_encode(core, nullptr, SIZE_MAX);
  }
  return size <= limit;
}

int db_path(const quon_core_t* core, char* out, std::size_t size) {
  return quon_core_file_path(core, kQuonIdentityDbFile, out, size);
}

}  // namespace

std::size_t quon_identity_db_encode(quon_core_t* core, std::uint8_t* buffer, std::size_t capacity) {
  cbor_sink_t s{buffer, capacity, 0, false};
  s.head(cb::kMap, 2);
  s.text("version");
  s.uint(1);
  s.text("identities");
  s.head(cb::kArray, core->identities.table.count);
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    encode_identity(s, &e->identity);
  }
  return s.overflow ? 0 : s.len;
}

int quon_identity_db_write(quon_core_t* core) {
  if (core->identities.file_blocked) {
    quon_platform_log("Identity DB not written: the file on disk was not loaded and is kept as it is");
    return -1;
  }
  char path[kQuonDirSize + 64];
  if (db_path(core, path, sizeof path) != 0) return -1;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonIdentityDbMax));
  if (buf == nullptr) {
    quon_platform_log("Failed to allocate buffer for identity DB write");
    return -1;
  }
  int result = 0;
  // The file's limit is checked before anything touches the file.
  std::size_t n = trim_hosts_to_fit(core, kQuonIdentityDbMax) ? quon_identity_db_encode(core, buf, kQuonIdentityDbMax)
                                                               : 0;
  if (n == 0) {
    quon_platform_log("Identity DB would exceed %zu bytes; not written", kQuonIdentityDbMax);
    result = -1;
  } else {
    std::size_t written = 0;
    switch (quon_fs_replace(path, buf, n, &written)) {
      case QUON_FS_REPLACE_OK:
        break;
      case QUON_FS_REPLACE_OPEN:
        quon_platform_log("Failed to open identity DB for writing");
        result = -1;
        break;
      case QUON_FS_REPLACE_WRITE:
        quon_platform_log("Failed to write identity DB: %d/%zu", static_cast<int>(written), n);
        result = -1;
        break;
      default:
        quon_platform_log("Failed to replace identity DB");
        result = -1;
        break;
    }
  }
  sodium_memzero(buf, kQuonIdentityDbMax);
  quon_platform_free(buf);
  return result;
}

int quon_identity_index_init(quon_core_t* core) {
  quon_identity_index_destroy(core);
  core->identities.file_blocked = 0;
  char path[kQuonDirSize + 64];
  if (db_path(core, path, sizeof path) != 0) return -1;
  quon_fs_remove_staging(path);

  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  std::size_t got = 0;
  int rc = quon_fs_read_all(path, kQuonIdentityDbMax, &buf, &size, &got);
  // Only a file that was read and found unusable is moved aside. Any other
  // failure says nothing about the file: it stays where it is, and writes
  // are refused until a load succeeds, so an empty index never replaces it.
  bool failed = false;
  bool unreadable = false;
  switch (rc) {
    case QUON_FS_READ_OK:
      if (size == 0) return 0;
      break;
    case QUON_FS_READ_MISSING:
      return 0;
    case QUON_FS_READ_OPEN:
      quon_platform_log("Failed to open identity DB: %s", std::strerror(errno));
      failed = true;
      break;
    case QUON_FS_READ_TOO_BIG:
      // Larger than the format allows: it can never load.
      quon_platform_log("Invalid identity DB size: %d", static_cast<int>(size));
      failed = unreadable = true;
      break;
    case QUON_FS_READ_NOMEM:
      quon_platform_log("Failed to allocate buffer for identity DB read");
      failed = true;
      break;
    default:
      quon_platform_log("Failed to read identity DB: %d/%d", static_cast<int>(got), static_cast<int>(size));
      failed = true;
      break;
  }

  int count = 0;
  if (!failed) {
    // A truncated or malformed file is as unreadable as a missing map, and
    // so is one whose first item ends before the file does (a damaged
    // count or length): loading part of it would let the next write drop
    // the rest.
    cbor_reader_t reader;
    if (cbor_data_size(buf, size) != size || cbor_reader_init(&reader, buf, size) != 0 ||
        cbor_reader_type(&reader.value) != CBOR_TYPE_MAP) {
      quon_platform_log("Invalid identity DB format");
      failed = unreadable = true;
    } else {
      cbor_value_t identities{};
      bool found = false;
      cbor_each_entry(&reader.value, [&](const cbor_value_t* k, const cbor_value_t* v) {
        if (key_is(k, "identities") && cbor_reader_type(v) == CBOR_TYPE_ARRAY) {
          identities = *v;
          found = true;
          return false;  // the first such entry
        }
        return true;
      });
      if (found) {
        cbor_each_element(&identities, [&](const cbor_value_t* e) {
          if (cbor_reader_type(e) != CBOR_TYPE_MAP) return true;
          quon_identity_t record;
          std::memset(&record, 0, sizeof record);
          bool ok = read_identity(e, &record);
          if (!ok || quon_identity_index_put(core, &record) != 0) {
            quon_identity_destroy(&record);
            failed = true;
            return false;
          }
          // The index took the record over; this stack copy still holds
          // the signers' private keys.
          quon_identity_destroy(&record);
          ++count;
          return true;
        });
      }
    }
  }
  if (buf != nullptr) {
    sodium_memzero(buf, size);
    quon_platform_free(buf);
  }
  if (failed) {
    quon_platform_log("Failed to load identity database");
    quon_identity_index_destroy(core);
    if (!unreadable || quon_fs_move_aside(path, "identity DB") != 0) core->identities.file_blocked = 1;
    return -1;
  }
  return count;
}

}  // namespace quon
