// The receiver of a store.get stream given any frames: the input is a CBOR
// array [expected size, frame...]; the receiver never takes more bytes than
// the size listed, and stops at the first frame it refuses.
#include "backend/lending/remote_backup.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
using namespace ostrel_backend::lending;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!input || !input->is_array() || input->as_array().empty()) return 0;
  const cb::Array& list = input->as_array();
  const std::uint64_t expected = list[0].if_u64().value_or(0);
  std::uint64_t written = 0;
  BackupReceiver receiver(expected, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    written += bytes.size();
    return std::nullopt;
  });
  for (std::size_t i = 1; i < list.size(); ++i) {
    sdk::Subscription::Event event{sdk::Subscription::Event::Kind::Item, list[i], std::nullopt};
    if (list[i].is_null()) event.kind = sdk::Subscription::Event::Kind::End;
    auto step = receiver.take(event);
    FUZZ_CHECK(written <= expected && receiver.received() == written);
    if (!step) {
      FUZZ_CHECK(step.error().code == 502);
      break;
    }
    if (*step) break;
  }
  (void)receiver.check(cb::Bytes(32, 0));
  return 0;
}
