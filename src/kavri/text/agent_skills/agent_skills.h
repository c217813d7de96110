// The agent skill catalog: the skills the chat agent may load, and bounded reads of them.
//
// A skill is a directory holding a SKILL.md manifest and any companion files. Skills
// come from three places, in this order of precedence: each project root's
// `.kavri/skills/<dir>/SKILL.md`, the user's `~/.kavrirc/skills/<dir>/SKILL.md`, and
// the skills packaged with the program (the built-in table, today only
// "planning-with-files"). The first skill kept under a name wins.
//
// Data flow: load_skill_record reads one manifest whole, hashes its bytes (SHA-256)
// and parses it with the skill manifest parser; list_agent_skills turns every
// manifest it finds into an AgentSkill with its unmet requirements (commands on PATH,
// environment variables); build_agent_skills_context renders the listing as the
// skills section of the agent's system prompt, one card per skill with its
// `skill://` handle and ready-made read arguments. read_agent_skill serves those
// reads: it takes untrusted names, paths and `skill://` URIs, refuses anything
// outside the skill's own directory (traversal, absolute member paths, links that
// lead out), refuses a manifest that is invalid or whose bytes no longer have the
// digest seen at discovery, and returns a window of lines cut to a character budget.
//
// Callers (still to be built): the agent loop places build_agent_skills_context in
// its system prompt, the agent's `list_skills` tool calls list_agent_skills with
// filter_unavailable false, and its `read_file` tool passes every `skill://` path to
// read_agent_skill with a budget of 100000 characters. No command reaches this module
// yet. Refusals are rt::ValueError with fixed messages. Nothing is cached: every call
// reads the file system afresh, on the caller's thread, without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::agent_skills {

using skill_manifest::SkillRecord;

// One skill offered to the agent. `available` is true exactly when
// `missing_requirements` ("CLI: <command>", "ENV: <variable>") is empty; an
// "invalid" manifest never becomes an AgentSkill; `description` is one line.
struct AgentSkill {
  std::string name;
  std::string path;  // the resolved SKILL.md
  std::string description;
  std::string source;  // "project", "user" or "builtin"
  bool available = true;
  std::vector<std::string> missing_requirements;
  std::string manifest_status = "valid";
  bool verified = true;
  std::optional<std::string> content_sha256;
  std::vector<std::string> source_roots;
  std::optional<nlohmann::ordered_json> metadata;

  bool operator==(const AgentSkill&) const = default;
};

struct ListOptions {
  bool filter_unavailable = true;  // leave out skills whose requirements are unmet
  bool include_builtin = true;     // append the built-in skills after all root skills
};

// Project skills (in the order of project_roots, each root by directory name), then
// the user's, then the built-ins. An unreadable existing skills directory raises.
std::vector<AgentSkill> list_agent_skills(const std::vector<std::string>& project_roots,
                                          const ListOptions& options = {});

// The skills section of the agent's system prompt, unavailable skills included and
// marked; "" when no skill is listed.
std::string build_agent_skills_context(const std::vector<std::string>& project_roots);

// The arguments of one skill read. Line numbers are 1-based; offset, limit and
// max_chars arrive as the tool's JSON values (a number or a decimal text).
struct SkillReadRequest {
  std::optional<std::string> name_or_path;  // a name, a SKILL.md path or a skill:// URI
  std::optional<std::string> path;          // a SKILL.md path or a skill:// URI
  std::optional<std::string> uri;           // a skill:// URI
  std::optional<std::string> relative_path;  // a file inside the skill's directory
  nlohmann::ordered_json offset = 1;
  nlohmann::ordered_json limit = nullptr;  // null: to the end
  nlohmann::ordered_json max_chars = 8000;
  std::optional<std::string> expected_sha256;  // the SKILL.md digest seen at discovery
};

// What one read returns; to_json gives the twelve members in their fixed order.
struct SkillReadResult {
  std::string name;
  std::string uri;
  std::string path;
  std::string skill_path;
  std::optional<std::string> relative_path;
  std::string content;
  bool truncated = false;
  std::int64_t offset = 1;
  nlohmann::ordered_json limit = nullptr;  // as the caller passed it
  std::string manifest_status;
  bool verified = false;
  std::string content_sha256;  // of SKILL.md, also when a member file was read

  nlohmann::ordered_json to_json() const;
};

// Reads a window of a configured skill's SKILL.md or of a file inside it, falling
// back to the built-in skills when no configured skill has the name.
SkillReadResult read_agent_skill(const std::vector<std::string>& project_roots,
                                 const SkillReadRequest& request);

// The resolved SKILL.md of a configured skill named or pointed at.
std::string resolve_agent_skill_path(const std::vector<std::string>& project_roots,
                                     const std::optional<std::string>& name_or_path = std::nullopt,
                                     const std::optional<std::string>& path = std::nullopt);

// The canonical handle: "skill://<name>" or "skill://<name>/<relative path>", both
// percent-quoted (a slash in a name is quoted too).
std::string skill_uri(std::string_view name,
                      const std::optional<std::string>& relative_path = std::nullopt);

