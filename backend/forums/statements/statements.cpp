/*
 * Turns forum statement documents into what the listings show. statement_rows reads a forum's
 * rendered rows and keeps the valid ones, live reduces each group to its newest row and drops
 * withdrawn ones, and summarise_live counts and collects per subject; summarise runs the three in
 * that order and adds the caller's contacts. A group is one author, subject, kind and
 * discriminator. react_method uses the same discriminator to find the statement it edits, so a
 * change to it has to suit both sides. The later stages work on pointers into the row vector,
 * which must outlive them.
 */
#include "backend/forums/statements/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "backend/core_bridge.h"
#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "document-store/internal/json.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend::forums::statements {

namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace {

// None for a missing entry, one that is not bytes, or bytes of the wrong length.
std::optional<Hash> hash_entry(const cb::Value& doc, std::string_view key) {
  const cb::Value* value = doc.find(key);
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return Hash::from_bytes(value->as_bytes());
}

std::optional<std::string> text_entry(const cb::Value& doc, std::string_view key) {
  const cb::Value* value = doc.find(key);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->as_text();
}

// A number may arrive as an integer or as a float, which goes through saturating_i64; other types
// give none.
std::optional<std::int64_t> i64_entry(const cb::Value& doc, std::string_view key) {
  const cb::Value* value = doc.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return value->if_i64();
  if (value->is_float()) return saturating_i64(value->as_float());
  return std::nullopt;
}

cb::Value bytes_of(const cb::Bytes& b) { return cb::Value(b); }

// Needs s.note to be set; both callers test it first.
cb::Value note_entry(const Statement& s) { return map({{"uid", bytes_of(s.uid)}, {"note", cb::Value(*s.note)}}); }

}  // namespace

// Reads leniently and has no failure result: a missing or mistyped field becomes none or empty,
// and only a boolean true counts as withdrawn. Judging the result is left to statement_valid.
Statement Statement::from_doc(const Hash& hash, const cb::Value& doc) {
  const cb::Value* uid = doc.find("uid");
  const cb::Value* withdrawn = doc.find("withdrawn");
  return Statement{.hash = hash,
                   .uid = uid != nullptr && uid->is_bytes() ? uid->as_bytes() : cb::Bytes{},
                   .forum = hash_entry(doc, "forum"),
                   .kind = text_entry(doc, "kind").value_or(""),
                   .subject = hash_entry(doc, "subject"),
                   .subject_type = text_entry(doc, "subjectType").value_or(""),
                   .score = i64_entry(doc, "score"),
                   .label = text_entry(doc, "label"),
                   .fallacy = text_entry(doc, "fallacy"),
                   .note = text_entry(doc, "note"),
                   .withdrawn = withdrawn != nullptr && withdrawn->is_bool() && withdrawn->as_bool()};
}

// Tells apart the statements one author may hold on a subject within a kind. Scores share the
// empty string, so +1 and -1 fall into one group and replace each other, while decisions with two
// different labels form two groups. None means the statement belongs to no group, as with a mark
// that has only a note.
std::optional<std::string> discriminator(const Statement& s) {
  if (s.kind == "annotation") return s.fallacy;
  if (s.kind == "score") return std::string();
  return s.label;
}

// Asks the core for its identities and splits them into own and contacts, the latter in listed
// order without repeats. Malformed entries are skipped, whereas a failed call or an answer that is
// not an array is an error.
std::expected<Contacts, std::string> contact_uids(const app_base::Services& services) {
  auto listed = call_quon(services, "identity.list", cb::Value(cb::Array{}));
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->is_array()) return std::unexpected(std::string("identity.list: not an array"));
  Contacts out;
  std::set<cb::Bytes> seen;
  for (const cb::Value& entry : listed->as_array()) {
    if (!entry.is_map()) continue;
    const cb::Value* uid = entry.find("uid");
    if (uid == nullptr || !uid->is_bytes()) continue;
    const cb::Value* privkey = entry.find("privkey");
    // Only a boolean true makes an identity the user's own; an entry with privkey missing or of
    // another type counts as a contact.
    if (privkey != nullptr && privkey->is_bool() && privkey->as_bool()) {
      out.own.insert(uid->as_bytes());
    } else if (seen.insert(uid->as_bytes()).second) {
      out.contacts.push_back(uid->as_bytes());
    }
  }
  return out;
}

