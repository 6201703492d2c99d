/*
 * Keeps the host key, host name and relay list in the core and in one CBOR map on disk. Loading
 * reads the whole file into a stack buffer, then separate readers each look up their own keys in
 * the same bytes, so a value of the wrong type under one key does not stop the others. Saving
 * encodes the core's current state and replaces the file as a whole. The host key is made on first
 * need, when the id or a signature is asked for, and a save follows at once.
 */
#include "core/state/config.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/links/network.h"

namespace quon {

namespace {

bool config_path(const quon_core_t* core, char* out, std::size_t size) {
  return quon_core_file_path(core, kQuonConfigFile, out, size) == 0;
}

// Plain ASCII ranges keep the result independent of the locale; the bytes of a UTF-8 letter fall
// outside them and count as separators.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A file that held something but gave no host key is about to be replaced
// by one with a new key: it is kept beside it in case the old key matters.
void keep_aside(const quon_core_t* core) {
  char path[kQuonDirSize + 32];
  char aside[kQuonDirSize + 40];
  if (!config_path(core, path, sizeof path)) return;
  std::snprintf(aside, sizeof aside, "%s.bad", path);
  if (quon_fs_rename(path, aside) == 0) quon_platform_log("quon.conf kept aside as %s", aside);
}

// Installs the host key of "hostSeed"; true when the file named a key at
// all (a seed or an id), usable or not.
bool read_host_seed(quon_core_t* core, const std::uint8_t* data, std::size_t length) {
  cbor_reader_t r;
  cbor_value_t v;
  bool has_seed = cbor_reader_find(&r, data, length, "hostSeed", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_BYTES;
  if (has_seed) {
    std::uint8_t seed[32];
    std::size_t n = 0;
    // Exactly 32 bytes are accepted. Any other length installs nothing but still counts as a named
    // key, so the loader keeps the file.
    if (cbor_reader_get_binary(&v, seed, sizeof seed, &n) != 0 || n != sizeof seed) {
      quon_platform_log("quon.conf: hostSeed has the wrong length; creating a new host key");
    } else {
      quon_core_set_host_key(core, seed);
    }
    sodium_memzero(seed, sizeof seed);
    return true;
  }
  // An id is only the public half and cannot give back the signing key. Reporting it as a named
  // key makes the loader set the file aside.
  if (cbor_reader_find(&r, data, length, "id", &v) == 0) {
    quon_platform_log("quon.conf has a host id but no host key; this core becomes a new host");
    return true;
  }
  return false;
}

// An absent, non-text or overlong value leaves the current name alone, while an empty stored name
// clears it and so falls back to the system's name.
void read_host_name(quon_core_t* core, const std::uint8_t* data, std::size_t length) {
  cbor_reader_t r;
  cbor_value_t v;
  char name[sizeof core->host_name];
  std::size_t n = 0;
  if (cbor_reader_find(&r, data, length, "host_name", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_TEXT &&
      cbor_reader_get_string(&v, name, sizeof name, &n) == 0 && n < sizeof name) {
    std::memcpy(core->host_name, name, n);
    core->host_name[n] = '\0';
  }
  if (core->host_name[0] == '\0') quon_host_name_from_system(core->host_name);
}

void read_relays(quon_core_t* core, const std::uint8_t* data, std::size_t length) {
  std::memset(core->relay_servers, 0, sizeof core->relay_servers);
  core->relay_server_count = 0;
  cbor_reader_t r;
  cbor_value_t list;
  cbor_value_t it;
  if (cbor_reader_find(&r, data, length, "relay", &list) != 0 || cbor_reader_type(&list) != CBOR_TYPE_ARRAY ||
      cbor_reader_enter_array(&list, &it) != 0) {
    return;
  }
  // Elements that are not text are skipped without using a place, so [7, "a"] puts "a" in slot 0.
  // Texts beyond kQuonRelayServers are ignored.
  while (!cbor_reader_at_end(&it) && core->relay_server_count < kQuonRelayServers) {
    if (cbor_reader_type(&it) == CBOR_TYPE_TEXT) {
      char* slot = core->relay_servers[core->relay_server_count++];
      std::size_t n = 0;
      // Too long for its place: the place is taken but stays empty.
      if (cbor_reader_get_string(&it, slot, sizeof core->relay_servers[0], &n) != 0 ||
          n >= sizeof core->relay_servers[0]) {
        std::memset(slot, 0, sizeof core->relay_servers[0]);
      }
    }
    if (cbor_reader_advance(&it) != 0) break;
  }
}

// The relay array comes from the running clients, not from the relay_servers that loading fills,
// so a save with no client writes no relay key. The saver takes a length of 0 as failure.
std::size_t encode(quon_core_t* core, std::uint8_t* buf, std::size_t size) {
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  cbor_append_string(&w, "version", kQuonCoreVersion);
  if (core->has_host_key) {
    cbor_append_binary(&w, "id", core->host_id, sizeof core->host_id);
    cbor_append_binary(&w, "hostSeed", core->host_seed, sizeof core->host_seed);
  }
  if (core->host_name[0] != '\0') cbor_append_string(&w, "host_name", core->host_name);
  if (core->relay_clients != nullptr) {
    cbor_append_start_array(&w, "relay");
    for (const quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
      char text[32];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", c->server_ip[0], c->server_ip[1], c->server_ip[2],
                    c->server_ip[3], c->server_port);
      cbor_append_string_elem(&w, text);
    }
    cbor_append_finish_array(&w);
  }
  return cbor_writer_finish(&w);
}

// Drops the returned length. A call through the link can still create and save a key.
void core_get_host_id(quon_core_t* core, std::uint8_t* out) { quon_core_get_host_id(core, out); }
std::uint16_t core_get_host_port(quon_core_t* core) { return core->host_port; }

}  // namespace

// For example "My_Mac--2.local" gives "my-mac-2": '_' becomes '-', the second '-' of the pair is
// dropped because one was just written, and the '.' ends the scan.
void quon_host_name_from(const char* system_name, char out[48]) {
  std::size_t n = 0;
  for (const char* p = system_name; *p != '\0' && *p != '.' && n < 47; ++p) {
    if (is_alnum(*p)) {
      out[n++] = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    } else if (n > 0 && out[n - 1] != '-') {
      out[n++] = '-';
    }
  }
  while (n > 0 && out[n - 1] == '-') --n;
  out[n] = '\0';
  // Compared after lower-casing and cutting, so "LocalHost.lan" also gives "".
  if (std::strcmp(out, "localhost") == 0) out[0] = '\0';
}

void quon_host_name_from_system(char out[48]) {
  // Zeroed and filled to one byte less than its size, so a truncated name is still terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  quon_host_name_from(name, out);
}

int quon_core_config_load(quon_core_t* core) {
  // Done before anything can fail, so the early returns below also leave the core with the
  // system's name, if it gives one.
  if (core->host_name[0] == '\0') quon_host_name_from_system(core->host_name);
  char path[kQuonDirSize + 32];
  const bool named = config_path(core, path, sizeof path);
  if (named) quon_fs_remove_staging(path);
  int fd = named ? quon_fs_open(path) : -1;
  // Descriptor 0 is a valid descriptor when standard input was closed.
  if (fd < 0) {
    quon_platform_log("Error opening file! Configuration could not be loaded! quon.conf");
    return -1;
  }
  long size = quon_fs_lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    quon_fs_close(fd);
    quon_core_config_save(core);
    return -2;
  }
  // A file of 4096 bytes still fits the buffer below; one of 4097 is moved aside unread, so a
  // later save cannot overwrite it.
  if (size > static_cast<long>(kQuonConfigMax)) {
    quon_platform_log("Configuration load, file too large (4KiB limit). Found: %i bytes.", static_cast<int>(size));
    quon_fs_close(fd);
    keep_aside(core);
    return -3;
  }
  std::uint8_t buf[kQuonConfigMax];
  std::size_t got = 0;
  if (quon_fs_lseek(fd, 0, SEEK_SET) == 0) {
    // A read may return less than was asked for: 600 bytes can arrive as 400 and then 200. The
    // loop ends early only at end of file or on an error, which the length check below catches.
    while (got < static_cast<std::size_t>(size)) {
      long n = quon_fs_read(fd, buf + got, static_cast<std::size_t>(size) - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  quon_fs_close(fd);
  if (got != static_cast<std::size_t>(size)) {
    // What was not read may hold the host key: never replace the file then.
    quon_platform_log("Configuration failed to read %i bytes, got %i.", static_cast<int>(size), static_cast<int>(got));
    sodium_memzero(buf, sizeof buf);
    return -4;
  }
  bool named_key = read_host_seed(core, buf, got);
  read_host_name(core, buf, got);
  read_relays(core, buf, got);
  cbor_reader_t r;
  // Runs after the key was read, since has_host_key decides it. Without a key, the file is moved
  // if it named one or is not readable CBOR; a sound map holding only a version and a name stays
  // in place.
  if (!core->has_host_key && (named_key || cbor_reader_init(&r, buf, got) != 0)) keep_aside(core);
  // The buffer held the seed; sodium_memzero is not optimised away as a plain memset before return
  // could be.
  sodium_memzero(buf, sizeof buf);
  return 0;
}

int quon_core_config_save(quon_core_t* core) {
  std::uint8_t buf[kQuonConfigMax];
  std::size_t n = encode(core, buf, sizeof buf);
  char path[kQuonDirSize + 32];
  // Starts as an open failure, so a path that does not fit is reported as -1 without touching the
  // disk.
  int rc = QUON_FS_REPLACE_OPEN;
  std::size_t written = 0;
  if (n > 0 && config_path(core, path, sizeof path)) rc = quon_fs_replace(path, buf, n, &written);
  sodium_memzero(buf, sizeof buf);
  if (n == 0 || rc == QUON_FS_REPLACE_WRITE || rc == QUON_FS_REPLACE_SYNC || rc == QUON_FS_REPLACE_RENAME) {
    quon_platform_log("error writing configuration");
    return -3;
  }
  if (rc != QUON_FS_REPLACE_OK) {
    quon_platform_log("could not open configuration db");
    return -1;
  }
  return static_cast<int>(written);
}

void quon_core_set_host_key(quon_core_t* core, const std::uint8_t seed[32]) {
  ed25519_create_keypair(core->host_id, core->host_privkey, seed);
  // The seed is kept beside the derived keys because it is what the file stores; loading derives
  // the id and private key from it again.
  std::memcpy(core->host_seed, seed, 32);
  core->has_host_key = 1;
}

int quon_core_get_host_id(quon_core_t* core, std::uint8_t out[32]) {
  if (!core->has_host_key) {
    quon_platform_log("Creating new host key");
    std::uint8_t seed[32];
    quon_platform_fill_random(nullptr, seed, sizeof seed);
    quon_core_set_host_key(core, seed);
    sodium_memzero(seed, sizeof seed);
    // Must follow the installation of the key, because the encoder writes id and hostSeed only
    // when has_host_key is set.
    quon_core_config_save(core);
    quon_platform_log("New host id: %02x %02x %02x", core->host_id[0], core->host_id[1], core->host_id[2]);
  }
  std::memcpy(out, core->host_id, 32);
  return 32;
}

void quon_core_host_sign(quon_core_t* core, const std::uint8_t* data, std::size_t length,
                         std::uint8_t signature[64]) {
  std::uint8_t id[32];
  // Called for its side effect: it makes sure host_privkey is filled before signing. The copied id
  // is not used.
  quon_core_get_host_id(core, id);
  ed25519_sign(signature, data, length, core->host_privkey);
}

void quon_core_config_link(quon_core_t* core) {
  core->links.get_host_id = core_get_host_id;
  core->links.host_sign = quon_core_host_sign;
  core->links.get_host_port = core_get_host_port;
  core->links.config_save = quon_core_config_save;
}

}  // namespace quon
