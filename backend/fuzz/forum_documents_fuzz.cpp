// Forum documents as peers write them, read by the forum listings: the
// input's first byte picks the reader, the rest is its input.
//
// 0: a CBOR array of [kind, document] (kind 0 a post, 1 a comment, 2 a
//    follow, 3 a statement), each document named by the hash of its bytes,
//    about one forum and licence. A post is valid when it names both; a
//    comment when it does, its post is valid, and its whole reply chain
//    stays on comments of that post that are themselves valid. A statement
//    is valid only about the forum, on a subject of the type it names. The
//    statements in force are never withdrawn ones, one per author, subject,
//    kind and discriminator; the summaries have one entry per subject.
// 1: a rendered statement row's content (JSON text): read or refused.
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "backend/forums/forums.h"
#include "backend/forums/statements/statements.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace forums = ostrel_backend::forums;
namespace statements = ostrel_backend::forums::statements;
using common::Hash;

namespace {

Hash filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash(bytes);
}

const Hash kForum = filled(0xf0);
const Hash kLicense = filled(0x11);

// Whether the comment's reply chain reaches its post over valid comments
// of that post, by walking it (a chain is at most as long as the list).
bool chain_holds(const forums::Contribution& c, const std::unordered_map<Hash, const forums::Contribution*>& by_hash,
                 const forums::HashSet& valid) {
  const forums::Contribution* at = &c;
  for (std::size_t steps = 0; steps <= by_hash.size(); ++steps) {
    if (!at->reply_to) return true;
    auto target = by_hash.find(*at->reply_to);
    if (target == by_hash.end()) return false;
    const forums::Contribution& t = *target->second;
    if (t.kind != forums::Kind::Comment || t.post != c.post || !valid.contains(t.hash)) return false;
    at = &t;
  }
  return false;
}

void documents(std::span<const std::uint8_t> bytes) {
  auto input = cb::decode(bytes);
  if (!input || !input->is_array()) return;
  std::vector<forums::Contribution> list;
  std::vector<statements::Row> rows;
  forums::HashSet seen;
  for (const cb::Value& entry : input->as_array()) {
    const cb::Array* pair = entry.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].if_u64() || !(*pair)[1].is_map()) continue;
    const cb::Value& doc = (*pair)[1];
    const Hash hash = Hash::of_bytes(cb::encode(doc));
    // One document a hash, as in a store.
    if (!seen.insert(hash).second) continue;
    switch (*(*pair)[0].if_u64()) {
      case 0:
      case 1:
        list.push_back(forums::Contribution::from_doc(
            hash, *(*pair)[0].if_u64() == 0 ? forums::Kind::Post : forums::Kind::Comment, doc));
        break;
      case 2: {
        auto follow = forums::Follow::from_doc(hash, doc);
        const cb::Value* forum = doc.find("forum");
        const cb::Value* license = doc.find("license");
        const bool whole = forum != nullptr && forum->is_bytes() && forum->as_bytes().size() == 32 &&
                           license != nullptr && license->is_bytes() && license->as_bytes().size() == 32;
        FUZZ_CHECK(follow.has_value() == whole);
        break;
      }
      default:
        rows.push_back(statements::Row{.document = doc, .statement = statements::Statement::from_doc(hash, doc)});
        break;
    }
  }

  const forums::HashSet valid = forums::valid_set(kForum, kLicense, list, {});
  std::unordered_map<Hash, const forums::Contribution*> by_hash;
  for (const forums::Contribution& c : list) by_hash.emplace(c.hash, &c);
  const auto valid_of_kind = [&](const std::optional<Hash>& h, forums::Kind kind) {
    if (!h || !valid.contains(*h)) return false;
    auto found = by_hash.find(*h);
    return found != by_hash.end() && found->second->kind == kind;
  };
  for (const forums::Contribution& c : list) {
    const bool in_forum = c.forum == kForum && c.license == kLicense;
    if (c.kind == forums::Kind::Post) {
      FUZZ_CHECK(valid.contains(c.hash) == in_forum);
      continue;
    }
    // Valid exactly when it is in the forum on a valid post and replies to
    // nothing or to a valid comment of the same post ...
    const forums::Contribution* target =
        c.reply_to && by_hash.contains(*c.reply_to) ? by_hash.at(*c.reply_to) : nullptr;
    const bool replies_well =
        !c.reply_to || (valid_of_kind(c.reply_to, forums::Kind::Comment) && target->post == c.post);
    FUZZ_CHECK(valid.contains(c.hash) == (in_forum && valid_of_kind(c.post, forums::Kind::Post) && replies_well));
    // ... so that its whole chain holds.
    if (valid.contains(c.hash)) FUZZ_CHECK(chain_holds(c, by_hash, valid));
  }
  for (const Hash& h : valid) FUZZ_CHECK(by_hash.contains(h));

  const statements::SubjectTypes types = statements::valid_types(list, valid);
  std::vector<statements::Row> kept;
  for (statements::Row& row : rows) {
    if (!statements::statement_valid(row.statement, kForum, types)) continue;
    FUZZ_CHECK(row.statement.forum == kForum && row.statement.subject.has_value());
    if (row.statement.subject_type != "identity") FUZZ_CHECK(types.contains(*row.statement.subject));
    kept.push_back(std::move(row));
  }
  const std::vector<const statements::Row*> live = statements::live(kept);
  std::set<std::tuple<cb::Bytes, std::string, std::string, std::string>> groups;
  std::unordered_set<Hash> subjects;
  std::vector<Hash> asked;
  for (const statements::Row* row : live) {
    const statements::Statement& s = row->statement;
    FUZZ_CHECK(!s.withdrawn);
    auto disc = statements::discriminator(s);
    if (s.subject && subjects.insert(*s.subject).second) asked.push_back(*s.subject);
    if (s.subject && disc) FUZZ_CHECK(groups.emplace(s.uid, s.subject->to_hex(), s.kind, *disc).second);
  }
  const cb::Array summaries = statements::summarise_live(live, cb::Bytes{1}, {cb::Bytes{2}}, asked);
  FUZZ_CHECK(summaries.size() == asked.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::Input in(data, size);
  const std::uint8_t reader = in.byte();
  if (reader % 2 == 0) {
    documents(in.rest());
    return 0;
  }
  const std::string content(in.rest().begin(), in.rest().end());
  auto row = statements::Row::from_rendered(cb::Bytes(32, 0xab), content);
  if (row) FUZZ_CHECK(row->statement.hash == filled(0xab) && row->document.is_map());
  FUZZ_CHECK(!statements::Row::from_rendered(cb::Bytes(31, 0xab), content));
  return 0;
}
