// Work handed to the GTK main thread from any thread, run in the order given.
#pragma once

#include <functional>

namespace shell {

void run_on_main(std::move_only_function<void()> job);

}  // namespace shell
