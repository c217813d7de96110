// Field-by-field frontmatter recovery.
#include "kavri/text/skill_manifest/recovery.h"

#include <map>

#include <fmt/format.h>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

namespace text = rt::text;

namespace {

// Lines at LF, CR LF, CR, U+0085, U+2028 and U+2029, without their boundaries; a
// boundary at the very end adds no empty line.
std::vector<std::string> field_lines(std::string_view raw) {
  std::vector<std::string> out;
  std::string current;
  bool pending = false;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    std::size_t boundary = 0;
    if (c == '\n') {
      boundary = 1;
    } else if (c == '\r') {
      // CR LF must count as one boundary; taken as two, it would add an empty line after each
      // line.
      boundary = (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
    } else if (raw.compare(i, 2, "\xC2\x85") == 0) {
      // `i` is below the size here, so compare cannot throw, and near the end it just compares the
      // fewer bytes left.
      boundary = 2;
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0 || raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      boundary = 3;
    }
    if (boundary > 0) {
      out.push_back(std::move(current));
      current.clear();
      pending = false;
      i += boundary;
    } else {
      current += c;
      pending = true;
      ++i;
    }
  }
  // "a\nb" needs this to keep "b"; after "a\n" nothing is pending and the result is the single
  // line "a".
  if (pending) out.push_back(std::move(current));
  return out;
}

bool is_required(std::string_view key) { return key == "name" || key == "description"; }

}  // namespace

// The lines are stripped and joined with single spaces, blank ones dropping out. Nothing is
// unescaped.
std::optional<std::string> plain_field_text(std::string_view key, const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  // Skips the key and its colon, counted in code points: for "description: Use when: x" the slice
  // starts at 11 + 1 = 12 and strips to "Use when: x", later colons included.
  const std::string first = text::strip(text::cp_slice(lines.front(), static_cast<std::ptrdiff_t>(text::cp_len(key)) + 1,
                                                       static_cast<std::ptrdiff_t>(text::cp_len(lines.front()))));
  if (text::startswith(first, ">") || text::startswith(first, "|")) return std::nullopt;
  std::string joined;
  auto add = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  };
  add(first);
  for (std::size_t i = 1; i < lines.size(); ++i) add(text::strip(lines[i]));
  // Removes one matching pair of outer quotes. The length test keeps a lone quote from being taken
  // as both ends; a bare pair of quotes becomes empty and counts as no reading.
  if (text::cp_len(joined) >= 2 && (joined.front() == '\'' || joined.front() == '"') && joined.back() == joined.front()) {
    joined = joined.substr(1, joined.size() - 2);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// For "name: a" followed by "description: Use when: x", the name loads normally, while the
// description fails on its own too and is read as plain text with a warning.
std::pair<Fields, std::vector<std::string>> recover_frontmatter(std::string_view raw) {
  static const rt::re::Pattern key_line = rt::re::compile(TOP_LEVEL_KEY_RE);
  // Checked on the whole text because duplicated optional fields are skipped below and never reach
  // the safe loader.
  if (has_control_char(raw)) throw ManifestProblem("frontmatter contains control characters");

  struct Field {
    std::string key;
    std::vector<std::string> lines;
  };
  std::vector<Field> fields;
  for (auto& line : field_lines(raw)) {
    if (const auto m = key_line.fullmatch(line)) {
      // Braced initialisers run left to right, so the key is taken from the match before the line
      // is moved away.
      fields.push_back(Field{m->group(1).value_or(""), {std::move(line)}});
    } else if (!fields.empty()) {
      // A line that is no key line belongs to the field above it. Before the first key, blank
      // lines are dropped and other text is refused.
      fields.back().lines.push_back(std::move(line));
    } else if (!text::strip(line).empty()) {
      throw ManifestProblem("frontmatter does not start with a field");
    }
  }
  // Counted before any loading, so the first of several declarations is already known to be a
  // duplicate.
  std::map<std::string, int> declared;
  for (const auto& f : fields) ++declared[f.key];

  struct Slot {
    std::string key;
    std::optional<Value> value;  // none: the placeholder of a duplicated optional field
  };
  std::vector<Slot> loaded;
  std::map<std::string, bool> stored;
  std::vector<std::string> warnings;
  for (const auto& f : fields) {
    if (declared[f.key] > 1) {
      if (is_required(f.key)) throw ManifestProblem("duplicate YAML key: " + f.key);
      // Three declarations of one optional key leave one placeholder and one warning.
      if (!stored[f.key]) {
        stored[f.key] = true;
        loaded.push_back(Slot{f.key, std::nullopt});
        warnings.push_back(fmt::format("metadata field '{}' ignored: declared more than once", f.key));
      }
      continue;
    }
    // Continuation lines keep their indentation, so a nested value still loads as part of its
    // field.
    std::string joined;
    for (std::size_t i = 0; i < f.lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += f.lines[i];
    }
    try {
      // Only YamlError is caught below; a ManifestProblem from the loader ends the whole recovery.
      const Fields single = safe_load_frontmatter(joined);
      const Value* value = find_field(single, f.key);
      loaded.push_back(Slot{f.key, value ? *value : Value{}});
    } catch (const YamlError&) {
      if (!is_required(f.key)) {
        warnings.push_back(fmt::format("metadata field '{}' ignored: not valid YAML", f.key));
        continue;
      }
      auto plain = plain_field_text(f.key, f.lines);
      if (!plain) throw ManifestProblem(fmt::format("field '{}' is not valid YAML", f.key));
      loaded.push_back(Slot{f.key, Value::str(std::move(*plain))});
      warnings.push_back(fmt::format("field '{}' is not valid YAML and was read as plain text", f.key));
    }
  }
  Fields out;
  for (auto& slot : loaded) {
    // Drops the placeholders, so callers see a duplicated optional field as absent, not as null.
    if (declared[slot.key] == 1 && slot.value) out.emplace_back(slot.key, std::move(*slot.value));
  }
  return {std::move(out), std::move(warnings)};
}

}  // namespace kavri::skill_manifest
