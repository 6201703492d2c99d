/*
 * Checks the JSON catalogue reader on small inline texts, then the embedded English and Finnish
 * catalogues as a whole. The first half feeds LocaleFile::parse and load with good and broken
 * input and compares entries, error texts and positions. The second half expands a compact key
 * list from a data file, compares it with the loaded keys, and uses format::parse to compare the
 * placeholders of each Finnish message with those of its English one. Counts, sample texts and
 * source digests are pinned as literals, so a change to a catalogue can need a matching change
 * here.
 */
#include "i18n/catalog.h"
#include "i18n/format.h"

#include "common/crypto.h"
#include "common/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace i18n::catalog {
namespace {

// ---------------------------------------------------------------------------
// The reader's rules

TEST(I18nLocaleFileTest, ReadsNamedMembersAndIgnoresTheRest) {
  // Names count only at their own level: the "messages" inside "extra" and the "text" inside
  // "more" have the wrong type for a catalogue, yet cause no error. The real "name" comes after
  // the messages, so member order doesn't matter either.
  const auto f = LocaleFile::parse(R"({
    "extra": {"deep": [1, {"x": null}], "messages": 5},
    "messages": {
      "b.key": {"text": "B", "note": null, "flag": true, "more": [{"text": 1}]},
      "a.key": {"text": "A", "note": "shown on the home page", "src": "864c855e"}
    },
    "name": "Test",
    "version": 3
  })");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->name, "Test");
  EXPECT_TRUE(f->glossary.empty());
  ASSERT_EQ(f->messages.size(), 2u);
  EXPECT_EQ(f->messages.begin()->first, "a.key");  // ordered by key
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(f->messages.at("a.key"), (Entry{"A", "shown on the home page", "864c855e"}));
  // A null note and an absent src both read as nullopt.
  EXPECT_EQ(f->messages.at("b.key"), (Entry{"B", std::nullopt, std::nullopt}));
}

// Keys and terms are data, so a repeat overwrites. The fixed members such as "name" or "text" are
// treated differently: repeating one is an error, as the cases below show.
TEST(I18nLocaleFileTest, RepeatedMessageKeyOrGlossaryTermKeepsTheLaterValue) {
  const auto f = LocaleFile::parse(R"({"name": "T",
    "glossary": {"trash": "first", "trash": "second"},
    "messages": {"k": {"text": "first"}, "k": {"text": "second", "note": "n"}}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->glossary.at("trash"), "second");
  EXPECT_EQ(f->messages.at("k"), (Entry{"second", "n", std::nullopt}));
}

// One broken catalogue text and the error it must give. The name becomes the end of the test's
// name, so it must be unique and made of letters and digits.
struct BadCase {
  const char* name;
  const char* json;
  const char* error;  // the whole text, or a part of it for the reader's own syntax errors
};

class LocaleFileErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(LocaleFileErrorTest, Fails) {
  const auto f = LocaleFile::parse(GetParam().json);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().message().find(GetParam().error), std::string::npos) << f.error().message();
}

