// The field rules of a manifest and the record of a refused one.
//
// required_text bounds `name` and `description`; validate_text refuses control
// characters and reports XML markup (a style warning for the required fields, a
// refusal for metadata strings); manifest_metadata copies every optional field into
// plain, bounded data, dropping a field that breaks a bound with a warning instead
// of refusing the manifest; first_text_line gives the fallback description; and
// invalid_record builds the audit record of a refused manifest. The parse flow
// calls them in that order; the re-read and the scan use invalid_record too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/text/skill_manifest/frontmatter.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

// Raises ManifestProblem "missing required string field: {field}"; a value cut to
// max_chars leaves its note in `overflow`.
std::string required_text(const Fields& metadata, std::string_view field, std::size_t max_chars,
                          std::vector<std::string>& overflow);

// Control characters always refuse; XML markup refuses when style_warnings is null
// and is appended to it otherwise.
void validate_text(std::string_view value, std::string_view field, std::vector<std::string>* style_warnings);

// The metadata map of the optional fields and the warnings of the dropped ones.
std::pair<nlohmann::ordered_json, std::vector<std::string>> manifest_metadata(const Fields& loaded);

// The bounded copy of one value at `depth`; `item_count` runs over the whole manifest.
nlohmann::ordered_json safe_metadata_value(const Value& value, int depth, std::size_t& item_count);

// The body's first line holding a letter or digit, without control characters or a
// heading mark, cut to MAX_DESCRIPTION_CHARS; none when there is no such line.
std::optional<std::string> first_text_line(std::string_view body);

SkillRecord invalid_record(std::string_view text, const std::string& path,
                           const std::vector<std::string>& source_roots,
                           const std::optional<std::string>& content_sha256, std::vector<std::string> warnings);

// A text between quotes as warnings show it (Python's repr of a string).
std::string quoted_text(std::string_view s);

// The name of the directory that holds a manifest path ("" at the file-system root).
std::string parent_directory_name(const std::string& path);

}  // namespace kavri::skill_manifest
