// Installing the packaged skills and the routing rule where agent hosts look for them.
#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "kavri/config/settings.h"
#include "kavri/config/skill/skill.h"
#include "kavri/config/skill/skill_internal.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::skill {

namespace fs = std::filesystem;

namespace {

// Places the skill bundles and the Cursor rule in the directories of each agent host and returns a
// message for the user. An installer works out its paths from a home, working or configuration
// directory, returns early on a dry run, and otherwise writes through copy_skill_bundle,
// copy_dir_bundle or write_into. An empty directory argument stands for the user's own home or the
// current directory. The install function picks an installer by target name and checks the extra
// options first; the Cursor and default skill functions are not reached through it.
fs::path home_of(std::string_view home_dir) {
  return home_dir.empty() ? fs::path(rt::fsio::home_directory()) : fs::path(std::string(home_dir));
}

fs::path cwd_of(std::string_view cwd) { return cwd.empty() ? fs::current_path() : fs::path(std::string(cwd)); }

// Writes `dir/name` atomically (the directory made first), replacing a file or a
// link of that name without writing through the link.
void write_into(const fs::path& dir, const std::string& name, std::string_view bytes) {
  detail::make_dirs(dir);
  const rt::fsio::UniqueFd fd = rt::fsio::open_directory_chain(dir, {}, std::nullopt);
  // No times are passed, so a file with the same bytes and mode is left alone whatever its age.
  detail::write_file_at(fd.get(), name, bytes, 0644, std::nullopt, dir / name);
}

std::string host_skill(const fs::path& skill_dir, bool dry_run, std::string_view host) {
  if (dry_run) return fmt::format("Would write {} skill bundle to {}", host, skill_dir.string());
  // copy_dir_bundle does not create the destination for a bundle without entries, so it is made
  // here first.
  detail::make_dirs(skill_dir);
  copy_skill_bundle(skill_dir);
  return fmt::format("Installed {} skill to:\n  {}", host, (skill_dir / "SKILL.md").string());
}

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "\n  ";
    out += paths[i].string();
  }
  return out;
}

}  // namespace

std::string install_claude_code(std::string_view home_dir, bool dry_run) {
  return host_skill(home_of(home_dir) / ".claude" / "skills" / "kavri", dry_run, "Claude");
}

std::string install_codebuddy_skill(std::string_view home_dir, bool dry_run) {
  return host_skill(home_of(home_dir) / ".codebuddy" / "skills" / "kavri", dry_run, "CodeBuddy");
}

// The paths are collected first so that a dry run can report them without needing the bundles.
// Only the main skill has a built-in substitute: a missing bundle for one of the others raises an
// error after the earlier ones have been written.
std::string install_codex_skill(std::string_view home_dir, bool dry_run, bool include_explorer) {
  const fs::path skills_root = home_of(home_dir) / ".codex" / "skills";
  std::vector<fs::path> dirs = {skills_root / "kavri", skills_root / "kavri-chrome-site"};
  if (include_explorer) dirs.push_back(skills_root / "kavri-explorer");
  if (dry_run) return "Would write Codex skill bundles to:\n  " + joined(dirs);
  detail::make_dirs(dirs[0]);
  copy_skill_bundle(dirs[0]);
  copy_dir_bundle(locate_skill_dir("skill-kavri-chrome-site", "kavri-chrome-site"), dirs[1]);
  std::vector<fs::path> files = {dirs[0] / "SKILL.md", dirs[1] / "SKILL.md"};
  if (include_explorer) files.push_back(copy_kavri_explorer_skill_bundle(skills_root));
  return "Installed Codex skills to:\n  " + joined(files);
}

std::string install_openclaw(std::string_view home_dir, bool dry_run) {
  const fs::path workspace = home_of(home_dir) / ".openclaw" / "workspace";
  const fs::path skill_dir = workspace / "skills" / "kavri";
  const fs::path ignore_path = workspace / ".rgignore";
  // Read before the dry run test, so a dry run also raises an error if the skill text cannot be
  // read. Only this one text is installed here, not the other files of the bundle.
  const std::string text = read_skill_md();
  const std::string paths = fmt::format("{}/SKILL.md\n  {}", skill_dir.string(), ignore_path.string());
  if (dry_run) return "Would write:\n  " + paths;
  write_into(skill_dir, "SKILL.md", text);
  // An ignore file of the user's (or a link in its place) is left exactly as it is.
  if (!rt::fsio::lexists(ignore_path.string())) write_into(workspace, ".rgignore", OPENCLAW_RGIGNORE);
  return "Installed:\n  " + paths;
}

