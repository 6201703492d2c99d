/*
 * Keeps what each app may do (admin or denied, protocols, identities, contact settings, pins) in a
 * table keyed by the 32-byte app id, and mirrors that table in one CBOR file. Loading empties the
 * table and rebuilds it from the file; the functions that change rights edit the entry in memory
 * and then write the whole table out again. When an existing file could not be read, or an invalid
 * one not moved aside, a flag on the core blocks saving until the next load. The permission
 * questions at the end are answered from memory alone.
 */
#include "core/state/apps_db.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/base/text.h"

namespace quon {

namespace {

// The file is small (a few KiB an app); anything bigger is not ours.
constexpr std::size_t kAppsDbReadLimit = 64u * 1024 * 1024;

// ---- The table over app ids ------------------------------------------------

constexpr std::uint32_t kInitialBuckets = 16;
// Handed to the table with each append.
constexpr char kTableOutOfMemory[] = "app db: out of memory for the app table";

// entry_of casts a node pointer straight to its entry, which is valid only while the node is the
// first member of a standard-layout type.
static_assert(std::is_standard_layout_v<quon_app_permission_t> && offsetof(quon_app_permission_t, node) == 0,
              "the table's node is the entry itself");

// A null node comes out as a null entry, so a failed search and the end of a walk need no check of
// their own.
quon_app_permission_t* entry_of(quon_key_node_t* n) { return reinterpret_cast<quon_app_permission_t*>(n); }

quon_app_permission_t* find_entry(quon_app_table_t* t, const std::uint8_t* app_id) {
  return entry_of(quon_key_table_find(t, app_id));
}

// Puts a filled entry (its app_id set, not yet in the table) at the end.
void link_entry(quon_app_table_t* t, quon_app_permission_t* e) {
  // The key points into the entry itself, so a linked entry must not be moved and its app_id must
  // not change.
  e->node.key = e->app_id;
  quon_key_table_append(t, &e->node, kInitialBuckets, kTableOutOfMemory);
}

// Appends a zeroed entry for the id; none when memory runs out.
quon_app_permission_t* add_entry(quon_app_table_t* t, const std::uint8_t* app_id) {
  // The entry is linked at once but not saved; that is left to the caller.
  auto* e = static_cast<quon_app_permission_t*>(quon_platform_malloc(sizeof(quon_app_permission_t)));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->app_id, app_id, 32);
  link_entry(t, e);
  return e;
}

// The next pointer is read before the node holding it is freed.
void free_settings(quon_app_contact_setting_t* s) {
  while (s != nullptr) {
    quon_app_contact_setting_t* next = s->next;
    quon_platform_free(s);
    s = next;
  }
}

// Frees the entry with its two lists but does not unlink it. The caller takes it out of the table
// first, has never linked it, or clears the whole table afterwards.
void free_entry(quon_app_permission_t* e) {
  free_settings(e->contact_settings);
  quon_peer_pin_free(e->pins);
  quon_platform_free(e);
}

// Gives the place of the identity in the entry's array, or -1. The second bound keeps the search
// inside the array whatever the count says.
int identity_index(const quon_app_permission_t* e, const std::uint8_t* uid) {
  for (int i = 0; i < e->identity_count && i < kQuonAppMaxIdentities; ++i) {
    if (std::memcmp(e->identities[i], uid, 32) == 0) return i;
  }
  return -1;
}

// Writes the whole table. Most callers ignore the result, so a change stays in force in memory
// even when it could not be written.
int save_changed(quon_core_t* core) { return quon_app_db_save(core); }

// ---- Loading ---------------------------------------------------------------

bool find_key(const cbor_value_t* map, const char* key, cbor_value_t* out) {
  return cbor_reader_map_find(map, key, out) == 0;
}

// A missing or non-boolean value reads as 0, so a damaged "admin" field grants nothing.
std::uint8_t read_flag(const cbor_value_t* map, const char* key) {
  cbor_value_t v;
  std::uint8_t b = 0;
  if (!find_key(map, key, &v) || cbor_reader_get_bool(&v, &b) != 0) return 0;
  return b;
}

// A missing key, another type or a failed read gives 0.
std::int32_t read_int(const cbor_value_t* map, const char* key) {
  cbor_value_t v;
  std::int32_t x = 0;
  if (!find_key(map, key, &v) || cbor_reader_type(&v) != CBOR_TYPE_INTEGER || cbor_reader_get_int(&v, &x) != 0) {
    return 0;
  }
  return x;
}

// Settings and pins keep the file's order: appended at the tail.
bool load_settings(const cbor_value_t* list, quon_app_permission_t* e) {
  // tail is the address of the pointer the next setting goes into: first the list's head, then the
  // last setting's next. This keeps the order without walking the list for each append.
  quon_app_contact_setting_t** tail = &e->contact_settings;
  bool ok = true;
  cbor_each_element(list, [&](const cbor_value_t* m) {
    if (cbor_reader_type(m) != CBOR_TYPE_MAP) return true;
    auto* s = static_cast<quon_app_contact_setting_t*>(quon_platform_malloc(sizeof(quon_app_contact_setting_t)));
    if (s == nullptr) {
      ok = false;
      return false;
    }
    std::memset(s, 0, sizeof *s);
    cbor_value_t v;
    cbor_map_bytes_exact(m, "uid", s->uid, 32);
    s->mode = read_int(m, "mode");
    if (find_key(m, "contacts", &v)) {
      cbor_each_element(&v, [&](const cbor_value_t* c) {
        // Contacts beyond the fixed array are dropped.
        if (s->contact_count >= kQuonAppMaxContacts) return false;
        // The count moves on only after a good 32-byte read, so a malformed contact leaves no gap:
        // the next one takes the same place.
        if (cbor_read_bytes_exact(c, s->contacts[s->contact_count], 32)) ++s->contact_count;
        return true;
      });
    }
    *tail = s;
    tail = &s->next;
    return true;
  });
  // False means only that memory ran out. The settings read so far are already on the entry, so
  // the caller's free_entry releases them.
  return ok;
}

// Works as load_settings does, with the same meaning of false; elements that are not maps are
// skipped.
bool load_pins(const cbor_value_t* list, quon_app_permission_t* e) {
  quon_peer_pin_t** tail = &e->pins;
  bool ok = true;
  cbor_each_element(list, [&](const cbor_value_t* m) {
    if (cbor_reader_type(m) != CBOR_TYPE_MAP) return true;
    auto* p = static_cast<quon_peer_pin_t*>(quon_platform_malloc(sizeof(quon_peer_pin_t)));
    if (p == nullptr) {
      ok = false;
      return false;
    }
    std::memset(p, 0, sizeof *p);
    cbor_map_bytes_exact(m, "luid", p->luid, 32);
    cbor_map_bytes_exact(m, "ruid", p->ruid, 32);
    cbor_map_bytes_exact(m, "rhid", p->rhid, 32);
    // Only the low eight bits are kept: 258 in the file would become 2.
    p->policy = static_cast<std::uint8_t>(read_int(m, "policy"));
    p->priority = static_cast<std::uint8_t>(read_int(m, "priority"));
    *tail = p;
    tail = &p->next;
    return true;
  });
  return ok;
}

// Builds the entry apart from the table and links it last, so an app is loaded with all its
// settings and pins or not at all. An element without a 32-byte "qsid" is skipped.
void load_app(quon_app_table_t* t, const cbor_value_t* m) {
  std::uint8_t id[32];
  cbor_value_t v;
  if (!cbor_map_bytes_exact(m, "qsid", id, 32)) return;
  // A repeated id keeps its first entry: one app, one set of rights.
  if (find_entry(t, id) != nullptr) return;
  // add_entry is not used here because it links the entry before the rest has been read.
  auto* e = static_cast<quon_app_permission_t*>(quon_platform_malloc(sizeof(quon_app_permission_t)));
  if (e == nullptr) {
    quon_platform_log("Failed to allocate app permission entry");
    return;
  }
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->app_id, id, 32);
  if (find_key(m, "name", &v)) cbor_read_text_field(&v, e->name, sizeof e->name);
  e->admin = read_flag(m, "admin");
  e->denied = read_flag(m, "denied");
  if (find_key(m, "protocols", &v)) {
    cbor_each_element(&v, [&](const cbor_value_t* p) {
      if (e->protocol_count >= kQuonAppMaxProtocols) return false;
      if (cbor_reader_type(p) != CBOR_TYPE_TEXT) return true;
      // A protocol that is too long leaves its field empty but still counts.
      cbor_read_text_field(p, e->protocols[e->protocol_count], kQuonProtocolSize);
      ++e->protocol_count;
      return true;
    });
  }
  if (find_key(m, "identities", &v)) {
    cbor_each_element(&v, [&](const cbor_value_t* u) {
      if (e->identity_count >= kQuonAppMaxIdentities) return false;
      // As with contacts, a malformed identity does not use up a place.
      if (cbor_read_bytes_exact(u, e->identities[e->identity_count], 32)) ++e->identity_count;
      return true;
    });
  }
  bool ok = true;
  if (find_key(m, "contactSettings", &v)) ok = load_settings(&v, e);
  if (ok && find_key(m, "pins", &v)) ok = load_pins(&v, e);
  if (!ok) {
    quon_platform_log("Failed to allocate app permission entry");
    // The entry is not in the table yet, so freeing it is enough.
    free_entry(e);
    return;
  }
  link_entry(t, e);
}

