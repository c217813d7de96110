/*
 * Decides code mode and language by asking one source after another and returning at the first
 * that gives an answer. The configured language is fetched before the globs are looked at, because
 * it also breaks ties among the extensions they name; it decides alone only when the globs leave
 * the matter open. The file system is searched for markers last.
 */
#include "kavri/config/code_mode.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "kavri/config/file_types.h"
#include "kavri/config/search_root.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::config {

namespace {

// The first row with this extension settles the answer, and an extension without a row is not
// code. The comparison is exact, so the leading dot and the letter case matter.
bool is_code_extension(std::string_view ext) {
  for (const auto& [e, type] : FILE_TYPE_MAP) {
    if (e == ext) return type == "code";
  }
  return false;
}

std::optional<std::string_view> language_of_extension(std::string_view ext) {
  for (const auto& [e, lang] : CODE_LANG_MAP) {
    if (e == ext) return lang;
  }
  return std::nullopt;
}

std::optional<std::string_view> display_name_of(std::string_view lang) {
  for (const auto& [l, name] : LANG_DISPLAY_NAMES) {
    if (l == lang) return name;
  }
  return std::nullopt;
}

std::string without_leading_dots(std::string_view text) {
  while (text.starts_with(".")) text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

bool detect_code_project(std::string_view search_path) {
  const std::filesystem::path dir{std::string(search_path)};
  for (std::string_view marker : CODE_PROJECT_MARKERS) {
    std::error_code ec;
    // The error code overload does not throw when an entry cannot be examined; such a marker
    // simply counts as absent.
    if (std::filesystem::exists(dir / std::string(marker), ec)) return true;
  }
  return false;
}

namespace detail {

std::optional<std::pair<bool, std::string>> infer_code_from_globs(const std::vector<PathFilter>& path_filters,
                                                                  const std::optional<std::string>& env_lang) {
  static const rt::re::Pattern glob_ext = rt::re::compile(R"(\*\.(?:\{([^}]+)\}|(\w+))$)");
  std::vector<std::string> code_exts;
  bool seen = false;
  for (const auto& filter : path_filters) {
    // A negated glob says what to leave out, so it tells nothing about the language sought.
    if (filter.pattern.starts_with("!")) continue;
    const auto m = glob_ext.search(filter.pattern);
    if (!m) continue;
    std::vector<std::string> exts;
    if (auto braces = m->group(1)) {
      for (const std::string& part : rt::text::split(*braces, ",")) {
        const std::string entry = rt::text::strip(part);
        if (!entry.empty()) exts.push_back("." + entry);
      }
    } else {
      exts.push_back("." + m->group(2).value_or(""));
    }
    for (const auto& ext : exts) {
      seen = true;
      if (is_code_extension(ext)) code_exts.push_back(ext);
    }
  }
  // With no result the caller goes on to the configured language and the markers. The (false,
  // "go") below ends the decision instead, even when KAVRI_CODE_LANG is set.
  if (!seen) return std::nullopt;
  if (code_exts.empty()) return std::pair<bool, std::string>{false, "go"};
  if (env_lang && !env_lang->empty()) {
    std::set<std::string, std::less<>> allowed;
    const auto own_name = display_name_of(*env_lang);
    for (const auto& [ext, lang] : CODE_LANG_MAP) {
      // Language keys with the same display name count as one language. The own_name test is
      // needed because two missing names would compare equal and let in the extensions of
      // unrelated languages.
      if (lang == *env_lang || (own_name && display_name_of(lang) == own_name)) allowed.insert(std::string(ext));
    }
    for (const auto& ext : code_exts) {
      if (allowed.contains(ext)) return std::pair<bool, std::string>{true, *env_lang};
    }
  }
  // Without a configured language that fits, the first code extension in filter order decides. One
  // that has no language row becomes the key itself, less its dot.
  const std::string& first = code_exts.front();
  const auto lang = language_of_extension(first);
  return std::pair<bool, std::string>{true, lang ? std::string(*lang) : without_leading_dots(first)};
}

std::optional<std::string> read_code_lang_env(const std::optional<std::string>& search_path,
                                              const EnvMap* resolved_env) {
  // Declared out here because resolved_env may point to it until the end of the function.
  EnvMap resolved;
  if (resolved_env == nullptr) {
    std::vector<std::string> paths;
    if (search_path && !search_path->empty()) paths.push_back(*search_path);
    resolved = resolve_search_request_env(paths);
    resolved_env = &resolved;
  }
  const auto it = resolved_env->find("KAVRI_CODE_LANG");
  if (it == resolved_env->end()) return std::nullopt;
  // Trimming comes first so that dots behind leading blanks are found: " .py " gives "py". A value
  // of dots alone ends up empty and counts as unset.
  std::string value = without_leading_dots(rt::text::strip(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace detail

std::pair<bool, std::string> resolve_code_mode(const std::optional<std::string>& code_lang,
                                               const std::optional<std::string>& file_type,
                                               const std::optional<std::string>& search_path,
                                               const std::optional<std::vector<PathFilter>>& path_filters,
                                               const EnvMap* resolved_env) {
  if (code_lang) return {true, without_leading_dots(*code_lang)};
  if (file_type) {
    const std::string ext = file_type->starts_with(".") ? *file_type : "." + *file_type;
    if (is_code_extension(ext)) return {true, *file_type};
    // A file type that is not code ends the decision too; globs, environment and markers are not
    // consulted.
    return {false, "go"};
  }
  const std::optional<std::string> env_lang = detail::read_code_lang_env(search_path, resolved_env);
  if (path_filters && !path_filters->empty()) {
    if (auto decided = detail::infer_code_from_globs(*path_filters, env_lang)) return *decided;
  }
  if (env_lang) return {true, *env_lang};
  if (search_path && !search_path->empty() && detect_code_project(*search_path)) return {true, "go"};
  return {false, "go"};
}

}  // namespace kavri::config
