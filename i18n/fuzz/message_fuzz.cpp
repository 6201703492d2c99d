// The message format of the catalogues. A message that parses is written
// back as text (the format has no escapes: literal text never holds a brace,
// nor '#' inside a plural), and that text parses to the same parts and is
// written back to itself. Rendering the parts with a number, a word or no
// argument at all never fails, in either catalogue's plural rule.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "i18n/format.h"

namespace f = i18n::format;

namespace {

void write(const f::Parts& parts, std::string& out) {
  for (const f::Part& p : parts) {
    switch (p.kind) {
      case f::Part::Kind::Text: out += p.text; break;
      case f::Part::Kind::Hash: out += '#'; break;
      case f::Part::Kind::Arg: out += "{" + p.text + "}"; break;
      case f::Part::Kind::Plural:
      case f::Part::Kind::Select:
        out += "{" + p.text + (p.kind == f::Part::Kind::Plural ? ", plural," : ", select,");
        for (const f::Branch& b : p.cases) {
          out += " " + b.key + " {";
          write(b.parts, out);
          out += "}";
        }
        out += "}";
        break;
    }
  }
}

// The names of the arguments, each once, in the order met.
void names(const f::Parts& parts, std::vector<std::string>& out) {
  for (const f::Part& p : parts) {
    if (p.kind == f::Part::Kind::Text || p.kind == f::Part::Kind::Hash) continue;
    if (std::find(out.begin(), out.end(), p.text) == out.end()) out.push_back(p.text);
    for (const f::Branch& b : p.cases) names(b.parts, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = f::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parts) {
    FUZZ_CHECK(!parts.error().message().empty());
    return 0;
  }
  std::string text;
  write(*parts, text);
  auto again = f::parse(text);
  FUZZ_CHECK(again.has_value() && *again == *parts);
  std::string text_again;
  write(*again, text_again);
  FUZZ_CHECK(text_again == text);

  std::vector<std::string> args;
  names(*parts, args);
  f::Args numbers, words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    numbers.push_back({args[i], f::ArgValue(static_cast<double>(i) + (i % 2 ? 0.5 : 1.0))});
    words.push_back({args[i], f::ArgValue("other")});
  }
  for (const char* id : {"en", "fi"}) {
    f::render(*parts, {}, id);
    f::render(*parts, numbers, id);
    f::render(*parts, words, id);
  }
  return 0;
}