// ---- Saving ----------------------------------------------------------------

// Room one entry can take in the file, from what it holds: the fixed
// fields at their limits, then each contact setting and pin at its limit.
std::size_t entry_bound(const quon_app_permission_t* e) {
  // For example, an entry with two settings and one pin gets 480 + (24 + 2 * 1160) + (16 + 144) =
  // 2984 bytes. The save buffer is allocated once from these sums and does not grow, so these
  // numbers must be raised along with any limit or field that makes an entry larger.
  std::size_t n = 480;
  std::size_t settings = 0;
  for (auto* s = e->contact_settings; s != nullptr; s = s->next) ++settings;
  std::size_t pins = 0;
  for (auto* p = e->pins; p != nullptr; p = p->next) ++pins;
  if (settings > 0) n += 24 + settings * 1160;
  if (pins > 0) n += 16 + pins * 144;
  return n;
}

// Writes the keys load_app reads; a key changed on one side only would be lost at the next load. A
// new field also needs room in entry_bound.
void encode_entry(cbor_writer_t* w, const quon_app_permission_t* e) {
  char text[kQuonAppNameSize];
  cbor_append_start_object_elem(w);
  cbor_append_binary(w, "qsid", e->app_id, 32);
  quon_text_copy_field(text, sizeof text, e->name, sizeof e->name);
  cbor_append_string(w, "name", text);
  cbor_append_bool(w, "admin", e->admin != 0);
  cbor_append_bool(w, "denied", e->denied != 0);
  cbor_append_start_array(w, "protocols");
  for (int i = 0; i < e->protocol_count && i < kQuonAppMaxProtocols; ++i) {
    char p[kQuonProtocolSize];
    quon_text_copy_field(p, sizeof p, e->protocols[i], kQuonProtocolSize);
    cbor_append_string_elem(w, p);
  }
  cbor_append_finish_array(w);
  cbor_append_start_array(w, "identities");
  for (int i = 0; i < e->identity_count && i < kQuonAppMaxIdentities; ++i) {
    cbor_append_binary_elem(w, e->identities[i], 32);
  }
  cbor_append_finish_array(w);
  // An empty list is left out altogether, which loads back as no settings; the pins below are
  // treated the same way.
  if (e->contact_settings != nullptr) {
    cbor_append_start_array(w, "contactSettings");
    for (auto* s = e->contact_settings; s != nullptr; s = s->next) {
      cbor_append_start_object_elem(w);
      cbor_append_binary(w, "uid", s->uid, 32);
      cbor_append_int(w, "mode", s->mode);
      if (s->contact_count > 0) {
        cbor_append_start_array(w, "contacts");
        for (int i = 0; i < s->contact_count && i < kQuonAppMaxContacts; ++i) {
          cbor_append_binary_elem(w, s->contacts[i], 32);
        }
        cbor_append_finish_array(w);
      }
      cbor_append_finish_object(w);
    }
    cbor_append_finish_array(w);
  }
  if (e->pins != nullptr) {
    cbor_append_start_array(w, "pins");
    for (auto* p = e->pins; p != nullptr; p = p->next) {
      cbor_append_start_object_elem(w);
      cbor_append_binary(w, "luid", p->luid, 32);
      cbor_append_binary(w, "ruid", p->ruid, 32);
      cbor_append_binary(w, "rhid", p->rhid, 32);
      cbor_append_int(w, "policy", p->policy);
      cbor_append_int(w, "priority", p->priority);
      cbor_append_finish_object(w);
    }
    cbor_append_finish_array(w);
  }
  cbor_append_finish_object(w);
}

}  // namespace

