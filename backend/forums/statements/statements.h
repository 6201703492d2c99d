// Statements: signed scores, marks, decisions and annotations by a forum's
// followers about its posts, comments and people. This holds the decoded
// statement, the contacts lookup, the listing of a forum's valid
// statements, the reduction to the statements in force and the summaries
// per subject, and the three methods forum.react, forum.statements and
// forum.notes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "backend/forums/forums.h"
#include "backend/forums/statements/vocabulary.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::forums::statements {

// A forumStatement document, decoded from the first entry of each name.
struct Statement {
  Hash hash;
  cb::Bytes uid;  // empty when the document has no byte-string uid
  std::optional<Hash> forum;
  std::string kind;
  std::optional<Hash> subject;
  std::string subject_type;
  std::optional<std::int64_t> score;  // an integer, or a float truncated (saturating)
  std::optional<std::string> label;
  std::optional<std::string> fallacy;
  std::optional<std::string> note;
  bool withdrawn = false;  // only the boolean true counts

  static Statement from_doc(const Hash& hash, const cb::Value& doc);
};

// What tells statements of one author, subject and kind apart: the fallacy
// of an annotation, nothing (the empty text) for a score, the label of the
// others; none when that entry is missing.
std::optional<std::string> discriminator(const Statement& s);

struct Contacts {
  std::vector<cb::Bytes> contacts;  // in the core's order, each once
  std::set<cb::Bytes> own;
};

// The core's identity.list split into the user's own identities (privkey
// true) and contacts. Errors: call_quon's text, or "identity.list: not an
// array".
std::expected<Contacts, std::string> contact_uids(const app_base::Services& services);

// One listed statement.
struct Row {
  cb::Value document;
  Statement statement;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // createdAt when updatedAt is no number

  // A rendered row, or none when its hash is not 32 bytes or its content
  // not a JSON object.
  static std::optional<Row> from_rendered(const cb::Bytes& hash, const std::string& content);
  // {"hash", the document's entries with "withdrawn" as the boolean flag}.
  cb::Value to_cbor() const;
};

// A valid contribution's hash and whether it is a post or a comment.
using SubjectTypes = std::unordered_map<Hash, Kind>;

bool statement_valid(const Statement& s, const Hash& forum, const SubjectTypes& types);
SubjectTypes valid_types(std::span<const Contribution> list, const HashSet& valid);

// The forum's valid statements from the rendered table, in the order read.
// Errors: those of contributions, or "forumStatement: {}".
std::expected<std::vector<Row>, std::string> statement_rows(const DocumentStore& store, RenderedDb& db,
                                                            const Hash& forum, const Hash& license);

// The rows in force: those that stand alone (no subject or no
// discriminator) in input order, then one row per group of author,
// subject, kind and discriminator (the first of the greatest updated_at)
// in the order the groups were first seen; withdrawn rows left out.
std::vector<const Row*> live(const std::vector<Row>& rows);

// The summaries of `subjects` over the live rows, as the caller sees them.
cb::Array summarise_live(std::span<const Row* const> live_rows, const cb::Bytes& caller,
                         const std::set<cb::Bytes>& contacts, std::span<const Hash> subjects);

// The summaries for a caller: empty ones when the caller does not follow
// the forum; contacts that cannot be read leave byContacts empty.
std::expected<cb::Array, std::string> summarise(const DocumentStore& store, RenderedDb& db,
                                                const app_base::Services& services, const cb::Bytes& caller,
                                                const Hash& forum, std::span<const Hash> subjects);

// The method bodies; each answers through `reply` exactly once.
void react_method(const app_base::Services& services, RenderedDb& db, app_base::SignalBus& bus, const cb::Value& args,
                  sdk::Reply& reply);
void statements_method(const app_base::Services& services, RenderedDb& db, const cb::Value& args, sdk::Reply& reply);
void notes_method(const DocumentStore& store, RenderedDb& db, const cb::Value& args, sdk::Reply& reply);

}  // namespace ostrel_backend::forums::statements
