// The web UI's part in desktop notifications: which key it shows, a click
// on a notification by its sequence number, and a test notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app-base/notify.h"
#include "common/cbor.h"

namespace sdk {
class Server;
}

namespace app_base::notifications {

// The arguments of each method. Anything but an array counts as [], and
// no method answers with an error: what does not fit takes the default.
// [key: bytes]; none for any other first element.
std::optional<Key> viewing_argument(const common::cbor::Value& args);
// [sequence: integer]: the low 32 bits of a signed 64-bit integer; 0 otherwise.
std::uint32_t clicked_argument(const common::cbor::Value& args);
// [title?: text, body?: text]: the display name and "Test notification"
// stand in for what is missing or not text.
std::pair<std::string, std::string> test_arguments(const common::cbor::Value& args, const std::string& display_name);

// Registers "notify.viewing", "notify.clicked" and "notify.test", in this
// order, each holding the service.
void register_endpoints(sdk::Server& server, std::shared_ptr<Notifications> service);

}  // namespace app_base::notifications