// Looks at no more than kQuonProtocolMax characters, so names that differ only beyond that count
// as equal.
bool quon_protocol_equal(const char* a, const char* b) { return std::strncmp(a, b, kQuonProtocolMax) == 0; }

// ---- Permission database -------------------------------------------------

void quon_app_db_destroy(quon_core_t* core) {
  quon_app_permission_t* e = quon_app_db_first(core);
  while (e != nullptr) {
    // The link to the next entry lies inside the entry, so it is read before the entry is freed.
    quon_app_permission_t* next = quon_app_db_next(e);
    free_entry(e);
    e = next;
  }
  // The table still points at the freed entries until this call, so nothing may search it in
  // between.
  quon_key_table_clear(&core->app_db);
}

// Returns 0 when the file was loaded or there was nothing to load, -1 otherwise. Entries from an
// earlier load are freed first, so pointers to them must not be kept across this call.
int quon_app_db_init(quon_core_t* core) {
  quon_app_db_destroy(core);
  // Each load decides anew whether saving is allowed.
  core->app_db_blocked = 0;
  char path[kQuonDirSize + 64];
  if (quon_core_file_path(core, kQuonAppsDbFile, path, sizeof path) != 0) return -1;
  quon_fs_remove_staging(path);
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  int rc = quon_fs_read_all(path, kAppsDbReadLimit, &buf, &size, nullptr);
  if (rc == QUON_FS_READ_MISSING) return 0;  // no file yet
  // A file that could not be read stays as it is and is never saved over:
  // the next change would otherwise replace every approval with nothing.
  if (rc != QUON_FS_READ_OK) {
    if (rc == QUON_FS_READ_NOMEM) {
      quon_platform_log("Failed to allocate memory for app db");
    } else if (rc == QUON_FS_READ_OPEN) {
      quon_platform_log("Failed to open app db: %s", std::strerror(errno));
    } else {
      quon_platform_log("Failed to read app db");
    }
    // From here on every save is refused, while changes still apply in memory.
    core->app_db_blocked = 1;
    return -1;
  }
  // The key "apps" alone takes five bytes in CBOR, one for the header and four for the letters, so
  // a file this short cannot hold any app. It counts as an empty database and may be saved over.
  if (size <= 4) {
    quon_platform_free(buf);
    return 0;
  }
  // A file cut short, or one whose first item ends before the file does,
  // would load partly: keep it aside whole instead.
  cbor_reader_t reader;
  // The size check runs first: the first item has to span exactly the whole file.
  if (cbor_data_size(buf, size) != size || cbor_reader_init(&reader, buf, size) != 0 ||
      cbor_reader_type(&reader.value) != CBOR_TYPE_MAP) {
    quon_platform_free(buf);
    quon_platform_log("Invalid app db format");
    // Once the bad file is out of the way a save cannot overwrite it, so saving is blocked only if
    // the move failed.
    if (quon_fs_move_aside(path, "app db") != 0) core->app_db_blocked = 1;
    return -1;
  }
  cbor_value_t apps;
  if (cbor_reader_find(&reader, buf, size, "apps", &apps) == 0 && cbor_reader_type(&apps) == CBOR_TYPE_ARRAY) {
    // An element that is not a map is passed over and the walk goes on, so one bad element does
    // not cost the others.
    cbor_each_element(&apps, [&](const cbor_value_t* m) {
      if (cbor_reader_type(m) == CBOR_TYPE_MAP) load_app(&core->app_db, m);
      return true;
    });
  }
  quon_platform_free(buf);
  return 0;
}

