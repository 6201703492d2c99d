// background.stayConnected and background.status: a desktop program does not
// run on in the background, so both answer that the mode is neither
// supported nor active.
#pragma once

namespace sdk {
class Server;
}

namespace ostrel_backend {

// background.stayConnected, then background.status; both answer inside the
// dispatch with {supported: false, active: false}. stayConnected [enabled]
// logs "[background] stayConnected({true|false}) requested"; anything but a
// boolean first element reads as false.
void register_background_methods(sdk::Server& server);

}  // namespace ostrel_backend
