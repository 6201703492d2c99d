#include "app-base/dashboard_link.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "common/crypto.h"
#include "common/log.h"
#include "sdk/ops.h"
#include "sdk/signing.h"

namespace app_base {

namespace cbor = common::cbor;
using State = DashboardStanding::State;

std::string_view standing_text(State state) {
  switch (state) {
    case State::Connecting: return "connecting";
    case State::Approved: return "approved";
    case State::Pending: return "pending";
    case State::Denied: return "denied";
  }
  return "connecting";
}

cbor::Value standing_value(const DashboardStanding& standing) {
  cbor::Map out{{"state", cbor::Value(standing_text(standing.state))}};
  if (!standing.reason.empty()) out.emplace_back("reason", standing.reason);
  return cbor::Value(std::move(out));
}

std::expected<sdk::Credential, std::string> dashboard_credential(
    const std::shared_ptr<keyslots::secrets::AppSecrets>& vault) {
  if (!vault) return std::unexpected(std::string("the dashboard's credential: no app vault"));
  auto key = keyslots::secrets::open_credential(vault->state_dir(), vault->master(), kDashboardName,
                                                kDashboardCredentialFile);
  if (!key) return std::unexpected("the dashboard's credential: " + key.error().message());
  return sdk::Credential(std::move(*key), vault);
}

std::optional<sdk::Key32> program_app_id(const std::shared_ptr<keyslots::secrets::AppSecrets>& vault) {
  if (!vault) return std::nullopt;
  return common::crypto::sha256(vault->credential().public_key());
}

namespace {

// A duplicate of a stream in its handshake, for a stop to shut down from
// another thread; closed only when neither side holds it any more.
struct StreamWatch {
  explicit StreamWatch(int fd) : fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {}
  ~StreamWatch() {
    if (fd >= 0) ::close(fd);
  }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;
  int fd;
};

void start_thread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    common::log_line("failed to spawn thread");
    std::abort();
  }
}

}  // namespace

// The link's own threads for the page's calls: started as calls come, up
// to kCallThreads, kept until the link stops. A call queued while every
// thread waits for the core waits its turn here, never behind other work.
class DashboardLink::Calls : public std::enable_shared_from_this<Calls> {
 public:
  void post(std::move_only_function<void()> call) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the call's reply, dropped, answers the page
    queue_.push_back(std::move(call));
    if (idle_ == 0 && threads_.size() < kCallThreads) {
      threads_.emplace_back();
      // Each thread holds the pool: one let go by a stop from itself runs
      // on to its end.
      start_thread(threads_.back(), [self = shared_from_this()] {
        ::pthread_setname_np(::pthread_self(), "quon-dash-call");
        self->work();
      });
    } else {
      wake_.notify_one();
    }
  }
  // Ends the threads once their calls are over (a stopped link's calls end
  // with its connection); queued calls are dropped. From one of its own
  // threads it lets that one go on its own.
  void stop() {
    std::vector<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      threads.swap(threads_);
      dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();
    for (std::thread& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      auto call = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      call();
      call = nullptr;  // its reply and captures go before the next wait
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

std::shared_ptr<DashboardLink> DashboardLink::start(Options options) {
  auto link = std::shared_ptr<DashboardLink>(new DashboardLink());
  link->socket_ = std::move(options.socket);
  link->credential_ = std::move(options.credential);
  link->program_ = options.program;
  link->clock_ = options.clock ? std::move(options.clock) : sdk::system_clock();
  if (link->credential_) link->app_id_ = link->credential_->app_id();
  link->server_ = sdk::Server::create();
  link->bridge_ = RpcBridge::create(link->server_);
  link->bus_ = SignalBus::create();
  link->calls_ = std::make_shared<Calls>();
  link->register_methods();
  // The thread holds the link until stop() ends it.
  start_thread(link->thread_, [self = link] {
    ::pthread_setname_np(::pthread_self(), "quon-dashboard");
    self->run();
  });
  return link;
}

DashboardLink::~DashboardLink() {
  if (thread_.joinable()) thread_.detach();  // only ever its own last holder
  calls_->stop();
}

void DashboardLink::stop() {
  std::call_once(stopped_, [this] {
    stop_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    // An open call's reply holds the server, whose handlers reach this
    // link: the page's calls end with it.
    bus_->close_calls();
    calls_->stop();
  });
}

DashboardStanding DashboardLink::standing() const {
  std::lock_guard lock(mutex_);
  return standing_;
}

void DashboardLink::add_listener(Listener listener) {
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(shared));
}

void DashboardLink::once_approved(std::function<void()> job) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto run = [once, job = std::move(job)] {
    if (!once->exchange(true)) spawn_task([job] { job(); });
  };
  add_listener([run](const DashboardStanding& standing) {
    if (standing.state == State::Approved) run();
  });
  // Approved before the listener was there.
  if (standing().state == State::Approved) run();
}

