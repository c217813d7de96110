/*
 * Reads Obsidian's JSON registry to list the registered vault folders that exist now, and to name
 * the vault a given path lies in. find_obsidian_vaults reads the registry anew on each call and
 * reports folders in lexical form, sorted by name. vault_name_from_path works on that list but
 * compares resolved paths, so symbolic links count for the test and do not change the reported
 * vault path.
 */
#include "kavri/documents/integrations/obsidian/vault.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"

namespace kavri::integrations::obsidian {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.integrations.obsidian.vault");
  return log;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// normpath without folding "..", and with a trailing separator dropped, as a path
// object prints a registered folder.
std::string lexical_form(const std::string& path) {
  // For "/a//./b/" the empty and "." parts are skipped and the result is "/a/b"; "a/../b" keeps
  // its "..", since folding it could change the meaning where a is a link.
  std::string out;
  const bool absolute = path.starts_with('/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out != "/") out += '/';
      out += part;
    }
    start = slash + 1;
    // The root is added after the first, empty part, and the separator test above then avoids a
    // second slash before the first name.
    if (absolute && out.empty()) out = "/";
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string last_component(const std::string& normalized) {
  const auto slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

// Absolute, links followed where they exist, ".." folded; the path need not exist.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(rt::fsio::abspath(path)), ec);
  if (ec) return fs::path(rt::fsio::abspath(path));
  return p.lexically_normal();
}

// Compares whole components, so "/notes-old" is not inside "/notes". A folder counts as inside
// itself.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // the trailing "" of a path ending in a separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string default_config_path() {
  struct utsname u {};
  const std::string system = ::uname(&u) == 0 ? u.sysname : "";
  const std::string home = rt::fsio::home_directory();
  if (system == "Darwin") return home + "/Library/Application Support/obsidian/obsidian.json";
  if (system == "Linux") return home + "/.config/obsidian/obsidian.json";
  // Also reached when uname fails, which leaves the system name empty.
  return home + "/AppData/Roaming/obsidian/obsidian.json";
}

}  // namespace detail

std::vector<Vault> find_obsidian_vaults(const std::optional<std::string>& config_path) {
  const std::string registry = config_path ? *config_path : detail::default_config_path();
  // A missing registry gives an empty list without a warning, unlike one that cannot be read or
  // parsed.
  if (!is_regular_file(registry)) return {};
  nlohmann::ordered_json data;
  try {
    data = rt::json_text::loads(rt::fsio::read_file(registry));
  } catch (const rt::Error& e) {
    // Unreadable files and malformed text alike mean "no vaults" to every caller.
    logger().warning("Failed to read obsidian.json: {}", e.what());
    return {};
  }
  // A registry of another shape is treated like a malformed one: nothing a
  // caller can act on, and no reason to fail a search over it.
  if (!data.is_object()) {
    logger().warning("Failed to read obsidian.json: {}", "the registry is not a JSON object");
    return {};
  }
  std::vector<Vault> vaults;
  const auto found = data.find("vaults");
  if (found != data.end() && found->is_object()) {
    for (const auto& [id, entry] : found->items()) {
      (void)id;
      if (!entry.is_object()) continue;
      const auto path = entry.find("path");
      if (path == entry.end() || !path->is_string()) continue;
      const std::string folder = path->get<std::string>();
      // Entries whose folder no longer exists are dropped without a warning.
      if (folder.empty() || !is_directory(folder)) continue;
      const std::string normalized = lexical_form(folder);
      vaults.push_back({last_component(normalized), normalized});
    }
  }
  // Stable, so vaults that share a folder name keep their registry order.
  std::stable_sort(vaults.begin(), vaults.end(), [](const Vault& a, const Vault& b) { return a.name < b.name; });
  return vaults;
}

std::optional<std::string> vault_name_from_path(const std::string& search_path,
                                                const std::optional<std::string>& config_path) {
  const std::vector<Vault> vaults = find_obsidian_vaults(config_path);
  if (vaults.empty()) return std::nullopt;
  const fs::path target = resolved(search_path);
  // The first match in name order decides when one vault lies inside another.
  for (const Vault& vault : vaults)
    if (inside(target, resolved(vault.path))) return vault.name;
  return std::nullopt;
}

}  // namespace kavri::integrations::obsidian
