// Field validation, bounded metadata, the fallback description and refused records.
#include "kavri/text/skill_manifest/fields.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::skill_manifest {

namespace text = rt::text;
using nlohmann::ordered_json;

std::string quoted_text(std::string_view s) { return rt::pyfmt::py_repr(s); }

// Takes the last component of the parent path: "/a/b/SKILL.md" gives "b". A bare "SKILL.md" has no
// parent and gives "", so a caller needs its own default, as invalid_record has.
std::string parent_directory_name(const std::string& path) {
  return std::filesystem::path(path).parent_path().filename().string();
}

// Length is counted in code points after stripping, so surrounding blanks don't use up the limit.
// With max_chars 5, "  abcdefg " strips to 7 characters and returns "abcde" plus one overflow
// note. The content itself is not checked here; that is validate_text's job.
std::string required_text(const Fields& metadata, std::string_view field, std::size_t max_chars,
                          std::vector<std::string>& overflow) {
  const Value* value = find_field(metadata, field);
  // An absent field, a blank one and one that YAML loaded as another type (name: 123 is an Int)
  // all end in the same message.
  if (value == nullptr || !value->is_str() || text::strip(value->text).empty()) {
    throw ManifestProblem(fmt::format("missing required string field: {}", field));
  }
  std::string out = text::strip(value->text);
  if (text::cp_len(out) > max_chars) {
    overflow.push_back(fmt::format("{} exceeds {} characters and was truncated", field, max_chars));
    out = text::cp_prefix(out, max_chars);
  }
  return out;
}

void validate_text(std::string_view value, std::string_view field, std::vector<std::string>* style_warnings) {
  static const rt::re::Pattern xml = rt::re::compile(XML_TAG_RE);
  // This test comes before the markup test and ignores style_warnings, so a control character
  // refuses even where markup would be a mere warning.
  if (has_control_char(value)) throw ManifestProblem(fmt::format("{} contains control characters", field));
  if (xml.search(value)) {
    std::string message = fmt::format("{} contains XML markup", field);
    if (style_warnings == nullptr) throw ManifestProblem(message);
    style_warnings->push_back(std::move(message));
  }
}

// Depth starts at 0 for a field's own value and grows by one per collection. Collections count as
// items along with their members, but keys don't: {a: [1, 2]} uses four, for the map, the list and
// the two numbers.
ordered_json safe_metadata_value(const Value& value, int depth, std::size_t& item_count) {
  if (depth > MAX_YAML_DEPTH) throw ManifestProblem(fmt::format("metadata nesting exceeds {}", MAX_YAML_DEPTH));
  if (++item_count > MAX_METADATA_ITEMS) {
    throw ManifestProblem(fmt::format("metadata contains more than {} items", MAX_METADATA_ITEMS));
  }
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return value.boolean;
    case Value::Kind::Int: return value.integer;
    case Value::Kind::Float: return value.number;
    case Value::Kind::Str:
      if (text::cp_len(value.text) > MAX_METADATA_SCALAR_CHARS) throw ManifestProblem("metadata scalar is too long");
      // A double-quoted YAML escape can produce a control character that was not in the raw
      // frontmatter, so the loaded string is tested again.
      validate_text(value.text, "metadata", nullptr);
      return value.text;
    case Value::Kind::List: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value.items) out.push_back(safe_metadata_value(item, depth + 1, item_count));
      return out;
    }
    case Value::Kind::Map: {
      ordered_json out = ordered_json::object();
      for (const auto& [key, item] : value.entries) {
        if (!key.is_str()) throw ManifestProblem("metadata mapping keys must be strings");
        out[key.text] = safe_metadata_value(item, depth + 1, item_count);
      }
      return out;
    }
    // Dates have no plain form here, so a field such as 2024-01-02 written without quotes is
    // dropped by manifest_metadata; in quotes it is a string and is kept.
    case Value::Kind::Date: throw ManifestProblem("unsupported metadata value type: date");
    case Value::Kind::DateTime: throw ManifestProblem("unsupported metadata value type: datetime");
  }
  throw ManifestProblem("unsupported metadata value type: object");
}

std::pair<ordered_json, std::vector<std::string>> manifest_metadata(const Fields& loaded) {
  ordered_json metadata = ordered_json::object();
  ordered_json extra = ordered_json::object();
  std::vector<std::string> warnings;
  // Shared by all fields and not wound back when one is dropped. Once the item limit is passed,
  // every later optional field is dropped as well, each with its own warning.
  std::size_t counter = 0;
  for (const auto& [key, value] : loaded) {
    if (key == "name" || key == "description") continue;
    ordered_json safe;
    try {
      safe = safe_metadata_value(value, 0, counter);
    } catch (const ManifestProblem& e) {
      warnings.push_back(fmt::format("metadata field {} ignored: {}", quoted_text(key), e.message()));
      continue;
    }
    // Known fields sit at the top level of the result; the others are gathered under "extra",
    // which is left out when there are none.
    const bool known = std::find(std::begin(KNOWN_METADATA_FIELDS), std::end(KNOWN_METADATA_FIELDS), key) !=
                       std::end(KNOWN_METADATA_FIELDS);
    (known ? metadata : extra)[key] = std::move(safe);
  }
  if (!extra.empty()) metadata["extra"] = std::move(extra);
  return {std::move(metadata), std::move(warnings)};
}

std::optional<std::string> first_text_line(std::string_view body) {
  static const rt::re::Pattern word = rt::re::compile(WORD_RE);
  static const rt::re::Pattern control = rt::re::compile(CONTROL_RE);
  static const rt::re::Pattern heading_mark = rt::re::compile(HEADING_MARK_RE);
  for (const auto& line : text::splitlines(body)) {
    if (!word.search(line)) continue;
    // Control characters go first and blanks second, so that a heading mark behind them stands at
    // the start, where match looks for it.
    std::string cleaned = text::strip(control.sub("", line));
    if (const auto mark = heading_mark.match(cleaned)) cleaned.erase(0, static_cast<std::size_t>(mark->end_byte()));
    return text::cp_prefix(cleaned, MAX_DESCRIPTION_CHARS);
  }
  return std::nullopt;
}

// Keeps the whole input as body, frontmatter included, since a refused manifest may have no usable
// split. The heading is searched in that same text. Name and description are never empty: the name
// falls back to "skill", the description to the name.
SkillRecord invalid_record(std::string_view text_in, const std::string& path,
                           const std::vector<std::string>& source_roots,
                           const std::optional<std::string>& content_sha256, std::vector<std::string> warnings) {
  static const rt::re::Pattern heading = rt::re::compile(HEADING_RE, rt::re::Flags::MULTILINE);
  std::string name = parent_directory_name(path);
  if (name.empty()) name = "skill";
  std::string description = name;
  if (const auto m = heading.search(text_in)) {
    description = text::cp_prefix(text::strip(m->group(1).value_or("")), MAX_DESCRIPTION_CHARS);
    if (description.empty()) description = name;
  }
  SkillRecord r;
  r.name = name;
  r.description = std::move(description);
  r.path = path;
  r.source_roots = source_roots;
  r.manifest_status = "invalid";
  r.verified = false;
  r.content_sha256 = content_sha256;
  ordered_json list = ordered_json::array();
  for (auto& w : warnings) list.push_back(std::move(w));
  r.metadata = ordered_json::object();
  r.metadata["warnings"] = std::move(list);
  r.body = std::string(text_in);
  r.has_nul = text_in.find('\0') != std::string_view::npos;
  return r;
}

}  // namespace kavri::skill_manifest
