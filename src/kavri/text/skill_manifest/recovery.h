// Field-by-field reading of a frontmatter that YAML refused as a whole.
//
// One unquoted ": " in a description breaks the whole YAML document, while
// discovery needs only `name` and `description`. recover_frontmatter cuts the
// frontmatter at its column-0 key lines and loads each field on its own through
// the same safe loader; a required field that YAML still cannot read is taken as
// the plain text its author wrote (plain_field_text), an optional one is dropped
// with a warning. Whatever the safe loader refuses by rule stays refused. The parse
// flow calls it only after safe_load_frontmatter raised YamlError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/text/skill_manifest/frontmatter.h"

namespace kavri::skill_manifest {

// The fields declared once that could be read, and the warnings in field order.
// Raises ManifestProblem for the refusals, and lets those of the field loads through.
std::pair<Fields, std::vector<std::string>> recover_frontmatter(std::string_view raw);

// A field's lines (key line first) read as plain text; none for a block scalar or
// an empty reading.
std::optional<std::string> plain_field_text(std::string_view key, const std::vector<std::string>& lines);

}  // namespace kavri::skill_manifest
