/*
 * Turns message text into a tree of parts, and a tree plus arguments into output text. Parsing
 * first decodes the bytes to code points; two mutually recursive methods, one for a run of parts
 * and one for a braced placeholder, then advance a shared cursor, and the first error ends the
 * parse. Rendering walks the tree recursively, appending to one string and carrying down the
 * number of the nearest enclosing plural. Missing arguments don't stop it: each kind of part has
 * its own fallback. Number formatting serves both the output and the matching of '=' cases, so the
 * two agree.
 */
#include "i18n/format.h"

#include "i18n/internal/plural.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <utility>

namespace i18n::format {

std::string ParseError::message() const {
  switch (kind) {
    case Kind::ExpectedArgumentName:
      return fmt::format("expected an argument name at {}", position);
    case Kind::ExpectedCharacter:
      return fmt::format("expected '{}' at {}", detail, position);
    case Kind::UnknownArgumentType:
      return fmt::format("unknown argument type '{}' (only plural, select)", detail);
    case Kind::Unclosed:
      // In fmt a doubled brace prints one brace, so for argument n of type plural this reads
      // "unclosed {n, plural, …}".
      return fmt::format("unclosed {{{}, {}, …}}", detail, type);
    case Kind::NeedsOther:
      return fmt::format("{{{}, {}, …}} needs an 'other' case", detail, type);
    case Kind::ExpectedDigits:
      return fmt::format("expected digits after '=' at {}", position);
    case Kind::ExpectedSelector:
      return fmt::format("expected a selector at {}", position);
    case Kind::DuplicateSelector:
      return fmt::format("duplicate selector '{}'", detail);
    case Kind::UnexpectedClose:
      return fmt::format("unexpected '}}' at {}", position);
    case Kind::TooDeep:
      return fmt::format("cases nested deeper than {} levels at {}", kMaxNesting, position);
  }
  // Each enumerator returns above, so this is reached only when kind holds some other value.
  return "invalid message";
}

namespace {

// ---------------------------------------------------------------------------
// Parsing

// The message as code points, each with the byte range it came from, so that
// literal text is copied byte for byte and positions count code points. A
// byte that does not start a valid UTF-8 sequence stands for itself.
struct Char {
  char32_t cp;
  // Byte offsets into the message, end exclusive.
  std::size_t begin;
  std::size_t end;
};

// The lead byte gives the length and its payload bits; each continuation byte adds six more. C3 A4
// gives 0x03, then 0x03 << 6 | 0x24 = 0xE4, stored as one Char covering two bytes.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms and F5 and above would exceed 0x10FFFF, so these
    // stay at length 1, as ASCII does.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its missing
    // bytes.
    bool ok = len == 1 || i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates: E0 80 80 decodes to 0,
    // below the minimum of 0x800 for three bytes.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    // Only the lead byte is consumed, so the loop still advances and the bytes after it are
    // decoded afresh.
    if (!ok) len = 1, cp = b0;
    out.push_back({cp, i, i + len});
    i += len;
  }
  return out;
}

// Characters with the Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A dot or hyphen ends a name: "{a.b}" reads the name "a" and then fails, expecting ','.
bool is_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_';
}

