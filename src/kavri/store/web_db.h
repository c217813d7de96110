// The project registry: ~/.kavrirc/web.db, one SQLite table of the project
// directories the user registered. Store root selection asks it for the canonical
// form of a project path, the registered rows, and the deepest registered project
// that contains a path (a registered project is an explicit declaration of a store
// root, even at the home directory); search roots read the rows by name or all of
// them.
//
// Registration and removal (register_project, unregister_project; callers: the
// `kavri project` command) keep the registry and the derived stores consistent:
// a directory is registered only after its own derived store was declared and found
// usable, and removal deletes the row first (the fence other processes see) and then
// waits until no preparation holds the lane locks of the store that covers the root.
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

// The row whose path is the canonical form of `path`, or none. Raises RegistryError.
std::optional<Project> get_project_by_path(std::string_view path);

// Inserts the row of the canonical `path` (name: its last component, created now)
// unless one with that path exists, and returns the row that holds the path; an
// existing row is returned unchanged. No existence test. Raises RegistryError.
Project add_project(std::string_view path);

// Deletes the row of the canonical `path`; whether one was deleted. Raises
// RegistryError.
bool remove_project(std::string_view path);

// How long removal waits, in all, for the lane locks of a removed root's store.
inline constexpr double PREPARE_LOCK_WAIT_S = 60.0;

// The canonical path of an existing directory: FileNotFoundError "Directory not
// found: <canonical>" when nothing is there, NotADirectoryError "Not a directory:
// <canonical>" when it is no directory.
std::string normalize_project_dir(std::string_view path);

// The registry row a registration describes.
struct Registration {
  std::string name;
  std::string path;
};

// Registers the directory `path`: normalize_project_dir, then the derived store
// exactly at that root is declared (created when there is none; an existing marker
// is judged as it is, never rewritten or trusted), and only when it is available is
// the row added. RuntimeError "Cannot register <root>: its exact derived store is
// <state>" (and " (<reason>)" when the store gives one) leaves the registry
// untouched. Registering a registered directory returns its row unchanged. Store
// and registry failures pass through.
Registration register_project(std::string_view path);

// Unregisters the canonical `path` (which need not exist): false when it was not
// registered, and then nothing else happens. Otherwise the row is deleted first, then
// (unless the directory is gone, no store covers it, or the covering store is
// another registered project's) the covering store's prepare.lock and augment.lock
// are each taken and released at once within `lock_wait_s` seconds in all (the
// second always gets at least 0.1 s), so no preparation outlives the call; a lock
// still held raises RuntimeError "Unregistered <path>, but a prepare still holds
// its <lock> after <wait>s; it stops at its next registration check" with the row
// already gone. The store and its entries stay on disk. A command-line process runs
// no build coordinator, so there is no queued work of this process to cancel.
bool unregister_project(std::string_view path, double lock_wait_s = PREPARE_LOCK_WAIT_S);

}  // namespace kavri::web_db
