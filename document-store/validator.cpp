#include "document-store/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "document-store/hash.h"

namespace document_store {

std::string_view change_type_name(ChangeType type) {
  switch (type) {
    case ChangeType::Set: return "Set";
    case ChangeType::Delete: return "Delete";
    case ChangeType::ArrayAdd: return "ArrayAdd";
    case ChangeType::ArrayRemove: return "ArrayRemove";
  }
  return "Set";
}

// ---- Diff -------------------------------------------------------------------

namespace {

void mix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A hash consistent with structural equality (operator==), so that array
// elements can be matched in linear time whatever a peer sends. Absent for a
// value holding a NaN: such a value equals nothing, itself included.
std::optional<std::size_t> equality_hash(const cbor::Value& v) {
  std::size_t h = static_cast<std::size_t>(v.kind());
  switch (v.kind()) {
    case cbor::Value::Kind::Integer: {
      const auto n = static_cast<cbor::u128>(v.as_integer());
      mix(h, static_cast<std::size_t>(n));
      mix(h, static_cast<std::size_t>(n >> 64));
      return h;
    }
    case cbor::Value::Kind::Bytes: {
      const auto& b = v.as_bytes();
      mix(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      return h;
    }
    case cbor::Value::Kind::Float: {
      const double d = v.as_float();
      if (d != d) return std::nullopt;
      mix(h, std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));  // -0.0 equals 0.0
      return h;
    }
    case cbor::Value::Kind::Text: mix(h, std::hash<std::string>{}(v.as_text())); return h;
    case cbor::Value::Kind::Bool: mix(h, v.as_bool()); return h;
    case cbor::Value::Kind::Null: return h;
    case cbor::Value::Kind::Simple: mix(h, v.as_simple().value); return h;
    case cbor::Value::Kind::Tag: {
      auto inner = equality_hash(v.as_tag().inner());
      if (!inner) return std::nullopt;
      mix(h, v.as_tag().number());
      mix(h, *inner);
      return h;
    }
    case cbor::Value::Kind::Array:
      for (const auto& e : v.as_array()) {
        auto eh = equality_hash(e);
        if (!eh) return std::nullopt;
        mix(h, *eh);
      }
      return h;
    case cbor::Value::Kind::Map:
      for (const auto& [k, e] : v.as_map()) {
        auto kh = equality_hash(k);
        auto eh = equality_hash(e);
        if (!kh || !eh) return std::nullopt;
        mix(h, *kh);
        mix(h, *eh);
      }
      return h;
  }
  return h;
}

// For each element of `xs`, whether some element of `ys` equals it.
std::vector<bool> found_in(const cbor::Array& xs, const cbor::Array& ys) {
  std::unordered_multimap<std::size_t, const cbor::Value*> index;
  index.reserve(ys.size());
  for (const auto& y : ys) {
    if (auto h = equality_hash(y)) index.emplace(*h, &y);
  }
  std::vector<bool> found(xs.size(), false);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    auto h = equality_hash(xs[i]);
    if (!h) continue;
    auto [first, last] = index.equal_range(*h);
    found[i] = std::any_of(first, last, [&](const auto& entry) { return *entry.second == xs[i]; });
  }
  return found;
}

std::string child_path(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

void walk(const cbor::Value& a, const cbor::Value& b, const std::string& prefix, std::vector<PathChange>& out) {
  if (a == b) return;
  if (a.is_array() && b.is_array()) {
    const auto& xs = a.as_array();
    const auto& ys = b.as_array();
    const auto kept = found_in(xs, ys);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!kept[i]) out.push_back({fmt::format("{}[{}]", prefix, i), ChangeType::ArrayRemove});
    }
    const auto existing = found_in(ys, xs);
    for (std::size_t j = 0; j < ys.size(); ++j) {
      if (!existing[j]) out.push_back({fmt::format("{}[{}]", prefix, j), ChangeType::ArrayAdd});
    }
    return;
  }
  if (a.is_map() && b.is_map()) {
    // The first entry of each text key in `b`, and every text key of `a`.
    std::unordered_map<std::string_view, const cbor::Value*> b_first;
    for (const auto& [k, v] : b.as_map()) {
      if (const auto* t = k.if_text()) b_first.try_emplace(*t, &v);
    }
    std::unordered_set<std::string_view> a_keys;
    for (const auto& [k, v] : a.as_map()) {
      const auto* t = k.if_text();
      if (t == nullptr) continue;
      a_keys.insert(*t);
      auto it = b_first.find(*t);
      if (it == b_first.end()) {
        out.push_back({child_path(prefix, *t), ChangeType::Delete});
      } else if (!(v == *it->second)) {
        walk(v, *it->second, child_path(prefix, *t), out);
      }
    }
    for (const auto& [k, v] : b.as_map()) {
      const auto* t = k.if_text();
      if (t != nullptr && !a_keys.contains(*t)) out.push_back({child_path(prefix, *t), ChangeType::Set});
    }
    return;
  }
  out.push_back({prefix, ChangeType::Set});
}

}  // namespace

