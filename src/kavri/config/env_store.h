// The env file store: the one place that reads and writes `.env` files.
//
// The management server behind the Web UI, the `setup` command, plugin
// configuration and dependency set-up all persist settings through it, so every
// file is parsed, quoted and replaced the same way. It keeps no state between
// calls and checks no names or values: it writes what it is given. Every write
// replaces the file atomically (a temporary ".env.<random>.tmp" beside it, fsync,
// rename) and leaves it at mode 0600; missing parent directories are created with
// the default directory mode. A file that is a symbolic link is never updated:
// every writer raises OSError(ELOOP) "refusing to update <path>: it is a symbolic
// link" and touches nothing. Callers that may change one file from several
// threads or processes serialise their read-change-write cycles themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::env_store {

// A map from name to value in file order: each name at most once, at the position
// of its first assignment. A plain vector of pairs, because callers iterate it in
// order far more than they look names up.
using EnvMap = std::vector<std::pair<std::string, std::string>>;

// Key updates: a name with a string is set, a name with no value is removed.
// When a name appears more than once, its last entry counts.
using EnvUpdate = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The file's assignments that have a value, read literally (no expansion, so a
// `${OTHER}` reference comes back as written). A name assigned more than once keeps
// its first position and takes its last mention; when that mention has no `=`, the
// name is left out. A missing file gives an empty map; a file that exists but
// cannot be read raises its OSError. Bytes that are not UTF-8 pass through as read.
EnvMap read_env_file(const std::filesystem::path& env_path);

// `value` as the file holds it: bare, wrapped in double quotes, or escaped
// (\\ \" \n \r) and wrapped in double quotes.
std::string quote_env_value(std::string_view value);

// Replaces the whole file with one `NAME=value` line per entry, sorted by name in
// byte order; nothing else of the old file survives. When a name appears more than
// once its last entry counts.
void write_env_file_atomic(const std::filesystem::path& env_path, const EnvMap& values);

// Sets and removes keys in one atomic replacement while every other line stays as
// written. Only lines matching `^(?:export\s+)?NAME=` (NAME of ASCII letters,
// digits and `_`, not starting with a digit) are taken for assignments: the first
// line of a key being set is rewritten (keeping an `export ` prefix), every line of
// a key being removed is dropped, keys not found are appended in name order. The
// file is written on every call, and created with its directories when missing.
// A file that cannot be read as UTF-8 text raises before anything is written
// (kavri::rt::UnicodeError for invalid UTF-8, the OSError otherwise).
void append_or_update_env(const std::filesystem::path& env_path, const EnvUpdate& kv);

// Drops every assignment line of `keys`; returns the key of each dropped line in
// file order (a key assigned twice is listed twice). Writes only when a line was
// dropped; a missing file or no keys give an empty list.
std::vector<std::string> delete_env_keys(const std::filesystem::path& env_path,
                                         const std::vector<std::string>& keys);

// The env file of a scope. "user": `.env` in `user_config_dir`, and no root (`path`
// is ignored). Any other scope is the project's: `path` (empty for the current
// directory) made absolute and canonical, which must be an existing directory, else
// kavri::rt::FileNotFoundError "Directory not found: <canonical path>"; returns
// `<root>/.kavri/.env` and the canonical root.
std::pair<std::filesystem::path, std::optional<std::string>> resolve_env_path(
    std::string_view scope, const std::filesystem::path& user_config_dir, const std::string& path);

}  // namespace kavri::env_store
