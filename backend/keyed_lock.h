// One mutex per key, made on first use and dropped once nobody holds or
// waits for it: serialises the find-then-write of one document's card or
// one workspace's public face without holding up the others.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace ostrel_backend {

template <typename Key>
class KeyedLock {
 public:
  // Holds the key's mutex for the guard's life.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock(const Key& key) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard guard(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.expired() ? entries_.erase(it) : std::next(it);
      }
      auto& slot = entries_[key];
      mutex = slot.lock();
      if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        slot = mutex;
      }
    }
    return Guard(std::move(mutex));
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<std::mutex>> entries_;
};

}  // namespace ostrel_backend
