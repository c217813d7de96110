// The Obsidian vaults registered on this machine, read from the registry file that
// Obsidian itself keeps (obsidian.json); never written.
//
// The Obsidian output format of search results asks vault_name_from_path for the
// vault that holds the search root, to write obsidian://open links into it; the
// Obsidian plugin installer lists the vaults for the user to choose from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavri::integrations::obsidian {

struct Vault {
  std::string name;  // the folder's own name, not Obsidian's vault id
  std::string path;  // the registered folder, lexically normalised, links not followed

  friend bool operator==(const Vault&, const Vault&) = default;
};

// The registered vaults whose folders exist, ordered by name (code point order,
// ties in registry order). A missing registry is no vaults; an unreadable or
// malformed one is logged as "Failed to read obsidian.json: ..." and is no vaults.
std::vector<Vault> find_obsidian_vaults(const std::optional<std::string>& config_path = std::nullopt);

// The name of the first vault (in name order) whose resolved folder is the resolved
// search path or one of its ancestors, whole components compared; none when no
// registered vault holds it. Never raises for a missing or broken registry.
std::optional<std::string> vault_name_from_path(const std::string& search_path,
                                                const std::optional<std::string>& config_path = std::nullopt);

namespace detail {
// Where Obsidian keeps its registry on this kind of system (by uname's name).
std::string default_config_path();
}  // namespace detail

}  // namespace kavri::integrations::obsidian
