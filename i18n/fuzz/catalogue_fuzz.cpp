// A catalogue document. What loads is written back as a document of the
// same shape, which loads to the same catalogue.
#include <nlohmann/json.hpp>

#include "common/fuzz/fuzz.h"
#include "i18n/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = i18n::catalog::LocaleFile::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) {
    FUZZ_CHECK(!file.error().message().empty());
    return 0;
  }
  nlohmann::json doc = {{"name", file->name}, {"glossary", nlohmann::json::object()},
                        {"messages", nlohmann::json::object()}};
  for (const auto& [term, text] : file->glossary) doc["glossary"][term] = text;
  for (const auto& [key, entry] : file->messages) {
    nlohmann::json m = {{"text", entry.text}};
    if (entry.note) m["note"] = *entry.note;
    if (entry.src) m["src"] = *entry.src;
    doc["messages"][key] = m;
  }
  auto again = i18n::catalog::LocaleFile::parse(doc.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->name == file->name && again->glossary == file->glossary && again->messages == file->messages);
  return 0;
}
