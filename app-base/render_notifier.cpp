#include "app-base/render_notifier.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace app_base {

struct NotifyingRenderHandler::NotifyState {
  std::mutex mutex;
  // A burst runs: its leading signal went out and its trailing task lives.
  // Set only by a render that signals, cleared only by that task, in the
  // step that finds the window clean: so at most one task per handler.
  bool in_flight = false;
  // A batch finished during the burst and is not signalled yet.
  bool dirty = false;
  // The handler is gone: the task stops waiting.
  std::atomic<bool> stop{false};
};

namespace {

constexpr std::string_view kChanged = "document.changed";

void notify_task(const std::shared_ptr<NotifyingRenderHandler::NotifyState>& state,
                 const std::shared_ptr<SignalBus>& bus, const std::shared_ptr<const sdk::Clock>& clock) {
  for (;;) {
    if (!clock->wait_unless_stopped(NotifyingRenderHandler::kWindow, state->stop)) return;
    bool dirty = false;
    {
      std::lock_guard lock(state->mutex);
      dirty = std::exchange(state->dirty, false);
      if (!dirty) state->in_flight = false;
    }
    if (!dirty) return;
    bus->emit(kChanged, {});
  }
}

}  // namespace

NotifyingRenderHandler::NotifyingRenderHandler(std::shared_ptr<document_store::RenderHandler> inner,
                                               std::shared_ptr<SignalBus> bus,
                                               std::shared_ptr<const sdk::Clock> clock)
    : inner_(std::move(inner)),
      bus_(std::move(bus)),
      clock_(clock ? std::move(clock) : sdk::system_clock()),
      state_(std::make_shared<NotifyState>()) {}

NotifyingRenderHandler::~NotifyingRenderHandler() { state_->stop.store(true); }

std::expected<void, std::string> NotifyingRenderHandler::render(
    std::span<const document_store::RenderChange> batch) {
  if (auto rendered = inner_->render(batch); !rendered) return rendered;
  if (batch.empty()) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->in_flight) {
      state_->dirty = true;
      return {};
    }
    state_->in_flight = true;
  }
  bus_->emit(kChanged, {});
  try {
    std::thread([state = state_, bus = bus_, clock = clock_, running = TaskGroup::Token(group_)]() mutable {
      notify_task(state, bus, clock);
      // Let go of the bus before the host's stop is told this ended.
      bus.reset();
      state.reset();
      clock.reset();
    }).detach();
  } catch (const std::system_error& e) {
    // Without its trailing task the burst would never end: later batches
    // are signalled at once instead.
    common::logf("[render] no thread for change notices: {}", e.what());
    std::lock_guard lock(state_->mutex);
    state_->in_flight = false;
    state_->dirty = false;
  }
  return {};
}

}  // namespace app_base
