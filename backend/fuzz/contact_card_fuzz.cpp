// The contact card another node left in its folder, as any bytes: a card is
// a CBOR map with byte strings identity and hid and a port of 0 ... 65535,
// taken from the first entries of those names; its identity names itself
// by a byte-string uid and lists only signers with 32-byte keys.
#include "backend/node.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace node = ostrel_backend::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto card = node::parse_contact_card(bytes);
  auto decoded = cb::decode(bytes);
  if (!decoded || !decoded->is_map()) {
    FUZZ_CHECK(!card && card.error() == node::CardProblem::NotACard);
  } else if (card) {
    FUZZ_CHECK(*decoded->find("identity") == cb::Value(card->identity));
    FUZZ_CHECK(*decoded->find("hid") == cb::Value(card->hid));
    FUZZ_CHECK(decoded->find("port")->if_u64() == card->port);
  } else {
    FUZZ_CHECK(card.error() == node::CardProblem::Incomplete);
  }

  // The identity inside, or the whole input when there is no card.
  auto identity = node::read_card_identity(card ? std::span<const std::uint8_t>(card->identity) : bytes);
  if (!identity) return 0;
  for (const auto& [pubkey, name] : identity->signers) FUZZ_CHECK(pubkey.size() == 32);
  return 0;
}
