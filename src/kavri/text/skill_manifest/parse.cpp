// The parse flow of one manifest: split, safe load, recovery, field rules, status.
#include <fmt/format.h>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/fields.h"
#include "kavri/text/skill_manifest/frontmatter.h"
#include "kavri/text/skill_manifest/recovery.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

namespace text = rt::text;

namespace {

// Overwrites the first entry with this key in place, so a field declared as null keeps its
// position; only an absent key is appended. An append can reallocate the vector, so pointers
// obtained from find_field must not be used after this call.
void set_field(Fields& fields, std::string_view key, Value value) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(key), std::move(value));
}

}  // namespace

namespace detail {

// Problems come in two grades. A split error, ManifestProblem or YamlError ends in invalid_record,
// while softer faults collect in `style` and still give a full record with status
// "metadata_mismatch". The directory name, taken from `absolute_path`, is both the fallback for
// the name and what the name is compared with, so the path must already be resolved.
SkillRecord parse_resolved_manifest(std::string_view input, const std::string& absolute_path,
                                    const std::vector<std::string>& absolute_roots,
                                    const std::optional<std::string>& content_sha256) {
  static const rt::re::Pattern name_style = rt::re::compile(NAME_RE);
  const auto split = split_frontmatter(input);
  // No body has been cut at this point, so the whole input is handed over; the handlers at the end
  // pass only the split body.
  if (split.error) return invalid_record(input, absolute_path, absolute_roots, content_sha256, {*split.error});

  const std::string directory = parent_directory_name(absolute_path);
  std::vector<std::string> style;
  try {
    Fields loaded;
    try {
      loaded = safe_load_frontmatter(split.frontmatter);
    } catch (const YamlError&) {
      // A ManifestProblem thrown by the recovery leaves this handler and is caught by the outer
      // try, so a refusal by rule still yields an invalid record.
      auto recovered = recover_frontmatter(split.frontmatter);
      loaded = std::move(recovered.first);
      // Recovery warnings join `style`, so a manifest that needed recovery with any warning cannot
      // be verified.
      for (auto& w : recovered.second) style.push_back(std::move(w));
    }
    const Value* declared_name = find_field(loaded, "name");
    if (declared_name == nullptr || declared_name->kind == Value::Kind::Null) {
      set_field(loaded, "name", Value::str(directory));
      style.emplace_back("name is missing; the directory name is used");
    }
    const std::string name = required_text(loaded, "name", MAX_NAME_CHARS, style);
    // Looked up only after the name step, because set_field may have moved the entries.
    const Value* declared_description = find_field(loaded, "description");
    if (declared_description == nullptr || !declared_description->is_str() ||
        text::strip(declared_description->text).empty()) {
      const auto fallback = first_text_line(split.body);
      // Falls back to the body's first text line, then to the name when the body offers none, so
      // the field is always a string before required_text reads it.
      set_field(loaded, "description", Value::str(fallback && !fallback->empty() ? *fallback : name));
      style.emplace_back("description is missing; the body's first line is used");
    }
    const std::string description = required_text(loaded, "description", MAX_DESCRIPTION_CHARS, style);
    // A name outside the pattern is kept and only costs the record its verified state.
    if (!name_style.match(name)) {
      style.push_back(fmt::format("name {} is not lowercase letters, digits, and single hyphens", quoted_text(name)));
    }
    validate_text(name, "name", &style);
    validate_text(description, "description", &style);
    auto [metadata, metadata_warnings] = manifest_metadata(loaded);

    std::vector<std::string> warnings = std::move(metadata_warnings);
    for (auto& w : style) warnings.push_back(std::move(w));
    // The loop above moved the strings out but left the elements in place, so the emptiness test
    // still counts them. Metadata warnings are not part of `style`: they are listed in the record
    // without clearing `verified`.
    bool verified = style.empty();
    if (name != directory) {
      verified = false;
      warnings.push_back(
          fmt::format("manifest name {} does not match parent directory {}", quoted_text(name), quoted_text(directory)));
    }
    if (!warnings.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (auto& w : warnings) list.push_back(std::move(w));
      metadata["warnings"] = std::move(list);
    }
    SkillRecord r;
    r.name = name;
    r.description = description;
    r.path = absolute_path;
    r.source_roots = absolute_roots;
    r.manifest_status = verified ? "valid" : "metadata_mismatch";
    r.verified = verified;
    r.content_sha256 = content_sha256;
    r.metadata = std::move(metadata);
    r.body = split.body;
    // Searches the whole input, so a NUL in the frontmatter would count as well as one in the
    // body.
    r.has_nul = input.find('\0') != std::string_view::npos;
    return r;
  } catch (const ManifestProblem& e) {
    return invalid_record(split.body, absolute_path, absolute_roots, content_sha256,
                          {"invalid YAML frontmatter: " + e.message()});
  } catch (const YamlError& e) {
    return invalid_record(split.body, absolute_path, absolute_roots, content_sha256,
                          {std::string("invalid YAML frontmatter: ") + e.what()});
  }
}

}  // namespace detail

SkillRecord parse_skill_manifest(std::string_view text_in, const std::string& path,
                                 const std::vector<std::string>& source_roots,
                                 const std::optional<std::string>& content_sha256) {
  // Resolving follows symbolic links, so the name is compared with the directory of the link's
  // target.
  return detail::parse_resolved_manifest(text_in, detail::resolve_loose(path), detail::normalize_roots(source_roots),
                                         content_sha256);
}

}  // namespace kavri::skill_manifest