// Null is a valid value for "note" and "src" but not for "name" or "text". SrcTwice repeats a
// null, so a duplicate has to be noticed by the member's presence, not by whether a value was
// stored. In the syntax case, the second line has two spaces, the quoted "messages" in columns 3
// to 12, a colon, a space, the brace in 15 and the stray comma in 16.
INSTANTIATE_TEST_SUITE_P(
    I18n, LocaleFileErrorTest,
    testing::Values(
        BadCase{"NoName", R"({"messages": {}})", "missing member \"name\""},
        BadCase{"NoMessages", R"({"name": "T"})", "missing member \"messages\""},
        BadCase{"NoText", R"({"name": "T", "messages": {"k": {"note": "n"}}})",
                "missing member \"text\" in message \"k\""},
        BadCase{"NameTwice", R"({"name": "T", "messages": {}, "name": "U"})", "duplicate member \"name\""},
        BadCase{"MessagesTwice", R"({"name": "T", "messages": {}, "messages": {}})",
                "duplicate member \"messages\""},
        BadCase{"GlossaryTwice", R"({"name": "T", "glossary": {}, "glossary": {}, "messages": {}})",
                "duplicate member \"glossary\""},
        BadCase{"TextTwice", R"({"name": "T", "messages": {"k": {"text": "a", "text": "b"}}})",
                "duplicate member \"text\" in message \"k\""},
        BadCase{"SrcTwice", R"({"name": "T", "messages": {"k": {"text": "a", "src": null, "src": null}}})",
                "duplicate member \"src\" in message \"k\""},
        BadCase{"NameNotString", R"({"name": 1, "messages": {}})",
                "invalid type for \"name\": a number, expected a string"},
        BadCase{"NameNull", R"({"name": null, "messages": {}})",
                "invalid type for \"name\": null, expected a string"},
        BadCase{"GlossaryValueNotString", R"({"name": "T", "glossary": {"a": []}, "messages": {}})",
                "invalid type for glossary term \"a\": an array, expected a string"},
        BadCase{"MessageNotObject", R"({"name": "T", "messages": {"k": "text"}})",
                "invalid type for message \"k\": a string, expected an object"},
        BadCase{"TextNull", R"({"name": "T", "messages": {"k": {"text": null}}})",
                "invalid type for \"text\" in message \"k\": null, expected a string"},
        BadCase{"NoteNumber", R"({"name": "T", "messages": {"k": {"text": "a", "note": 2}}})",
                "invalid type for \"note\" in message \"k\": a number, expected a string or null"},
        BadCase{"NotAnObject", R"(["name"])", "invalid type: an array, expected a catalogue object"},
        BadCase{"SyntaxErrorNamesLineAndColumn", "{\"name\": \"T\",\n  \"messages\": {,}}", "line 2, column 16"},
        BadCase{"TrailingCharacters", R"({"name": "T", "messages": {}} x)", "expected end of input"},
        BadCase{"Empty", "", "unexpected end of input"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(I18nLocaleFileTest, OwnErrorsNameLineAndColumn) {
  const auto dup = LocaleFile::parse("{\n  \"name\": \"T\",\n  \"messages\": {\n    \"k\": {\"text\": \"a\", \"text\": \"b\"}}}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate member \"text\" in message \"k\" at line 4, column 29");
  const auto type = LocaleFile::parse("{\"name\": 12, \"messages\": {}}");
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "invalid type for \"name\": a number, expected a string at line 1, column 12");
}

// One bad catalogue must not cost the others: load reports it on stderr under its id and goes on
// with the rest. A missing member can only be known once the object ends, hence column 16, the
// last brace of the "bad" text.
TEST(I18nLoadTest, BadCatalogueIsReportedAndLeftOut) {
  const Embedded table[] = {
      {"zz", R"({"name": "Last", "messages": {}})"},
      {"bad", R"({"messages": {}})"},
      {"aa", R"({"name": "First", "messages": {"k": {"text": "v"}}})"},
  };
  // The capture has to start before load writes its report, and is ended before the first
  // assertion, so a failed check can't leave stderr captured.
  testing::internal::CaptureStderr();
  const Catalogues map = load(table);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[i18n] bad.json: missing member \"name\" at line 1, column 16\n");
  // Fatal on a wrong size, since begin and rbegin below need a filled map.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "aa");  // by id, not table order
  EXPECT_EQ(map.rbegin()->first, "zz");
}

// ---------------------------------------------------------------------------
// The embedded catalogues

// The expected English keys live in tests/data/english_keys.txt, one family
// a paragraph in the compact form KeyList expands.
std::string read_key_list(const char* name) {
  const std::string path = std::string(I18N_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so works only
  // in void functions. On a failed open the result is an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Expands a key list: a.{b, c}.d stands for a.b.d and a.c.d.
class KeyList {
 public:
  // family -> its keys, each with the family prefix.
  static std::map<std::string, std::vector<std::string>> parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> out;
    KeyList p(text);
    for (;;) {
      p.skip();
      // Whitespace is skipped first, so a trailing newline at the end of the file doesn't start
      // another family.
      if (p.i_ >= text.size()) break;
      const std::string family = p.name();
      p.skip();
      // "(263): " or "(111 of 263): "
      p.i_ = text.find("): ", p.i_) + 3;
      // The list ends at the first item with no comma after it, which is how the parser knows the
      // family is over. Blank lines between paragraphs are only whitespace to it, but a trailing
      // comma would pull the next family's name into this list.
      std::vector<std::string> keys = p.list();
      for (std::string& k : keys) k = family + "." + k;
      // A family listed twice keeps only its later paragraph.
      out[family] = std::move(keys);
    }
    return out;
  }

 private:
  explicit KeyList(std::string_view t) : t_(t) {}

  void skip() {
    while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
  }
  // Reads letters, digits and underscores. When there are none it records a failure and returns an
  // empty name without moving on.
  std::string name() {
    const std::size_t start = i_;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_')) ++i_;
    EXPECT_LT(start, i_) << "name expected at " << t_.substr(i_, 20);
    return std::string(t_.substr(start, i_ - start));
  }
  // One or more sequences separated by commas. It serves both a whole family and the inside of a
  // brace group, and leaves the closing brace for sequence() to consume.
  std::vector<std::string> list() {
    std::vector<std::string> items;
    for (;;) {
      for (std::string& s : sequence()) items.push_back(std::move(s));
      skip();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      return items;
    }
  }
  // Atoms joined by dots, where an atom is a name or a braced list. Each atom multiplies the
  // results so far: a.{b, c}.d goes from "a" to "a.b", "a.c" and then to "a.b.d", "a.c.d". Groups
  // nest, since list() calls back into this method.
  std::vector<std::string> sequence() {
    // A single empty string, not an empty vector: the loop below pairs each result with each atom,
    // and with no results to start from it would yield nothing.
    std::vector<std::string> result{""};
    for (bool first = true;; first = false) {
      skip();
      std::vector<std::string> atom;
      if (t_[i_] == '{') {
        ++i_;
        atom = list();
        skip();
        EXPECT_EQ(t_[i_], '}');
        ++i_;
      } else {
        atom = {name()};
      }
      std::vector<std::string> next;
      for (const std::string& r : result)
        for (const std::string& a : atom) next.push_back(first ? a : r + "." + a);
      result = std::move(next);
      // The dot must follow its atom directly, while whitespace after the dot is skipped on the
      // next round. That lets a long key wrap after a dot.
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      return result;
    }
  }

  // Not owned: the text has to live until parse returns. The keys handed back are copies.
  std::string_view t_;
  std::size_t i_ = 0;
};

std::set<std::string> keys_of(const LocaleFile& f) {
  std::set<std::string> keys;
  for (const auto& [k, e] : f.messages) keys.insert(k);
  return keys;
}

// A key's family is what precedes its first dot, so "schema.profile.field" counts under "schema".
// A key with no dot counts as its own family.
std::map<std::string, std::size_t> family_counts(const std::set<std::string>& keys) {
  std::map<std::string, std::size_t> counts;
  for (const std::string& k : keys) ++counts[k.substr(0, k.find('.'))];
  return counts;
}

// Access by at(), so a catalogue that failed to load makes the test throw instead of comparing
// against an empty one.
class I18nEmbeddedTest : public testing::Test {
 protected:
  const LocaleFile& en() const { return catalogues().at("en"); }
  const LocaleFile& fi() const { return catalogues().at("fi"); }
};

TEST_F(I18nEmbeddedTest, TableAndMap) {
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(EMBEDDED.size(), 2u);
  EXPECT_EQ(EMBEDDED[0].id, "en");
  EXPECT_EQ(EMBEDDED[1].id, "fi");
  testing::internal::CaptureStderr();
  const Catalogues& map = catalogues();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // both load
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "en");
  EXPECT_EQ(en().name, "English");
  EXPECT_EQ(fi().name, "Suomi");
  // The glossaries are independent of each other in size, unlike the message keys, which must
  // match.
  EXPECT_EQ(en().glossary.size(), 5u);
  EXPECT_EQ(fi().glossary.size(), 36u);
  EXPECT_EQ(en().glossary.at("trash"), "Where deleted items wait and can be restored.");
  EXPECT_EQ(fi().glossary.at("read cursor"), "lukukohta");
  // Pretty-printed UTF-8 JSON with two-space indentation.
  EXPECT_TRUE(EMBEDDED[0].text.starts_with("{\n  \""));
}

TEST_F(I18nEmbeddedTest, KeySetsAreExactlyTheListedOnes) {
  // The view passed to parse points into a temporary string that lives to the end of this
  // statement, which is long enough.
  const auto english = KeyList::parse(read_key_list("english_keys.txt"));
  std::set<std::string> want;
  for (const auto& [family, keys] : english) {
    // The keys come as a vector so that a repeat within a family still shows; the set below would
    // swallow it.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << family;
    want.insert(keys.begin(), keys.end());
  }
  // A new English key has to be added to the key file, to this total, and to its family's count if
  // that is among those below.
  EXPECT_EQ(want.size(), 1878u);
  EXPECT_EQ(keys_of(en()), want);

  // A few rows of the per-family counts.
  const auto counts = family_counts(keys_of(en()));
  EXPECT_EQ(counts.size(), 53u);
  EXPECT_EQ(counts.at("action"), 263u);
  EXPECT_EQ(counts.at("schema"), 327u);
  EXPECT_EQ(counts.at("settings"), 177u);
  EXPECT_EQ(counts.at("forums"), 124u);
}

// What a message takes from its caller: each argument with its kind and,
// for a plural or select, its case keys; nested ones too. A translation
// must take exactly the same, or the UI passes it values it never shows or
// leaves a placeholder unfilled.
std::multiset<std::string> arguments_of(const format::Parts& parts) {
  // A multiset, so that using an argument twice differs from using it once.
  std::multiset<std::string> out;
  for (const format::Part& p : parts) {
    // A plural's number is left out on purpose: a language may write out "one item" without the
    // digit, and the case is still chosen from the same argument.
    if (p.kind == format::Part::Kind::Text || p.kind == format::Part::Kind::Hash) continue;
    std::string sig = p.text;
    if (p.kind != format::Part::Kind::Arg) {
      // Sorted by the set, so the order in which a translation writes its cases makes no
      // difference.
      std::set<std::string> keys;
      for (const format::Branch& b : p.cases) keys.insert(b.key);
      sig += p.kind == format::Part::Kind::Plural ? ", plural:" : ", select:";
      for (const std::string& k : keys) sig += " " + k;
      // Nested arguments carry the path to them. "{s, select, a {by {who}} other {O}}" gives "s,
      // select: a other" and "s[a] who", so moving {who} to another case counts as a change.
      for (const format::Branch& b : p.cases)
        for (const std::string& inner : arguments_of(b.parts)) out.insert(p.text + "[" + b.key + "] " + inner);
    }
    out.insert(std::move(sig));
  }
  return out;
}

TEST_F(I18nEmbeddedTest, EveryEnglishKeyHasFinnishTakingTheSameArguments) {
  EXPECT_EQ(keys_of(fi()), keys_of(en()));
  for (const auto& [key, entry] : en().messages) {
    const auto finnish = fi().messages.find(key);
    // Already reported by the key comparison above.
    if (finnish == fi().messages.end()) continue;
    const auto e = format::parse(entry.text);
    const auto f = format::parse(finnish->second.text);
    if (!e || !f) continue;  // the parse test names these
    EXPECT_EQ(arguments_of(*f), arguments_of(*e)) << key;
  }
}

// Guards arguments_of itself, since a comparison that called everything equal would let the
// catalogue test pass unnoticed.
TEST(I18nArgumentsTest, TellsApartWhatATranslationCanGetWrong) {
  struct Case {
    const char* english;
    const char* translation;
    bool same;
  };
  const Case cases[] = {
      {"Hello {name}", "Hei {name}", true},
      {"{a} and {b}", "{b} ja {a}", true},  // order is the language's own
      {"Hello {name}", "Hei {nimi}", false},
      {"Hello {name}", "Hei", false},
      {"{n, plural, one {# item} other {# items}}", "{n, plural, other {# kohdetta} one {# kohde}}", true},
      {"{n, plural, one {# item} other {# items}}", "{n, plural, one {kohde} other {kohteita}}", true},
      {"{n, plural, =0 {none} one {#} other {#}}", "{n, plural, one {#} other {#}}", false},
      {"{n, plural, one {#} other {#}}", "{n, select, one {#} other {#}}", false},
      {"{n}", "{n, plural, one {#} other {#}}", false},
      {"{s, select, a {A} other {O}}", "{s, select, b {A} other {O}}", false},
      {"{s, select, a {by {who}} other {O}}", "{s, select, a {tekijä} other {O}}", false},
  };
  for (const Case& c : cases) {
    const auto e = format::parse(c.english);
    const auto t = format::parse(c.translation);
    ASSERT_TRUE(e && t) << c.english << " | " << c.translation;
    EXPECT_EQ(arguments_of(*t) == arguments_of(*e), c.same) << c.english << " | " << c.translation;
  }
}

TEST_F(I18nEmbeddedTest, EveryMessageParsesAndCarriesItsNoteOrSource) {
  for (const auto& [id, file] : catalogues()) {
    for (const auto& [key, entry] : file.messages) {
      EXPECT_FALSE(entry.text.empty()) << id << " " << key;
      const auto parts = format::parse(entry.text);
      // The streamed part runs only when the check fails, so error() is never asked of a message
      // that parsed.
      EXPECT_TRUE(parts.has_value()) << id << " " << key << ": " << parts.error().message();
    }
  }
  for (const auto& [key, entry] : en().messages) {
    // English is the source: it explains each text in a note and has no src. Finnish is the other
    // way round, its src being required.
    EXPECT_TRUE(entry.note.has_value() && !entry.note->empty()) << key;
    EXPECT_FALSE(entry.src.has_value()) << key;
  }
  for (const auto& [key, entry] : fi().messages) {
    ASSERT_TRUE(entry.src.has_value()) << key;
    const std::string& english = en().messages.at(key).text;
    // The src is the first 8 hex digits, or 4 bytes, of the SHA-256 of the English text. Changing
    // an English text therefore fails here until the Finnish entry gets the new digest, which is
    // the moment to recheck the translation.
    const auto digest = common::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(english.data()), english.size()});
    EXPECT_EQ(*entry.src, common::hex_encode(digest).substr(0, 8)) << key;
  }
  // A fixed value, so the digest is also checked against something this test didn't compute.
  EXPECT_EQ(fi().messages.at("notify.someone").src, "864c855e");
}

