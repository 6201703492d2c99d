// The message format of the catalogues: literal text, {name} placeholders,
// {name, plural, ...} cases chosen by a number and {name, select, ...} cases
// chosen by a word; inside the cases of a plural `#` stands for the number.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace i18n::format {

struct Part;

// One case of a plural or select: its selector key ("one", "other",
// "channel", or "=" followed by digits exactly as written) and its parts.
struct Branch {
  std::string key;
  std::vector<Part> parts;

  bool operator==(const Branch&) const = default;
};

struct Part {
  enum class Kind { Text, Hash, Arg, Plural, Select };

  Kind kind = Kind::Text;
  // Text: the literal characters (never empty). Arg, Plural, Select: the
  // argument name. Hash: empty.
  std::string text;
  // Plural and Select: the cases in written order; exactly one is "other".
  std::vector<Branch> cases;

  static Part literal(std::string s) { return {Kind::Text, std::move(s), {}}; }
  static Part hash() { return {Kind::Hash, {}, {}}; }
  static Part arg(std::string name) { return {Kind::Arg, std::move(name), {}}; }
  static Part plural(std::string name, std::vector<Branch> c) {
    return {Kind::Plural, std::move(name), std::move(c)};
  }
  static Part select(std::string name, std::vector<Branch> c) {
    return {Kind::Select, std::move(name), std::move(c)};
  }

  bool operator==(const Part&) const = default;
};

using Parts = std::vector<Part>;

// Why a message did not parse. Positions count Unicode code points from the
// start of the whole message text.
struct ParseError {
  enum class Kind {
    ExpectedArgumentName,  // position
    ExpectedCharacter,     // detail: the character; position
    UnknownArgumentType,   // detail: the type as read
    Unclosed,              // detail: argument name; type: plural or select
    NeedsOther,            // detail: argument name; type: plural or select
    ExpectedDigits,        // position
    ExpectedSelector,      // position
    DuplicateSelector,     // detail: the key
    UnexpectedClose,       // position
    TooDeep,               // position: a case opens beyond kMaxNesting levels
  };

  Kind kind;
  std::string detail;
  std::string type;
  std::size_t position = 0;

  std::string message() const;
  bool operator==(const ParseError&) const = default;
};

// How deeply plural and select cases may nest, as deep as the CBOR reader
// reads: parsing, rendering and destroying parts recurse once per level.
inline constexpr std::size_t kMaxNesting = 256;

std::expected<Parts, ParseError> parse(std::string_view text);

// An argument value: a text, or a number (callers pass counts as numbers).
class ArgValue {
 public:
  ArgValue(std::string s) : v_(std::move(s)) {}
  ArgValue(std::string_view s) : v_(std::string(s)) {}
  ArgValue(const char* s) : v_(std::string(s)) {}
  template <typename N>
    requires std::integral<N> || std::floating_point<N>
  ArgValue(N n) : v_(static_cast<double>(n)) {}

  bool is_number() const { return std::holds_alternative<double>(v_); }
  double number() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }

 private:
  std::variant<std::string, double> v_;
};

struct Arg {
  std::string name;
  ArgValue value;
};

// Named arguments in order; the first one with a name is the one used.
using Args = std::vector<Arg>;

// Renders parsed parts with the arguments. `catalogue_id` names the language
// whose plural rule picks the cases.
std::string render(const Parts& parts, const Args& args, std::string_view catalogue_id);

// The shortest decimal text that reads back as the same double, never with an
// exponent: 1, 2.5, -1, and 1e21 as twenty-two digits.
std::string format_number(double x);

}  // namespace i18n::format
