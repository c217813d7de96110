// The configuration root of a search, and the exclusions every scan shares.
//
// A search request sees exactly one project configuration however many paths it
// names: the nearest directory at or above the paths' common directory that holds
// a .kavri/.env file. The search entry calls resolve_search_config_root and
// resolve_search_request_env once per request and passes the snapshot on; the
// management server's index maintainer asks the same question for a watched root
// without loading the search pipeline, which is why this lives with the
// configuration.
//
// The scan scope hands BUILTIN_EXCLUDES (less what --include patterns cancel, see
// effective_excludes) to ripgrep through an ignore file, and adds
// HIDDEN_SCAN_EXCLUDE_GLOBS when hidden files are searched. Search, the server and
// hidden-file scans all refuse the local secret files that is_local_secret_file
// recognises.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/config/settings.h"

namespace kavri::config {

// A set of ignore-file patterns.
using PatternSet = std::set<std::string, std::less<>>;

// Shell-style patterns matched against a case-folded base name.
inline constexpr std::array<std::string_view, 3> LOCAL_SECRET_FILE_GLOBS = {".env", ".env.local", ".env.*.local"};

// The 27 negative ripgrep globs of a scan that includes hidden files, in order; the
// last three are "!**/" before each LOCAL_SECRET_FILE_GLOBS entry, its letters
// written as classes of both cases ("!**/.[eE][nN][vV]"), so that scans leave out
// every name is_local_secret_file recognises.
const std::vector<std::string>& HIDDEN_SCAN_EXCLUDE_GLOBS();

// The 119 built-in exclusions in ignore-file syntax ("x/" names a directory).
const PatternSet& BUILTIN_EXCLUDES();

// The configuration root of a request: the nearest directory, walking up from the
// paths' common directory, that holds a regular file .kavri/.env; else the common
// directory itself. None when there are no paths. Paths need not exist.
std::optional<std::filesystem::path> resolve_search_config_root(std::span<const std::string> paths);

// The effective environment a search of `paths` sees (shell over project over
// user), read afresh on every call. Throws ConfigurationError for a retired name.
EnvMap resolve_search_request_env(std::span<const std::string> paths);

// Whether the base name of `path`, case-folded, is a .env-family secret file.
// Pure text: nothing is read from the disk.
bool is_local_secret_file(std::string_view path);
bool is_local_secret_file(const std::string& path);
bool is_local_secret_file(const char* path);
bool is_local_secret_file(const std::filesystem::path& path);

// BUILTIN_EXCLUDES less every entry one of the include patterns cancels. An include
// that cancels nothing is logged as a warning on kavri.config.
PatternSet effective_excludes(std::span<const std::string> include_patterns = {});

namespace detail {

// Shell-style matching of `name` against `pattern`, case-sensitive and by code
// point: "*" matches any run (including "/" and "."), "?" one character, "[...]" one
// character of a class with ranges and "!" negation; an unclosed "[" is literal.
bool fnmatch(std::string_view name, std::string_view pattern);

// Whether one include pattern cancels one built-in exclusion: it names it, globs
// over its text, or names a path that it covers.
bool include_cancels_exclude(std::string_view include, std::string_view exclude);

}  // namespace detail

}  // namespace kavri::config
