// The project registry: ~/.kavrirc/web.db, one SQLite table of the project
// directories the user registered. This share holds what store root selection asks
// of it: the canonical form of a project path, the registered rows, and the deepest
// registered project that contains a path (a registered project is an explicit
// declaration of a store root, even at the home directory).
//
// Every call opens its own connection and keeps nothing between calls, so each read
// sees what other processes committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::web_db {

// A failure of the registry database, carrying the database's message.
class RegistryError : public rt::RuntimeError {
 public:
  using rt::RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "RegistryError"; }
};

// One registered project.
struct Project {
  std::optional<std::int64_t> id;
  std::string name;
  std::string path;
  double created_at = 0;
  std::optional<double> prepare_requested_at;

  bool operator==(const Project&) const = default;
};

// The registry file, looked up at every call (the user configuration directory).
std::filesystem::path web_db_path();

// The canonical absolute path: a leading "~" expanded, symbolic links resolved
// component by component (a missing component is kept as written, a link loop is
// left as its own path), no ".", "..", repeated or trailing separators. Never fails
// for a missing path; letter case is never folded.
std::string normalize_project_path(std::string_view path);

// Every row, in the table's storage order (ascending id). Raises RegistryError.
std::vector<Project> list_projects();

// The deepest registered project root (each stored path normalized again now) that
// is the normalized `path` or one of its ancestors by whole components; among equal
// lengths the first row wins. Raises RegistryError.
std::optional<std::string> registered_root_containing(std::string_view path);

// The first row (storage order) whose name equals `name` exactly, or none.
// Raises RegistryError.
std::optional<Project> get_project_by_name(std::string_view name);

}  // namespace kavri::web_db