Diff Diff::compute(const cbor::Value& old_value, const cbor::Value& new_value) {
  Diff diff;
  walk(old_value, new_value, "", diff.changes);
  return diff;
}

// ---- Rules and conditions ---------------------------------------------------

std::optional<FieldRule> lookup_rule(const FieldRuleSource& source, std::string_view path) {
  if (auto rule = source.field_rule(path)) return rule;
  if (const auto bracket = path.rfind('['); bracket != std::string_view::npos) {
    const auto base = path.substr(0, bracket);
    if (auto rule = source.field_rule(std::string(base) + "[*]")) return rule;
    if (auto rule = source.field_rule(base)) return rule;
  }
  for (auto cut = path.rfind('.'); cut != std::string_view::npos; cut = path.rfind('.', cut - 1)) {
    if (auto rule = source.field_rule(path.substr(0, cut))) return rule;
    if (cut == 0) break;
  }
  return source.field_rule("*");
}

bool matches_unless(const cbor::Value& condition, const cbor::Value& doc, const cbor::Value* parent) {
  const auto* map = condition.if_map();
  if (map == nullptr) return false;
  for (const auto& [key, expected] : *map) {
    const auto* path = key.if_text();
    if (path == nullptr) return false;
    const cbor::Value* found = nullptr;
    if (!path->empty() && path->front() == '^') {
      if (parent == nullptr) return false;
      found = follow_map_path(*parent, std::string_view(*path).substr(1));
    } else {
      found = follow_map_path(doc, *path);
    }
    if (found == nullptr || !(*found == expected)) return false;
  }
  return true;
}

const std::optional<Document>& ParentLookup::fetch(std::span<const std::uint8_t> parent) {
  const bool hit = cached_key_ && std::ranges::equal(*cached_key_, parent);
  if (!hit) {
    cached_key_ = cbor::Bytes(parent.begin(), parent.end());
    cached_ = fetcher_ ? fetcher_->fetch(parent) : std::nullopt;
  }
  return cached_;
}

// ---- validate_write -----------------------------------------------------------

namespace {

constexpr std::string_view kNoRule = "No rule found for path (deny by default)";
constexpr std::string_view kRefused = "Not allowed to modify this field";

bool is_under(std::string_view path, std::string_view key) {
  return path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '.');
}

// Non-overlapping occurrences of "write" anywhere in the path.
std::size_t write_occurrences(std::string_view path) {
  std::size_t n = 0;
  for (auto at = path.find("write"); at != std::string_view::npos; at = path.find("write", at + 5)) ++n;
  return n;
}

// The most occurrences of "write" in `path` or in any path inside `value`:
// a map set in one change brings every level it holds.
std::size_t deepest_write(const std::string& path, const cbor::Value* value) {
  std::size_t n = write_occurrences(path);
  if (value == nullptr || !value->is_map()) return n;
  for (const auto& [key, inner] : value->as_map()) {
    if (const auto* name = key.if_text()) n = std::max(n, deepest_write(path + "." + *name, &inner));
  }
  return n;
}

// The checks of one validation, over the versions and the governing rules.
class Validation {
 public:
  Validation(const Document* old_doc, const Document* new_doc, std::span<const std::uint8_t> uid)
      : old_(old_doc), new_(new_doc), uid_(uid) {}

  std::vector<WriteViolation> run(const cbor::Map& rules, ParentLookup& lookup) {
    const Document& concerned = old_ != nullptr ? *old_ : *new_;
    const cbor::Value* parent_ref = concerned.get("parent");
    if (parent_ref != nullptr && parent_ref->is_bytes()) {
      child(concerned, parent_ref->as_bytes(), lookup);
    } else if (old_ != nullptr && new_ == nullptr) {
      delete_top_level(rules);
    } else if (old_ != nullptr) {
      edit_top_level(rules);
    }
    if (old_ != nullptr && new_ != nullptr && out_.empty()) move(lookup);
    return std::move(out_);
  }