// The caller owns the returned buffer and frees it with quon_platform_free. On failure the result
// is null and the length is left untouched.
std::uint8_t* quon_app_db_encode(quon_core_t* core, std::size_t* length) {
  // Covers the outer map and the "apps" array; an empty table is encoded in these 64 bytes.
  std::size_t size = 64;
  for (auto* e = quon_app_db_first(core); e != nullptr; e = quon_app_db_next(e)) size += entry_bound(e);
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  if (buf == nullptr) {
    quon_platform_log("Failed to allocate buffer for app db save");
    return nullptr;
  }
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  cbor_append_start_array(&w, "apps");
  for (auto* e = quon_app_db_first(core); e != nullptr; e = quon_app_db_next(e)) encode_entry(&w, e);
  cbor_append_finish_array(&w);
  std::size_t n = cbor_writer_finish(&w);
  // Zero from the writer means the encoding failed, so no partial data reaches the file.
  if (n == 0) {
    quon_platform_log("CBOR error when saving app db");
    quon_platform_free(buf);
    return nullptr;
  }
  *length = n;
  return buf;
}

// Returns 0 only when the file has been replaced, and -1 on any failure; the table in memory is
// not changed either way.
int quon_app_db_save(quon_core_t* core) {
  if (core->app_db_blocked) {
    quon_platform_log("App db not written: the file on disk was not loaded and is kept as it is");
    return -1;
  }
  char path[kQuonDirSize + 64];
  if (quon_core_file_path(core, kQuonAppsDbFile, path, sizeof path) != 0) return -1;
  std::size_t n = 0;
  std::uint8_t* buf = quon_app_db_encode(core, &n);
  if (buf == nullptr) return -1;
  // Replaced through a flushed temporary sibling: a crash or a full disk
  // leaves the old file whole instead of a removed or truncated one.
  std::size_t written = 0;
  int rc = quon_fs_replace(path, buf, n, &written);
  quon_platform_free(buf);
  switch (rc) {
    case QUON_FS_REPLACE_OK:
      return 0;
    case QUON_FS_REPLACE_OPEN:
      quon_platform_log("Failed to open/create app db file");
      return -1;
    case QUON_FS_REPLACE_WRITE:
      quon_platform_log("Failed to write app db: %zu/%zu", written, n);
      return -1;
    default:
      quon_platform_log("Failed to replace app db");
      return -1;
  }
}

