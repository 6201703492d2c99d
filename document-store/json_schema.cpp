/*
 * Compiles a JSON Schema into a tree of nodes and checks JSON values against that tree. The
 * Compiler descends the schema recursively, turns each keyword into fields of a Node, and gives up
 * at the first fault with its location. The finished tree is read-only, and copies of a
 * CompiledSchema share it. Each validation starts a new Walker, which either collects failures in
 * a list or, given no list, stops at the first one. Custom keywords reach both stages through
 * CompileOptions: a factory runs while compiling, and the checker it made runs while walking.
 */
#include "document-store/json_schema.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

#include "document-store/internal/ecma_pattern.h"

namespace document_store {

using nlohmann::json;

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// JSON types as "type" names them; "integer" is a number without fraction.
enum TypeBit : unsigned {
  // Each type has a bit of its own, so a list of types is the sum of its bits: ["null","integer"]
  // gives 1 + 64 = 65.
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kString = 1u << 5,
  kInteger = 1u << 6,
};

std::optional<unsigned> type_bit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// The finiteness test is needed because trunc leaves an infinity unchanged, which would make it
// look whole.
bool is_whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// An integer value satisfies both "number" and "integer". A float satisfies "number", and
// "integer" as well if it is whole: 2.0 passes, 2.5 does not.
bool has_type(const json& v, unsigned types) {
  switch (v.type()) {
    case json::value_t::null: return types & kNull;
    case json::value_t::boolean: return types & kBoolean;
    case json::value_t::object: return types & kObject;
    case json::value_t::array: return types & kArray;
    case json::value_t::string: return types & kString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return types & (kNumber | kInteger);
    case json::value_t::number_float:
      return (types & kNumber) || ((types & kInteger) && is_whole(v.get<double>()));
    default: return false;  // binary and discarded values are no JSON type
  }
}

using i128 = __int128;

int sign_of(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Compares an integer with a finite double exactly.
int compare_int_double(i128 i, double d) {
  // Beyond about 1.7e38 the cast to i128 below would be undefined, so large doubles are settled
  // here. That is exact because the integers passed in come from 64-bit values and stay far
  // smaller. A NaN would slip through both tests, hence the need for a finite double.
  if (d <= -1e38) return 1;
  if (d >= 1e38) return -1;
  const double t = std::trunc(d);
  const i128 ti = static_cast<i128>(t);
  if (i != ti) return i < ti ? -1 : 1;
  // The whole parts are equal, so the fraction decides. For 2 and 2.5 the rest is 0.5 and the
  // result -1; for -2 and -2.5 the rest is -0.5 and the result 1.
  return -sign_of(d - t);
}

// Exact order of two JSON numbers of any representation.
int compare_numbers(const json& a, const json& b) {
  const bool af = a.is_number_float();
  const bool bf = b.is_number_float();
  // 128 bits hold the full signed and unsigned 64-bit ranges, so -1 and 18446744073709551615
  // compare correctly without wrapping.
  auto as_int = [](const json& v) -> i128 {
    return v.is_number_unsigned() ? static_cast<i128>(v.get<std::uint64_t>())
                                  : static_cast<i128>(v.get<std::int64_t>());
  };
  if (af && bf) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // The operands are swapped, so the sign is flipped back. Converting the integer to double
  // instead would round it: 9007199254740993 would then equal 9007199254740992.0.
  if (af) return -compare_int_double(as_int(b), a.get<double>());
  if (bf) return compare_int_double(as_int(a), b.get<double>());
  const i128 x = as_int(a), y = as_int(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Equality as JSON Schema defines it: numbers by value (1 equals 1.0),
// objects regardless of member order, no coercion between kinds.
bool json_equal(const json& a, const json& b) {
  // Numbers must be handled before the type comparison, because the same value can be stored as
  // signed, unsigned or float, and those are different types to the library.
  if (a.is_number() && b.is_number()) {
    // A non-finite float equals nothing, not even itself. This also keeps NaN away from the
    // integer cast in compare_int_double.
    if (a.is_number_float() && !std::isfinite(a.get<double>())) return false;
    if (b.is_number_float() && !std::isfinite(b.get<double>())) return false;
    return compare_numbers(a, b) == 0;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // Keys are unique within an object, so with equal sizes it is enough to find each member of
      // one side in the other.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// '/' separates tokens and '~' starts an escape, so both must be replaced. One pass over the input
// never escapes its own output: "a/b~c" becomes "a~1b~0c".
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// No tokens give "", the pointer to the whole value; "properties" and "a/b" give
// "/properties/a~1b".
std::string pointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    out += '/';
    out += escape_pointer_token(t);
  }
  return out;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). The two bytes C3 A9 of
// "é" count as 1. The text is not checked for being well-formed.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- Compiled form --------------------------------------------------------

struct CompiledSchema::Node {
  // When this is set, the walk looks at no other field of the node.
  std::optional<bool> constant;  // a boolean schema: true or false

  unsigned types = 0;            // 0: no "type" keyword
  std::string type_names;        // as declared, joined by ","
  // Absent means no "enum" keyword, while an empty list is an enum that allows nothing.
  std::optional<std::vector<json>> enum_values;
  std::string enum_strings;      // the string values, joined by ","
  // Bounds stay JSON numbers rather than doubles, so large integers are compared exactly and
  // printed as integers.
  std::optional<json> minimum;
  std::optional<json> maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<EcmaPattern> pattern;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  std::vector<std::string> required;
  std::unique_ptr<Node> additional;  // absent: any extra member passes
  std::unique_ptr<Node> items;       // absent: any element passes
  std::vector<std::pair<std::string, std::unique_ptr<KeywordChecker>>> custom;

  // Null means the name is not declared, which makes the member subject to "additionalProperties".
  const Node* property(const std::string& name) const {
    for (const auto& [n, node] : properties) {
      if (n == name) return node.get();
    }
    return nullptr;
  }
};

using Node = CompiledSchema::Node;

namespace {

// Builds the node tree while location_ holds the path from the root to the current keyword. Each
// push must be matched by a pop on success and failure alike, or later error texts would point to
// the wrong place.
class Compiler {
 public:
  explicit Compiler(const CompileOptions& options) : options_(options) {}

  std::expected<std::unique_ptr<Node>, std::string> compile(const json& schema, bool root) {
    auto node = std::make_unique<Node>();
    if (schema.is_boolean()) {
      node->constant = schema.get<bool>();
      return node;
    }
    if (!schema.is_object()) return fail("a schema must be an object or a boolean");

    // Keywords are handled one by one in the order the object iterates, so no handler may rely on
    // another keyword having been seen. Relations between keywords, such as "properties" with
    // "additionalProperties", are left to the Walker.
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      location_.push_back(it.key());
      auto done = keyword(*node, it.key(), it.value(), root);
      location_.pop_back();
      if (!done) return std::unexpected(done.error());
    }
    return node;
  }

 private:
  // The location is rendered at once, because the callers pop their tokens on the way out. Outer
  // levels pass the text on unchanged, so it carries a single location.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} (at #{})", what, pointer(location_)));
  }

  // Adds one token below the current keyword, as "properties" needs for its member names.
  std::expected<std::unique_ptr<Node>, std::string> sub(const json& schema, std::string_view token) {
    location_.emplace_back(token);
    auto node = compile(schema, false);
    location_.pop_back();
    return node;
  }

  // A non-negative integer; 2.0 counts as the integer 2, as draft 2020-12 has it.
  static std::optional<std::uint64_t> non_negative_integer(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The library also reports unsigned values as integers, so the test above must come first;
    // this branch handles values stored as signed.
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // The limit is 2^64, which a double holds exactly, whereas 2^64 - 1 would round up to it.
      // Casting a value at or above the limit would be undefined.
      if (is_whole(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
  }

  // Expects the keyword's name to be on location_ already, so that fail points at the keyword
  // itself.
  std::expected<void, std::string> keyword(Node& node, const std::string& name, const json& value,
                                           bool root) {
    if (name == "$schema") {
      if (!root) return fail("\"$schema\" is only allowed at the root");
      if (!value.is_string()) return fail("\"$schema\" must be a string");
      auto uri = value.get_ref<const std::string&>();
      // The dialect is accepted with or without an empty fragment "#" at its end.
      if (uri != kDialect && uri != std::string(kDialect) + "#") {
        return fail(fmt::format("unsupported dialect '{}'", uri));
      }
      return {};
    }
    if (name == "type") return type(node, value);
    if (name == "enum") {
      if (!value.is_array()) return fail("\"enum\" must be an array");
      node.enum_values.emplace(value.begin(), value.end());
      // A flag is used because enum_strings can still be empty after the first value: ["", "a"]
      // must give ",a". Values that are not strings are left out, so ["a", 1, "b"] gives "a,b".
      bool first = true;
      for (const auto& v : value) {
        if (!v.is_string()) continue;
        if (!first) node.enum_strings += ',';
        node.enum_strings += v.get_ref<const std::string&>();
        first = false;
      }
      return {};
    }
    if (name == "minimum" || name == "maximum") {
      if (!value.is_number()) return fail(fmt::format("\"{}\" must be a number", name));
      (name == "minimum" ? node.minimum : node.maximum) = value;
      return {};
    }
    if (name == "minLength" || name == "maxLength") {
      auto n = non_negative_integer(value);
      if (!n) return fail(fmt::format("\"{}\" must be a non-negative integer", name));
      (name == "minLength" ? node.min_length : node.max_length) = *n;
      return {};
    }
    if (name == "pattern") {
      if (!value.is_string()) return fail("\"pattern\" must be a string");
      // Compiling the pattern here makes a bad one a schema error instead of a surprise during
      // validation.
      auto compiled = EcmaPattern::compile(value.get_ref<const std::string&>());
      if (!compiled) return fail(compiled.error());
      node.pattern = std::move(*compiled);
      return {};
    }
    if (name == "properties") {
      if (!value.is_object()) return fail("\"properties\" must be an object");
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto child = sub(it.value(), it.key());
        if (!child) return std::unexpected(child.error());
        node.properties.emplace_back(it.key(), std::move(*child));
      }
      return {};
    }
    if (name == "required") {
      if (!value.is_array()) return fail("\"required\" must be an array");
      for (const auto& v : value) {
        if (!v.is_string()) return fail("\"required\" must hold only strings");
        const auto& s = v.get_ref<const std::string&>();
        for (const auto& seen : node.required) {
          if (seen == s) return fail(fmt::format("\"required\" names '{}' twice", s));
        }
        node.required.push_back(s);
      }
      return {};
    }
    // The keyword's token is already the full location of the subschema, so compile is called
    // directly and not through sub.
    if (name == "additionalProperties" || name == "items") {
      // Draft 2020-12 gives "items" one schema; the array form is older.
      auto child = compile(value, false);
      if (!child) return std::unexpected(child.error());
      (name == "items" ? node.items : node.additional) = std::move(*child);
      return {};
    }
    // Custom keywords are looked up after the built-in ones, so a binding cannot replace "type" or
    // "pattern". If a name is bound twice, the first binding is used.
    for (const auto& [keyword, factory] : options_.keywords) {
      if (keyword != name) continue;
      auto checker = factory(value, pointer(location_));
      if (!checker) return fail(checker.error());
      node.custom.emplace_back(name, std::move(*checker));
      return {};
    }
    return fail(fmt::format("unknown keyword '{}'", name));
  }

  // Takes one name or a list of names and runs each through the same helper. ["string","null"]
  // sets two bits and gives the names "string,null"; a name whose bit is already set is refused.
  std::expected<void, std::string> type(Node& node, const json& value) {
    auto add = [&](const json& v) -> std::expected<void, std::string> {
      if (!v.is_string()) return fail("\"type\" must name types as strings");
      const auto& name = v.get_ref<const std::string&>();
      auto bit = type_bit(name);
      if (!bit) return fail(fmt::format("unknown type '{}'", name));
      if (node.types & *bit) return fail(fmt::format("\"type\" names '{}' twice", name));
      node.types |= *bit;
      if (!node.type_names.empty()) node.type_names += ',';
      node.type_names += name;
      return {};
    };
    if (value.is_array()) {
      if (value.empty()) return fail("\"type\" must not be empty");
      for (const auto& v : value) {
        if (auto r = add(v); !r) return r;
      }
      return {};
    }
    return add(value);
  }

  // Held by reference, so the options must outlive the Compiler; compile_schema keeps it as a
  // local for a single call.
  const CompileOptions& options_;
  std::vector<std::string> location_;
};

// Walks an instance through a compiled schema, collecting failures; in
// quick mode it stops at the first one.
class Walker {
 public:
  // A null list selects quick mode. Otherwise the list is borrowed and must outlive the walk.
  explicit Walker(std::vector<SchemaFailure>* out) : out_(out) {}

  bool failed() const { return failed_; }

  void walk(const Node& node, const json& v) {
    if (node.constant) {
      if (!*node.constant) fail("false", "", "no value is allowed here");
      return;
    }
    // A wrong type does not end a collecting walk. With type "integer", enum [1] and minimum 0,
    // the value "x" fails "type" and "enum" but not "minimum", since bounds are applied to numbers
    // alone.
    if (node.types != 0 && !has_type(v, node.types)) {
      fail("type", node.type_names,
           fmt::format("must be of type {}", node.type_names));
    }
    if (stop()) return;
    if (node.enum_values) enum_check(node, v);
    if (stop()) return;
    if (v.is_number()) numbers(node, v);
    if (stop()) return;
    if (v.is_string()) strings(node, v.get_ref<const std::string&>());
    if (stop()) return;
    if (v.is_object()) object(node, v);
    if (stop()) return;
    if (v.is_array() && node.items) {
      for (std::size_t i = 0; i < v.size() && !stop(); ++i) {
        path_.push_back(std::to_string(i));
        walk(*node.items, v[i]);
        path_.pop_back();
      }
    }
    for (const auto& [name, checker] : node.custom) {
      if (stop()) return;
      // Quick mode asks is_valid and spares the message. A checker's two methods must agree, or
      // the schema's own is_valid and validate would contradict each other.
      if (out_ == nullptr) {
        if (!checker->is_valid(v)) failed_ = true;
      } else if (auto message = checker->validate(v)) {
        fail(name, "", *message);
      }
    }
  }

 private:
  // True only in quick mode after a failure. While collecting it stays false, so the checks go on.
  bool stop() const { return failed_ && out_ == nullptr; }

  void fail(std::string_view keyword, std::string detail, std::string message) {
    // Set before the null test, because in quick mode this flag is the whole result.
    failed_ = true;
    if (out_ == nullptr) return;
    out_->push_back(SchemaFailure{pointer(path_), std::string(keyword), std::move(detail),
                                  std::move(message)});
  }

  void enum_check(const Node& node, const json& v) {
    for (const auto& allowed : *node.enum_values) {
      if (json_equal(v, allowed)) return;
    }
    fail("enum", node.enum_strings,
         fmt::format("must be one of {}", json(*node.enum_values).dump()));
  }

  void numbers(const Node& node, const json& v) {
    // Non-finite floats never come out of a JSON text; refuse them outright.
    const bool finite = !v.is_number_float() || std::isfinite(v.get<double>());
    // The finite test comes first, so compare_numbers is not reached with a non-finite instance.
    // Such a value fails each bound that is set, but passes here if the schema has none.
    if (node.minimum && (!finite || compare_numbers(v, *node.minimum) < 0)) {
      const auto bound = node.minimum->dump();
      fail("minimum", bound, fmt::format("must be greater than or equal to {}", bound));
    }
    if (stop()) return;
    if (node.maximum && (!finite || compare_numbers(v, *node.maximum) > 0)) {
      const auto bound = node.maximum->dump();
      fail("maximum", bound, fmt::format("must be less than or equal to {}", bound));
    }
  }

  void strings(const Node& node, const std::string& s) {
    // Counting reads the whole string, so it is done once and only if a limit is set.
    if (node.min_length || node.max_length) {
      const auto length = code_point_count(s);
      if (node.min_length && length < *node.min_length) {
        fail("minLength", std::to_string(*node.min_length),
             fmt::format("must be at least {} characters long", *node.min_length));
      }
      if (stop()) return;
      if (node.max_length && length > *node.max_length) {
        fail("maxLength", std::to_string(*node.max_length),
             fmt::format("must be at most {} characters long", *node.max_length));
      }
      if (stop()) return;
    }
    if (node.pattern && !node.pattern->search(s)) {
      fail("pattern", node.pattern->source(),
           fmt::format("must match the pattern \"{}\"", node.pattern->source()));
    }
  }

  void object(const Node& node, const json& v) {
    for (const auto& [name, child] : node.properties) {
      if (stop()) return;
      auto it = v.find(name);
      // A missing member is no failure here; its absence matters to "required" alone.
      if (it == v.end()) continue;
      path_.push_back(name);
      walk(*child, *it);
      path_.pop_back();
    }
    for (const auto& name : node.required) {
      if (stop()) return;
      if (!v.contains(name)) fail("required", name, fmt::format("\"{}\" is a required property", name));
    }
    if (!node.additional) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (stop()) return;
      // Declared members were checked above, so they are passed over here even when their own
      // schema failed.
      if (node.property(it.key()) != nullptr) continue;
      // An absent constant does not equal false, so ordinary schemas and true go on to the walk
      // below. With "a" declared, {"a":1,"b":2} fails at the object's own location with detail
      // "b".
      if (node.additional->constant == false) {
        // The object is at fault, not the member: report it there.
        fail("additionalProperties", it.key(),
             fmt::format("additional property \"{}\" is not allowed", it.key()));
        continue;
      }
      path_.push_back(it.key());
      walk(*node.additional, it.value());
      path_.pop_back();
    }
  }

  std::vector<SchemaFailure>* out_;
  std::vector<std::string> path_;
  // Nothing resets this flag, so a Walker serves one instance.
  bool failed_ = false;
};

// ---- binaryType / binaryLength ---------------------------------------------

class BinaryTypeChecker final : public KeywordChecker {
 public:
  bool is_valid(const json& v) const override { return buffer_byte_count(v).has_value(); }
  std::optional<std::string> validate(const json& v) const override {
    if (is_valid(v)) return std::nullopt;
    return "must be a Buffer";
  }
};

// A value that is no buffer at all gets the same message as a buffer of the wrong size.
class BinaryLengthChecker final : public KeywordChecker {
 public:
  explicit BinaryLengthChecker(std::uint64_t length) : length_(length) {}
  bool is_valid(const json& v) const override {
    auto n = buffer_byte_count(v);
    return n && *n == length_;
  }
  std::optional<std::string> validate(const json& v) const override {
    if (is_valid(v)) return std::nullopt;
    return fmt::format("must be a Buffer of {} bytes", length_);
  }

 private:
  std::uint64_t length_;
};

}  // namespace

std::expected<CompiledSchema, std::string> compile_schema(const json& schema,
                                                         const CompileOptions& options) {
  Compiler compiler(options);
  auto root = compiler.compile(schema, true);
  if (!root) return std::unexpected(root.error());
  // The shared pointer takes its deleter here, where Node is a complete type; the header merely
  // declares it.
  return CompiledSchema(std::shared_ptr<const Node>(std::move(*root)));
}

// An empty list means the instance is valid.
std::vector<SchemaFailure> CompiledSchema::validate(const json& instance) const {
  std::vector<SchemaFailure> failures;
  Walker(&failures).walk(*root_, instance);
  return failures;
}

bool CompiledSchema::is_valid(const json& instance) const {
  Walker walker(nullptr);
  walker.walk(*root_, instance);
  return !walker.failed();
}

// {"__buf":"0aFF"} gives 2, while "abc" is refused for its odd length and "zz" for its digits.
// Empty hex gives 0, which is a valid buffer and differs from an absent result.
std::optional<std::size_t> buffer_byte_count(const json& v) {
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  auto it = v.find("__buf");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto& hex = it->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return std::nullopt;
  for (char c : hex) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return std::nullopt;
  }
  return hex.size() / 2;
}

// Built on the first call and kept for the rest of the program, so the returned reference can be
// held. The language makes this initialization safe when several threads call at once.
const CompileOptions& store_compile_options() {
  static const CompileOptions options{{
      {"binaryLength",
       [](const json& value, std::string_view) -> std::expected<std::unique_ptr<KeywordChecker>, std::string> {
         // Only an integer written as such: 32.0 and -1 are refused.
         if (value.is_number_unsigned()) {
           return std::make_unique<BinaryLengthChecker>(value.get<std::uint64_t>());
         }
         // The library's parser stores non-negative integers as unsigned, so this branch serves
         // schemas built in code from signed values.
         if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
           return std::make_unique<BinaryLengthChecker>(
               static_cast<std::uint64_t>(value.get<std::int64_t>()));
         }
         // The text carries no location, because the Compiler's fail appends it; that is why the
         // location parameter is unnamed.
         return std::unexpected("`binaryLength` must be a non-negative integer");
       }},
      {"binaryType",
       [](const json& value, std::string_view) -> std::expected<std::unique_ptr<KeywordChecker>, std::string> {
         // false is refused rather than read as "no check".
         if (value.is_boolean() && value.get<bool>()) return std::make_unique<BinaryTypeChecker>();
         return std::unexpected("`binaryType` must be `true`");
       }},
  }};
  return options;
}

}  // namespace document_store
