/*
 * Looks up messages by key through a chain of catalogues, from the most specific match for a
 * language tag down to English, and renders the first text found. The free functions share one
 * process-wide translator behind a reader-writer lock, while a separately built Translator uses no
 * lock. A translator holds pointers into its catalogue map, so the map must outlive it.
 */
#include "i18n/i18n.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace i18n {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::vector<std::string> ids_of(const catalog::Catalogues& map) {
  std::vector<std::string> ids;
  for (const auto& [id, file] : map) ids.push_back(id);
  return ids;
}

// The translator every caller of t() shares. Readers run together; a new
// locale is swapped in under the write lock only, after it has been built.
struct Global {
  std::shared_mutex mu;
  Translator translator{"en"};
};

// Built on the first call rather than at program start, so it doesn't depend on the initialization
// order of other static objects; C++ makes that first call thread-safe.
Global& global() {
  static Global g;
  return g;
}

}  // namespace

// Tries the tag with ever fewer subtags. With "en" and "fi" available, "fi_FI" becomes "fi-FI",
// which matches nothing, then "fi", which matches, giving "fi", "en".
std::vector<std::string> fallback_chain(std::string_view tag,
                                        const std::vector<std::string>& available) {
  std::string norm(tag);
  for (char& c : norm)
    if (c == '_') c = '-';

  // Empty subtags count: "fi--x" has three, "" has one.
  std::vector<std::string_view> subtags;
  // The subtags are views into norm, which must not change from here on; the prefix lengths below
  // are computed from their addresses.
  std::string_view rest = norm;
  for (;;) {
    const auto dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == rest.npos) break;
    rest.remove_prefix(dash + 1);
  }

  std::vector<std::string> chain;
  for (std::size_t k = subtags.size(); k >= 1; --k) {
    // The first k subtags, joined, are a prefix of the normalised tag.
    const std::size_t len = subtags[k - 1].data() + subtags[k - 1].size() - norm.data();
    const std::string_view candidate(norm.data(), len);
    for (const std::string& id : available) {
      if (equal_ignoring_ascii_case(id, candidate)) {
        // Keeps the spelling of the available id, not the tag's, so it can be found in the map.
        chain.push_back(id);
        break;
      }
    }
  }
  bool has_en = false;
  for (const std::string& id : chain) has_en = has_en || id == "en";
  // Added even when not available; the Translator constructor drops ids without a catalogue.
  if (!has_en) chain.push_back("en");
  return chain;
}

Translator::Translator(std::string_view tag) : Translator(tag, catalog::catalogues()) {}

Translator::Translator(std::string_view tag, const catalog::Catalogues& map) {
  for (std::string& id : fallback_chain(tag, ids_of(map))) {
    if (auto it = map.find(id); it != map.end()) chain_.emplace_back(std::move(id), &it->second);
  }
}

std::string Translator::t(std::string_view key, const Args& args) const {
  for (const auto& [id, file] : chain_) {
    const auto it = file->messages.find(key);
    if (it == file->messages.end()) continue;
    const std::string& text = it->second.text;
    const auto parts = format::parse(text);
    // A text that doesn't parse is returned as it stands; later catalogues are not tried.
    if (!parts) return text;
    // Uses the id of the catalogue that supplied the text, so an English fallback gets English
    // plural rules.
    return format::render(*parts, args, id);
  }
  return std::string(key);
}

std::vector<std::string> Translator::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, file] : chain_) out.push_back(id);
  return out;
}

std::string Translator::locale() const { return chain_.empty() ? "en" : chain_.front().first; }

std::string t(std::string_view key, const Args& args) {
  Global& g = global();
  // Held through rendering, so set_locale cannot swap the translator midway.
  std::shared_lock lock(g.mu);
  return g.translator.t(key, args);
}

void set_locale(std::string_view tag) {
  Translator fresh(tag);
  Global& g = global();
  {
    std::unique_lock lock(g.mu);
    std::swap(g.translator, fresh);
  }
  // `fresh` now holds the old translator and is dropped outside the lock.
}

std::string locale() {
  Global& g = global();
  std::shared_lock lock(g.mu);
  return g.translator.locale();
}

// Gives the raw message text per catalogue id, with placeholders unrendered; catalogues lacking
// the key are left out.
std::map<std::string, std::string> loc(std::string_view key) {
  std::map<std::string, std::string> out;
  for (const auto& [id, file] : catalog::catalogues()) {
    if (auto it = file.messages.find(key); it != file.messages.end()) out.emplace(id, it->second.text);
  }
  return out;
}

}  // namespace i18n
