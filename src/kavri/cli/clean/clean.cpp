/*
 * Deletes what kavri can rebuild under a path, or only lists it when --yes is absent. cmd_clean
 * resolves the path, asks plan_clean for the derived entries and legacy artifacts, and uses
 * split_project_state to divide the names in the path's own .kavri/ into those to remove and those
 * to keep. With --yes the plan is applied first and the .kavri/ names are deleted after it, so a
 * failure in the first step leaves the second undone. Text and JSON output draw on the same plan
 * and lists. add_clean_parser declares the options that cmd_clean reads back.
 */
#include "kavri/cli/clean/clean.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/core/errors.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/resolve.h"
#include "kavri/store/prepare.h"
#include "kavri/rt/fsio.h"

namespace kavri::cli::clean {

namespace {

namespace fs = std::filesystem;
namespace up = derived_upkeep;
using rt::fsio::join_path;

constexpr std::array<std::string_view, 4> SQLITE_SIDE_FILES{"", "-wal", "-shm", "-journal"};
constexpr std::string_view WATCH_PROBE_PREFIX = "bm25.watch.probe";
// A name counts as a temporary report only with one of these prefixes and a .tmp ending:
// .prepare-report-7.tmp is removed, .prepare-report-7 is kept.
constexpr std::array<std::string_view, 3> TEMP_REPORT_PREFIXES{".prepare-report-", ".augment-report-",
                                                               ".prepare-failures-"};
// The store's own names: its step deletes them, or nothing does.
constexpr std::array<std::string_view, 5> STORE_MANAGED{"store.json", "derived", "trash", "lost+found", ".gitignore"};

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using common::write_stdout;

// os.path.relpath of two absolute, normalized paths.
std::string relpath(const std::string& path, const std::string& start) {
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    for (std::string_view part : rt::text::split(p, "/"))
      if (!part.empty()) parts.emplace_back(part);
    return parts;
  };
  const std::vector<std::string> a = split(path);
  const std::vector<std::string> b = split(start);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // One ".." for each part of start beyond the shared prefix, then the rest of path. /a/b/c from
  // /a/d shares one part, so the result is ../b/c; equal paths leave nothing and give ".".
  std::vector<std::string> rel(b.size() - common, "..");
  rel.insert(rel.end(), a.begin() + static_cast<std::ptrdiff_t>(common), a.end());
  return rel.empty() ? "." : rt::text::join("/", rel);
}

std::string joined(const std::vector<std::string>& names) {
  return names.empty() ? "(nothing)" : rt::text::join(", ", names);
}

// The user's path made absolute and resolved, as far as it exists.
std::string resolve_path(const std::string& given) {
  std::error_code ec;
  // An empty argument means the current directory. Each step has a fallback instead of an
  // exception: the given text when it can't be made absolute, a purely textual normalization when
  // links can't be resolved.
  fs::path absolute = fs::absolute(given.empty() ? "." : given, ec);
  if (ec) absolute = given;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

namespace detail {

// Built once on first use and shared afterwards. Names are compared whole and exactly, so a name
// added here makes split_project_state offer that file or directory for deletion in every .kavri/
// that is cleaned.
const std::set<std::string, std::less<>>& rebuildable_state_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (std::string_view db : {bm25_index::resolve::DEFAULT_DB_NAME, std::string_view("skill-index.sqlite"),
                                std::string_view("db.sqlite")})
      for (std::string_view suffix : SQLITE_SIDE_FILES) out.insert(std::string(db) + std::string(suffix));
    // Only the last component is kept because the set is compared with bare directory entries, not
    // with paths.
    for (std::string_view report :
         {prepare::PREPARATION_REPORT_PATH, prepare::AUGMENTATION_REPORT_PATH, prepare::PREPARATION_FAILURES_PATH})
      out.insert(last_component(report));
    out.insert("daemon.pid");
    out.insert("daemon.log");
    out.insert("cache");
    return out;
  }();
  return names;
}

// Keeping is the default: a name that no removal rule matches lands in keep, so names unknown to
// this code survive. Only names are looked at, not file types or contents, and nothing is deleted
// here.
std::pair<std::vector<std::string>, std::vector<std::string>> split_project_state(const std::string& kavri_dir) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kavri_dir.c_str());
  if (dir == nullptr) return {};
  while (const dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting keeps the preview and the JSON lists stable between
  // runs.
  std::sort(names.begin(), names.end());
  std::vector<std::string> remove;
  std::vector<std::string> keep;
  const auto& allow = rebuildable_state_names();
  for (const std::string& name : names) {
    // Tested before the removal rules, so a store name that also matched one of them would still
    // stay out of both lists.
    if (std::find(STORE_MANAGED.begin(), STORE_MANAGED.end(), name) != STORE_MANAGED.end()) continue;
    const bool temp_report = name.ends_with(".tmp") &&
                             std::any_of(TEMP_REPORT_PREFIXES.begin(), TEMP_REPORT_PREFIXES.end(),
                                         [&name](std::string_view p) { return name.starts_with(p); });
    if (allow.count(name) != 0 || name.starts_with(WATCH_PROBE_PREFIX) || temp_report)
      remove.push_back(name);
    else
      keep.push_back(name);
  }
  return {std::move(remove), std::move(keep)};
}