TEST_F(I18nEmbeddedTest, TextsTheBackendRenders) {
  struct Row {
    const char* key;
    const char* en;
    const char* fi;
    const char* note;
  };
  const Row rows[] = {
      {"notify.newMessage.title", "New message in {title}", "Uusi viesti: {title}",
       "OS notification title; {title} is the discussion's name."},
      {"notify.newMessage.body", "{author}: {text}", "{author}: {text}",
       "OS notification body: who wrote, then the start of their message. Change only the punctuation, if the "
       "language needs."},
      {"notify.newMessage.fold", "{count, plural, one {# new message} other {# new messages}}",
       "{count, plural, one {# uusi viesti} other {# uutta viestiä}}",
       "Last line of an OS notification that collects several messages from one discussion; count is 2 or more."},
      {"notify.someone", "Someone", "Joku", "Stands in for an author whose name isn't known yet, in notifications."},
      {"notify.unnamedDiscussion", "Discussion", "Keskustelu",
       "Stands in for a discussion that has no name, in notification titles."},
  };
  // Only the English note is compared.
  for (const Row& r : rows) {
    EXPECT_EQ(en().messages.at(r.key).text, r.en) << r.key;
    EXPECT_EQ(en().messages.at(r.key).note, r.note) << r.key;
    EXPECT_EQ(fi().messages.at(r.key).text, r.fi) << r.key;
  }
  // A sample of the type-schema texts, in both languages where both exist.
  EXPECT_EQ(en().messages.at("schema.profile.field.alias.placeholder").text, "Your name...");
  EXPECT_EQ(en().messages.at("schema.invite.field.profileHash.description").text,
            "Set by invitee on accept — so inviter can pull the profile");
  EXPECT_EQ(fi().messages.at("schema.presentation.action.delete.confirm").text, "Poistetaanko tämä esitys?");
  EXPECT_EQ(fi().messages.at("schema.workspace.field.alwaysOn.label").text, "Aina päällä olevat laitteet");
  EXPECT_EQ(fi().messages.at("schema.workspace.field.name.label").text, "Nimi");
}

}  // namespace
}  // namespace i18n::catalog