 private:
  // The rules a child answers to: its type's entry under its parent's
  // "$child", with the parent they were read from.
  struct Governing {
    std::string type;
    const cbor::Value* parent;  // valid until the lookup fetches another parent
    ChildRules rules;
  };

  void add(std::string path, std::string message) { out_.push_back({std::move(path), std::move(message)}); }

  PermissionContext context(const Document& doc, const Document* proposed, const cbor::Value* parent) const {
    return {&doc.value(), proposed != nullptr ? &proposed->value() : nullptr, parent, uid_};
  }

  // The rules of `doc` under the parent `parent_ref`; none, with the
  // violation added, when the parent or its rules for the type are missing.
  std::optional<Governing> governing(const Document& doc, const cbor::Bytes& parent_ref, ParentLookup& lookup) {
    const auto& parent = lookup.fetch(parent_ref);
    if (!parent) {
      add("parent", "Parent document not found: " + bytes_to_lower_hex(parent_ref));
      return std::nullopt;
    }
    auto type = doc.doc_type();
    if (!type) {
      add("_type", "Child document has no _type");
      return std::nullopt;
    }
    const cbor::Value* write = parent->get("write");
    std::optional<ChildRules> rules;
    if (write != nullptr && write->is_map()) rules = WriteRules(write->as_map()).child_rules(*type);
    if (!rules) {
      add("type", fmt::format("Parent has no rules for child type '{}'", *type));
      return std::nullopt;
    }
    return Governing{std::move(*type), &parent->value(), *rules};
  }

  void child(const Document& concerned, const cbor::Bytes& parent_ref, ParentLookup& lookup) {
    auto under = governing(concerned, parent_ref, lookup);
    if (!under) return;
    const cbor::Value* parent_value = under->parent;
    if (old_ == nullptr) {
      create_child(*under, uid_, "");
    } else if (new_ == nullptr) {
      delete_child(*under, "");
    } else {
      edit(under->rules, parent_value, [&] {
        auto perm = under->rules.delete_perm();
        return perm ? std::optional(check_permission(*perm, context(*old_, nullptr, parent_value))) : std::nullopt;
      }, /*child=*/true);
    }
  }

  // A changed `parent` moves the document among another parent's children,
  // which list, trash, purge and serve it from then on: judged as a removal
  // from the old parent (its child "$delete", by the writer) and as an
  // insert under the new one. That insert is checked for the author, the
  // identity that created the document, and for the writer who puts it
  // there. A document without a parent has no parent to leave.
  void move(ParentLookup& lookup) {
    const cbor::Value* from = old_->get("parent");
    const cbor::Value* to = new_->get("parent");
    if (from == nullptr && to == nullptr) return;
    if (from != nullptr && to != nullptr && *from == *to) return;
    if (from != nullptr && from->is_bytes()) {
      auto under = governing(*old_, from->as_bytes(), lookup);
      if (!under) return;
      delete_child(*under, "parent");
    }
    if (to == nullptr) return;
    if (!to->is_bytes() || to->as_bytes().size() != Hash::kSize) {
      add("parent", "'parent' must be a 32-byte hash or not set");
      return;
    }
    auto under = governing(*new_, to->as_bytes(), lookup);
    if (!under) return;
    const cbor::Bytes author = old_->uid().value_or(cbor::Bytes{});
    const std::size_t before = out_.size();
    create_child(*under, author, "parent");
    if (out_.size() == before && !std::ranges::equal(author, uid_)) create_child(*under, uid_, "parent");
  }

  // The checks of a new child, as `creator`; violations of the document as a
  // whole go at `where`.
  void create_child(const Governing& under, std::span<const std::uint8_t> creator, const std::string& where) {
    const std::string& type = under.type;
    const ChildRules& rules = under.rules;
    const cbor::Value* parent = under.parent;
    auto create = rules.create_perm();
    if (!create) {
      add(where, fmt::format("No $create rule for type '{}' - creation not allowed", type));
      return;
    }
    const PermissionContext on_parent{parent, &new_->value(), parent, creator};
    auto allowed = check_permission(*create, on_parent);
    if (!allowed) {
      add(where, allowed.error());
      return;
    }
    if (!*allowed) {
      add(where, fmt::format("Uid not allowed to create {} documents", type));
      return;
    }
    // `signed` too: a moved document's head carries its genesis signatures,
    // which are not content.
    static constexpr std::string_view kUnchecked[] = {"parent", "write", "share", "_type",
                                                      "uid",    "time",  "hash",  "signed"};
    for (const auto& [key, value] : new_->entries()) {
      const auto* name = key.if_text();
      if (name == nullptr || std::ranges::find(kUnchecked, *name) != std::end(kUnchecked)) continue;
      auto rule = rules.field_rule(*name);
      if (!rule) rule = rules.field_rule("*");
      if (!rule) {
        add(*name, std::string(kNoRule));
        continue;
      }
      if (rule->allow) {
        auto ok = check_permission(*rule->allow, PermissionContext{&new_->value(), &new_->value(), parent, creator});
        if (!ok) {
          add(*name, ok.error());
          continue;
        }
        if (!*ok) {
          add(*name, "Not allowed to set this field");
          continue;
        }
      }
      created_inner(rules, *name, parent, creator);
    }
  }