// Good for one run: the cursor and depth are not reset, and an error leaves them where it struck.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), chars_(decode(text)) {}

  std::expected<Parts, ParseError> run() {
    Parts parts;
    if (auto r = level(false, parts); !r) return std::unexpected(std::move(r.error()));
    if (pos_ < chars_.size())  // only a '}' stops the outermost level early
      return fail(ParseError::Kind::UnexpectedClose, pos_);
    return parts;
  }

 private:
  using Result = std::expected<void, ParseError>;

  static std::unexpected<ParseError> fail(ParseError::Kind kind, std::size_t position,
                                          std::string detail = {}, std::string type = {}) {
    return std::unexpected(ParseError{kind, std::move(detail), std::move(type), position});
  }

  bool at_end() const { return pos_ >= chars_.size(); }
  // Needs !at_end(): no sentinel follows the last character.
  char32_t peek() const { return chars_[pos_].cp; }
  bool next_is(char32_t c) const { return !at_end() && peek() == c; }

  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // Name characters are ASCII, so the byte range is the text itself.
  std::string read_name() {
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    // Without this, an empty read at position 0 would index chars_ at pos_ - 1, and one at the end
    // of the text would index chars_ at start.
    if (start == pos_) return {};
    return std::string(text_.substr(chars_[start].begin, chars_[pos_ - 1].end - chars_[start].begin));
  }

  // Parses parts until a '}' (left unread) or the end of the text.
  Result level(bool plural_context, Parts& out) {
    // Characters from text_start up to pos_ are literal text not yet emitted.
    std::size_t text_start = pos_;
    auto flush = [&] {
      // Skipping empty runs keeps the rule that a Text part is never empty, as between the two
      // placeholders of "{a}{b}".
      if (text_start < pos_) {
        const std::size_t b = chars_[text_start].begin;
        out.push_back(Part::literal(std::string(text_.substr(b, chars_[pos_ - 1].end - b))));
      }
    };
    while (!at_end()) {
      const char32_t c = peek();
      if (c == '}') break;
      if (c == '{') {
        flush();
        if (auto r = placeholder(plural_context, out); !r) return r;
        // The placeholder has been read through its closing brace, so the next literal run starts
        // right after it.
        text_start = pos_;
      } else if (c == '#' && plural_context) {
        flush();
        out.push_back(Part::hash());
        text_start = ++pos_;
      } else {
        ++pos_;
      }
    }
    flush();
    return {};
  }

  // At a '{'.
  Result placeholder(bool plural_context, Parts& out) {
    // On success pos_ ends just past the matching '}' and exactly one part has been appended; on
    // failure nothing is appended for this placeholder.
    ++pos_;
    skip_space();
    std::string name = read_name();
    if (name.empty()) return fail(ParseError::Kind::ExpectedArgumentName, pos_);
    skip_space();
    if (next_is('}')) {
      ++pos_;
      out.push_back(Part::arg(std::move(name)));
      return {};
    }
    if (!next_is(',')) return fail(ParseError::Kind::ExpectedCharacter, pos_, ",");
    ++pos_;
    skip_space();
    std::string type = read_name();
    // A missing type also ends here: "{n,}" reports an unknown type with an empty detail.
    if (type != "plural" && type != "select")
      return fail(ParseError::Kind::UnknownArgumentType, pos_, std::move(type));
    skip_space();
    if (!next_is(',')) return fail(ParseError::Kind::ExpectedCharacter, pos_, ",");
    ++pos_;

    const bool is_plural = type == "plural";
    // Tested before counting, so 256 open levels are accepted and the 257th is refused. This
    // bounds the recursion here and in rendering.
    if (depth_ == kMaxNesting) return fail(ParseError::Kind::TooDeep, pos_);
    ++depth_;
    std::vector<Branch> cases;
    for (;;) {
      skip_space();
      // Covers text that ends between cases; text that ends inside a case body fails below,
      // expecting '}'.
      if (at_end()) return fail(ParseError::Kind::Unclosed, pos_, std::move(name), std::move(type));
      if (peek() == '}') {
        ++pos_;
        // Requiring "other" means that a parsed plural or select has a case to fall back on when
        // rendered.
        bool has_other = false;
        for (const Branch& b : cases) has_other = has_other || b.key == "other";
        if (!has_other)
          return fail(ParseError::Kind::NeedsOther, pos_, std::move(name), std::move(type));
        out.push_back(is_plural ? Part::plural(std::move(name), std::move(cases))
                                : Part::select(std::move(name), std::move(cases)));
        // Error returns skip this, which does no harm because they end the whole parse.
        --depth_;
        return {};
      }
      std::string key;
      if (peek() == '=') {
        ++pos_;
        // read_name takes letters too, so "=1a" is read whole and then refused, rather than
        // stopping after the 1.
        const std::string digits = read_name();
        bool all_digits = !digits.empty();
        for (char d : digits) all_digits = all_digits && d >= '0' && d <= '9';
        if (!all_digits) return fail(ParseError::Kind::ExpectedDigits, pos_);
        // The digits stay as written, so "=1" and "=01" are different keys.
        key = "=" + digits;
      } else {
        key = read_name();
        if (key.empty()) return fail(ParseError::Kind::ExpectedSelector, pos_);
      }
      for (const Branch& b : cases)
        if (b.key == key) return fail(ParseError::Kind::DuplicateSelector, pos_, std::move(key));
      skip_space();
      if (!next_is('{')) return fail(ParseError::Kind::ExpectedCharacter, pos_, "{");
      ++pos_;
      Branch branch{std::move(key), {}};
      // The plural context is inherited: in a select inside a plural case, '#' still stands for
      // the plural's number.
      if (auto r = level(plural_context || is_plural, branch.parts); !r) return r;
      // level() stops only at '}' or the end of the text, so this fails only at the end.
      if (!next_is('}')) return fail(ParseError::Kind::ExpectedCharacter, pos_, "}");
      ++pos_;
      cases.push_back(std::move(branch));
    }
  }

  std::string_view text_;
  std::vector<Char> chars_;
  // An index into chars_, not a byte offset; error positions are taken from it.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // plural and select parts open around pos_
};

