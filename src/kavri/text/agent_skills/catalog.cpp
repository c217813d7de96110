// The catalog: skill roots, the listing with its precedence rules, the skill:// URI
// form and the skills section of the agent's system prompt.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"
#include "kavri/text/agent_skills/agent_skills.h"

namespace kavri::agent_skills {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Builds the ordered list of skills and renders it for the system prompt. Project roots come first
// in the order given, then the user root, then the built-ins when asked for, and the first skill
// to claim a name keeps it. Each candidate passes through path resolution, containment, loading
// and requirement checks before it is added. The prompt text is made from that same list, one card
// per skill, and each card carries the arguments needed to read its skill.
constexpr std::string_view PLANNING_SKILL = "planning-with-files";

// The skill directories of one skills directory, sorted by name (code point order).
std::vector<fs::path> skill_directories(const std::string& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) rt::raise_os_error(ec.value(), root);
  // When increment fails it sets the iterator to the end, which stops the loop. The error is
  // therefore checked once more after the loop, so a partly read directory raises instead of
  // passing as a short listing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A separate error code keeps a failed test on one entry from being taken for a failure of the
    // iteration. Such an entry is just left out.
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) out.push_back(it->path());
  }
  if (ec) rt::raise_os_error(ec.value(), root);
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::string card_line(const AgentSkill& skill) {
  std::string line = "- " + skill.name + ": " + skill.description;
  if (!skill.available) {
    line += skill.missing_requirements.empty()
                ? std::string(" (unavailable)")
                : " (unavailable: " + rt::text::join(", ", skill.missing_requirements) + ")";
  }
  const std::string uri = skill_uri(skill.name);
  line += "  `" + uri + "` (manifest_status=" + skill.manifest_status +
          ", verified=" + (skill.verified ? "true" : "false") + ") read_args=";
  ordered_json read_args = ordered_json::object();
  read_args["path"] = uri;
  // The digest from this listing goes into the read arguments, so a later read is refused if
  // SKILL.md has changed in the meantime.
  if (skill.content_sha256 && !skill.content_sha256->empty()) read_args["expected_sha256"] = *skill.content_sha256;
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  line += rt::json_text::dumps(read_args, options);
  return line;
}

}  // namespace

namespace detail {

// Roots are compared after resolution, so two projects that reach the same directory through links
// give one root. If a project's directory is also the user directory, it stays listed as
// "project", because projects are added first. The directories need not exist; the listing skips
// those that don't.
std::vector<SkillRoot> skill_roots(const std::vector<std::string>& project_roots) {
  std::vector<SkillRoot> roots;
  const auto seen = [&roots](const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const SkillRoot& r) { return r.path == path; });
  };
  for (const auto& project : project_roots) {
    const std::string dir = resolve_path((fs::path(resolve_path(project)) / ".kavri" / "skills").string());
    if (!seen(dir)) roots.push_back({"project", dir});
  }
  const std::string user_dir =
      resolve_path((fs::path(resolve_path(config::Settings::USER_CONFIG_DIR().string())) / "skills").string());
  if (!seen(user_dir)) roots.push_back({"user", user_dir});
  return roots;
}

}  // namespace detail

// The slash is among the characters kept for the relative path but not for the name, so a name
// stays one component of the URI. parse_skill_uri undoes the quoting. An empty relative path gives
// the same URI as none.
std::string skill_uri(std::string_view name, const std::optional<std::string>& relative_path) {
  std::string uri = "skill://" + rt::urlparse::quote(name, ":@");
  if (relative_path && !relative_path->empty()) uri += "/" + rt::urlparse::quote(*relative_path, "/:@");
  return uri;
}

std::vector<AgentSkill> list_agent_skills(const std::vector<std::string>& project_roots, const ListOptions& options) {
  std::vector<AgentSkill> skills;
  std::set<std::string> seen_paths;
  std::set<std::string> seen_names;
  for (const auto& root : detail::skill_roots(project_roots)) {
    std::error_code ec;
    if (!fs::is_directory(root.path, ec)) continue;
    for (const auto& dir : skill_directories(root.path)) {
      const fs::path manifest = dir / "SKILL.md";
      if (!fs::is_regular_file(manifest, ec)) continue;
      const std::string resolved = detail::resolve_path(manifest.string());
      // A skill directory or manifest linked from outside the skills directory is
      // never listed, and a second link to a listed skill gives no second entry.
      if (!detail::is_within(resolved, root.path)) continue;
      if (seen_paths.count(resolved)) continue;
      // The resolved path is loaded, not the directory entry, so the file that passed the
      // containment check is the one named in the record.
      auto loaded = detail::load_skill_record(resolved, {root.path});
      if (!loaded) continue;
      const SkillRecord& record = loaded->record;
      if (record.manifest_status == "invalid") continue;
      // The declared name decides here, not the directory name. Two directories that both declare
      // "demo" give one entry, from the earlier root or, within one root, from the directory that
      // sorts first.
      if (seen_names.count(record.name)) continue;
      AgentSkill skill = detail::agent_skill_of(record, resolved, root.source);
      // An unavailable skill left out claims neither its path nor its name, so a
      // later skill of that name can still be listed.
      if (!skill.available && options.filter_unavailable) continue;
      seen_paths.insert(resolved);
      seen_names.insert(skill.name);
      skills.push_back(std::move(skill));
    }
  }
  if (options.include_builtin) {
    detail::append_builtin_agent_skills(skills, seen_paths, seen_names, options.filter_unavailable);
  }
  return skills;
}

std::string build_agent_skills_context(const std::vector<std::string>& project_roots) {
  ListOptions options;
  // Unavailable skills stay in the prompt, and their cards name the missing requirements.
  options.filter_unavailable = false;
  const auto skills = list_agent_skills(project_roots, options);
  if (skills.empty()) return "";
  std::vector<std::string> lines = {
      "Kavri skills are available. Scan descriptions for the current task:",
      "- If a skill applies, call `read_file` with the card's `read_args` before proceeding.",
      "- Read one relevant skill at a time; do not read all skills at once.",
      "- Use the `skill://<name>` URI as the stable handle. Use `skill://<name>/<relative-path>` for files inside "
      "a skill.",
  };
  // The test is by name alone, so a project or user skill with this name brings in the hint too.
  if (std::any_of(skills.begin(), skills.end(), [](const AgentSkill& s) { return s.name == PLANNING_SKILL; })) {
    lines.emplace_back(
        "- For complex multi-step work, `planning-with-files` can organize todos, notes, and thinking. Read it only "
        "when durable planning is worth the extra turn; start code/repo investigations with evidence tools first.");
  }
  lines.emplace_back("");
  lines.emplace_back("Available skills:");
  for (const auto& skill : skills) lines.push_back(card_line(skill));
  return rt::text::join("\n", lines);
}

}  // namespace kavri::agent_skills