std::string install_cursor_skill(std::string_view cwd, bool dry_run) {
  const fs::path rules = cwd_of(cwd) / ".cursor" / "rules";
  const fs::path rule_file = rules / "kavri-search.mdc";
  if (dry_run) return "Would write Cursor rule to " + rule_file.string();
  // The rule is rendered before write_into starts, so a failure there leaves no new directory
  // behind.
  write_into(rules, "kavri-search.mdc", render_skill("cursor-rule"));
  return "Installed Cursor rule to " + rule_file.string();
}

std::string uninstall_cursor_skill(std::string_view cwd, bool dry_run) {
  const fs::path rule_file = cwd_of(cwd) / ".cursor" / "rules" / "kavri-search.mdc";
  // Looks at the name itself, so a dangling link still counts as a rule to remove. The test
  // precedes the dry run, which therefore does not promise to remove something absent.
  if (!rt::fsio::lexists(rule_file.string())) {
    return "No Cursor rule to remove (not found: " + rule_file.string() + ")";
  }
  if (dry_run) return "Would remove Cursor rule at " + rule_file.string();
  detail::remove_path(rule_file);  // a link is removed itself, never its target
  return "Removed Cursor rule at " + rule_file.string();
}

std::string install_default_agent_skills(const std::optional<fs::path>& user_config_dir, bool dry_run) {
  const fs::path base = user_config_dir ? *user_config_dir : config::Settings::USER_CONFIG_DIR();
  const fs::path planning_dest = base / "skills" / "planning-with-files";
  const fs::path planning_file = planning_dest / "SKILL.md";
  if (dry_run) return "Would write default agent skills to " + planning_file.string();
  // Running this again refreshes the bundle's files, skips those that already match and keeps
  // other files in the directory. There is no built-in text for this skill, so a missing bundle
  // raises an error.
  copy_dir_bundle(planning_with_files_skill_dir(), planning_dest);
  return "Installed or refreshed default agent skills to:\n  " + planning_file.string();
}

std::string install_agentskills(std::string_view output_dir, bool dry_run) {
  const std::string text = read_skill_md();
  // Without a directory the result is the skill text itself, not a report, and nothing is written,
  // whatever dry_run says.
  if (output_dir.empty()) return text;
  const fs::path out = fs::path(std::string(output_dir)) / "kavri";
  if (dry_run) return "Would write to " + out.string() + "/SKILL.md";
  detail::make_dirs(out);
  copy_skill_bundle(out);
  return "Written to:\n  " + out.string() + "/SKILL.md";
}

// The option checks run while the installer's argument is being evaluated, so a rejected option
// stops the call before anything is written. Given home_dir "/h" and an extra option "x", the
// target "claude" raises an error, while "codex" installs under "/h" and ignores "x".
std::string install(std::string_view target, std::string_view /*scope*/, bool dry_run, const InstallExtras& extra) {
  auto take = [&](std::string_view installer, std::initializer_list<std::string_view> accepted,
                  std::string_view wanted) -> std::string {
    std::string value;
    // The loop goes on after the wanted option is found, so an unknown name later in the list is
    // still rejected.
    for (const auto& [name, given] : extra) {
      if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
        throw rt::TypeError(
            fmt::format("{}() got an unexpected keyword argument {}", installer, rt::pyfmt::py_repr(name)));
      }
      if (name == wanted) value = given;
    }
    // Stays empty when the option was not given, which the installers take as the user's home or,
    // for agentskills, as a request for the text.
    return value;
  };
  // Only home_dir is handed on to these two; other extra options are dropped.
  auto home_only = [&]() -> std::string {
    for (const auto& [name, given] : extra) {
      if (name == "home_dir") return given;
    }
    return "";
  };
  if (target == "claude") return install_claude_code(take("install_claude_code", {"home_dir"}, "home_dir"), dry_run);
  if (target == "openclaw") return install_openclaw(take("install_openclaw", {"home_dir"}, "home_dir"), dry_run);
  if (target == "codebuddy") return install_codebuddy_skill(home_only(), dry_run);
  if (target == "codex") return install_codex_skill(home_only(), dry_run);
  if (target == "agentskills") {
    return install_agentskills(take("install_agentskills", {"output_dir"}, "output_dir"), dry_run);
  }
  // Target names are compared exactly, so "Claude" with a capital letter ends here too.
  throw rt::ValueError("Unknown install target: " + rt::pyfmt::py_repr(target));
}

}  // namespace kavri::skill