// Gives none when the hash has the wrong length or the content does not parse to a map, so callers
// can skip the row.
std::optional<Row> Row::from_rendered(const cb::Bytes& hash_bytes, const std::string& content) {
  auto hash = Hash::from_bytes(hash_bytes);
  if (!hash) return std::nullopt;
  auto doc = ds::json_string_to_cbor(content);
  if (!doc || !doc->is_map()) return std::nullopt;
  Row row{.document = std::move(*doc), .statement = {}};
  // Read from row.document, since *doc has been moved from by now.
  row.statement = Statement::from_doc(*hash, row.document);
  row.created_at = i64_entry(row.document, "createdAt").value_or(0);
  // A row without updatedAt competes in its group with its creation time, or with 0 when that is
  // missing too.
  row.updated_at = i64_entry(row.document, "updatedAt").value_or(row.created_at);
  return row;
}

cb::Value Row::to_cbor() const {
  cb::Value doc = document;
  // Written into the copy even when the document has no such entry, so readers get an explicit
  // true or false.
  if (cb::Map* entries = doc.if_map()) set_cbor_entry(*entries, "withdrawn", cb::Value(statement.withdrawn));
  return doc_with_hash(bytes_value(statement.hash).as_bytes(), std::move(doc));
}

// The subjectType a statement claims must match the kind its subject has in types: a forumPost
// statement on a comment's hash, or on a hash not listed, is invalid. A person is not looked up
// there, so identity passes on forum and subject alone.
bool statement_valid(const Statement& s, const Hash& forum, const SubjectTypes& types) {
  if (s.forum != forum || !s.subject) return false;
  auto kind_is = [&](Kind kind) {
    auto found = types.find(*s.subject);
    return found != types.end() && found->second == kind;
  };
  if (s.subject_type == "forumPost") return kind_is(Kind::Post);
  if (s.subject_type == "forumComment") return kind_is(Kind::Comment);
  return s.subject_type == "identity";
}

SubjectTypes valid_types(std::span<const Contribution> list, const HashSet& valid) {
  SubjectTypes out;
  for (const Contribution& c : list) {
    // Hashes outside valid are left out, which makes statement_valid reject post and comment
    // statements about them.
    if (valid.contains(c.hash)) out.emplace(c.hash, c.kind);
  }
  return out;
}

// Gives the forum's valid statements, withdrawn ones included, since live needs those to settle
// each group.
std::expected<std::vector<Row>, std::string> statement_rows(const DocumentStore& store, RenderedDb& db,
                                                            const Hash& forum, const Hash& license) {
  auto listed = contributions(store, db, forum, license);
  if (!listed) return std::unexpected(std::move(listed.error()));
  SubjectTypes types;
  for (const forums::Row& row : *listed) types.emplace(row.contribution.hash, row.contribution.kind);

  std::lock_guard lock(db.lock);
  const sq::SqlValue params[] = {forum.to_hex()};
  auto read = db.conn.query<DocRow>(
      fmt::format("SELECT hash, content FROM \"{}\"\n              WHERE json_extract(content, '$.forum.__buf') = ?1",
                  ds::render_sqlite::table_ident("forumStatement")),
      params, read_doc_row);
  if (!read) return std::unexpected("forumStatement: " + read.error().message());
  std::vector<Row> out;
  for (const DocRow& raw : *read) {
    auto row = Row::from_rendered(raw.hash, raw.content);
    // An unreadable or invalid row is dropped and does not fail the listing.
    if (row && statement_valid(row->statement, forum, types)) out.push_back(std::move(*row));
  }
  return out;
}

// Returns pointers into rows, so the caller must keep that vector alive and unchanged. Ungrouped
// statements come first, then one row per group in the order the groups were first met.
std::vector<const Row*> live(const std::vector<Row>& rows) {
  std::vector<const Row*> alone;
  std::vector<const Row*> groups;
  // The group's key: its four parts, each prefixed by its length.
  std::unordered_map<std::string, std::size_t> slot;
  for (const Row& row : rows) {
    const Statement& s = row.statement;
    auto disc = discriminator(s);
    // Nothing can supersede a row outside the groups, so its own withdrawn flag decides.
    if (!s.subject || !disc) {
      if (!s.withdrawn) alone.push_back(&row);
      continue;
    }
    // The lengths keep neighbouring parts from running together: "ab" and "c" give 2:ab1:c, while
    // "a" and "bc" give 1:a2:bc.
    std::string key;
    for (std::string_view part :
         {std::string_view(reinterpret_cast<const char*>(s.uid.data()), s.uid.size()),
          std::string_view(reinterpret_cast<const char*>(s.subject->bytes().data()), s.subject->bytes().size()),
          std::string_view(s.kind), std::string_view(*disc)}) {
      key += fmt::format("{}:", part.size());
      key += part;
    }
    auto [at, added] = slot.try_emplace(std::move(key), groups.size());
    if (added) {
      groups.push_back(&row);
    } else if (row.updated_at > groups[at->second]->updated_at) {
      // Replaces the winner in its place; on equal times the row read first stays.
      groups[at->second] = &row;
    }
  }
  // Withdrawn rows are dropped only once each group has its winner. With a live row at time 10 and
  // a withdrawn one at 20 the group shows nothing; filtering earlier would bring the old row back.
  for (const Row* row : groups) {
    if (!row->statement.withdrawn) alone.push_back(row);
  }
  return alone;
}

