// Skill manifests: one SKILL.md file per skill, read as untrusted data.
//
// A manifest is YAML frontmatter between two "---" lines, then a Markdown body.
// parse_skill_manifest turns its text into a SkillRecord without executing
// anything, following any link in it or building any object a YAML tag names: the
// frontmatter is cut from the body and loaded with plain nodes only (frontmatter.h),
// read field by field when YAML refuses it as a whole (recovery.h), then the field
// rules bound `name`, `description` and the optional metadata (fields.h). A manifest
// that is refused still yields a record, with status "invalid" and one warning, so
// that a caller can account for every error; style problems only make the record
// unverified ("metadata_mismatch").
//
// Files are opened through descriptors beneath a skill root that was resolved once
// (secure_open.h): no component below the root is followed as a symbolic link, and
// an entry swapped between looking at it and opening it is refused.
//
// Callers: the agent skill catalog parses manifests; the skill index and the skill
// search (to be built) scan roots with SKILL_SCOPE_INCLUDES, store skill_header and
// read skill_aliases. Everything here is pure or descriptor-local and safe on any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"

namespace kavri::skill_manifest {

// Named limits of manifest parsing. Lengths count code points.
inline constexpr std::size_t MAX_NAME_CHARS = 64;
inline constexpr std::size_t MAX_DESCRIPTION_CHARS = 1024;
inline constexpr std::size_t MAX_FRONTMATTER_CHARS = 65536;
inline constexpr int MAX_YAML_DEPTH = 8;
inline constexpr std::size_t MAX_METADATA_ITEMS = 1024;
inline constexpr std::size_t MAX_METADATA_SCALAR_CHARS = 16384;
inline constexpr std::string_view UNTERMINATED_FRONTMATTER = "unterminated YAML frontmatter";
// Optional fields kept at the top of a record's metadata; any other goes under "extra".
inline constexpr std::string_view KNOWN_METADATA_FIELDS[] = {
    "allowed-tools", "allowed_tools", "compatibility", "license", "metadata",
    "requires",      "skill_id",      "tags",          "version"};
inline constexpr std::string_view REQUIRED_TEXT_FIELDS[] = {"description", "name"};

// The patterns of manifest parsing, in Python syntax (compiled once where used).
inline constexpr std::string_view NAME_RE = R"([a-z0-9]+(?:-[a-z0-9]+)*\Z)";
inline constexpr std::string_view CONTROL_RE = R"([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])";
inline constexpr std::string_view XML_TAG_RE = R"(</?[A-Za-z][^>]*>)";
inline constexpr std::string_view HEADING_RE = R"(^#{1,6}\s+(.+?)\s*$)";
inline constexpr std::string_view LEADING_COMMENTS_RE = R"((?:\s*<!--.*?-->)*\s*)";
inline constexpr std::string_view TOP_LEVEL_KEY_RE = R"(([A-Za-z_][\w-]*):(?:[ \t]+(.*))?)";
inline constexpr std::string_view WORD_RE = R"([^\W_])";
inline constexpr std::string_view HEADING_MARK_RE = R"(^#{1,6}\s+)";

// One parsed manifest, including refused ones kept for audit.
struct SkillRecord {
  std::string name;
  std::string description;
  std::string path;                       // absolute manifest path
  std::vector<std::string> source_roots;  // absolute, unique, in path-text order
  std::string manifest_status;            // "valid", "metadata_mismatch" or "invalid"
  bool verified = false;                  // exactly when manifest_status is "valid"
  std::optional<std::string> content_sha256;
  // Known optional fields, "extra" (the other fields) and, when the parse warned,
  // "warnings" (a list of texts). A refused manifest holds only "warnings".
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::string body;
  bool has_nul = false;

  bool operator==(const SkillRecord&) const = default;
};

// A bounded scan's result; `complete` tells absence from uncertainty.
struct SkillManifestScan {
  std::vector<SkillRecord> records;
  bool complete = true;
  std::size_t scanned_files = 0;
  std::size_t skipped = 0;
  std::vector<std::string> warnings;
  std::size_t manifest_errors = 0;
  std::size_t bytes_read = 0;

  bool operator==(const SkillManifestScan&) const = default;
};

// A manifest refused by a parsing step; a kind of invalid-value error whose message
// is the whole of what the refusal says.
class ManifestProblem : public rt::ValueError {
 public:
  using rt::ValueError::ValueError;
  const char* type_name() const noexcept override { return "_ManifestProblem"; }
};

// The directory patterns of the built-in exclusions ("node_modules/", "build/", ...),
// sorted by code point: given to a file listing as include patterns, they keep the
// SKILL.md files below such directories visible while file-name exclusions stay.
const std::vector<std::string>& SKILL_SCOPE_INCLUDES();

// The record's aliases: metadata "aliases" when present (whatever it holds), else
// "extra"'s; a text is one alias, any other non-list none; only text items are kept.
std::vector<std::string> skill_aliases(const SkillRecord& record);

// The declared capability fields for a field selection: "all" gives the "Name: ",
// "Alias: " and "Description: " lines, "name" the first two kinds, "metadata" the
// description line, anything else "".
std::string skill_header(const SkillRecord& record, std::string_view fields);

// Any SKILL.md text into a record: `path` (which need not exist) and the roots are
// expanded and resolved as far as they exist. Never raises for the text's content.
SkillRecord parse_skill_manifest(std::string_view text, const std::string& path,
                                 const std::vector<std::string>& source_roots = {},
                                 const std::optional<std::string>& content_sha256 = std::nullopt);

namespace detail {

// The one normalisation of declared roots: "~" expanded, made absolute, links
// resolved as far as the path exists, duplicates dropped, in path-text order.
std::vector<std::string> normalize_roots(const std::vector<std::string>& roots);

// A path made absolute and resolved without requiring it to exist.
std::string resolve_loose(const std::string& path);

// The parse of a text whose path identity the caller has established: the path and
// roots are used as given.
SkillRecord parse_resolved_manifest(std::string_view text, const std::string& absolute_path,
                                    const std::vector<std::string>& absolute_roots,
                                    const std::optional<std::string>& content_sha256);

}  // namespace detail

}  // namespace kavri::skill_manifest