namespace detail {

// A manifest read whole with its digest: the parsed record and the decoded text
// (one leading byte-order mark dropped; the digest covers the bytes as read).
struct LoadedRecord {
  SkillRecord record;
  std::string text;
};

// None when the file cannot be read or is not UTF-8.
std::optional<LoadedRecord> load_skill_record(const std::string& skill_file,
                                              const std::vector<std::string>& source_roots = {});

// The frontmatter as a plain mapping ("name", "description", the metadata without
// "warnings"); empty for an invalid manifest.
nlohmann::ordered_json parse_frontmatter(std::string_view text);

// White-space runs collapsed to one space, cut to 240 characters with "...";
// `fallback` when nothing is left.
std::string one_line(std::string_view value, std::string_view fallback);

// "CLI: " entries for required commands not found on PATH, then "ENV: " entries for
// required variables unset or empty, each group in declared order.
std::vector<std::string> missing_requirements(const nlohmann::ordered_json& meta);

// The catalog entry of a parsed record found at `path` under a root of `source`, with
// its one-line description and its missing requirements.
AgentSkill agent_skill_of(const SkillRecord& record, std::string path, std::string source);

// The "nanobot" (else "openclaw") block of a frontmatter "metadata" value, given as a
// mapping or as its JSON text; empty when there is none.
nlohmann::ordered_json extract_nanobot_metadata(const nlohmann::ordered_json* raw);

// A text as one item, a list as the text forms of its items (empty texts left out).
std::vector<std::string> as_string_list(const nlohmann::ordered_json* value);

// True when root equals path or is one of its ancestors, compared lexically.
bool is_within(std::string_view path, std::string_view root);

// A path expanded ("~"), made absolute and resolved as far as it exists.
std::string resolve_path(std::string_view path);

struct SkillRoot {
  std::string source;  // "project" or "user"
  std::string path;    // the resolved skills directory; it need not exist

  bool operator==(const SkillRoot&) const = default;
};

// The project skills directories in order (duplicates dropped), then the user's
// unless a project root already is it. Never empty.
std::vector<SkillRoot> skill_roots(const std::vector<std::string>& project_roots);

// --- built-in skills

struct LoadedBuiltin {
  AgentSkill skill;
  std::string text;
};

// The names of the built-in skill table, in order.
const std::vector<std::string>& builtin_skill_names();

// The packaged bundle directory of a built-in skill, through the bundle lookup the
// installers share; FileNotFoundError when it is not packaged.
std::string builtin_bundle_dir(std::string_view name);

std::optional<LoadedBuiltin> load_builtin_agent_skill(std::string_view name,
                                                      std::optional<std::int64_t> max_chars = std::nullopt);
std::vector<LoadedBuiltin> load_builtin_agent_skills(std::optional<std::int64_t> max_chars = std::nullopt);

// Appends the built-ins that no listed skill hides (same path, same name, or a name
// equal to the bundle directory's), extending the two sets.
void append_builtin_agent_skills(std::vector<AgentSkill>& skills, std::set<std::string>& seen_paths,
                                 std::set<std::string>& seen_names, bool filter_unavailable);

// --- reads

struct NormalizedRequest {
  std::optional<std::string> name_or_path;
  std::optional<std::string> path;
  std::optional<std::string> relative_path;
};
NormalizedRequest normalize_skill_read_request(const std::optional<std::string>& name_or_path,
                                               const std::optional<std::string>& path,
                                               const std::optional<std::string>& uri,
                                               const std::optional<std::string>& relative_path);

// (name, relative path) of a skill:// URI.
std::pair<std::string, std::optional<std::string>> parse_skill_uri(std::string_view raw);

SkillReadResult read_agent_skill_file(const std::string& skill_file,
                                      const std::optional<std::string>& relative_path,
                                      const nlohmann::ordered_json& offset,
                                      const nlohmann::ordered_json& limit,
                                      const nlohmann::ordered_json& max_chars,
                                      const std::optional<std::string>& expected_sha256 = std::nullopt);

// (file to read, normalized relative path or none).
std::pair<std::string, std::optional<std::string>> resolve_skill_member_path(
    const std::string& skill_file, const std::optional<std::string>& relative_path);

// (content, truncated).
std::pair<std::string, bool> slice_skill_text(std::string_view text, const nlohmann::ordered_json& offset,
                                              const nlohmann::ordered_json& limit,
                                              const nlohmann::ordered_json& max_chars);

std::string skill_name_from_file(const std::string& skill_file);

std::optional<SkillReadResult> read_builtin_agent_skill(
    const std::optional<std::string>& name_or_path, const std::optional<std::string>& path,
    const std::optional<std::string>& relative_path, const nlohmann::ordered_json& offset,
    const nlohmann::ordered_json& limit, const nlohmann::ordered_json& max_chars,
    const std::optional<std::string>& expected_sha256);

std::optional<std::string> normalize_expected_sha256(const std::optional<std::string>& value);

}  // namespace detail

}  // namespace kavri::agent_skills
