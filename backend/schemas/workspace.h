// The workspace: a private organisation with members holding the roles
// owner, admin and member, its always-on devices, and the rules for the
// discussions, presentations, albums and playlists that live inside it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

// One collection field of a child type (the presentation's slides and the
// like) with its rule.
using ChildCollection = std::pair<std::string, document_store::FieldSpec>;

// The rules a workspace sets for one child type. Who may create, delete,
// edit and manage members is the same for every child type; only the texts,
// the create action's icon and the optional collection differ.
document_store::ChildSpec child_rule(document_store::LanguageMap create_label,
                                     document_store::LanguageMap create_description, std::string create_icon,
                                     document_store::LanguageMap edit_label, document_store::LanguageMap delete_label,
                                     document_store::LanguageMap members_label,
                                     std::optional<ChildCollection> collection);

document_store::TypeSchema workspace_schema();

// The name a workspace's public face falls back to when no name was given.
std::string default_workspace_name(std::optional<std::string> name);

}  // namespace ostrel_backend::schemas