  // Rules on paths inside a created field ("a.b", or "a.b[*]" for the
  // elements there) hold at creation as they do when an edit sets the
  // field whole: otherwise a child created with the field in place would
  // carry what no edit could put there.
  void created_inner(const ChildRules& rules, const std::string& name, const cbor::Value* parent,
                     std::span<const std::uint8_t> creator) {
    const std::string prefix = name + ".";
    for (const auto& [key, value] : rules.rule_map()) {
      const auto* rule_path = key.if_text();
      if (rule_path == nullptr || !rule_path->starts_with(prefix)) continue;
      std::string_view inner = *rule_path;
      const bool elements = inner.ends_with("[*]");
      if (elements) inner.remove_suffix(3);
      const cbor::Value* at = follow_map_path(new_->value(), inner);
      if (at == nullptr || (elements && (!at->is_array() || at->as_array().empty()))) continue;
      auto rule = rules.field_rule(*rule_path);
      if (!rule) continue;
      const Permission* permission = rule->allow ? &*rule->allow : nullptr;
      if (elements && rule->add) permission = &rule->add->permission;
      if (permission == nullptr) continue;
      auto ok = check_permission(*permission, PermissionContext{&new_->value(), &new_->value(), parent, creator});
      if (!ok) add(std::string(inner), ok.error());
      else if (!*ok) add(std::string(inner), "Not allowed to set this field");
    }
  }

  void delete_child(const Governing& under, const std::string& where) {
    auto perm = under.rules.delete_perm();
    if (!perm) {
      add(where, fmt::format("No $delete rule for type '{}' - deletion not allowed", under.type));
      return;
    }
    auto allowed = check_permission(*perm, context(*old_, nullptr, under.parent));
    if (!allowed) add(where, allowed.error());
    else if (!*allowed) add(where, fmt::format("Uid not allowed to delete this {}", under.type));
  }

  void delete_top_level(const cbor::Map& rules) {
    auto perm = WriteRules(rules).delete_perm();
    if (!perm) {
      add("", "No $delete rule - deletion not allowed");
      return;
    }
    auto allowed = check_permission(*perm, context(*old_, nullptr, nullptr));
    if (!allowed) add("", allowed.error());
    else if (!*allowed) add("", "Not allowed to delete this document");
  }

  void edit_top_level(const cbor::Map& rules) {
    const WriteRules write(rules);
    edit(write, nullptr, [&] {
      auto perm = write.delete_perm();
      return perm ? std::optional(check_permission(*perm, context(*old_, nullptr, nullptr))) : std::nullopt;
    }, /*child=*/false);
  }

  // The checks of an edit, change by change. `may_delete` answers whether
  // the writer holds the document's "$delete" permission (absent: there is
  // no such rule).
  void edit(const FieldRuleSource& source, const cbor::Value* parent,
            const std::function<std::optional<std::expected<bool, std::string>>()>& may_delete, bool child) {
    std::optional<std::optional<std::string>> share_refusal;  // decided once, on the first share change
    for (const auto& change : Diff::compute(old_->value(), new_->value()).changes) {
      const auto& path = change.path;
      if (child && (path == "type" || path == "_type")) {
        add(path, path + " is immutable");
        continue;
      }
      // The author is fixed at the genesis: the rules that name `uid` read
      // it as the document's owner.
      if (is_under(path, "uid")) {
        add(path, "uid is immutable");
        continue;
      }
      if (is_under(path, "share")) {
        if (!share_refusal) share_refusal = share_check(may_delete);
        if (*share_refusal) add(path, **share_refusal);
        continue;
      }
      if (!child && is_under(path, "write") && deepest_write(path, follow_map_path(new_->value(), path)) >= 3) {
        add(path, "Meta-rule depth limit exceeded (max 2 levels of 'write')");
        continue;
      }
      const std::size_t before = out_.size();
      per_change(change, source, parent);
      if (out_.size() == before) inner_rules(change, source, parent);
    }
  }

