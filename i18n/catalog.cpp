/*
 * Turns the text of JSON catalogues into LocaleFile values and keeps the embedded ones for the
 * whole process. LocaleFile::parse runs the JSON library's event parser over a CountingIterator,
 * and Reader receives the events, using a stack of frames and the latest key to tell where each
 * value belongs. The iterator and Reader share one count of characters read, from which errors get
 * their line and column. The first error stops the parse. load() logs a catalogue that fails and
 * goes on with the rest, and catalogues() calls it once.
 */
#include "i18n/catalog.h"

#include "common/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <iterator>
#include <vector>

namespace i18n::catalog {
namespace {

using json = nlohmann::json;

// Walks the text for the JSON reader and counts how far it has read, so that
// the catalogue's own errors can name a line and column as the reader's do.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share the counter behind `consumed`, so one iterator alone may be advanced per parse;
  // the end iterator is compared but never moved.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    // Goes through the prefix form, so a step is counted once.
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

// Builds a LocaleFile straight from the reader's events, which lets it see
// a member given twice (a document tree would silently keep one of them)
// and skip what it does not know without building it.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // Keeps a view and a pointer, so the text and the counter have to outlive the reader.
  Reader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  // Filled while events arrive, so it is complete only once the parse has succeeded.
  LocaleFile file;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  // Every known member that is not an object takes a string. A glossary term given twice is not an
  // error; the later one replaces the earlier.
  bool string(string_t& val) override {
    switch (slot()) {
      case Slot::Name: file.name = std::move(val); return true;
      case Slot::GlossaryTerm: file.glossary.insert_or_assign(key_, std::move(val)); return true;
      case Slot::Text: entry_.text = std::move(val); return true;
      case Slot::Note: entry_.note = std::move(val); return true;
      case Slot::Src: entry_.src = std::move(val); return true;
      case Slot::Ignore: return true;
      default: return wrong_type("a string");
    }
  }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::Root: stack_.push_back(Frame::Top); return true;
      case Slot::GlossaryObject: stack_.push_back(Frame::Glossary); return true;
      case Slot::MessagesObject: stack_.push_back(Frame::Messages); return true;
      case Slot::Message:
        // Copied, because key_ is about to be overwritten by the members inside the message, and
        // both the error texts and end_object still need the message's own key.
        message_key_ = key_;
        entry_ = Entry{};
        seen_text_ = seen_note_ = seen_src_ = false;
        stack_.push_back(Frame::Message);
        return true;
      case Slot::Ignore: stack_.push_back(Frame::Skip); return true;
      default: return wrong_type("an object");
    }
  }

  bool start_array(std::size_t) override {
    // No known member is an array, so an array is accepted only inside something ignored. Skip
    // then covers everything nested in it.
    if (slot() != Slot::Ignore) return wrong_type("an array");
    stack_.push_back(Frame::Skip);
    return true;
  }

  // Duplicates are refused for the named members of the catalogue and of a message. Unknown
  // members may repeat, and so may glossary terms and message keys. Inside a skipped value no name
  // counts, so a nested "name" does not mark the catalogue's own as seen.
  bool key(string_t& val) override {
    key_ = std::move(val);
    const Frame f = stack_.back();
    if (f == Frame::Top) {
      if (key_ == "name") return first(seen_name_);
      if (key_ == "glossary") return first(seen_glossary_);
      if (key_ == "messages") return first(seen_messages_);
    } else if (f == Frame::Message) {
      if (key_ == "text") return first(seen_text_);
      if (key_ == "note") return first(seen_note_);
      if (key_ == "src") return first(seen_src_);
    }
    return true;
  }

  bool end_object() override {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f == Frame::Message) {
      // Required members can be checked only at the closing brace, since they may come in any
      // order. The glossary, note and src are optional.
      if (!seen_text_) return fail(fmt::format("missing member \"text\" in message \"{}\"", message_key_));
      file.messages.insert_or_assign(message_key_, std::move(entry_));
    } else if (f == Frame::Top) {
      if (!seen_name_) return fail("missing member \"name\"");
      if (!seen_messages_) return fail("missing member \"messages\"");
    }
    return true;
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The reader's own text already names the line and column; drop only
    // its "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos)
      what.remove_prefix(close + 2);
    // Keeps the first error, and returning false ends the parse.
    if (error.empty()) error = std::string(what);
    return false;
  }

 private:
  enum class Frame { Top, Glossary, Messages, Message, Skip };
  enum class Slot {
    Root, Name, GlossaryObject, MessagesObject, GlossaryTerm, Message, Text, Note, Src, Ignore,
  };

  // What the next value is, from where the reader stands.
  Slot slot() const {
    // An empty stack means the root value is still to come. Elsewhere key_ is current whenever it
    // is consulted: within an object a key comes before each value, and arrays occur only under
    // Skip, where it is not looked at.
    if (stack_.empty()) return Slot::Root;
    switch (stack_.back()) {
      case Frame::Top:
        if (key_ == "name") return Slot::Name;
        if (key_ == "glossary") return Slot::GlossaryObject;
        if (key_ == "messages") return Slot::MessagesObject;
        return Slot::Ignore;
      case Frame::Glossary: return Slot::GlossaryTerm;
      case Frame::Messages: return Slot::Message;
      case Frame::Message:
        if (key_ == "text") return Slot::Text;
        if (key_ == "note") return Slot::Note;
        if (key_ == "src") return Slot::Src;
        return Slot::Ignore;
      case Frame::Skip: return Slot::Ignore;
    }
    return Slot::Ignore;
  }

  bool scalar(const char* found) {
    const Slot s = slot();
    if (s == Slot::Ignore) return true;
    // Compares the text and not the pointers. A null note or src counts as left out; a null
    // anywhere else that is known is a type error.
    if (found == std::string_view("null") && (s == Slot::Note || s == Slot::Src)) {
      (s == Slot::Note ? entry_.note : entry_.src).reset();
      return true;
    }
    return wrong_type(found);
  }

  bool wrong_type(const char* found) {
    switch (slot()) {
      case Slot::Root: return fail(fmt::format("invalid type: {}, expected a catalogue object", found));
      case Slot::Name: return fail(fmt::format("invalid type for \"name\": {}, expected a string", found));
      case Slot::GlossaryObject:
        return fail(fmt::format("invalid type for \"glossary\": {}, expected an object of strings", found));
      case Slot::MessagesObject:
        return fail(fmt::format("invalid type for \"messages\": {}, expected an object", found));
      case Slot::GlossaryTerm:
        return fail(fmt::format("invalid type for glossary term \"{}\": {}, expected a string", key_, found));
      case Slot::Message:
        return fail(fmt::format("invalid type for message \"{}\": {}, expected an object", key_, found));
      case Slot::Text:
        return fail(fmt::format("invalid type for \"text\" in message \"{}\": {}, expected a string",
                                message_key_, found));
      case Slot::Note:
      case Slot::Src:
        return fail(fmt::format("invalid type for \"{}\" in message \"{}\": {}, expected a string or null",
                                key_, message_key_, found));
      // The callers deal with ignored values before they get here, so this case just completes the
      // switch.
      case Slot::Ignore: return true;
    }
    return true;
  }

  // Marks a named member as read; a second one fails the document.
  bool first(bool& seen) {
    // Assigns and returns true in one step, so the parse goes on.
    if (!seen) return seen = true;
    if (stack_.back() == Frame::Message)
      return fail(fmt::format("duplicate member \"{}\" in message \"{}\"", key_, message_key_));
    return fail(fmt::format("duplicate member \"{}\"", key_));
  }

  // Fails with `text` and the line and column the reader has got to (just
  // past the key or value at fault).
  bool fail(std::string_view text) {
    if (!error.empty()) return false;
    const std::string_view read = text_.substr(0, *consumed_);
    const auto last_newline = read.rfind('\n');
    std::size_t line = 1;
    for (char c : read) line += c == '\n';
    const std::size_t column = last_newline == read.npos ? read.size() : read.size() - last_newline - 1;
    error = fmt::format("{} at line {}, column {}", text, line, column);
    return false;
  }

  std::string_view text_;
  const std::size_t* consumed_;

  std::vector<Frame> stack_;
  std::string key_;
  std::string message_key_;
  Entry entry_;
  bool seen_name_ = false, seen_glossary_ = false, seen_messages_ = false;
  bool seen_text_ = false, seen_note_ = false, seen_src_ = false;
};

}  // namespace

