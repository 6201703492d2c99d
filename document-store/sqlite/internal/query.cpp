#include "document-store/sqlite/internal/query.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "document-store/hash.h"

namespace document_store::sqlite {

namespace {

// The head's own columns, addressed by these exact field paths.
bool is_column_field(std::string_view path) {
  return path == "hash" || path == "luid" || path == "prev_edit";
}

bool is_path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Every dot-separated segment a non-empty run of [A-Za-z0-9_$]: such a path
// means the same to SQLite's JSON path syntax as to the document model.
bool is_safe_path(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (segment.empty()) return false;
    for (char c : segment)
      if (!is_path_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_lower_hex(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::int64_t low_64_bits(cbor::i128 n) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(n)));
}

// A left-hand side of a comparison and the parameters it binds itself.
struct Operand {
  std::string sql;
  std::vector<SqlValue> params;
};

// json_extract over `doc`; the two indexed paths stay literal so that the
// expression matches the index, every other path is bound.
Operand extract(std::string json_path) {
  if (json_path == kTypePath || json_path == kParentBufPath) {
    return {fmt::format("json_extract(doc, '{}')", json_path), {}};
  }
  Operand o{"json_extract(doc, ?)", {}};
  o.params.emplace_back(std::move(json_path));
  return o;
}

bool is_parent_operand(const Operand& o) { return o.params.empty() && o.sql.find(kParentBufPath) != std::string::npos; }

std::string json_path_of(std::string_view field) { return fmt::format("$.{}", field); }

// What a value compares as: the left side for `field` and the bound value.
// Absent for a kind that has no equality here.
std::optional<std::pair<Operand, SqlValue>> equality(const std::string& field,
                                                     const cbor::Value& value) {
  if (is_column_field(field)) {
    if (!value.is_bytes()) return std::nullopt;
    return std::pair{Operand{field, {}}, SqlValue(Blob(value.as_bytes()))};
  }
  switch (value.kind()) {
    case cbor::Value::Kind::Text:
      return std::pair{extract(json_path_of(field)), SqlValue(value.as_text())};
    case cbor::Value::Kind::Integer:
      return std::pair{extract(json_path_of(field)), SqlValue(low_64_bits(value.as_integer()))};
    case cbor::Value::Kind::Bool:
      return std::pair{extract(json_path_of(field)), SqlValue(std::int64_t{value.as_bool() ? 1 : 0})};
    case cbor::Value::Kind::Bytes:
      // Byte strings are stored as {"__buf": hex} and compared by that text.
      return std::pair{extract(fmt::format("$.{}.__buf", field)),
                       SqlValue(bytes_to_lower_hex(value.as_bytes()))};
    default:
      return std::nullopt;
  }
}

// One element of an In list, bound as equality on `field` binds it; kinds
// with no equality bind NULL, which equals nothing.
SqlValue in_element(const std::string& field, const cbor::Value& value) {
  switch (value.kind()) {
    case cbor::Value::Kind::Integer: return low_64_bits(value.as_integer());
    case cbor::Value::Kind::Bool: return std::int64_t{value.as_bool() ? 1 : 0};
    case cbor::Value::Kind::Text: return value.as_text();
    case cbor::Value::Kind::Bytes:
      if (is_column_field(field)) return Blob(value.as_bytes());
      return bytes_to_lower_hex(value.as_bytes());
    default: return Null{};
  }
}

void append_params(std::vector<SqlValue>& out, std::vector<SqlValue>&& more) {
  for (SqlValue& v : more) out.push_back(std::move(v));
}

}  // namespace

std::expected<MasterWhere, std::string> build_master_where(
    std::span<const FilterPredicate> predicates) {
  MasterWhere where;
  for (const FilterPredicate& p : predicates) {
    if (!is_safe_path(p.path)) {
      return std::unexpected(fmt::format("field path not allowed in a query: {:?}", p.path));
    }
    std::string clause = "0";  // matches nothing; kept where no SQL can express the predicate
    switch (p.kind) {
      case FilterPredicate::Kind::Eq: {
        auto eq = equality(p.path, p.value);
        if (!eq) break;
        clause = eq->first.sql + " = ?";
        where.by_parent = where.by_parent || is_parent_operand(eq->first);
        append_params(where.params, std::move(eq->first.params));
        where.params.push_back(std::move(eq->second));
        break;
      }
      case FilterPredicate::Kind::IsNull: {
        if (is_column_field(p.path)) {
          clause = p.path + " IS NULL";
          break;
        }
        Operand o = extract(json_path_of(p.path));
        clause = o.sql + " IS NULL";
        append_params(where.params, std::move(o.params));
        break;
      }
      case FilterPredicate::Kind::HasKey: {
        if (!is_lower_hex(p.key)) {
          return std::unexpected(fmt::format("share key not lower-case hex: {:?}", p.key));
        }
        Operand o = extract(fmt::format("$.{}.{}", p.path, p.key));
        clause = o.sql + " IS NOT NULL";
        append_params(where.params, std::move(o.params));
        break;
      }
      case FilterPredicate::Kind::In: {
        std::optional<std::pair<Operand, SqlValue>> first;
        if (!p.values.empty()) first = equality(p.path, p.values.front());
        if (!first) break;  // an empty list, or a first value with no equality
        clause = first->first.sql + " IN (";
        where.by_parent = where.by_parent || is_parent_operand(first->first);
        for (std::size_t i = 0; i < p.values.size(); ++i) clause += i == 0 ? "?" : ",?";
        clause += ")";
        append_params(where.params, std::move(first->first.params));
        for (const cbor::Value& v : p.values) where.params.push_back(in_element(p.path, v));
        break;
      }
    }
    if (!where.sql.empty()) where.sql += " AND ";
    where.sql += clause;
  }
  return where;
}

}  // namespace document_store::sqlite