sdk::RpcResult<cbor::Value> DashboardLink::call(std::string_view op, cbor::Value args) {
  std::shared_ptr<sdk::Rpc> rpc;
  {
    std::lock_guard lock(mutex_);
    rpc = rpc_;
  }
  const auto not_linked = [] { return std::unexpected(sdk::RpcError::remote(kNotLinkedCode, std::string(kNotLinkedText))); };
  if (!rpc) return not_linked();
  auto answer = rpc->call(op, std::move(args));
  if (!answer && answer.error().kind() == sdk::RpcError::Kind::Disconnected) return not_linked();
  return answer;
}

void DashboardLink::register_methods() {
  bus_->register_on(server_, "signals");
  std::weak_ptr<DashboardLink> weak = weak_from_this();
  server_->register_method("dashboard.status", [weak](cbor::Value, sdk::Reply reply) {
    auto link = weak.lock();
    cbor::Value status = standing_value(link ? link->standing() : DashboardStanding{});
    if (link) {
      status.as_map().emplace_back("self", cbor::Value::bytes(link->app_id()));
      if (link->program_) status.as_map().emplace_back("program", cbor::Value::bytes(*link->program_));
    }
    reply.send(std::move(status));
  });
  server_->register_method("quon", [weak](cbor::Value args, sdk::Reply reply) {
    const cbor::Array* list = args.if_array();
    if (list == nullptr || list->empty() || !list->front().is_text() || list->size() > 2 ||
        (list->size() == 2 && !(*list)[1].is_array())) {
      reply.error_msg(400, "quon: expected [operation: text, args: array]");
      return;
    }
    std::string op = list->front().as_text();
    cbor::Value sent = list->size() == 2 ? (*list)[1] : cbor::Value(cbor::Array{});
    auto link = weak.lock();
    if (!link) return reply.error_msg(kNotLinkedCode, std::string(kNotLinkedText));
    // The core's answer may take its time: the dispatch does not wait.
    link->calls_->post([weak, op = std::move(op), sent = std::move(sent), reply = std::move(reply)]() mutable {
      auto link = weak.lock();
      auto answer = link ? link->call(op, std::move(sent))
                         : std::unexpected(sdk::RpcError::remote(kNotLinkedCode, std::string(kNotLinkedText)));
      if (answer) {
        reply.send(std::move(*answer));
      } else if (answer.error().kind() == sdk::RpcError::Kind::Remote) {
        reply.error_msg(answer.error().code(), answer.error().text());
      } else {
        reply.error_msg(500, answer.error().message());
      }
    });
  });
}

void DashboardLink::set_standing(DashboardStanding standing) {
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (standing_ == standing) return;
    standing_ = standing;
    listeners = listeners_;
  }
  common::logf("[dashboard] link {}{}{}", standing_text(standing.state), standing.reason.empty() ? "" : ": ",
               standing.reason);
  bus_->emit("dashboard.link", cbor::Array{standing_value(standing)});
  for (const auto& listener : listeners) (*listener)(standing);
}

bool DashboardLink::pause(sdk::Clock::duration delay) { return clock_->wait_unless_stopped(delay, stop_.flag()); }

void DashboardLink::run() {
  if (!credential_) {
    set_standing({State::Denied, credential_.error()});
    return;
  }
  sdk::ConnectOptions options;
  options.credential = *credential_;
  options.admin = true;
  // Called on this thread while the core holds the link in quarantine.
  options.on_login = std::make_shared<const sdk::LoginCallback>([this](const sdk::LoginState& state) {
    if (state.kind == sdk::LoginState::Kind::Pending) set_standing({State::Pending, {}});
  });

  sdk::Clock::duration delay = sdk::kFirstDialDelay;
  std::string last_failure;
  while (!stop_.stopped()) {
    auto dialled = sdk::dial_unix(socket_.string());
    std::optional<sdk::RpcError> failure;
    if (dialled) {
      auto watch = std::make_shared<StreamWatch>(*dialled);
      if (!stop_.arm([watch] { ::shutdown(watch->fd, SHUT_RDWR); })) {
        ::close(*dialled);
        return;
      }
      auto app = sdk::App::handshake_and_spawn(*dialled, kDashboardName, options, std::nullopt, clock_);
      stop_.disarm();
      if (app) {
        last_failure.clear();
        serve(std::move(*app));
        delay = sdk::kFirstDialDelay;
        if (stop_.stopped()) return;
        set_standing({State::Connecting, {}});
        if (!pause(delay)) return;
        continue;
      }
      failure = app.error();
    } else {
      failure = dialled.error();
    }
    if (stop_.stopped()) return;
    const auto kind = failure->kind();
    if (kind == sdk::RpcError::Kind::Denied) {
      set_standing({State::Denied, failure->text()});
      return;
    }
    if (kind == sdk::RpcError::Kind::CoreKeyChanged) {
      set_standing({State::Denied, failure->message()});
      return;
    }
    if (failure->message() != last_failure) {
      last_failure = failure->message();
      common::logf("[dashboard] cannot reach the core: {}", last_failure);
    }
    set_standing({State::Connecting, {}});
    if (!pause(delay)) return;
    delay = sdk::next_dial_delay(delay);
  }
}

