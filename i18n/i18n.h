// Translation of message keys into the user's language, with fallback along
// a locale's chain of catalogues (fi-FI -> fi -> en).
#pragma once

#include "i18n/catalog.h"
#include "i18n/format.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i18n {

using format::Arg;
using format::Args;
using format::ArgValue;

// The catalogue ids to try for a language tag, most specific first, always
// ending in "en". `available` is the list of catalogue ids in id order; a
// candidate matches an id of the same length ignoring ASCII case, and the
// chain holds the id as the catalogue writes it.
std::vector<std::string> fallback_chain(std::string_view tag,
                                        const std::vector<std::string>& available);

class Translator {
 public:
  // The chain for `tag` over the embedded catalogues.
  explicit Translator(std::string_view tag);
  // The chain for `tag` over `map`, which must outlive the translator.
  Translator(std::string_view tag, const catalog::Catalogues& map);

  // The key's message from the first catalogue of the chain that has it,
  // rendered with `args` under that catalogue's plural rule. A message that
  // does not parse comes back unchanged; a key no catalogue has comes back
  // as the key.
  std::string t(std::string_view key, const Args& args = {}) const;

  // The catalogue ids of the chain, in order (possibly none).
  std::vector<std::string> ids() const;
  // The first catalogue id of the chain, or "en" when the chain is empty.
  std::string locale() const;

 private:
  std::vector<std::pair<std::string, const catalog::LocaleFile*>> chain_;
};

// Through the process-wide translator, made for "en" on first use. Any thread
// may call these.
std::string t(std::string_view key, const Args& args = {});
// Replaces the process-wide translator with one for `tag`.
void set_locale(std::string_view tag);
// The first catalogue id of the process-wide chain, or "en" when it is empty.
std::string locale();

// The key's raw text in every embedded catalogue that has it, by catalogue
// id; independent of the chosen locale, and without any fallback.
std::map<std::string, std::string> loc(std::string_view key);

}  // namespace i18n
