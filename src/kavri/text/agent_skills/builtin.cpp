// Built-in skills: the skill bundles packaged with the program, offered after every
// project and user skill and never in place of one.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/text/agent_skills/agent_skills.h"

namespace kavri::agent_skills::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MAX_TEXT_CHARS = 100000;

struct BuiltinEntry {
  std::string_view name;
  fs::path (*bundle_dir)();  // the packaged bundle's lookup
};

const BuiltinEntry BUILTIN_TABLE[] = {
    {"planning-with-files", &skill::planning_with_files_skill_dir},
};

const BuiltinEntry* builtin_entry(std::string_view name) {
  for (const auto& entry : BUILTIN_TABLE) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// No bound returns the whole text. A given bound is clamped to 1 through MAX_TEXT_CHARS, so 0
// gives one character and 250000 gives at most 100000.
std::string text_prefix(const std::string& text, std::optional<std::int64_t> max_chars) {
  if (!max_chars) return text;
  const std::int64_t bound = std::max<std::int64_t>(1, std::min(*max_chars, MAX_TEXT_CHARS));
  return rt::text::cp_prefix(text, static_cast<std::size_t>(bound));
}

}  // namespace

const std::vector<std::string>& builtin_skill_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : BUILTIN_TABLE) out.emplace_back(entry.name);
    return out;
  }();
  return names;
}

std::string builtin_bundle_dir(std::string_view name) {
  const BuiltinEntry* entry = builtin_entry(name);
  if (entry == nullptr) throw rt::FileNotFoundError("no packaged skill bundle named " + std::string(name));
  return entry->bundle_dir().string();
}

// An unknown name, a missing or unreadable SKILL.md and an invalid manifest all end as no value,
// so callers cannot tell these cases apart.
std::optional<LoadedBuiltin> load_builtin_agent_skill(std::string_view name, std::optional<std::int64_t> max_chars) {
  if (builtin_entry(name) == nullptr) return std::nullopt;
  std::optional<LoadedRecord> loaded;
  try {
    const std::string skill_file = resolve_path((fs::path(builtin_bundle_dir(name)) / "SKILL.md").string());
    std::error_code ec;
    if (!fs::is_regular_file(skill_file, ec)) return std::nullopt;
    // The source root is the directory that holds the bundle, two levels above the file: for
    // /x/skills/demo/SKILL.md it is /x/skills.
    const std::string holder = fs::path(skill_file).parent_path().parent_path().string();
    loaded = load_skill_record(skill_file, {holder});
  } catch (const rt::OSError&) {
    return std::nullopt;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  if (!loaded || loaded->record.manifest_status == "invalid") return std::nullopt;
  const SkillRecord& record = loaded->record;
  return LoadedBuiltin{agent_skill_of(record, record.path, "builtin"), text_prefix(loaded->text, max_chars)};
}

std::vector<LoadedBuiltin> load_builtin_agent_skills(std::optional<std::int64_t> max_chars) {
  std::vector<LoadedBuiltin> out;
  for (const auto& entry : BUILTIN_TABLE) {
    if (auto loaded = load_builtin_agent_skill(entry.name, max_chars)) out.push_back(std::move(*loaded));
  }
  return out;
}

void append_builtin_agent_skills(std::vector<AgentSkill>& skills, std::set<std::string>& seen_paths,
                                 std::set<std::string>& seen_names, bool filter_unavailable) {
  for (auto& loaded : load_builtin_agent_skills()) {
    AgentSkill& skill = loaded.skill;
    const std::string bundle_name = fs::path(skill.path).parent_path().filename().string();
    // The bundle's directory name is tested as well as its declared name, so an earlier skill that
    // claims either one hides the built-in.
    if (seen_paths.count(skill.path) || seen_names.count(skill.name) || seen_names.count(bundle_name)) continue;
    // This comes before the inserts, so a skill that is filtered out claims neither path nor name.
    if (filter_unavailable && !skill.available) continue;
    seen_paths.insert(skill.path);
    seen_names.insert(skill.name);
    skills.push_back(std::move(skill));
  }
}

}  // namespace kavri::agent_skills::detail
