// Tells the web UI that rendered documents changed, without flooding it.
//
// NotifyingRenderHandler wraps the app's real render handler. After each
// successful non-empty batch it emits "document.changed" on the signal bus:
// at once for the first batch of a burst, then at most once per 250 ms
// window while further batches keep finishing. A trailing task (one thread
// per burst, waiting on the handler's clock) signals at the end of each
// window that saw a batch and ends the burst at the first window that saw
// none; the next batch starts a new burst with an immediate signal. No
// batch goes unsignalled.
#pragma once

#include <chrono>
#include <memory>

#include "app-base/signal_bus.h"
#include "app-base/tasks.h"
#include "document-store/render_handler.h"
#include "sdk/clock.h"

namespace app_base {

class NotifyingRenderHandler final : public document_store::RenderHandler {
 public:
  static constexpr std::chrono::milliseconds kWindow{250};

  // `clock` (null: the steady clock) times the windows.
  NotifyingRenderHandler(std::shared_ptr<document_store::RenderHandler> inner, std::shared_ptr<SignalBus> bus,
                         std::shared_ptr<const sdk::Clock> clock = nullptr);
  // Ends a running burst's wait early; no signal follows.
  ~NotifyingRenderHandler() override;
  NotifyingRenderHandler(const NotifyingRenderHandler&) = delete;
  NotifyingRenderHandler& operator=(const NotifyingRenderHandler&) = delete;

  // The inner render; its error is passed on unchanged and signals nothing.
  std::expected<void, std::string> render(std::span<const document_store::RenderChange> batch) override;

  struct NotifyState;

 private:
  std::shared_ptr<document_store::RenderHandler> inner_;
  std::shared_ptr<SignalBus> bus_;
  std::shared_ptr<const sdk::Clock> clock_;
  std::shared_ptr<NotifyState> state_;
  // The work of the host current where the handler is made: a trailing
  // task holds the bus, so the host's stop waits for it.
  std::shared_ptr<TaskGroup> group_ = TaskGroup::current();
};

}  // namespace app_base
