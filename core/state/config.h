// The host's configuration file "quon.conf" and its host key.
//
// The file is one CBOR map of at most 4096 bytes, written whole:
//   {version, id?, hostSeed?, host_name?, relay?}
// "id" and "hostSeed" are the host key's public key and Ed25519 seed;
// "relay" lists the running relay clients as "a.b.c.d:port". The file lives
// in the core's directory and is replaced through a temporary sibling, so a
// crash never leaves the host without its key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;

// The version this core reports to apps and writes into its files.
inline constexpr char kQuonCoreVersion[] = "v0.2.0-45-g1556";

inline constexpr char kQuonConfigFile[] = "quon.conf";
inline constexpr std::size_t kQuonConfigMax = 4096;
inline constexpr int kQuonRelayServers = 4;

// Reads the file into the core: 0; -1 it cannot be opened; -2 it was empty
// (and has been written anew); -3 it is over the limit.
int quon_core_config_load(quon_core_t* core);
// Rewrites the file: the bytes written; -1 when the file cannot be created,
// -3 when writing it failed (the old file is then left as it was).
int quon_core_config_save(quon_core_t* core);

// Copies the host id out, creating and saving a host key first when there
// is none. Always 32.
int quon_core_get_host_id(quon_core_t* core, std::uint8_t out[32]);
// Installs the host key of a 32-byte seed; neither saves nor logs.
void quon_core_set_host_key(quon_core_t* core, const std::uint8_t seed[32]);
// Ed25519 signature with the host key (created first when there is none).
void quon_core_host_sign(quon_core_t* core, const std::uint8_t* data, std::size_t length,
                         std::uint8_t signature[64]);

// The host name a system host name gives: up to the first '.', letters and
// digits lower-cased, any run of other characters one '-' (none leading or
// trailing), at most 47 characters; "localhost" gives "". `out` holds 48.
void quon_host_name_from(const char* system_name, char out[48]);
// The same from gethostname(); "" when it fails.
void quon_host_name_from_system(char out[48]);

// Points the core's host-key and configuration links at this file's
// functions (the app-facing parts reach them through the links).
void quon_core_config_link(quon_core_t* core);

}  // namespace quon
