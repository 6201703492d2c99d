// Message catalogues: one JSON document per language, mapping dotted message
// keys to texts in the message format of format.h. The English ("en") and
// Finnish ("fi") catalogues are compiled into the program.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace i18n::catalog {

// One message.
struct Entry {
  std::string text;                // in the message format
  std::optional<std::string> note;  // guidance for translators
  // In a translation: the first 8 lower-case hex digits of the SHA-256 of
  // the English text it was made from.
  std::optional<std::string> src;

  bool operator==(const Entry&) const = default;
};

// Why a catalogue document did not load. The text is the JSON reader's
// message, with the line and column where the reader knows them.
struct LoadError {
  std::string text;
  const std::string& message() const { return text; }
};

// One parsed catalogue.
struct LocaleFile {
  std::string name;                                     // "English", "Suomi"
  std::map<std::string, std::string, std::less<>> glossary;
  std::map<std::string, Entry, std::less<>> messages;  // ordered by key bytes

  // Reads a catalogue document: an object with "name" (string, required),
  // "glossary" (object of strings, optional) and "messages" (object of
  // {"text", "note", "src"} objects, required). A named member given twice
  // fails the whole document; a message key or glossary term given twice
  // keeps its later value; other members are ignored.
  static std::expected<LocaleFile, LoadError> parse(std::string_view json);
};

// The loaded catalogues, by id in byte order.
using Catalogues = std::map<std::string, LocaleFile, std::less<>>;

// A catalogue as carried in the program: its id and its JSON text.
struct Embedded {
  std::string_view id;
  std::string_view text;
};

// The catalogues compiled into the program, in table order: "en", "fi".
extern const std::span<const Embedded> EMBEDDED;

// Parses each entry; one that fails is reported once on standard error as
// "[i18n] <id>.json: <error>" and left out, the others still load.
Catalogues load(std::span<const Embedded> entries);

// The embedded catalogues, loaded on the first call and kept unchanged for
// the rest of the process. Safe to call from any thread.
const Catalogues& catalogues();

}  // namespace i18n::catalog
