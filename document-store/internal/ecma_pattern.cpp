/*
 * Rewrites an ECMAScript pattern in RE2 syntax and compiles the result for searching. Translator
 * makes one pass from left to right: run takes a character and hands backslashes, opening brackets
 * and opening parentheses to methods that read on from the shared position and append to the
 * shared output. Apart from the dot, other characters are copied unchecked, which leaves errors
 * such as a stray quantifier for RE2 to report. The first refusal ends the translation, and
 * compile returns it in place of a pattern.
 */
#include "document-store/internal/ecma_pattern.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace document_store {
namespace {

// ECMAScript's \s: WhiteSpace and LineTerminator (RE2's \s is ASCII only).
constexpr std::string_view kSpaceItems =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// What ECMAScript's "." refuses (RE2's refuses only \n).
constexpr std::string_view kLineTerminators = "\\n\\r\\x{2028}\\x{2029}";
constexpr std::string_view kAnyCodePoint = "\\x{0}-\\x{10ffff}";

struct CategoryName {
  std::string_view long_name;
  std::string_view short_name;
};

// General category values (Unicode PropertyValueAliases) that ECMAScript
// accepts, with the short form RE2 knows.
constexpr std::array<CategoryName, 38> kCategories{{
    {"Close_Punctuation", "Pe"},   {"Connector_Punctuation", "Pc"},
    {"Control", "Cc"},             {"Currency_Symbol", "Sc"},
    {"Dash_Punctuation", "Pd"},    {"Decimal_Number", "Nd"},
    {"Enclosing_Mark", "Me"},      {"Final_Punctuation", "Pf"},
    {"Format", "Cf"},              {"Initial_Punctuation", "Pi"},
    {"Letter", "L"},               {"Letter_Number", "Nl"},
    {"Line_Separator", "Zl"},      {"Lowercase_Letter", "Ll"},
    {"Mark", "M"},                 {"Math_Symbol", "Sm"},
    {"Modifier_Letter", "Lm"},     {"Modifier_Symbol", "Sk"},
    {"Nonspacing_Mark", "Mn"},     {"Number", "N"},
    {"Open_Punctuation", "Ps"},    {"Other", "C"},
    {"Other_Letter", "Lo"},        {"Other_Number", "No"},
    {"Other_Punctuation", "Po"},   {"Other_Symbol", "So"},
    {"Paragraph_Separator", "Zp"}, {"Private_Use", "Co"},
    {"Punctuation", "P"},          {"Separator", "Z"},
    {"Space_Separator", "Zs"},     {"Spacing_Mark", "Mc"},
    {"Surrogate", "Cs"},           {"Symbol", "S"},
    {"Titlecase_Letter", "Lt"},    {"Uppercase_Letter", "Lu"},
    {"digit", "Nd"},               {"punct", "P"},
}};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepted; anything else falls through to the upper-case formula.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// These may be escaped to stand for themselves anywhere; '-' may be too, but only inside a class,
// which escape() tests itself.
bool is_syntax_char(char c) {
  return std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos;
}

// The RE2 class items of one \p{...} body, e.g. {"\\p{L}"}; a category that
// RE2 lacks as one name is spelled out from its parts.
std::expected<std::vector<std::string>, std::string> property_items(std::string_view body) {
  auto category = [](std::string_view v) -> std::optional<std::vector<std::string>> {
    // Having several items makes a difference in items(): \P{LC} becomes [^\p{Lu}\p{Ll}\p{Lt}]
    // outside a class and is refused inside one.
    if (v == "LC" || v == "Cased_Letter") return std::vector<std::string>{"\\p{Lu}", "\\p{Ll}", "\\p{Lt}"};
    for (const auto& c : kCategories) {
      if (v == c.long_name || v == c.short_name) {
        // Doubled braces are literal braces to fmt, so Lowercase_Letter gives \p{Ll}.
        return std::vector<std::string>{fmt::format("\\p{{{}}}", c.short_name)};
      }
    }
    return std::nullopt;
  };

  // Script=Greek splits into a name and a value; a body without '=' is tried as a category first,
  // then as Any or ASCII.
  const auto eq = body.find('=');
  if (eq != std::string_view::npos) {
    const auto name = body.substr(0, eq);
    const auto value = body.substr(eq + 1);
    if (name == "General_Category" || name == "gc") {
      if (auto items = category(value)) return *items;
      return std::unexpected(fmt::format("unsupported general category '{}'", value));
    }
    if (name == "Script" || name == "sc") {
      // RE2 knows scripts by their long names and refuses the others itself.
      bool plain = !value.empty();
      // With only letters, digits and underscores let through, the value cannot close the brace
      // early and add syntax of its own. The cast is needed because isalnum is undefined for
      // negative char values.
      for (char c : value) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!plain) return std::unexpected(fmt::format("invalid script name '{}'", value));
      return std::vector<std::string>{fmt::format("\\p{{{}}}", value)};
    }
    return std::unexpected(fmt::format("unsupported Unicode property '{}'", name));
  }
  if (auto items = category(body)) return *items;
  if (body == "Any") return std::vector<std::string>{"\\p{Any}"};
  // This is a range and not a \p name, so items() has to bracket it outside a class.
  if (body == "ASCII") return std::vector<std::string>{"\\x{0}-\\x{7f}"};
  return std::unexpected(fmt::format("unsupported Unicode property '{}'", body));
}

