// What every parser of piped records shares.
#include <cstdint>

#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

void add_field(std::vector<StdinField>& fields, std::string name, const std::optional<std::string>& value) {
  if (!value || value->empty() || rt::text::isspace(*value)) return;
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

std::optional<std::string_view> next_physical_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t start = pos;
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  // The line breaks of Python's splitlines, found by their bytes: U+0085 is C2 85,
  // U+2028 and U+2029 are E2 80 A8/A9, and neither lead byte can be a continuation.
  for (std::size_t i = start; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    std::size_t width = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e)
      width = 1;
    else if (c == '\r')
      width = byte(i + 1) == '\n' ? 2 : 1;
    else if (c == 0xC2 && byte(i + 1) == 0x85)
      width = 2;
    else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
      width = 3;
    if (width == 0) continue;
    pos = i + width;
    return text.substr(start, i - start);
  }
  pos = text.size();
  return text.substr(start);
}

std::vector<std::string> physical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (const auto line = next_physical_line(text, pos)) out.emplace_back(*line);
  return out;
}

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
