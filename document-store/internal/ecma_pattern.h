// JSON Schema "pattern" values are ECMAScript regular expressions. We run
// them through RE2, whose matching time is linear in the input, so that a
// string sent by a peer can never stall the process. This header turns the
// ECMAScript syntax into RE2 syntax and refuses what RE2 cannot honour
// (back-references, look-around) instead of matching something else.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace document_store {

// RE2 syntax for an ECMAScript pattern (read in Unicode mode), or a
// description of why it cannot be carried over.
std::expected<std::string, std::string> ecma_to_re2(std::string_view pattern);

// A compiled pattern; matching is an unanchored search, as JSON Schema
// asks. Safe to share between threads.
class EcmaPattern {
 public:
  static std::expected<EcmaPattern, std::string> compile(std::string_view pattern);

  bool search(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  EcmaPattern(std::string source, std::shared_ptr<const re2::RE2> re)
      : source_(std::move(source)), re_(std::move(re)) {}

  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace document_store
