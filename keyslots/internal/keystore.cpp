/*
 * Keeps a 32-byte key in a replaceable Store and remembers whether a platform store could be
 * installed. The probe runs the factory and makes its store the default; creating or reading a key
 * then builds an entry through that default store and passes it on to the store. This work runs on
 * a worker thread that is joined at once, so an escaping exception becomes an Error. One mutex
 * guards the store and factory, another the probe's answer. The probe holds its own mutex while
 * the other is taken, so code needing both must keep that order.
 */
#include "keyslots/internal/keystore.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/log.h"

namespace keyslots::keystore {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::NoEntry:
      return "No matching credential found";
    case Kind::NoStorageAccess:
      return fmt::format("Couldn't access platform storage: {}", detail);
    case Kind::PlatformFailure:
      return fmt::format("Platform failure: {}", detail);
    case Kind::InvalidValue:
      return fmt::format("Value of '{}' is invalid: {}", attribute, detail);
    case Kind::NoDefaultStore:
      return "No default store has been set, so cannot search or create entries";
    case Kind::Unsupported:
      return fmt::format("Attribute '{}' is not supported", attribute);
  }
  // Reached only when kind holds a value that is not one of the enumerators.
  return {};
}

std::expected<Entry, StoreError> Store::build_entry(std::string_view service, std::string_view account,
                                                    std::optional<std::string_view> label) {
  // The initializers are kind, detail, attribute, so an empty service reads "Value of 'service' is
  // invalid: cannot be empty". When both names are empty, the service is the one reported.
  if (service.empty()) return std::unexpected(StoreError{StoreError::Kind::InvalidValue, "cannot be empty", "service"});
  // The account is the store's "user" of the item.
  if (account.empty()) return std::unexpected(StoreError{StoreError::Kind::InvalidValue, "cannot be empty", "user"});
  Entry e{std::string(service), std::string(account), std::nullopt};
  if (label) e.label = std::string(*label);
  return e;
}

namespace {

// A failure of the random source inside a worker, which the worker call
// reports as a panicked call.
struct RandomSourceFailure {};

struct ProcessState {
  std::mutex mutex;
  std::shared_ptr<Store> store;
  PlatformFactory factory = connect_secret_service;
  // The probe's answer, fixed by its first run.
  std::mutex probe_mutex;
  std::optional<bool> available;
  std::string unavailable_reason;
};

ProcessState& state() {
  // Built on first use, which the language makes thread-safe, so it does not depend on the
  // initialization order of other globals.
  static ProcessState s;
  return s;
}

Error wrap_store_error(const StoreError& e) { return Error::keystore(e.message()); }

// One worker thread per call, joined at once. Whatever escapes the body is
// caught at the join and its payload discarded.
template <typename T, typename Body>
std::expected<T, Error> on_worker(Body body) {
  std::optional<std::expected<T, Error>> result;
  bool panicked = false;
  auto run = [&] {
    // The catch has to sit inside the thread's own function: an exception leaving it would end the
    // process through std::terminate.
    try {
      result.emplace(body());
    } catch (...) {
      panicked = true;
    }
  };
  std::thread worker;
  try {
    worker = std::thread(run);
  } catch (const std::system_error&) {
    // There is no error value for a worker that cannot even start.
    std::fputs("platform keystore: cannot start a worker thread\n", stderr);
    std::abort();
  }
  // The worker writes result and panicked through references and without a lock. The join orders
  // those writes before the reads below and keeps the captured locals alive until the worker is
  // done.
  worker.join();
  if (panicked || !result) return std::unexpected(Error::invalid("platform keystore call panicked"));
  return std::move(*result);
}

}  // namespace

std::shared_ptr<Store> default_store() {
  std::lock_guard lock(state().mutex);
  // The caller gets its own shared_ptr, so the store stays alive for it even if another thread
  // replaces the default.
  return state().store;
}

void set_default_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(state().mutex);
  state().store = std::move(store);
}

void set_platform_factory(PlatformFactory factory) {
  std::lock_guard lock(state().mutex);
  state().factory = std::move(factory);
}

std::string account_for(std::span<const std::uint8_t, 16> master_id) {
  return "keyslots/" + common::hex_encode(master_id);
}