// Expects rows that went through live, so that an author counts once per score or label. A subject
// without statements still gets an entry, with zeros and empty lists.
cb::Array summarise_live(std::span<const Row* const> live_rows, const cb::Bytes& caller,
                         const std::set<cb::Bytes>& contacts, std::span<const Hash> subjects) {
  struct LabelEntry {
    std::int64_t count = 0;
    bool mine = false;
    cb::Array by_contacts;
    cb::Array notes;
  };
  struct FallacyEntry {
    cb::Array by;
    cb::Array notes;
  };
  cb::Array out;
  out.reserve(subjects.size());
  for (const Hash& subject : subjects) {
    std::int64_t up = 0;
    std::int64_t down = 0;
    std::int64_t my_score = 0;
    std::map<std::string, LabelEntry> labels;
    std::map<std::string, FallacyEntry> fallacies;
    cb::Array mine;
    for (const Row* row : live_rows) {
      const Statement& s = row->statement;
      if (s.subject != subject) continue;
      const bool by_caller = s.uid == caller;
      // Marks have no branch below, so they appear only here, for their own author.
      if (by_caller) mine.push_back(row->to_cbor());
      if (s.kind == "annotation" && s.fallacy) {
        FallacyEntry& entry = fallacies[*s.fallacy];
        entry.by.push_back(bytes_of(s.uid));
        if (s.note) entry.notes.push_back(note_entry(s));
      } else if (s.kind == "score") {
        if (s.score == 1) ++up;
        if (s.score == -1) ++down;
        if (by_caller) my_score = s.score.value_or(0);
      } else if (s.kind == "decision" && s.label) {
        LabelEntry& entry = labels[*s.label];
        ++entry.count;
        // The caller is tested first and so is not listed in byContacts.
        if (by_caller) {
          entry.mine = true;
        } else if (contacts.contains(s.uid)) {
          entry.by_contacts.push_back(bytes_of(s.uid));
        }
        if (s.note) entry.notes.push_back(note_entry(s));
      }
    }
    std::vector<std::pair<std::string, LabelEntry>> by_count(std::make_move_iterator(labels.begin()),
                                                             std::make_move_iterator(labels.end()));
    // The map hands the labels over in name order, and the stable sort keeps it for equal counts:
    // a with 2, b with 5 and c with 2 come out as b, a, c.
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    cb::Array label_list;
    for (auto& [label, e] : by_count) {
      label_list.push_back(map({{"label", cb::Value(label)},
                                {"count", cb::Value(e.count)},
                                {"mine", cb::Value(e.mine)},
                                {"byContacts", cb::Value(std::move(e.by_contacts))},
                                {"notes", cb::Value(std::move(e.notes))}}));
    }
    cb::Array fallacy_list;
    for (auto& [fallacy, e] : fallacies) {
      fallacy_list.push_back(map({{"fallacy", cb::Value(fallacy)},
                                  {"by", cb::Value(std::move(e.by))},
                                  {"notes", cb::Value(std::move(e.notes))}}));
    }
    out.push_back(map({{"subject", bytes_value(subject)},
                       {"scoreUp", cb::Value(up)},
                       {"scoreDown", cb::Value(down)},
                       {"myScore", cb::Value(my_score)},
                       {"labels", cb::Value(std::move(label_list))},
                       {"fallacies", cb::Value(std::move(fallacy_list))},
                       {"mine", cb::Value(std::move(mine))}}));
  }
  return out;
}

std::expected<cb::Array, std::string> summarise(const DocumentStore& store, RenderedDb& db,
                                                const app_base::Services& services, const cb::Bytes& caller,
                                                const Hash& forum, std::span<const Hash> subjects) {
  std::vector<Row> rows;
  // Without a follow there is no license to read by; rows stays empty and each subject gets a
  // zeroed summary.
  if (auto follow = follow_of(store, caller, forum)) {
    auto read = statement_rows(store, db, forum, follow->license);
    if (!read) return std::unexpected(std::move(read.error()));
    rows = std::move(*read);
  }
  const std::vector<const Row*> in_force = live(rows);
  std::set<cb::Bytes> contacts;
  // The core is asked only when there are statements to match against the contacts.
  if (!in_force.empty()) {
    // Without the core's list the summaries stand, only byContacts is empty.
    if (auto listed = contact_uids(services)) contacts.insert(listed->contacts.begin(), listed->contacts.end());
  }
  return summarise_live(in_force, caller, contacts, subjects);
}

}  // namespace ostrel_backend::forums::statements
