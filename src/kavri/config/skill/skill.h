// The skill bundles kavri ships, their rendering for agent hosts, and the kavri
// block in the hosts' Markdown memory files.
//
// A skill bundle is a directory of Markdown files (a `SKILL.md` manifest or an
// `AGENTS.md` routing block, with companion files below it). The build copies each
// bundle from the checkout's `skills/<repo name>/` into the packaged data directory
// as `data/<packaged name>/`; `locate_skill_dir` finds a bundle in the packaged data
// first and in the source checkout second, so the program finds its bundles both
// from a built or installed tree and from a checkout. Everything that reads or
// copies a bundle goes through that one lookup, so a companion file added to a
// bundle reaches every host installer and the export.
//
// `render_skill` projects either the search skill's `SKILL.md` or the routing block
// `AGENTS.md` into the form one host expects (a Claude skill, an `AGENTS.md`
// section, a Cursor rule, a `GEMINI.md` section, the bare body).
// `install_md_section` / `uninstall_md_section` place, refresh and remove the
// rendered routing block between fixed markers in a memory file (`AGENTS.md`,
// `CLAUDE.md`, ...), keeping every byte outside the block, the byte-order mark and
// the file's newline convention.
//
// Callers: the host set-up steps of `setup` and the `skill` command's install and
// export actions (their handlers are not built yet), and the agent's built-in
// skills (the planning bundle). Refusals are ValueErrors with fixed messages; a
// missing bundle is a FileNotFoundError; file-system failures pass through as
// OSErrors. Nothing here prints.
//
// Writes into a host's directory are atomic (a temporary in the same directory,
// renamed over the target) and never pass through a symbolic link below the
// directory the caller named: a copy refuses a linked directory level, and a
// memory file that is a link is rewritten only when the link resolves inside the
// directory that holds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::skill {

// ---- Bundle locations -------------------------------------------------------

// Where bundles are looked for: each packaged data directory in order (a bundle is
// `<dir>/<packaged name>/`), then the checkout root (`<root>/skills/<repo name>/`).
struct BundleLocations {
  std::vector<std::filesystem::path> installed_data_dirs;
  std::optional<std::filesystem::path> checkout_root;
};

// The program's own locations: the data directories beside the running
// executable, then the source checkout the program was built from. A test may
// put other locations in place for the whole process (none restores the program's).
BundleLocations bundle_locations();
void set_bundle_locations_for_testing(std::optional<BundleLocations> locations);

// One bundle directory: the packaged location wins over the checkout. Neither
// present fails with FileNotFoundError "skills/<repo>/ not found (neither packaged
// at kavri/data/<packaged>/ nor repo-relative)". A packaged entry of the name that
// is not a directory, or cannot be inspected, counts as absent. The packaged data
// is always a plain directory on disk, so the path needs no scope to stay valid.
std::filesystem::path locate_skill_dir(std::string_view wheel_data_name, std::string_view repo_dir_name);

// The bundles by their pairs of names.
std::filesystem::path skill_dir_path();                 // search skill: "skill" / "kavri"
std::filesystem::path kavri_agents_md_dir();            // routing block: "skill-kavri-agents-md"
std::filesystem::path kavri_explorer_skill_dir();       // Codex delegation skill
std::filesystem::path planning_with_files_skill_dir();  // default planning skill of the agent
// (the website-authoring bundle, "skill-kavri-chrome-site" / "kavri-chrome-site", is
// located by its one caller, the Codex installer)

// The search skill text used when no bundle (or no `SKILL.md` in it) is found.
std::string generate_claude_skill();

// The search skill's `SKILL.md` (CR LF and lone CR read as LF, a leading
// byte-order mark kept as the first character), or the fallback text when the
// bundle or the file is missing. Bytes that are not UTF-8 raise UnicodeError.
std::string read_skill_md();

// Copies every entry below `src_dir` into `dest_dir` in path order (component by
// component): directories are created, regular files (and links to files) are
// written atomically with their mode and times, anything else is passed over; a
// link to a directory becomes an empty directory and is not walked. Nothing in
// `dest_dir` that the bundle does not hold is touched. An empty source creates
// nothing. A level below `dest_dir` that is a symbolic link or not a directory
// fails the copy (NotADirectoryError); entries copied before it stay.
void copy_dir_bundle(const std::filesystem::path& src_dir, const std::filesystem::path& dest_dir);

// Refreshes a managed skill directory from the search skill bundle; without one,
// creates `skill_dir` and writes only `SKILL.md` with the fallback text.
void copy_skill_bundle(const std::filesystem::path& skill_dir);

// Copies the explorer skill bundle to `<skills_root>/kavri-explorer` and returns
// `<skills_root>/kavri-explorer/SKILL.md`. A missing bundle fails with the lookup's error.
std::filesystem::path copy_kavri_explorer_skill_bundle(const std::filesystem::path& skills_root);

// Writes the search skill bundle as a deflate zip whose entries are
// "kavri/<relative path>" and returns "Exported skill package to <output>".
std::string export_skill(const std::filesystem::path& output);

namespace detail {
// The entries below `dir` in copy order: (relative path, is directory).
std::vector<std::pair<std::string, bool>> bundle_entries(const std::filesystem::path& dir);
}  // namespace detail