// Good for one run() only, since that moves the output away. Between steps pos_ marks the first
// unread character and never passes the end of in_, which at() relies on because substr throws
// beyond the end.
class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  std::expected<std::string, std::string> run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      std::expected<void, std::string> step;
      switch (c) {
        case '\\': step = escape(false); break;
        case '[': step = char_class(); break;
        case '(': step = group(); break;
        case '.': out_ += fmt::format("[^{}]", kLineTerminators); break;
        default: out_ += c; break;
      }
      if (!step) return std::unexpected(step.error());
    }
    return std::move(out_);
  }

 private:
  bool at(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }

  std::expected<void, std::string> group() {
    if (!at("?")) {
      out_ += '(';
      return {};
    }
    if (at("?:")) {
      out_ += "(?:";
      pos_ += 2;
      return {};
    }
    // Must be tested before "?<", which is also how the two look-behind forms begin.
    if (at("?=") || at("?!") || at("?<=") || at("?<!")) {
      return std::unexpected("look-around assertions are not supported");
    }
    if (at("?<")) {
      // Named group: RE2 of this vintage spells it (?P<name>...).
      out_ += "(?P<";
      // The name and its '>' are left for run() to copy, so (?<y>a) comes out as (?P<y>a).
      pos_ += 2;
      return {};
    }
    return std::unexpected("unsupported group syntax '(?'");
  }

  std::expected<void, std::string> char_class() {
    bool negated = false;
    if (at("^")) {
      negated = true;
      ++pos_;
    }
    // RE2 reads a ']' straight after the opening as a literal member, so these two forms cannot be
    // copied as they stand.
    if (at("]")) {  // [] matches nothing, [^] any code point
      ++pos_;
      out_ += negated ? fmt::format("[{}]", kAnyCodePoint) : fmt::format("[^{}]", kAnyCodePoint);
      return {};
    }
    out_ += negated ? "[^" : "[";
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == ']') {
        out_ += ']';
        return {};
      }
      if (c == '\\') {
        if (auto r = escape(true); !r) return r;
      } else if (c == '[') {
        out_ += "\\[";  // keeps RE2 from reading [:alpha:] classes
      } else {
        out_ += c;
      }
    }
    return std::unexpected("unterminated character class");
  }

  // Reads exactly `n` hex digits.
  std::optional<std::uint32_t> hex_digits(std::size_t n) {
    // The position moves only once all n digits are read, so a failed read consumes nothing.
    if (pos_ + n > in_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_hex(in_[pos_ + i])) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(hex_value(in_[pos_ + i]));
    }
    pos_ += n;
    return v;
  }

  // After "\u": four hex digits (a surrogate pair taken together) or {hex}.
  std::expected<std::uint32_t, std::string> unicode_escape() {
    if (at("{")) {
      const auto close = in_.find('}', pos_);
      if (close == std::string_view::npos || close == pos_ + 1) {
        return std::unexpected("invalid \\u{...} escape");
      }
      std::uint32_t v = 0;
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        // Testing v before each multiplication keeps it at 0x10FFFFF or less, so it cannot
        // overflow however many digits follow. The check after the loop catches an excess brought
        // in by the last digit.
        if (!is_hex(in_[i]) || v > 0x10FFFF) return std::unexpected("invalid \\u{...} escape");
        v = v * 16 + static_cast<std::uint32_t>(hex_value(in_[i]));
      }
      if (v > 0x10FFFF) return std::unexpected("invalid \\u{...} escape");
      pos_ = close + 1;
      if (v >= 0xD800 && v <= 0xDFFF) return std::unexpected("lone surrogate escapes are not supported");
      return v;
    }
    auto v = hex_digits(4);
    if (!v) return std::unexpected("invalid \\u escape");
    if (*v >= 0xD800 && *v <= 0xDBFF && at("\\u")) {
      const auto save = pos_;
      pos_ += 2;
      auto low = hex_digits(4);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        return 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
      }
      pos_ = save;
    }
    // A high surrogate without a valid low one after it also ends here.
    if (*v >= 0xD800 && *v <= 0xDFFF) return std::unexpected("lone surrogate escapes are not supported");
    return *v;
  }

  // The hex form keeps the character from being read as syntax: \x2a gives \x{2a}, a literal
  // asterisk.
  void code_point(std::uint32_t cp) { out_ += fmt::format("\\x{{{:x}}}", cp); }

  // A set of class items (as \s or \p{...} give), placed in or out of a class.
  std::expected<void, std::string> items(const std::vector<std::string>& list, bool negated,
                                         bool in_class) {
    if (!in_class) {
      // A single \p{...} is negated by its capital form, \p{L} becoming \P{L}; anything else needs
      // a bracketed class.
      if (list.size() == 1 && list[0].starts_with("\\p{")) {
        out_ += negated ? "\\P" + list[0].substr(2) : list[0];
      } else {
        out_ += negated ? "[^" : "[";
        for (const auto& i : list) out_ += i;
        out_ += ']';
      }
      return {};
    }
    if (!negated) {
      // The class being written already has its brackets, so the bare items simply join its other
      // members.
      for (const auto& i : list) out_ += i;
      return {};
    }
    if (list.size() == 1 && list[0].starts_with("\\p{")) {
      out_ += "\\P" + list[0].substr(2);
      return {};
    }
    // A class cannot take the complement of a list of ranges as one member, so [\S] is refused.
    return std::unexpected("this negated escape is not supported inside a character class");
  }

  std::expected<void, std::string> escape(bool in_class) {
    if (pos_ >= in_.size()) return std::unexpected("\\ at end of pattern");
    const char c = in_[pos_++];
    switch (c) {
      // RE2 and ECMAScript agree that these cover ASCII only, so unlike \s they need no spelling
      // out.
      case 'd': case 'D': case 'w': case 'W':
        out_ += '\\';
        out_ += c;
        return {};
      case 's': case 'S': {
        std::vector<std::string> list{std::string(kSpaceItems)};
        return items(list, c == 'S', in_class);
      }
      case 'b':
        // Inside a class \b means backspace, U+0008; outside it is a word boundary.
        if (in_class) code_point(8);
        else out_ += "\\b";
        return {};
      case 'B':
        if (in_class) return std::unexpected("invalid escape \\B in a character class");
        out_ += "\\B";
        return {};
      case 't': case 'n': case 'v': case 'f': case 'r':
        out_ += '\\';
        out_ += c;
        return {};
      case 'p': case 'P': {
        if (!at("{")) return std::unexpected("invalid Unicode property escape");
        const auto close = in_.find('}', pos_);
        if (close == std::string_view::npos) return std::unexpected("invalid Unicode property escape");
        auto list = property_items(in_.substr(pos_ + 1, close - pos_ - 1));
        if (!list) return std::unexpected(list.error());
        pos_ = close + 1;
        return items(*list, c == 'P', in_class);
      }
      case 'u': {
        auto cp = unicode_escape();
        if (!cp) return std::unexpected(cp.error());
        code_point(*cp);
        return {};
      }
      case 'x': {
        auto v = hex_digits(2);
        if (!v) return std::unexpected("invalid \\x escape");
        code_point(*v);
        return {};
      }
      case 'c': {
        if (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) {
          // The remainder gives the control code, the same for either case: \cJ is 74 % 32 = 10
          // and \cj is 106 % 32 = 10, a line feed.
          code_point(static_cast<std::uint32_t>(in_[pos_++]) % 32);
          return {};
        }
        return std::unexpected("invalid \\c escape");
      }
      case '0':
        if (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) {
          return std::unexpected("octal escapes are not supported");
        }
        code_point(0);
        return {};
      case 'k':
        return std::unexpected("back-references are not supported");
      default:
        break;
    }
    if (c >= '1' && c <= '9') return std::unexpected("back-references are not supported");
    if (is_syntax_char(c) || (in_class && c == '-')) {
      out_ += '\\';
      out_ += c;
      return {};
    }
    // Unicode mode does not let other characters escape to themselves, so \a is refused and not
    // read as "a".
    return std::unexpected(fmt::format("invalid escape \\{}", c));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> ecma_to_re2(std::string_view pattern) {
  return Translator(pattern).run();
}

// Translation errors are returned first, then those RE2 finds in what was copied or passed on,
// such as an unbalanced parenthesis or an unknown script name. Copies of the resulting EcmaPattern
// share one compiled RE2.
std::expected<EcmaPattern, std::string> EcmaPattern::compile(std::string_view pattern) {
  auto translated = ecma_to_re2(pattern);
  if (!translated) return std::unexpected(translated.error());
  RE2::Options options;
  // Failures go back to the caller as text, so RE2 need not log them too.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const re2::RE2>(*translated, options);
  if (!re->ok()) return std::unexpected(fmt::format("invalid pattern: {}", re->error()));
  return EcmaPattern(std::string(pattern), std::move(re));
}

// The StringPiece only borrows text for the length of the call, and nothing is captured.
bool EcmaPattern::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace document_store