  // A map set, replaced or removed whole is one change at its own path, yet
  // a rule may name a path inside it: each such path whose value differs
  // between the versions is judged too, so that `$unset a` then `$set a
  // {b: …}` meets the rule on "a.b" just as `$set a.b` does.
  void inner_rules(const PathChange& change, const FieldRuleSource& source, const cbor::Value* parent) {
    if (change.type != ChangeType::Set && change.type != ChangeType::Delete) return;
    const std::string prefix = change.path + ".";
    std::set<std::string_view> judged;
    for (const auto& [key, value] : source.rule_map()) {
      const auto* rule_path = key.if_text();
      if (rule_path == nullptr || !rule_path->starts_with(prefix) || !judged.insert(*rule_path).second) continue;
      std::string_view inner = *rule_path;
      const bool elements = inner.ends_with("[*]");
      if (elements) inner.remove_suffix(3);
      const cbor::Value* before = follow_map_path(old_->value(), inner);
      const cbor::Value* after = follow_map_path(new_->value(), inner);
      if (before == nullptr && after == nullptr) continue;
      if (before != nullptr && after != nullptr && *before == *after) continue;
      if (!elements) {
        per_change({std::string(inner), after != nullptr ? ChangeType::Set : ChangeType::Delete}, source, parent);
        continue;
      }
      // "a.b[*]": the elements of the array there, as added or removed.
      const bool before_array = before != nullptr && before->is_array();
      const bool after_array = after != nullptr && after->is_array();
      if (!before_array && !after_array) continue;
      const cbor::Value none{cbor::Array{}};
      for (const auto& element : Diff::compute(before_array ? *before : none, after_array ? *after : none).changes) {
        per_change({std::string(inner) + element.path, element.type}, source, parent);
      }
    }
  }

  // Nothing when the writer may change the sharing, else the violation
  // text: the author may, and so may whoever the "$delete" rule admits; a
  // missing or unresolvable "$delete" rule admits nobody.
  std::optional<std::string> share_check(
      const std::function<std::optional<std::expected<bool, std::string>>()>& may_delete) const {
    const auto author = old_->uid();
    if (author && std::ranges::equal(*author, uid_)) return std::nullopt;
    const auto allowed = may_delete();
    if (allowed && allowed->has_value() && **allowed) return std::nullopt;
    return std::string(kRefused);
  }

  void per_change(const PathChange& change, const FieldRuleSource& source, const cbor::Value* parent) {
    const auto& path = change.path;
    auto rule = lookup_rule(source, path);
    if (!rule) {
      add(path, std::string(kNoRule));
      return;
    }
    if (rule->immutable) {
      add(path, "Field is immutable");
      return;
    }
    const Permission* permission = rule->allow ? &*rule->allow : nullptr;
    const cbor::Value* condition = rule->unless ? &*rule->unless : nullptr;
    const std::optional<PermRule>* part = nullptr;
    if (change.type == ChangeType::ArrayAdd) part = &rule->add;
    if (change.type == ChangeType::ArrayRemove) part = &rule->remove;
    if (part != nullptr && part->has_value()) {
      permission = &(*part)->permission;
      condition = (*part)->unless ? &*(*part)->unless : nullptr;
    }
    if (permission == nullptr) {
      add(path, fmt::format("No permission specified for change type {}", change_type_name(change.type)));
      return;
    }
    if (condition != nullptr && matches_unless(*condition, new_->value(), parent)) {
      add(path, "Change denied by 'unless' condition");
      return;
    }
    auto allowed = check_permission(*permission, context(*old_, new_, parent));
    if (!allowed) add(path, allowed.error());
    else if (!*allowed) add(path, std::string(kRefused));
  }

  const Document* old_;
  const Document* new_;
  std::span<const std::uint8_t> uid_;
  std::vector<WriteViolation> out_;
};

}  // namespace

std::vector<WriteViolation> validate_write(const Document* old_doc, const Document* new_doc,
                                           const cbor::Map& rules, std::span<const std::uint8_t> uid,
                                           ParentLookup& lookup) {
  if (old_doc == nullptr && new_doc == nullptr) return {{"", "No document provided"}};
  return Validation(old_doc, new_doc, uid).run(rules, lookup);
}

}  // namespace document_store