// ---- Rendering formats ------------------------------------------------------

// The valid format names, in this order.
inline constexpr std::string_view RENDER_FORMATS[] = {"claude", "agents-md", "cursor-rule", "gemini", "raw"};
inline constexpr std::string_view GEMINI_HEADING = "## kavri routing\n\n";
inline constexpr std::string_view CURSOR_RULE_FRONTMATTER =
    "---\ndescription: Use when local repository or document questions need kavri MCP search routing.\n"
    "alwaysApply: true\n---\n\n";

// One source text in the form a host expects; an unknown name raises ValueError
// "unknown render format: '<fmt>'; expected one of (...)" before anything is read.
std::string render_skill(std::string_view fmt);
// The routing block `AGENTS.md`; no fallback.
std::string read_agents_md();
// The text after its first line when that line begins with "#", trimmed, plus one LF.
std::string strip_first_markdown_heading(std::string_view text);
// (frontmatter, body) of a text with a "---" frontmatter; ("", text) without one.
std::pair<std::string, std::string> split_frontmatter(std::string_view text);

// ---- Marker block in Markdown memory files ----------------------------------

inline constexpr std::string_view MARK_BEGIN = "<!-- kavri:memory-md:start -->";
inline constexpr std::string_view MARK_END = "<!-- kavri:memory-md:end -->";
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";

struct MemoryFileOptions {
  // The directory that holds the file; empty means the working directory.
  std::string cwd;
  bool dry_run = false;
};

// Injects or refreshes the block `render_skill(render_fmt)` in `<cwd>/<filename>`
// and returns the one-line result ("Created ...", "Updated ...", "Would ...").
std::string install_md_section(std::string_view filename, std::string_view render_fmt,
                               const MemoryFileOptions& options = {});
// Removes the first block (deleting a file that held nothing else) and returns the result line.
std::string uninstall_md_section(std::string_view filename, const MemoryFileOptions& options = {});

// The decoded text after an optional byte-order mark, and whether the mark was there.
// Bytes that are not UTF-8 raise ValueError "<path> is not a UTF-8 text file;
// skipping memory-md step".
std::pair<std::string, bool> read_preserving_bom(const std::filesystem::path& path);
// "\r\n" when the text holds a CR LF anywhere, else "\n".
std::string_view detect_newline_style(std::string_view text);
// 2, 1 or 0: how many times in a row the text ends with `nl` (capped at 2).
int trailing_newline_count(std::string_view text, std::string_view nl);
// The bytes of `text` (after the mark when `had_bom`), written exactly, atomically,
// keeping the file's permission bits.
void write_preserving_bom(const std::filesystem::path& path, std::string_view text, bool had_bom);

// ---- Installers for agent hosts --------------------------------------------
//
// Each joins its target paths, honours a dry run (nothing created, written or
// deleted; no bundle looked up except the search skill text where noted), writes or
// copies, and returns the lines for its caller to print. An empty home or working
// directory means the user's home or the process's working directory.

// ~/.claude/skills/kavri/, refreshed from the search skill bundle.
std::string install_claude_code(std::string_view home_dir = "", bool dry_run = false);
// ~/.codebuddy/skills/kavri/, the same way.
std::string install_codebuddy_skill(std::string_view home_dir = "", bool dry_run = false);
// ~/.codex/skills/: kavri/, kavri-chrome-site/ and, when asked, kavri-explorer/.
std::string install_codex_skill(std::string_view home_dir = "", bool dry_run = false, bool include_explorer = false);
// ~/.openclaw/workspace/: skills/kavri/SKILL.md, and .rgignore when there is none.
std::string install_openclaw(std::string_view home_dir = "", bool dry_run = false);
// <cwd>/.cursor/rules/kavri-search.mdc with the cursor-rule rendering, and its removal.
std::string install_cursor_skill(std::string_view cwd = "", bool dry_run = false);
std::string uninstall_cursor_skill(std::string_view cwd = "", bool dry_run = false);
// <user config dir>/skills/planning-with-files/ (default ~/.kavrirc) from the planning bundle.
std::string install_default_agent_skills(const std::optional<std::filesystem::path>& user_config_dir = std::nullopt,
                                         bool dry_run = false);
// <output_dir>/kavri/ refreshed from the search skill bundle; without an output
// directory, the search skill's SKILL.md text itself, nothing written.
std::string install_agentskills(std::string_view output_dir = "", bool dry_run = false);

inline constexpr std::string_view OPENCLAW_RGIGNORE = "# kavri: exclude non-searchable dirs\nskills/\ncanvas/\n";

// Named options handed on by `install` (name, value), as a caller passes them.
using InstallExtras = std::vector<std::pair<std::string, std::string>>;

// The install action's dispatcher: "claude", "openclaw", "codebuddy", "codex",
// "agentskills". Any other target raises ValueError "Unknown install target: '<t>'";
// an extra option the installer does not take raises TypeError. `scope` is accepted
// and used by no target.
std::string install(std::string_view target = "claude", std::string_view scope = "user", bool dry_run = false,
                    const InstallExtras& extra = {});

}  // namespace kavri::skill
