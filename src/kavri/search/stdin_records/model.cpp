// What every parser of piped records shares.
#include <cstdint>

#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

void add_field(std::vector<StdinField>& fields, std::string name, const std::optional<std::string>& value) {
  if (!value || rt::text::strip(*value).empty()) return;
  fields.push_back({std::move(name), *value});
}

std::string slug(std::string_view value) {
  const std::string trimmed = rt::text::strip(value);
  std::string out;
  bool in_run = false;
  for (char c : trimmed) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '_' ||
                      c == '.' || c == '-';
    // Every byte of a non-ASCII character falls outside the set, so a character
    // of any width joins the run once.
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return out.size() > 120 ? out.substr(0, 120) : out;
}

std::vector<std::string> physical_lines(std::string_view text) { return rt::text::splitlines(text); }

std::optional<std::int64_t> decimal_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const auto step = rt::text::decode_step(digits, pos);
    const char32_t c = step.cp;
    if (!rt::text::isdecimal(c)) return std::nullopt;
    // Every script's digits are runs of ten starting at zero, and adjoining runs
    // (the mathematical digits) come in whole tens.
    char32_t start = c;
    while (start > 0 && rt::text::isdecimal(start - 1)) --start;
    const int digit = static_cast<int>((c - start) % 10);
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    pos += step.len;
  }
  return value;
}

}  // namespace kavri::stdin_records
