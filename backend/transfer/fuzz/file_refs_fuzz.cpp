// collect_file_hashes over any JSON text: it never fails, however deep, and
// every hash it collects is 1 to 128 hex digits found in the text.
#include <string>

#include <nlohmann/json.hpp>

#include "backend/transfer/scan.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  ostrel_backend::transfer::FileReferences found;
  ostrel_backend::transfer::collect_file_hashes(parsed, found);
  for (const auto& [hash, reference] : found) {
    FUZZ_CHECK(!hash.empty() && hash.size() <= 128);
    FUZZ_CHECK(hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
    FUZZ_CHECK(text.find(hash) != std::string::npos);
  }
  return 0;
}