// Counts denied apps too, since they are entries like the others.
int quon_app_db_count(quon_core_t* core) { return static_cast<int>(core->app_db.count); }

int quon_app_db_count_admin(quon_core_t* core) {
  int n = 0;
  for (auto* e = quon_app_db_first(core); e != nullptr; e = quon_app_db_next(e)) n += e->admin ? 1 : 0;
  return n;
}

// The result is the live entry, not a copy; it is valid until the app is removed or the database
// is reloaded or destroyed.
quon_app_permission_t* quon_app_db_find(quon_core_t* core, const std::uint8_t* app_id) {
  return find_entry(&core->app_db, app_id);
}

quon_app_permission_t* quon_app_db_first(quon_core_t* core) { return entry_of(core->app_db.head); }

quon_app_permission_t* quon_app_db_next(const quon_app_permission_t* e) { return entry_of(e->node.order_next); }

// Does not save a new entry: callers fill it in and save afterwards. Null means that memory ran
// out.
quon_app_permission_t* quon_app_db_find_or_add(quon_core_t* core, const std::uint8_t* app_id) {
  quon_app_permission_t* e = find_entry(&core->app_db, app_id);
  return e != nullptr ? e : add_entry(&core->app_db, app_id);
}

// Sets name, admin flag and protocols, and lifts an earlier denial. Identities, contact settings
// and pins of a known app stay as they were. The entry is returned even if saving failed; null
// means only that none could be allocated.
quon_app_permission_t* quon_app_db_approve(quon_core_t* core, const std::uint8_t* app_id, const char* name,
                                           const char (*protocols)[kQuonProtocolSize], int protocol_count,
                                           std::uint8_t admin) {
  quon_app_permission_t* e = quon_app_db_find_or_add(core, app_id);
  if (e == nullptr) return nullptr;
  quon_text_copy_cstr(e->name, sizeof e->name, name);
  e->admin = admin ? 1 : 0;
  e->denied = 0;
  // The old list is replaced, not merged: going from three protocols to one leaves the other two
  // fields empty.
  std::memset(e->protocols, 0, sizeof e->protocols);
  if (protocol_count < 0) protocol_count = 0;
  if (protocol_count > kQuonAppMaxProtocols) protocol_count = kQuonAppMaxProtocols;
  for (int i = 0; i < protocol_count; ++i) {
    quon_text_copy_field(e->protocols[i], kQuonProtocolSize, protocols[i], kQuonProtocolSize);
  }
  e->protocol_count = static_cast<std::uint8_t>(protocol_count);
  save_changed(core);
  return e;
}