std::expected<LocaleFile, LoadError> LocaleFile::parse(std::string_view text) {
  std::size_t consumed = 0;
  Reader reader(text, &consumed);
  try {
    // Both iterators need the counter, but only `first` advances it.
    const CountingIterator first(text.data(), &consumed), last(text.data() + text.size(), &consumed);
    if (json::sax_parse(first, last, &reader)) return std::move(reader.file);
  } catch (const std::exception& e) {
    // Anything thrown during the parse becomes an ordinary LoadError, so the caller has one way to
    // handle failure.
    return std::unexpected(LoadError{e.what()});
  }
  // Covers a parse that stopped without recording a reason, so that the error is never blank.
  if (reader.error.empty()) reader.error = "invalid catalogue";
  return std::unexpected(LoadError{std::move(reader.error)});
}

// One bad catalogue costs only its own locale. If two entries share an id, the later one that
// parses wins.
Catalogues load(std::span<const Embedded> entries) {
  Catalogues map;
  for (const Embedded& e : entries) {
    auto file = LocaleFile::parse(e.text);
    if (!file) {
      common::logf("[i18n] {}.json: {}", e.id, file.error().message());
      continue;
    }
    map.insert_or_assign(std::string(e.id), std::move(*file));
  }
  return map;
}

const Catalogues& catalogues() {
  // Loaded by the first caller; the language makes threads that arrive meanwhile wait for it. The
  // map is const afterwards, so the reference can be read from several threads without a lock.
  static const Catalogues map = load(EMBEDDED);
  return map;
}

}  // namespace i18n::catalog
