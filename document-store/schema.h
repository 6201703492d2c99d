// Type schemas: the record an application builds in code for each of its
// document types, and what the store derives from it: the JSON Schema its
// documents are checked against, the type's store configuration, the
// capability summary the user interface shows, and the `write` map that
// genesis documents carry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "document-store/cbor.h"
#include "document-store/permission.h"

namespace document_store {

// A value member held behind a pointer, so that records can nest; copies
// are deep.
template <typename T>
class Boxed {
 public:
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// Language id ("en", "fi") -> text.
using LanguageMap = std::map<std::string, std::string>;

enum class ActionCategory { Content, Settings, Access, Danger };
std::string_view category_name(ActionCategory category);

struct TypeMeta {
  LanguageMap label;
  std::optional<LanguageMap> description;
  std::optional<std::string> icon;
};

// One permission with the action it offers the user.
struct PermSpec {
  std::optional<LanguageMap> label;
  std::optional<LanguageMap> description;
  std::optional<LanguageMap> confirm;
  Permission permission;
  std::optional<std::string> icon;
  std::optional<ActionCategory> category;
};

// The declared rule for changing one field path.
struct FieldSpec {
  std::optional<LanguageMap> label;
  std::optional<LanguageMap> description;
  std::optional<LanguageMap> confirm;
  Permission allow;
  std::optional<PermSpec> add;
  std::optional<PermSpec> remove;
  std::optional<std::map<std::string, cbor::Value>> unless;  // path -> expected value
  bool immutable = false;
  std::optional<std::string> icon;
  std::optional<ActionCategory> category;
};

// The rules for documents of one child type.
struct ChildSpec {
  std::optional<PermSpec> create_rule;
  std::optional<PermSpec> delete_rule;
  std::map<std::string, FieldSpec> field_rules;
};

enum class ShareRef { Parent, Target };
enum class License { Zid, CcBy, Private };
std::string_view share_ref_name(ShareRef ref);
std::string_view license_name(License license);

struct ShareSpec {
  std::optional<LanguageMap> description;
  bool is_private = false;
  std::optional<ShareRef> ref;
  std::optional<License> license;
};

enum class FieldKind { String, Number, Boolean, Uid, Hash, Date, Array, Object, Enum };
std::string_view field_kind_name(FieldKind kind);

// Form hints for the user interface; the store does not read them.
enum class Widget { File, Video, Image, Audio };
enum class Display { Textarea, Markdown };

struct MemberSpec {
  std::string id_key;
  std::optional<std::string> role_key;
  std::optional<std::vector<std::string>> roles;  // absent: "owner", "admin", "member"
};

struct TemporalSpec {
  std::string table;
  std::string key;
};

struct FieldSchema;
using FieldMap = std::map<std::string, FieldSchema>;
// An array's items: none, one item schema, or an object item given by its properties.
using ItemsSpec = std::variant<std::monostate, Boxed<FieldSchema>, FieldMap>;

struct FieldSchema {
  FieldKind type = FieldKind::String;
  bool required = false;
  std::optional<std::uint64_t> maxLength;
  std::optional<std::uint64_t> minLength;
  std::optional<std::string> pattern;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<std::vector<std::string>> values;  // enum members, in declared order
  ItemsSpec items;
  std::optional<FieldMap> properties;
  std::optional<MemberSpec> members;
  std::optional<TemporalSpec> temporal;
  std::optional<LanguageMap> label;
  std::optional<LanguageMap> description;
  std::optional<LanguageMap> placeholder;
  std::optional<std::string> icon;
  std::optional<std::string> refDoc;      // the document type a hash field points to
  std::optional<std::string> refDisplay;  // the field of that document the UI shows
  std::optional<Widget> widget;
  std::optional<Display> display;
};

struct TypeSchema {
  std::string name;
  TypeMeta meta;
  FieldMap fields;
  std::optional<PermSpec> delete_rule;
  std::map<std::string, ChildSpec> children;
  std::map<std::string, FieldSpec> field_rules;
  std::optional<ShareSpec> share;
};

// The draft 2020-12 JSON Schema of the type's fields. Fails only for an
// enum field without values.
std::expected<nlohmann::json, std::string> to_json_schema(const TypeSchema& schema);

// ---- Type configuration ---------------------------------------------------

struct TemporalField {
  std::string field;
  std::string table;
  std::string key;

  bool operator==(const TemporalField&) const = default;
};

struct MemberDecl {
  std::string field;
  std::string id_key;
  std::vector<std::string> roles;  // highest first
  std::optional<std::string> role_key;

  bool operator==(const MemberDecl&) const = default;
};

// Where a rendered row carries a document's creation or update time.
struct RenderKey {
  enum class Kind { Default, Named, Omitted };

  Kind kind = Kind::Default;
  std::string name;  // Named only

  static RenderKey standard() { return {}; }
  static RenderKey named(std::string key) { return {Kind::Named, std::move(key)}; }
  static RenderKey omitted() { return {Kind::Omitted, {}}; }

  bool operator==(const RenderKey&) const = default;
};

struct TypeConfig {
  std::vector<TemporalField> temporals;
  std::optional<MemberDecl> membership;
  RenderKey created_key;
  RenderKey updated_key;

  bool operator==(const TypeConfig&) const = default;
};

TypeConfig extract_type_config(const TypeSchema& schema, RenderKey created_key, RenderKey updated_key);
std::optional<MemberDecl> extract_membership(const TypeSchema& schema);

// ---- Capabilities ---------------------------------------------------------

struct FieldPresentation {
  std::optional<LanguageMap> label;
  std::optional<LanguageMap> description;
  std::optional<LanguageMap> placeholder;
  std::optional<std::string> icon;
  std::optional<TemporalSpec> temporal;
};

struct Capability {
  std::string key;
  LanguageMap label;
  std::optional<LanguageMap> description;
  std::optional<LanguageMap> confirm;
  std::optional<std::string> icon;
  std::optional<ActionCategory> category;
};

struct TypeCapabilities {
  std::string name;
  TypeMeta meta;
  std::optional<ShareSpec> share;
  std::map<std::string, FieldPresentation> fields;
  std::vector<Capability> actions;
};

TypeCapabilities extract_capabilities(const TypeSchema& schema);

// ---- Write rules ------------------------------------------------------------

// The `write` map the type's declared rules give its genesis documents.
cbor::Value extract_write_rules(const TypeSchema& schema);

}  // namespace document_store
