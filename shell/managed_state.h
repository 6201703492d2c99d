// The program's managed state: at most one shared value per type, looked
// up by type. The first value of a type stays; a later one is dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace shell {

class ManagedState {
 public:
  // Stores `value` unless a value of its type is present; true when stored.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The value of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
