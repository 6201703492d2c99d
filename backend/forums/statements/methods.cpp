/*
 * Handles three requests about statements on forum posts, comments and people: making or toggling
 * one, summarising those on a list of subjects, and listing the caller's own marks on a person.
 * Writing runs in stages: the arguments are checked first, then the caller's follow and the
 * subject, then the share is built, and only then is an earlier statement looked up and a document
 * inserted or edited. Writes go through the store, while the rendered database serves listings and
 * settles which of several stored duplicates counts. The two reading handlers take their grouping
 * and validity rules from statements.cpp.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "backend/forums/statements/statements.h"
#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "backend/schemas/forum.h"
#include "backend/text.h"
#include "common/text.h"
#include "document-store/operators.h"
#include "document-store/schema.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend::forums::statements {

namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace {

// The 400 answer when one of the five required arguments is missing or has the wrong shape; fields
// marked ? may be left out.
constexpr std::string_view kExpectedReact =
    "expected {uid, key, kind, subjectType, subject: 32 bytes, score?, label?, fallacy?, note?, share?}";
constexpr std::string_view kExpectedStatements = "expected {uid, key: 32 bytes, subjects: [hash]}";
constexpr std::string_view kExpectedNotes = "expected {uid, key: 32 bytes, subject: 32 bytes}";
// Counted in characters after trimming, so a note of exactly 1000 passes and one of 1001 is
// refused.
constexpr std::size_t kMaxNoteChars = 1000;

// A refusal: the code and text of the answer.
struct Refusal {
  int code;
  std::string text;
};

// The request's checked fields.
struct Request {
  cb::Bytes uid;
  // Taken from the argument `key`.
  Hash forum;
  std::string kind;
  std::string subject_type;
  Hash subject;
  // After read_request this is 1 or -1 for kind score and none for the other kinds.
  std::optional<std::int64_t> score;
  std::optional<std::string> label;
  std::optional<std::string> fallacy;
  std::optional<std::string> note;  // trimmed, none when nothing remains
};

// Checks 1 to 11, which need nothing but the arguments.
std::expected<Request, Refusal> read_request(const Args& args) {
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  auto kind = args.text("kind");
  auto subject_type = args.text("subjectType");
  auto subject = args.hash("subject");
  // One answer covers all five required fields; past this line they can be dereferenced.
  if (!uid || !key || !kind || !subject_type || !subject) {
    return std::unexpected(Refusal{400, std::string(kExpectedReact)});
  }
  auto refuse = [](std::string_view text) { return std::unexpected(Refusal{400, std::string(text)}); };
  if (!in(KINDS, *kind)) return refuse("unknown kind");
  if (!in(SUBJECT_TYPES, *subject_type)) return refuse("unknown subjectType");
  // uid, kind and subject_type are moved out here, so the checks below must read r and not the
  // locals.
  Request r{.uid = std::move(*uid),
            .forum = *key,
            .kind = std::move(*kind),
            .subject_type = std::move(*subject_type),
            .subject = *subject,
            .score = args.integer("score"),
            .label = args.text("label"),
            .fallacy = args.text("fallacy"),
            .note = std::nullopt};
  // A blank note is treated as no note, which decides checks below: a mark without a label whose
  // note is only spaces is refused, and so is the label misleading with such a note.
  if (auto note = args.text("note")) {
    const std::string_view trimmed = text::trim(*note);
    if (!trimmed.empty()) r.note = std::string(trimmed);
  }
  if (r.kind == "score") {
    // An absent score differs from both values, so it is refused here as well.
    if (r.score != 1 && r.score != -1) return refuse("score must be +1 or -1");
    if (r.label) return refuse("label is only for kinds decision and mark");
  } else {
    if (r.kind == "mark" && !r.label && !r.note) return refuse("a mark needs a label or a note");
    if (r.kind == "decision" && !r.label) return refuse("a decision needs a label");
    if (r.kind == "annotation" && !r.fallacy) return refuse("an annotation needs a fallacy");
    if (r.score) return refuse("score is only for kind score");
    if (r.label && r.kind != "mark" && r.kind != "decision") return refuse("label is only for kinds decision and mark");
  }
  // Stands outside the branches above because it has to hold for kind score too.
  if (r.fallacy && r.kind != "annotation") return refuse("fallacy is only for kind annotation");
  if (r.label && !in(LABELS, *r.label)) return refuse("unknown label");
  if (r.fallacy && !in(FALLACIES, *r.fallacy)) return refuse("unknown fallacy");
  if (r.label == "misleading" && !r.note) return refuse("misleading needs a note saying why");
  if (r.note && text::char_count(*r.note) > kMaxNoteChars) return refuse("note is longer than 1000 characters");
  if (r.subject_type == "identity" && r.kind != "mark" && r.kind != "decision") {
    return refuse("a person can only be the subject of a mark or a decision");
  }
  return r;
}

// The share value the request names, or its kind's default.
std::expected<cb::Value, Refusal> share_value(const app_base::Services& services, const Request& r,
                                              const std::optional<std::string>& given) {
  // A given share is matched exactly as sent. Otherwise a mark stays with its author, an
  // annotation or a decision about a person goes to the contacts, and the rest, such as a score or
  // a decision on a post, is public.
  std::string share;
  if (given) {
    share = *given;
  } else if (r.kind == "mark") {
    share = "self";
  } else if (r.kind == "annotation" || (r.kind == "decision" && r.subject_type == "identity")) {
    share = "contacts";
  } else {
    share = "public";
  }
  if (share == "public") return share_public();
  if (share == "self") return map({{"self", cb::Value(true)}});
  if (share == "contacts") {
    // The contact list is fixed into the document: users holds the uids known now, so a contact
    // added later is not covered until the share is written again. If the listing fails, the
    // request is refused and no share is built.
    auto contacts = contact_uids(services);
    if (!contacts) return std::unexpected(Refusal{500, contacts.error()});
    cb::Map users;
    for (const cb::Bytes& uid : contacts->contacts) users.emplace_back(cb::Value(hex_encode(uid)), cb::Map{});
    return map({{"users", cb::Value(std::move(users))}});
  }
  return std::unexpected(Refusal{
      400, fmt::format("share must be \"self\", \"contacts\" or \"public\", got {}", common::debug_quote(share))});
}

// Builds the document for a first insert. The dereferences rely on read_request: a score has its
// value, a decision its label and an annotation its fallacy. No withdrawn entry is written, as
// Statement::from_doc reads its absence as false.
cb::Value new_statement(const Request& r, cb::Value share) {
  std::vector<std::pair<std::string, cb::Value>> entries = {{"uid", cb::Value(r.uid)},
                                                            {"forum", bytes_value(r.forum)},
                                                            {"kind", cb::Value(r.kind)},
                                                            {"subjectType", cb::Value(r.subject_type)},
                                                            {"subject", bytes_value(r.subject)}};
  if (r.kind == "score") entries.emplace_back("score", cb::Value(*r.score));
  if (r.label) entries.emplace_back("label", cb::Value(*r.label));
  if (r.kind == "decision") {
    // The effect follows from the label and is left out when effect_of gives none for it.
    if (auto effect = effect_of(*r.label)) entries.emplace_back("effect", cb::Value(*effect));
  }
  if (r.kind == "annotation") entries.emplace_back("fallacy", cb::Value(*r.fallacy));
  if (r.note) entries.emplace_back("note", cb::Value(*r.note));
  entries.emplace_back("share", std::move(share));
  entries.emplace_back("write", ds::extract_write_rules(schemas::forum_statement_schema()));
  return map(std::move(entries));
}

// Of the author's statements of the request's group that the store holds,
// the one the listings show: the greatest updatedAt among the rendered
// rows, the first read on ties; the first found when none is rendered.
std::expected<std::optional<std::pair<Hash, ds::Document>>, std::string> earlier_statement(const DocumentStore& store,
                                                                                           RenderedDb& db,
                                                                                           const Request& r,
                                                                                           const std::string& disc) {
  // The filter covers the whole group except the discriminator, which sits in label or fallacy
  // depending on the kind and is compared in the loop below. Withdrawn statements are not filtered
  // out, since react_method restores them in place.
  auto found = store.find(ds::Filter()
                              .eq("_type", cb::Value("forumStatement"))
                              .eq("uid", cb::Value(r.uid))
                              .eq("forum", bytes_value(r.forum))
                              .eq("subject", bytes_value(r.subject))
                              .eq("kind", cb::Value(r.kind)));
  if (!found) return std::unexpected("statement lookup: " + found.error().message());
  std::unordered_map<Hash, std::size_t> candidates;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const Statement s = Statement::from_doc((*found)[i].first, (*found)[i].second.doc.value());
    if (discriminator(s) != disc) continue;
    candidates.emplace(s.hash, i);
    if (!first) first = i;
  }
  if (!first) return std::nullopt;
  std::optional<std::size_t> chosen;
  // A single match needs no tie-break, so the rendered database is locked and read only for two or
  // more.
  if (candidates.size() > 1) {
    std::lock_guard lock(db.lock);
    const sq::SqlValue params[] = {r.forum.to_hex()};
    auto read = db.conn.query<DocRow>(
        fmt::format("SELECT hash, content FROM \"{}\" WHERE json_extract(content, '$.forum.__buf') = ?1",
                    ds::render_sqlite::table_ident("forumStatement")),
        params, read_doc_row);
    std::int64_t newest = 0;
    // A failed read counts as no rows; chosen then stays empty and the first match is used.
    for (const DocRow& raw : read.value_or(std::vector<DocRow>{})) {
      auto hash = Hash::from_bytes(raw.hash);
      if (!hash || !candidates.contains(*hash)) continue;
      auto row = Row::from_rendered(raw.hash, raw.content);
      if (!row) continue;
      // `!chosen` admits the first row even when its time is 0 or less. The strict comparison
      // keeps the earlier row on ties: with times 10, 30 and 30 the second row wins, the same rule
      // as in live.
      if (!chosen || row->updated_at > newest) {
        chosen = candidates.at(*hash);
        newest = row->updated_at;
      }
    }
  }
  auto& [hash, stored] = (*found)[chosen.value_or(*first)];
  return std::pair{hash, std::move(stored.doc)};
}

}  // namespace

// Makes, changes, restores or withdraws one statement, depending on what the author already has in
// its group. Sending score +1 three times inserts it, withdraws it and restores it; sending -1
// while +1 is in force rewrites the score of the same document. Repeating a request is therefore a
// toggle, and callers must not resend one that succeeded. The answer gives the document's hash and
// whether it ended up withdrawn.
void react_method(const app_base::Services& services, RenderedDb& db, app_base::SignalBus& bus, const cb::Value& value,
                  sdk::Reply& reply) {
  DocumentStore& store = *services.store;
  const Args args(value);
  auto request = read_request(args);
  if (!request) return reply.error_msg(request.error().code, request.error().text);
  const Request& r = *request;
  // Only a follower may write; the follow also supplies the license that the subject's is compared
  // with below.
  auto follow = follow_of(store, r.uid, r.forum);
  if (!follow) return reply.error_msg(400, "not following this forum");
  if (r.subject_type != "identity") {
    // Three outcomes are kept apart: the lookup failed, nothing is stored under the hash, or a
    // document was found.
    auto subject = store.get(r.subject);
    if (!subject) return reply.error_msg(500, "subject lookup: " + subject.error().message());
    if (!*subject) return reply.error_msg(404, "subject not found");
    if ((*subject)->doc_type() != r.subject_type) return reply.error_msg(400, "subject is not of subjectType");
    // Kind::Post is passed for comments too; the type was compared above, and only forum and
    // license of the result are used here.
    const Contribution c = Contribution::from_doc(r.subject, Kind::Post, (*subject)->value());
    if (c.forum != r.forum || c.license != follow->license) {
      return reply.error_msg(400, "subject is not a contribution of this forum");
    }
  }
  // Worked out before it is known whether the call inserts, edits or withdraws, so an unknown
  // share or a failed contact listing stops a withdrawal as well.
  auto share = share_value(services, r, args.text("share"));
  if (!share) return reply.error_msg(share.error().code, share.error().text);

  // A mark without a label is a note of its own each time.
  const std::optional<std::string> disc =
      r.kind == "score" ? std::string() : (r.kind == "annotation" ? r.fallacy : r.label);
  std::optional<std::pair<Hash, ds::Document>> earlier;
  // Without a discriminator there is no group to search, and the insert below runs.
  if (disc) {
    auto found = earlier_statement(store, db, r, *disc);
    if (!found) return reply.error_msg(500, found.error());
    earlier = std::move(*found);
  }
  if (!earlier) {
    auto added = store.insert("forumStatement", ds::Document(new_statement(r, std::move(*share))), r.uid);
    if (!added) return reply.error_msg(500, "forum.react: " + added.error().message());
    // Emitted only after the write has succeeded; the error paths return before it.
    bus.emit("peer.notify", {});
    return reply.send(map({{"hash", bytes_value(*added)}, {"withdrawn", cb::Value(false)}}));
  }

  const auto& [hash, doc] = *earlier;
  const Statement before = Statement::from_doc(hash, doc.value());
  std::vector<std::pair<std::string, cb::Value>> set;
  bool withdrawn = false;
  // Restoring keeps the document and lays the request over it: a given score or note replaces the
  // old one, an omitted note stays. Label and fallacy need no write, since the group lookup has
  // already matched them.
  if (before.withdrawn) {
    set.emplace_back("withdrawn", cb::Value(false));
    if (r.score) set.emplace_back("score", cb::Value(*r.score));
    if (r.note) set.emplace_back("note", cb::Value(*r.note));
    const cb::Value* stored_share = doc.get("share");
    if (stored_share == nullptr || *stored_share != *share) set.emplace_back("share", std::move(*share));
  } else if (r.kind == "score" && before.score != r.score) {
    // A changed vote edits the score alone; note and share keep their stored values.
    set.emplace_back("score", cb::Value(*r.score));
  } else {
    // The same statement sent again while in force takes it back. Its other fields stay in the
    // document, so a later restore still finds them.
    set.emplace_back("withdrawn", cb::Value(true));
    withdrawn = true;
  }
  auto update = ds::Update::from_cbor_map(map({{"$set", map(std::move(set))}}));
  if (!update) return reply.error_msg(500, "forum.react update: " + update.error().message());
  // The filter names one hash, so other stored duplicates of the group keep their state.
  auto edited = store.edit(ds::Filter().by_hash(hash), *update, r.uid);
  if (!edited) return reply.error_msg(500, "forum.react: " + edited.error().message());
  bus.emit("peer.notify", {});
  reply.send(map({{"hash", bytes_value(hash)}, {"withdrawn", cb::Value(withdrawn)}}));
}

// Answers one summary per requested subject, in the order asked and with duplicates repeated. A
// caller who does not follow the forum gets zeroed summaries and no error.
void statements_method(const app_base::Services& services, RenderedDb& db, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  const cb::Array* listed = args.array("subjects");
  if (!uid || !key || listed == nullptr) return reply.error_msg(400, kExpectedStatements);
  std::vector<Hash> subjects;
  subjects.reserve(listed->size());
  for (const cb::Value& subject : *listed) {
    // One entry that is not bytes or has the wrong length refuses the whole list, before any
    // statement is read.
    auto hash = subject.is_bytes() ? Hash::from_bytes(subject.as_bytes()) : std::nullopt;
    if (!hash) return reply.error_msg(400, "subjects: 32-byte hashes");
    subjects.push_back(*hash);
  }
  auto summaries = summarise(*services.store, db, services, *uid, *key, subjects);
  if (!summaries) return reply.error_msg(500, summaries.error());
  reply.send(cb::Value(std::move(*summaries)));
}

// Lists the caller's own marks on one person in this forum, labelled or not, newest first. Marks
// by other authors are left out.
void notes_method(const DocumentStore& store, RenderedDb& db, const cb::Value& value, sdk::Reply& reply) {
  const Args args(value);
  auto uid = args.bytes("uid");
  auto key = args.hash("key");
  auto subject = args.hash("subject");
  if (!uid || !key || !subject) return reply.error_msg(400, kExpectedNotes);
  auto follow = follow_of(store, *uid, *key);
  // Not following gives an empty list here, where react_method answers 400.
  if (!follow) return reply.send(cb::Value(cb::Array{}));
  auto rows = statement_rows(store, db, *key, follow->license);
  if (!rows) return reply.error_msg(500, rows.error());
  std::vector<const Row*> notes;
  // live returns pointers into rows, so rows must stay alive and unchanged until the answer is
  // built.
  for (const Row* row : live(*rows)) {
    const Statement& s = row->statement;
    if (s.uid == *uid && s.kind == "mark" && s.subject_type == "identity" && s.subject == *subject) {
      notes.push_back(row);
    }
  }
  // The stable sort keeps the order live gave for equal creation times.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Row* a, const Row* b) { return a->created_at > b->created_at; });
  cb::Array out;
  out.reserve(notes.size());
  for (const Row* row : notes) out.push_back(row->to_cbor());
  reply.send(cb::Value(std::move(out)));
}

}  // namespace ostrel_backend::forums::statements