std::expected<Entry, Error> entry(std::string_view service, std::string_view account) {
  auto store = default_store();
  if (!store) return std::unexpected(wrap_store_error(StoreError{StoreError::Kind::NoDefaultStore, {}, {}}));
  std::string label = fmt::format("{} keys", service);
  auto first = store->build_entry(service, account, label);
  if (first) return std::move(*first);
  // These two kinds may mean that only the label was refused. They can also come from an empty
  // service or account; the second attempt then fails too, and its error is the one reported.
  if (first.error().kind == StoreError::Kind::InvalidValue || first.error().kind == StoreError::Kind::Unsupported) {
    auto second = store->build_entry(service, account, std::nullopt);
    if (second) return std::move(*second);
    return std::unexpected(wrap_store_error(second.error()));
  }
  return std::unexpected(wrap_store_error(first.error()));
}

std::expected<Key32, Error> create_kek(std::string_view service, std::string_view account) {
  return on_worker<Key32>([service, account]() -> std::expected<Key32, Error> {
    Key32 kek;
    // Drawn before the store is touched, so a failing random source leaves any earlier key in
    // place. The throw ends in on_worker's catch and reaches the caller as "platform keystore call
    // panicked".
    if (!common::crypto::try_random_bytes(kek.span())) throw RandomSourceFailure{};
    auto e = entry(service, account);
    if (!e) return std::unexpected(e.error());
    auto store = default_store();
    // entry() fetched the default store for itself; it may have been cleared since, so this
    // pointer needs its own check.
    if (!store) return std::unexpected(wrap_store_error(StoreError{StoreError::Kind::NoDefaultStore, {}, {}}));
    // The key is returned only after the store has accepted it; on an error the caller gets no
    // key.
    if (auto r = store->set_secret(*e, kek.span()); !r) return std::unexpected(wrap_store_error(r.error()));
    return kek;
  });
}

std::expected<Key32, Error> read_kek(std::string_view service, std::string_view account) {
  return on_worker<Key32>([service, account]() -> std::expected<Key32, Error> {
    auto e = entry(service, account);
    if (!e) return std::unexpected(e.error());
    auto store = default_store();
    if (!store) return std::unexpected(wrap_store_error(StoreError{StoreError::Kind::NoDefaultStore, {}, {}}));
    auto secret = store->get_secret(*e);
    if (!secret) return std::unexpected(wrap_store_error(secret.error()));
    // Must come before the fixed-size span below, which requires exactly 32 bytes.
    if (secret->size() != Key32::kSize) return std::unexpected(Error::invalid("keystore entry is not a 32-byte key"));
    return Key32(std::span<const std::uint8_t, Key32::kSize>(secret->data(), Key32::kSize));
  });
}

std::expected<void, Error> init_platform_store() {
  PlatformFactory factory;
  {
    // The factory is copied under the lock but run after its release. The worker locks the same
    // mutex in set_default_store, so holding it across the join would deadlock.
    std::lock_guard lock(state().mutex);
    factory = state().factory;
  }
  auto r = on_worker<bool>([&factory]() -> std::expected<bool, Error> {
    auto store = factory();
    if (!store) return std::unexpected(store.error());
    // Reached only on success; a failing factory leaves the previous default store installed.
    set_default_store(std::move(*store));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace testing {

void reset() {
  {
    // This lock is released before probe_mutex is taken. Nesting them here would reverse the order
    // used by keystore_available and could deadlock with it.
    std::lock_guard lock(state().mutex);
    state().store.reset();
    state().factory = connect_secret_service;
  }
  std::lock_guard lock(state().probe_mutex);
  state().available.reset();
  state().unavailable_reason.clear();
}

}  // namespace testing

}  // namespace keyslots::keystore

namespace keyslots::secrets {

bool keystore_available() {
  auto& s = keystore::state();
  // Held for the whole probe, so a factory must not call keystore_available or
  // keystore_unavailable_reason: its worker would wait for this lock while the holder waits for
  // the worker.
  std::lock_guard lock(s.probe_mutex);
  if (!s.available) {
    auto r = keystore::init_platform_store();
    if (!r) s.unavailable_reason = r.error().message();
    // A failure is remembered too, so later calls return false without trying again until
    // testing::reset clears the answer.
    s.available = r.has_value();
  }
  return *s.available;
}

std::string keystore_unavailable_reason() {
  auto& s = keystore::state();
  // Waits for a probe that is under way but does not start one.
  std::lock_guard lock(s.probe_mutex);
  return s.unavailable_reason;
}

}  // namespace keyslots::secrets
