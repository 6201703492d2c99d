#include "backend/notify.h"

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "app-base/notify.h"
#include "app-base/signal_bus.h"
#include "backend/core_bridge.h"
#include "backend/rows.h"
#include "core-runner/services.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/render_sqlite.h"
#include "i18n/i18n.h"

namespace ostrel_backend::notify {

namespace {

using app_base::notifications::Key;
using app_base::notifications::Notice;
using app_base::notifications::Notifications;
using app_base::notifications::Platform;
using document_store::sqlite::Connection;
using document_store::sqlite::SqlError;
using document_store::sqlite::SqlValue;
using document_store::sqlite::Statement;

constexpr std::string_view kAppName = "Ostrel";
constexpr std::size_t kExcerptLimit = 160;

// The process-wide slot, filled once under its lock. It is never destroyed:
// it holds the first app's services, whose store would otherwise write to
// its database from an exit handler, after the crypto library is gone.
std::mutex slot_mutex;
std::shared_ptr<NotifierState>& slot = *new std::shared_ptr<NotifierState>();

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point starting at `i` of UTF-8 text, and its length in bytes;
// a byte that starts no valid sequence stands for itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return {b0, 1};
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(s[i + k])) return {b0, 1};
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property (a stable set).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty once leading and trailing white space is ignored.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = code_point_at(s, i);
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

// A column that holds TEXT or NULL gives its text or none; any other
// storage class (a name peers wrote as a number, say) counts as not a text.
std::expected<std::optional<std::string>, SqlError> text_or_none(const Statement& st, int column) {
  auto text = st.optional_text(column);
  if (!text && text.error().kind == SqlError::Kind::InvalidColumnType) return std::optional<std::string>();
  return text;
}

struct Identities {
  std::set<cbor::Bytes> own;
  std::map<cbor::Bytes, std::string> names;
};

// The core's answer to identity.list as the own set and the names map; an
// answer that is not an array gives both empty.
Identities identities_from(const cbor::Value& answer) {
  Identities out;
  const cbor::Array* list = answer.if_array();
  if (list == nullptr) return out;
  for (const cbor::Value& identity : *list) {
    const cbor::Value* uid = identity.find("uid");
    if (uid == nullptr || !uid->is_bytes()) continue;
    if (const cbor::Value* name = identity.find("name"); name != nullptr && name->is_text())
      out.names.insert_or_assign(uid->as_bytes(), name->as_text());
    if (const cbor::Value* key = identity.find("privkey"); key != nullptr && key->is_bool() && key->as_bool())
      out.own.insert(uid->as_bytes());
  }
  return out;
}

// The cached identities while they are fresh; otherwise asks the core,
// without holding the cache's lock, and stores what it said (the last of
// two racing threads wins).
Identities identities(NotifierState& state) {
  {
    std::lock_guard lock(state.identities_mutex);
    const IdentityCache& cache = state.identities;
    // A clock that reads earlier than the refresh counts as no time passed.
    if (cache.refreshed_at && state.now() - *cache.refreshed_at < kIdentityCacheLifetime)
      return {cache.own, cache.names};
  }
  Identities fresh;
  if (state.core) {
    if (auto answer = call_quon(*state.core, "identity.list", cbor::Array{})) fresh = identities_from(*answer);
  }
  std::lock_guard lock(state.identities_mutex);
  state.identities.own = fresh.own;
  state.identities.names = fresh.names;
  state.identities.refreshed_at = state.now();
  return fresh;
}

const cbor::Bytes* bytes_entry(const cbor::Value& doc, std::string_view key) {
  const cbor::Value* v = doc.find(key);
  return v != nullptr ? v->if_bytes() : nullptr;
}

// The discussion a comment's parent belongs to: the parent itself, or the
// discussion of the comment it replies to. Two levels only.
std::optional<std::pair<cbor::Bytes, Discussion>> find_discussion(Connection& conn, const cbor::Bytes& parent) {
  if (Discussion d = discussion_name(conn, parent); d.found) return std::pair{parent, std::move(d)};
  const SqlValue params[] = {parent};
  auto row = conn.query_first<std::optional<std::string>>(
      "SELECT json_extract(content, '$.parent.__buf') FROM comment WHERE hash = ?", params,
      [](const Statement& st) { return text_or_none(st, 0); });
  const std::optional<std::string> grandparent = row ? row->value_or(std::nullopt) : std::nullopt;
  if (!grandparent) return std::nullopt;
  auto hash = hex_decode(*grandparent);
  if (!hash) return std::nullopt;
  if (Discussion d = discussion_name(conn, *hash); d.found) return std::pair{std::move(*hash), std::move(d)};
  return std::nullopt;
}

// The author's name from their profile: the alias unless it is blank, else
// first and last name. A blank alias stands for none: it must not hide the
// real name. None when neither gives a name that is not blank.
std::optional<std::string> profile_name(Connection& conn, const cbor::Bytes& uid) {
  struct Row {
    std::optional<std::string> alias;
    bool alias_is_other = false;  // present but not a text
    std::string full_name;
  };
  const SqlValue params[] = {hex_encode(uid)};
  auto row = conn.query_first<Row>(
      "SELECT json_extract(content, '$.alias'),\n"
      "       TRIM(COALESCE(json_extract(content, '$.firstname'), '') || ' ' ||\n"
      "            COALESCE(json_extract(content, '$.lastname'), ''))\n"
      "  FROM profile WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
      params, [](const Statement& st) -> std::expected<Row, SqlError> {
        Row r;
        auto alias = st.optional_text(0);
        if (alias) {
          r.alias = std::move(*alias);
        } else if (alias.error().kind == SqlError::Kind::InvalidColumnType) {
          r.alias_is_other = true;
        } else {
          return std::unexpected(std::move(alias.error()));
        }
        auto full = st.text(1);
        if (!full) return std::unexpected(std::move(full.error()));
        r.full_name = std::move(*full);
        return r;
      });
  if (!row || !*row) return std::nullopt;
  const Row& r = **row;
  // An alias of another kind is the query's value as it stands: not a name.
  if (r.alias_is_other) return std::nullopt;
  if (r.alias && !is_blank(*r.alias)) return r.alias;
  if (!is_blank(r.full_name)) return r.full_name;
  return std::nullopt;
}

// One comment: a notice for its discussion, or nothing.
void notify_comment(NotifierState& state, const cbor::Value& comment) {
  const std::int64_t position = created_at(comment);
  if (position < state.started_ms) return;
  const cbor::Bytes* author = bytes_entry(comment, "uid");
  if (author == nullptr) return;
  const Identities known = identities(state);
  if (known.own.contains(*author)) return;
  const cbor::Bytes* parent = bytes_entry(comment, "parent");
  if (parent == nullptr || !state.rendered) return;

  cbor::Bytes key;
  std::string title_name;
  std::string author_name;
  {
    std::lock_guard lock(state.rendered->lock);
    auto found = find_discussion(state.rendered->conn, *parent);
    if (!found) return;
    key = std::move(found->first);
    title_name = found->second.name ? *found->second.name : i18n::t("notify.unnamedDiscussion");
    if (auto name = profile_name(state.rendered->conn, *author)) {
      author_name = std::move(*name);
    } else if (auto it = known.names.find(*author); it != known.names.end()) {
      author_name = it->second;
    } else {
      author_name = i18n::t("notify.someone");
    }
  }

  Notice notice;
  const cbor::Value* text = comment.find("comment");
  if (text != nullptr && text->is_text() && !text->as_text().empty()) {
    notice.body = i18n::t("notify.newMessage.body", {{"author", author_name}, {"text", excerpt(text->as_text())}});
  } else {
    notice.body = author_name;
  }
  notice.title = i18n::t("notify.newMessage.title", {{"title", title_name}});
  notice.fold = fold_text;
  notice.position = position;
  state.notifications->post(key, notice);
}

}  // namespace

