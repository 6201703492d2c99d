// A cap on the outgoing streams open at once, per owner and in all. Each
// stream a peer opens holds a descriptor and a read buffer until it ends or
// is given up, so what peers can make this node hold is bounded, and a
// flood from one peer leaves room for the others and for the owner's own
// file work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_backend::transfer {

// The answer to a stream asked for past the cap.
inline constexpr std::int64_t kTooManyStreamsCode = 429;
inline constexpr std::string_view kTooManyStreamsText = "too many open streams";

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  // One open stream's place; given back when it is destroyed or released.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)), owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class StreamSlots;
    Slot(std::shared_ptr<StreamSlots> slots, std::string owner) : slots_(std::move(slots)), owner_(std::move(owner)) {}
    std::shared_ptr<StreamSlots> slots_;
    std::string owner_;
  };

  static std::shared_ptr<StreamSlots> create(std::size_t per_owner, std::size_t in_all) {
    return std::make_shared<StreamSlots>(per_owner, in_all);
  }
  StreamSlots(std::size_t per_owner, std::size_t in_all) : per_owner_(per_owner), in_all_(in_all) {}

  // A place for one more stream of `owner`; none when that owner, or
  // everyone together, already holds the cap.
  std::optional<Slot> take(const std::string& owner);
  // Streams open now, of one owner and in all.
  std::size_t open(const std::string& owner) const;
  std::size_t open() const;

 private:
  void give_back(const std::string& owner);

  const std::size_t per_owner_;
  const std::size_t in_all_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> by_owner_;
  std::size_t total_ = 0;
};

}  // namespace ostrel_backend::transfer
