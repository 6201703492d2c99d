// The access-control map: for each facility of the web view's framework
// (the nine built-in ones under the namespace "core", then "dialog" and
// "log"), its operations as permissions in the uniform allow and deny form
// and its default set. Literal data, built in memory once; nothing here
// reads a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::access {

using Json = nlohmann::ordered_json;

// The namespace of the built-in facilities: "core" alone keys the umbrella
// manifest, "core:window" the window facility.
inline constexpr std::string_view kNamespace = "core";
// Every manifest's default set has this identifier.
inline constexpr std::string_view kDefaultSet = "default";
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";

struct Permission {
  std::string identifier;  // equal to its key in the manifest
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> allowed_scope;
  std::optional<std::vector<Json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // never zero when present
};

// A named list of permission identifiers: either of the same manifest, or
// "key:identifier" across manifests.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // ordered by identifier
  std::map<std::string, PermissionSet> sets;      // named sets
  std::optional<Json> scope_schema;
};

// Facility key to manifest, ordered by the keys' bytes: "core", the nine
// "core:*" facilities, "dialog", "log".
using AccessMap = std::map<std::string, Manifest>;

// The whole map: umbrella, application, event, image, menu, path,
// resources, tray, web view, window, dialog and log.
AccessMap built_in_access_map();

// A permission's identifier for one command name: "allow-set-title" for
// "set_title" (underscores become hyphens).
std::string permission_identifier(std::string_view word, std::string_view command);

}  // namespace shell::access
