/*
 * Counts open streams per owner and in total under one mutex: take raises both counts and hands
 * out a Slot, whose release lowers them through give_back.
 */
#include "backend/transfer/stream_slots.h"

#include <utility>

namespace ostrel_backend::transfer {

StreamSlots::Slot& StreamSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first, or its count would never drop.
    release();
    slots_ = std::move(other.slots_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void StreamSlots::Slot::release() {
  // Emptying slots_ makes a second release do nothing, while the exchanged pointer keeps the
  // StreamSlots alive through the call.
  if (slots_) std::exchange(slots_, nullptr)->give_back(owner_);
}

std::optional<StreamSlots::Slot> StreamSlots::take(const std::string& owner) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& mine = by_owner_[owner];
    if (mine >= per_owner_ || total_ >= in_all_) {
      // The lookup above inserted a zero count; a refused newcomer must not leave it behind.
      if (mine == 0) by_owner_.erase(owner);
      return std::nullopt;
    }
    ++mine;
    ++total_;
  }
  return Slot(shared_from_this(), owner);
}

std::size_t StreamSlots::open(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? 0 : it->second;
}

std::size_t StreamSlots::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void StreamSlots::give_back(const std::string& owner) {
  std::lock_guard lock(mutex_);
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return;
  if (--it->second == 0) by_owner_.erase(it);
  --total_;
}

}  // namespace ostrel_backend::transfer