std::string human_bytes(double value) {
  constexpr std::array<std::string_view, 4> units{"B", "KB", "MB", "GB"};
  for (std::string_view unit : units) {
    if (value < 1024 || unit == "GB") {
      return unit == "B" ? fmt::format("{:.0f} {}", value, unit) : fmt::format("{:.1f} {}", value, unit);
    }
    value /= 1024;
  }
  return {};
}

std::string path_preview(const std::vector<std::string>& paths, const std::string& root) {
  std::string out;
  const std::size_t shown = std::min(paths.size(), CLEAN_PREVIEW_LIMIT);
  for (std::size_t i = 0; i < shown; ++i) out += "  " + relpath(paths[i], root) + "\n";
  if (paths.size() > shown) out += fmt::format("  ... and {} more\n", paths.size() - shown);
  return out;
}

}  // namespace detail

void cmd_clean(rt::argparse::Namespace& args) {
  const std::string path = resolve_path(common::text_of(args, "path", "."));
  if (!rt::fsio::lexists(path) || !fs::exists(fs::path(path))) {
    throw errors::InvalidArgumentsError("Path does not exist: " + path);
  }
  const bool artifacts_only = common::flag_of(args, "artifacts_only");
  const bool unserved = common::flag_of(args, "unserved");
  const bool yes = common::flag_of(args, "yes");
  const bool json_output = common::flag_of(args, "json_output");

  // The served set comes from the preparation planner of each store; until that
  // planner exists here, --unserved removes only orphans (never an entry whose
  // source is still a regular file).
  const up::CleanPlan plan = up::plan_clean(path, unserved, std::nullopt);

  const std::string kavri_dir = join_path(path, ".kavri");
  // The state step deletes only in a real .kavri/ of this user: through a link (a
  // project pointing at another project's state) or in another user's directory it
  // would delete what this path does not own, so that tree is refused instead.
  struct stat kst {};
  // stat follows links, so a .kavri that links to a directory counts as present; a missing one or
  // a dangling link does not.
  const bool kavri_present = ::stat(kavri_dir.c_str(), &kst) == 0 && S_ISDIR(kst.st_mode);
  // lstat overwrites kst with the entry itself: a link fails S_ISDIR here, and the owner compared
  // with the effective user is the directory's own. Present but not owned is what puts the
  // directory among the refused.
  const bool kavri_owned = kavri_present && ::lstat(kavri_dir.c_str(), &kst) == 0 && S_ISDIR(kst.st_mode) &&
                           kst.st_uid == ::geteuid();
  // Both narrowing modes skip the .kavri/ allowlist, so for them the directory is neither split
  // here nor added to the refused list.
  const bool state_wanted = !artifacts_only && !unserved;
  const bool state_step = state_wanted && kavri_owned;
  std::vector<std::string> refused = plan.refused;
  if (state_wanted && kavri_present && !kavri_owned) refused.push_back(kavri_dir);
  std::vector<std::string> state_remove;
  std::vector<std::string> state_keep;
  if (state_step) std::tie(state_remove, state_keep) = detail::split_project_state(kavri_dir);

  std::vector<std::string> removed;
  if (yes) {
    // Only rt::OSError becomes a logged message and exit status 1. The exit comes before the state
    // step and before any output, so nothing is reported as removed.
    try {
      removed = up::apply_clean(path, plan);
    } catch (const rt::OSError& e) {
      common::logger().error("kavri clean: {}", e.what());
      throw rt::SystemExit(1);
    }
  } else {
    // In a preview the removed field holds what would go; applied being false tells the two cases
    // apart.
    removed = plan.targets();
  }

  std::vector<std::string> store_roots;
  for (const auto& store : plan.stores) store_roots.push_back(store.root);
  // Built before the state step, so state_removed first holds the planned names; with --yes the
  // step below replaces it with the names that are really gone. state_dir is null when .kavri/
  // itself isn't cleaned.
  nlohmann::ordered_json doc{{"applied", yes},
                             {"path", path},
                             {"stores", store_roots},
                             {"entries", plan.entries},
                             {"entry_bytes", plan.bytes},
                             {"user_edited", plan.user_edited},
                             {"artifacts", plan.legacy.size()},
                             {"artifact_paths", plan.legacy},
                             {"removed", removed},
                             {"refused", refused},
                             {"state_dir", state_step ? nlohmann::ordered_json(kavri_dir) : nlohmann::ordered_json()},
                             {"state_removed", state_remove},
                             {"state_kept", state_keep}};
  const auto print_json = [&doc] {
    rt::json_text::DumpOptions options;
    options.ensure_ascii = false;
    write_stdout(rt::json_text::dumps(doc, options) + "\n");
  };

  if (!yes) {
    if (json_output) {
      print_json();
      return;
    }
    std::string out = fmt::format("Would remove {} {} ({}) under {}\n", plan.entries,
                                  unserved ? "orphaned or unserved derived entries" : "derived entries",
                                  detail::human_bytes(static_cast<double>(plan.bytes)), path);
    if (plan.user_edited != 0)
      out += fmt::format("  including {} image description file(s) with hand edits (user_edited)\n", plan.user_edited);
    for (const auto& store : plan.stores)
      out += fmt::format("  the whole derived store at {} (derived/, trash/, lost+found/, store.json)\n", store.root);
    out += detail::path_preview(plan.entry_dirs, path);
    for (const std::string& tree : refused)
      out += fmt::format("  not touching {}: not a real directory tree of yours (a symlink?)\n", tree);
    if (!plan.legacy.empty()) {
      out += fmt::format("Would remove {} legacy artifact(s) (.kavri.d/ and older .name.kavri.* files)\n",
                         plan.legacy.size());
      out += detail::path_preview(plan.legacy, path);
    }
    if (state_step) {
      out += fmt::format("Would remove from {}: {}\n", kavri_dir, joined(state_remove));
      if (!state_keep.empty()) out += fmt::format("Would keep in {}: {}\n", kavri_dir, joined(state_keep));
    }
    out += "Re-run with --yes to delete.\n";
    write_stdout(out);
    return;
  }

  if (state_step) {
    // A name counts as removed only if its path no longer exists after the attempt, so a deletion
    // that failed is left out of the report instead of being claimed.
    std::vector<std::string> gone;
    for (const std::string& name : state_remove) {
      const std::string target = join_path(kavri_dir, name);
      conversion_cache::remove_artifact_tree(target);
      if (!rt::fsio::lexists(target)) gone.push_back(name);
    }
    state_remove = std::move(gone);
    doc["state_removed"] = state_remove;
  }
  if (json_output) {
    print_json();
    return;
  }
  // The entry, byte and artifact counts come from the plan; the list that apply_clean returns
  // appears only in the JSON field removed.
  std::string out = fmt::format("Removed {} derived entries ({}) and {} legacy artifact(s)\n", plan.entries,
                                detail::human_bytes(static_cast<double>(plan.bytes)), plan.legacy.size());
  if (state_step) {
    out += fmt::format("Cleaned {}: removed {}\n", kavri_dir, joined(state_remove));
    if (!state_keep.empty()) out += fmt::format("Kept in {}: {}\n", kavri_dir, joined(state_keep));
  } else if (state_wanted && !kavri_present) {
    out += fmt::format("No kavri state found at {}\n", kavri_dir);
  }
  write_stdout(out);
}

}  // namespace kavri::cli::clean

