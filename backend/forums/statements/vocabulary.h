// The words statements are made of. The forumStatement type schema
// enumerates its fields from these same tables, so the schema and the
// statement writer cannot come to disagree.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_backend::forums::statements {

inline constexpr std::array<std::string_view, 4> KINDS = {"score", "mark", "decision", "annotation"};
inline constexpr std::array<std::string_view, 3> SUBJECT_TYPES = {"forumPost", "forumComment", "identity"};
inline constexpr std::array<std::string_view, 10> FALLACIES = {
    "red_herring",    "straw_man",           "ad_hominem",         "whataboutism",     "false_dilemma",
    "slippery_slope", "appeal_to_authority", "circular_reasoning", "moving_goalposts", "cherry_picking"};
inline constexpr std::array<std::string_view, 6> LABELS = {"worth_reading", "off_topic", "spam",
                                                           "abusive",       "sensitive", "misleading"};
// Every effect a decision may carry; effect_of gives all but the last.
inline constexpr std::array<std::string_view, 5> EFFECTS = {"rank_up", "collapse", "warn", "hide", "stop_carrying"};

// Exact, case-sensitive membership.
inline bool in(std::span<const std::string_view> table, std::string_view word) {
  for (std::string_view w : table) {
    if (w == word) return true;
  }
  return false;
}

inline std::vector<std::string> to_strings(std::span<const std::string_view> table) {
  return std::vector<std::string>(table.begin(), table.end());
}

// The display effect of a decision's label, if it has one.
inline std::optional<std::string_view> effect_of(std::string_view label) {
  if (label == "worth_reading") return "rank_up";
  if (label == "spam" || label == "abusive") return "hide";
  if (label == "off_topic") return "collapse";
  if (label == "sensitive" || label == "misleading") return "warn";
  return std::nullopt;
}

}  // namespace ostrel_backend::forums::statements