// An unknown app gets an entry as well, so the refusal is remembered. Unlike approval, this
// reports a failed save to the caller.
int quon_app_db_deny(quon_core_t* core, const std::uint8_t* app_id, const char* name) {
  quon_app_permission_t* e = quon_app_db_find_or_add(core, app_id);
  if (e == nullptr) return -1;
  quon_text_copy_cstr(e->name, sizeof e->name, name);
  e->admin = 0;
  e->denied = 1;
  return save_changed(core);
}

// Returns 0 when granted now or before, -1 for an unknown app and -2 when the identity list is
// full. Granting twice adds nothing and does not save.
int quon_app_db_grant_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  if (identity_index(e, uid) >= 0) return 0;
  if (e->identity_count >= kQuonAppMaxIdentities) {
    quon_platform_log("App has reached max identities limit");
    return -2;
  }
  std::memcpy(e->identities[e->identity_count++], uid, 32);
  save_changed(core);
  return 0;
}

// Returns -1 both for an unknown app and for an identity it does not hold.
int quon_app_db_revoke_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  int i = identity_index(e, uid);
  if (i < 0) return -1;
  // Closes the gap so the list stays dense and in order. With four identities and i = 1, entry 2
  // moves to 1 and 3 to 2; the count becomes 3 and the stale copy in place 3 is zeroed.
  for (int k = i; k + 1 < e->identity_count; ++k) std::memcpy(e->identities[k], e->identities[k + 1], 32);
  --e->identity_count;
  std::memset(e->identities[e->identity_count], 0, 32);
  // The identity's contact setting goes with it.
  for (quon_app_contact_setting_t** p = &e->contact_settings; *p != nullptr; p = &(*p)->next) {
    if (std::memcmp((*p)->uid, uid, 32) == 0) {
      // p is the address of the pointer that led here, so unlinking works the same for the first
      // setting as for a later one.
      quon_app_contact_setting_t* gone = *p;
      *p = gone->next;
      quon_platform_free(gone);
      break;
    }
  }
  // So do the pins the app made under it: it could no longer remove them.
  for (quon_peer_pin_t** p = &e->pins; *p != nullptr;) {
    // The walk goes on after a removal because several pins can share the identity. p moves only
    // past pins that are kept, so the one following a removed pin is checked too.
    if (std::memcmp((*p)->luid, uid, 32) != 0) {
      p = &(*p)->next;
      continue;
    }
    quon_peer_pin_t* gone = *p;
    *p = gone->next;
    quon_platform_free(gone);
  }
  save_changed(core);
  return 0;
}

int quon_app_db_has_identity(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  return e != nullptr && identity_index(e, uid) >= 0 ? 1 : 0;
}

// Changes the admin flag of a known app only; it returns -1 rather than create an entry.
int quon_app_db_set_admin(quon_core_t* core, const std::uint8_t* app_id, std::uint8_t admin) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  e->admin = admin ? 1 : 0;
  save_changed(core);
  return 0;
}

int quon_app_db_remove(quon_core_t* core, const std::uint8_t* app_id) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  // Unlinking comes before freeing because the table's node is part of the entry.
  quon_key_table_remove(&core->app_db, &e->node);
  free_entry(e);
  save_changed(core);
  return 0;
}

