#include "i18n/internal/plural.h"

#include <cmath>
#include <string>

namespace i18n::plural {
namespace {

// The integer and fractional part of |x|. The integer part stays a double:
// converting NaN, an infinity or anything beyond 2^63 to an integer type is
// undefined, while std::trunc and std::fmod are exact for every double.
struct Operands {
  double i = 0;
  double f = 0;
  bool million = false;  // a whole, non-zero multiple of 1,000,000
};

Operands operands(double x) {
  Operands op;
  if (std::isnan(x)) return op;
  const double a = std::fabs(x);
  op.i = std::trunc(a);
  op.f = std::isinf(a) ? 0.0 : a - op.i;
  op.million = op.f == 0 && op.i != 0 && std::fmod(op.i, 1e6) == 0;
  return op;
}

bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }

// i mod 10 in 2..4 and i mod 100 not in 12..14.
bool few_ending(double i) {
  return in(std::fmod(i, 10), 2, 4) && !in(std::fmod(i, 100), 12, 14);
}

std::string_view default_rule(const Operands& op) {
  return op.f == 0 && op.i == 1 ? "one" : "other";
}

}  // namespace

std::string_view category(std::string_view language_id, double x) {
  const Operands op = operands(x);

  std::string id(language_id);
  for (char& c : id) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (id == "pt-pt") return op.million ? "many" : default_rule(op);

  const std::string_view lang = std::string_view(id).substr(0, id.find('-'));
  if (lang == "fr" || lang == "pt") {
    if (op.i < 2) return "one";
    return op.million ? "many" : "other";
  }
  if (lang == "es" || lang == "it") return op.million ? "many" : default_rule(op);
  if (lang == "ja" || lang == "zh" || lang == "ko" || lang == "th" || lang == "vi" ||
      lang == "id")
    return "other";
  if (lang == "pl") {
    if (op.f != 0) return "other";
    if (op.i == 1) return "one";
    return few_ending(op.i) ? "few" : "many";
  }
  if (lang == "ru" || lang == "uk") {
    if (op.f != 0) return "other";
    if (std::fmod(op.i, 10) == 1 && std::fmod(op.i, 100) != 11) return "one";
    return few_ending(op.i) ? "few" : "many";
  }
  return default_rule(op);
}

}  // namespace i18n::plural