namespace kavri::cli::parser {

// The dest names must match the strings cmd_clean passes to text_of and flag_of, because a name
// not found there quietly takes its fallback instead of raising an error. The handler is stored
// under func, the key handler_of looks up.
argparse::ArgumentParser& add_clean_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  using argparse::ActionKind;
  using argparse::Value;
  // The summary repeats the clean row of TOP_LEVEL_COMMANDS word for word and nothing here
  // compares the two, so change both together. The raw formatter keeps the line breaks of the
  // description.
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "clean", "prepare",
      {.help = "Remove rebuildable kavri state and derived text (preview unless --yes)",
       .description = "Remove rebuildable `.kavri/` state (indexes, reports, caches) and the derived text of\n"
                      "a path: a whole derived store (`.kavri/derived/`) when the path is or contains a store\n"
                      "root, else the entries of the documents under it; plus legacy `.kavri.d/` artifacts.\n"
                      "--unserved removes only orphans and entries of documents search no longer reads.\n"
                      "User files are kept: `.kavri/.env`, context, skills, memory, and look-alikes such as\n"
                      "`notes.kavri.md`. Lists what it would delete (including hand-edited image\n"
                      "descriptions) and exits; pass --yes to actually delete.",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  p.add_argument({"path"}, {.nargs = argparse::Nargs('?'), .default_value = Value("."),
                            .help = "Directory to clean (default: .)"});
  p.add_argument({"--artifacts-only"}, {.action = ActionKind::store_true,
                                        .help = "Remove only convert/augment artifacts; keep .kavri/ state",
                                        .dest = "artifacts_only"});
  p.add_argument({"--unserved"},
                 {.action = ActionKind::store_true,
                  .help = "Remove only orphaned entries and entries of ignored/excluded documents; keep the rest",
                  .dest = "unserved"});
  p.add_argument({"--yes"}, {.action = ActionKind::store_true,
                             .help = "Actually delete (without this, only preview)",
                             .dest = "yes"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