void DashboardLink::serve(std::unique_ptr<sdk::App> app) {
  {
    std::lock_guard lock(mutex_);
    rpc_ = app->shared_rpc();
  }
  {
    auto subscription = sdk::SignalSubscription::open(app->rpc());
    if (subscription && stop_.arm(subscription->interrupter())) {
      // The core confirms the subscription first: from the approval the
      // page hears of on, no signal of the core's passes it by.
      std::optional<sdk::CoreSignal> signal = subscription->next();
      if (signal && signal->name == "ok") {
        set_standing({State::Approved, {}});
        while ((signal = subscription->next())) {
          if (signal->name == "identity.verify.request") {
            answer_unknown(signal->args);
            continue;
          }
          bus_->emit(signal->name, std::move(signal->args));
        }
      }
      stop_.disarm();
    }
  }
  // The subscription ends with the connection (or a stop): the next one
  // starts from a new admission.
  std::lock_guard lock(mutex_);
  rpc_.reset();
}

void DashboardLink::answer_unknown(const cbor::Array& args) {
  const cbor::Map* question = args.empty() ? nullptr : args.front().if_map();
  if (question == nullptr) return;
  const cbor::Value* id = nullptr;
  for (const auto& [key, value] : *question) {
    if (key.is_text() && key.as_text() == "id") id = &value;
  }
  if (id == nullptr || !id->if_u64()) return;
  // Not on this thread: the core's next signals are not held up by the
  // answer. Nor on the task pool: the app's check that waits for it may be
  // what holds the pool.
  calls_->post([weak = weak_from_this(), id = *id] {
    auto link = weak.lock();
    if (!link) return;
    auto answer = link->call("identity.verify.response", cbor::Array{id, cbor::Value(cbor::Null{})});
    // 404: another admin app answered first.
    if (!answer && !(answer.error().kind() == sdk::RpcError::Kind::Remote && answer.error().code() == 404)) {
      common::logf("[dashboard] cannot answer a verification: {}", answer.error().message());
    }
  });
}

void approve_own_dashboard(const std::shared_ptr<SignalBus>& bus,
                           std::shared_ptr<const core_runner::services::Services> services,
                           std::shared_ptr<DashboardLink> link) {
  // One attempt at a time; a trigger during one asks for one more after it.
  struct Attempts {
    std::mutex mutex;
    bool running = false;
    bool again = false;
  };
  auto attempts = std::make_shared<Attempts>();
  std::weak_ptr<DashboardLink> weak = link;
  auto attempt = std::make_shared<const std::function<void()>>([attempts, services, weak] {
    {
      std::lock_guard lock(attempts->mutex);
      if (attempts->running) {
        attempts->again = true;
        return;
      }
      attempts->running = true;
      attempts->again = false;
    }
    spawn_task([attempts, services, weak] {
      for (;;) {
        auto link = weak.lock();
        if (link && services && link->standing().state == State::Pending && services->app) {
          std::optional<sdk::RpcResult<cbor::Value>> answer;
          {
            std::lock_guard lock(services->app->mutex);
            if (services->app->app) {
              answer = services->app->app->rpc().call("app.approve", cbor::Array{cbor::Value::bytes(link->app_id())});
            }
          }
          if (answer && *answer) {
            common::log_line("[dashboard] approved by the program's own admin connection");
          } else if (answer && !(answer->error().kind() == sdk::RpcError::Kind::Remote && answer->error().code() == 404)) {
            // 404: nothing waits under that id any more (approved meanwhile,
            // or the link came back under a new admission): nothing to do.
            common::logf("[dashboard] the program's own connection cannot approve it: {}", answer->error().message());
          }
        }
        std::lock_guard lock(attempts->mutex);
        if (!attempts->again) {
          attempts->running = false;
          return;
        }
        attempts->again = false;
      }
    });
  });
  bus->add_listener([attempt](std::string_view name, std::span<const cbor::Value> args) {
    const bool connected = name == "core.connected" && !args.empty() && args.front() == cbor::Value(true);
    if (name == "app.pending" || connected) (*attempt)();
  });
  link->add_listener([attempt](const DashboardStanding& standing) {
    if (standing.state == State::Pending) (*attempt)();
  });
  // Pending before the listeners were there.
  if (link->standing().state == State::Pending) (*attempt)();
}

}  // namespace app_base