// ---------------------------------------------------------------------------
// Rendering

const Arg* find_arg(const Args& args, std::string_view name) {
  for (const Arg& a : args)
    if (a.name == name) return &a;
  return nullptr;
}

// Whole-text decimal floating-point number: an optional sign, digits, an
// optional fraction and an optional exponent. Anything else is not a number.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
  // not.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters refuse the text, as in "5 apples" or "0x10".
  return i == s.size();
}

// Reads a decimal text as a double, 0 when it is not one. strtod_l with the
// "C" locale keeps the decimal point a '.', whatever the process locale, and
// turns overflow into an infinity as a plain reader would.
double read_number(const std::string& s) {
  if (!is_decimal(s)) return 0;
  // Created once, on the first call that gets here, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return 0;
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// A missing argument counts as 0; the text "3" counts as 3 and "three" as 0.
double plural_number(const Arg* a) {
  if (a == nullptr) return 0;
  return a->value.is_number() ? a->value.number() : read_number(a->value.text());
}

const Branch* pick(const std::vector<Branch>& cases, std::string_view key) {
  for (const Branch& b : cases)
    if (b.key == key) return &b;
  return nullptr;
}

// `number` is the value of the nearest enclosing plural, or empty outside one. `id` picks the
// plural rule and is passed down unchanged.
void render_into(std::string& out, const Parts& parts, const Args& args, std::string_view id,
                 std::optional<double> number) {
  for (const Part& p : parts) {
    switch (p.kind) {
      case Part::Kind::Text:
        out += p.text;
        break;
      case Part::Kind::Hash:
        // The parser makes a Hash only within a plural; parts built by hand may have one
        // elsewhere, which prints a plain '#'.
        if (number)
          out += format_number(*number);
        else
          out += '#';
        break;
      case Part::Kind::Arg:
        // A missing argument leaves its placeholder visible, as "{name}".
        if (const Arg* a = find_arg(args, p.text); a == nullptr)
          out.append("{").append(p.text).append("}");
        else if (a->value.is_number())
          out += format_number(a->value.number());
        else
          out += a->value.text();
        break;
      case Part::Kind::Plural: {
        const double n = plural_number(find_arg(args, p.text));
        // Exact cases come before the language's category, then "other". For n = 1 the key "=1" is
        // tried first, so it wins over "one"; -0 formats as "0" and matches "=0".
        const Branch* b = pick(p.cases, std::string("=").append(format_number(n)));
        if (b == nullptr) b = pick(p.cases, plural::category(id, n));
        if (b == nullptr) b = pick(p.cases, "other");
        if (b != nullptr) render_into(out, b->parts, args, id, n);
        break;
      }
      case Part::Kind::Select: {
        const Arg* a = find_arg(args, p.text);
        // Stays empty for a missing argument; parsed keys are never empty, so "other" is chosen.
        std::string value;
        if (a != nullptr)
          value = a->value.is_number() ? format_number(a->value.number()) : a->value.text();
        const Branch* b = pick(p.cases, value);
        if (b == nullptr) b = pick(p.cases, "other");
        // A select has no number of its own, so the outer plural's is passed on.
        if (b != nullptr) render_into(out, b->parts, args, id, number);
        break;
      }
    }
  }
}

}  // namespace

// The parts hold copies of their text, so the view need only last for this call.
std::expected<Parts, ParseError> parse(std::string_view text) { return Parser(text).run(); }

std::string render(const Parts& parts, const Args& args, std::string_view catalogue_id) {
  std::string out;
  render_into(out, parts, args, catalogue_id, std::nullopt);
  return out;
}

std::string format_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return "0";  // -0 as well: it is not a negative value
  // Fixed notation with the shortest digits that read back exactly; the
  // longest such text (subnormals) is a little over 320 characters.
  std::array<char, 400> buf;
  // to_chars ignores the locale, so the decimal point is '.'. The buffer exceeds the longest
  // result, so r.ec needs no check.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace i18n::format
