/*
 * Turns option text into checked values for the command parsers. bounded_int and web_provider_id
 * return named converters that trim the text and either give a Value or throw. append_path_filter
 * works as an option's action instead: it gathers filters in the namespace as one opaque value,
 * which path_filters_of reads back with its type.
 */
#include <any>
#include <cctype>
#include <string>
#include <utility>

#include "kavri/cli/parser/parser.h"
#include "kavri/rt/text.h"

namespace kavri::cli::parser {

namespace {

using argparse::Value;

// The digits of a base-10 integer literal as Python's int() reads it (blanks around
// it, one sign, single underscores between digits, leading zeros), normalised to a
// sign and digits without leading zeros; none when the text is no such literal.
std::optional<std::pair<bool, std::string>> read_decimal(const std::string& raw) {
  const std::string s = rt::text::strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  bool last_underscore = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1__0" and
      // "1_" are refused, the last one after the loop.
      if (digits.empty() || last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    digits += c;
    last_underscore = false;
  }
  if (digits.empty() || last_underscore) return std::nullopt;
  const std::size_t nonzero = digits.find_first_not_of('0');
  // "007" becomes "7". A text of zeros alone keeps one zero, so the digits are never empty.
  digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
  // "-0" is treated as plain zero, so messages do not show a signed zero.
  if (digits == "0") negative = false;
  return std::make_pair(negative, std::move(digits));
}

bool is_provider_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

argparse::TypeFn bounded_int(std::int64_t lo, std::int64_t hi) {
  std::string name = "int[" + std::to_string(lo) + ".." + std::to_string(hi) + "]";
  return {std::move(name), [lo, hi](const std::string& raw) -> Value {
            std::optional<std::pair<bool, std::string>> read = read_decimal(raw);
            // Text that is no number and a number out of range throw different types. With bounds
            // 1 and 100, "abc" ends here, "+0_50" gives 50, and "101" fails below with "got 101".
            if (!read) throw rt::ValueError("invalid literal for int() with base 10: '" + raw + "'");
            const auto& [negative, digits] = *read;
            const std::string shown = (negative ? "-" : "") + digits;
            // Every bound fits in 18 digits; a longer number is out of range whatever
            // its value, and is echoed in full.
            bool in_range = digits.size() <= 18;
            std::int64_t n = 0;
            if (in_range) {
              // Cannot overflow, since at most 18 digits get here.
              n = std::stoll(digits);
              if (negative) n = -n;
              in_range = n >= lo && n <= hi;
            }
            if (!in_range)
              throw argparse::ArgumentTypeError("must be between " + std::to_string(lo) + " and " +
                                                std::to_string(hi) + ", got " + shown);
            return Value(n);
          }};
}

argparse::TypeFn web_provider_id() {
  return {"web_provider_id", [](const std::string& raw) -> Value {
            const std::string value = rt::text::strip(raw);
            // The first character must be a letter or digit: "a-b" passes, "-b" does not. Capitals
            // fail the loop below, as nothing is folded to lower case.
            bool ok = !value.empty() && value.front() != '_' && value.front() != '.' && value.front() != '-';
            for (char c : value) ok = ok && is_provider_id_char(c);
            if (!ok) throw argparse::ArgumentTypeError(std::string(PROVIDER_ID_REASON));
            return Value(value);
          }};
}

void append_path_filter(const argparse::Action& action, const argparse::ArgumentParser&, argparse::Namespace& ns,
                        const Value& values, const std::optional<std::string>&) {
  // The option's constant names the kind of filter, so several options can share this action;
  // without one the filter is a glob.
  std::string kind = action.const_value && !action.const_value->is_none() ? action.const_value->str() : "";
  if (kind.empty()) kind = "glob";
  std::string pattern;
  if (values.is_none()) return;
  if (values.is_list()) {
    if (values.as_list().empty()) return;
    pattern = values.as_list().front();
  } else {
    pattern = values.is_string() ? values.as_string() : values.str();
  }
  // A new list each time: a list already stored is never changed in place.
  PathFilters filters;
  // The earlier filters are read from the default destination of path_filters_of but stored under
  // action.dest, so both must be the same for repeated options to add up.
  if (std::optional<PathFilters> current = path_filters_of(ns)) filters = std::move(*current);
  filters.push_back(rg_scope::PathFilter{std::move(kind), std::move(pattern)});
  ns.set(action.dest, Value::opaque(std::any(std::move(filters))));
}

// Returns a copy. An absent, none or differently typed value gives no result, which differs from
// an empty list.
std::optional<PathFilters> path_filters_of(const argparse::Namespace& ns, std::string_view dest) {
  const Value* v = ns.find(dest);
  if (v == nullptr || v->is_none() || !v->is_opaque()) return std::nullopt;
  if (const auto* filters = std::any_cast<PathFilters>(&v->as_opaque())) return *filters;
  return std::nullopt;
}

}  // namespace kavri::cli::parser