// Replaces the app's whole setting for one identity. Returns 0 when done, -1 for an unknown app,
// -2 when the app does not hold the identity and -3 when memory runs out.
int quon_app_db_set_contacts(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* uid,
                             std::int32_t mode, const std::uint8_t (*contacts)[32], int count) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return -1;
  if (identity_index(e, uid) < 0) return -2;
  if (count < 0) count = 0;
  // No contacts and no mode means the same to quon_app_db_can_see_contact as having no setting, so
  // the setting is deleted instead of stored.
  bool clears = mode == QUON_CONTACTS_NONE && count == 0;
  quon_app_contact_setting_t** at = &e->contact_settings;
  while (*at != nullptr && std::memcmp((*at)->uid, uid, 32) != 0) at = &(*at)->next;
  quon_app_contact_setting_t* s = *at;
  if (s == nullptr) {
    // Nothing was stored, so there is nothing to delete or save.
    if (clears) return 0;
    s = static_cast<quon_app_contact_setting_t*>(quon_platform_malloc(sizeof(quon_app_contact_setting_t)));
    if (s == nullptr) return -3;
    std::memset(s, 0, sizeof *s);
    std::memcpy(s->uid, uid, 32);
    // A new setting goes to the front of the list, unlike loaded ones, which are appended.
    s->next = e->contact_settings;
    e->contact_settings = s;
  } else if (clears) {
    *at = s->next;
    quon_platform_free(s);
    save_changed(core);
    return 0;
  }
  // Contacts past the limit are dropped and the call still returns 0.
  int n = count < kQuonAppMaxContacts ? count : kQuonAppMaxContacts;
  s->mode = mode;
  std::memset(s->contacts, 0, sizeof s->contacts);
  for (int i = 0; i < n; ++i) std::memcpy(s->contacts[i], contacts[i], 32);
  s->contact_count = static_cast<std::uint8_t>(n);
  save_changed(core);
  return 0;
}

// Null stands for an unknown app as well as for one without a setting for this identity.
quon_app_contact_setting_t* quon_app_db_get_contact_setting(quon_core_t* core, const std::uint8_t* app_id,
                                                            const std::uint8_t* uid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return nullptr;
  for (auto* s = e->contact_settings; s != nullptr; s = s->next) {
    if (std::memcmp(s->uid, uid, 32) == 0) return s;
  }
  return nullptr;
}

// Does not check that the app holds luid; quon_app_can_communicate does that before it calls here.
// Admins see every contact, and other apps see none without a setting.
int quon_app_db_can_see_contact(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                                const std::uint8_t* ruid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return 0;
  if (e->admin) return 1;
  quon_app_contact_setting_t* s = quon_app_db_get_contact_setting(core, app_id, luid);
  if (s == nullptr) return 0;
  bool listed = false;
  for (int i = 0; i < s->contact_count && i < kQuonAppMaxContacts; ++i) {
    if (std::memcmp(s->contacts[i], ruid, 32) == 0) listed = true;
  }
  // With only contact A listed, the allow mode answers 1 for A and 0 for the rest, and the deny
  // mode the reverse. The all mode ignores the list.
  switch (s->mode) {
    case QUON_CONTACTS_ALL:
      return 1;
    case QUON_CONTACTS_ALLOW:
      return listed ? 1 : 0;
    case QUON_CONTACTS_DENY:
      return listed ? 0 : 1;
    // The mode comes from the file or the caller unchecked, so an unknown number shows nothing, as
    // the none mode does.
    default:
      return 0;
  }
}

// The order of the tests matters: an admin needs no granted identity, any other app must hold
// luid, and only then do its contact settings count.
int quon_app_can_communicate(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                             const std::uint8_t* ruid) {
  quon_app_permission_t* e = quon_app_db_find(core, app_id);
  if (e == nullptr) return 0;
  if (e->admin) return 1;
  if (identity_index(e, luid) < 0) return 0;
  // Tested before the contact settings, so an app needs no setting to reach its own identity.
  if (std::memcmp(luid, ruid, 32) == 0) return 1;  // the same identity on another host
  return quon_app_db_can_see_contact(core, app_id, luid, ruid);
}

}  // namespace quon