std::shared_ptr<NotifierState> create_state(std::shared_ptr<app_base::SignalBus> bus,
                                            std::shared_ptr<core_runner::services::Services> core,
                                            std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
                                            std::shared_ptr<Platform> platform) {
  auto state = std::make_shared<NotifierState>();
  state->notifications = Notifications::create(
      std::string(kAppName), [bus = std::move(bus)](const Key& key) {
        if (bus) open_signal(*bus, key);
      }, std::move(platform));
  state->core = std::move(core);
  state->rendered = std::move(rendered);
  state->started_ms = now_ms();
  return state;
}

std::shared_ptr<Notifications> notification_config(std::shared_ptr<app_base::SignalBus> bus,
                                                   std::shared_ptr<core_runner::services::Services> core,
                                                   std::shared_ptr<document_store::render_sqlite::RenderedDb> rendered,
                                                   std::shared_ptr<Platform> platform) {
  std::lock_guard lock(slot_mutex);
  if (!slot) {
    if (!platform) platform = Platform::process(std::string(kAppName));
    slot = create_state(std::move(bus), std::move(core), std::move(rendered), std::move(platform));
  }
  return slot->notifications;
}

std::shared_ptr<NotifierState> notifier() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

void release_notifier() {
  std::shared_ptr<NotifierState> gone;
  {
    std::lock_guard lock(slot_mutex);
    gone = std::move(slot);
  }
}

void notifier_thread(std::shared_ptr<NotifierState> state, std::vector<cbor::Value> comments) {
  if (!state) return;
  for (const cbor::Value& comment : comments) notify_comment(*state, comment);
}

std::int64_t created_at(const cbor::Value& comment) {
  const cbor::Value* v = comment.find("createdAt");
  if (v == nullptr) return 0;
  if (v->is_float()) return saturating_i64(v->as_float());
  return v->if_i64().value_or(0);
}

Discussion discussion_name(Connection& conn, std::span<const std::uint8_t> hash) {
  const SqlValue params[] = {cbor::Bytes(hash.begin(), hash.end())};
  auto row = conn.query_first<std::optional<std::string>>(
      "SELECT json_extract(content, '$.name') FROM discussion WHERE hash = ?", params,
      [](const Statement& st) { return text_or_none(st, 0); });
  if (!row || !*row) return {};
  return {true, std::move(**row)};
}

std::string fold_text(std::uint32_t count) { return i18n::t("notify.newMessage.fold", {{"count", count}}); }

void open_signal(app_base::SignalBus& bus, const std::vector<std::uint8_t>& key) {
  bus.emit("notification.open", cbor::Array{cbor::Map{{"hash", cbor::Bytes(key)}}});
}

std::string excerpt(const std::string& text) {
  // The byte where each code point starts; the 160th start ends a 159-point cut.
  std::size_t points = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (points == kExcerptLimit - 1) cut = i;
    if (++points > kExcerptLimit) return text.substr(0, cut) + "…";
  }
  return text;
}

}  // namespace ostrel_backend::notify
