// Repository paths of issue text: the known-path index built from the caller's
// listing, the resolver that maps one written path to exactly one listed file, and
// the scan of free text for path-shaped tokens. No file-system access: a path is
// evidence only when the listing holds it (or literally a tail of it).
#include "kavri/search/local_search/issue_evidence/issue_evidence.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::issue_evidence::detail {

namespace {

namespace re = rt::re;
namespace text = rt::text;

// Only this many characters at the end of one run are scanned for tokens, so a
// minified line or an encoded blob costs a bounded amount of matching.
constexpr std::size_t MAX_PATH_RUN_CHARS = 256;

const re::Pattern& path_run_re() {
  static const re::Pattern p = re::compile(R"([A-Za-z0-9_@.+~:/\\-]+)");
  return p;
}
const re::Pattern& path_token_re() {
  static const re::Pattern p = re::compile(
      R"((?<![A-Za-z0-9_@])(?:file://)?(?:[A-Za-z]:)?[A-Za-z0-9_@.+~:/\\-]*)"
      R"((?:[/\\][A-Za-z0-9_@.+~:/\\-]+|[A-Za-z0-9_@.+~-]+)\.[A-Za-z0-9_+-]+(?::[0-9]+(?::[0-9]+)?)?)");
  return p;
}
const re::Pattern& trailing_location_re() {
  static const re::Pattern p = re::compile(R"(:\d+(?::\d+)?$)");
  return p;
}

constexpr std::string_view TRIM_CHARS = "`'\"()[]{}<>,;";
constexpr std::string_view SCHEME_PREFIXES[] = {"file://", "webpack://", "webpack-internal://"};

std::string final_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_dot_slash(std::string s) {
  if (text::startswith(s, "./")) s.erase(0, 2);
  return s;
}

}  // namespace

std::vector<std::string> normalize_known_paths(const std::vector<std::string>& known_paths) {
  std::vector<std::string> out;
  out.reserve(known_paths.size());
  for (const auto& entry : known_paths) out.push_back(strip_dot_slash(text::replace(entry, "\\", "/")));
  return dedupe(out);
}

KnownPaths KnownPaths::build(const std::vector<std::string>& known_paths) {
  KnownPaths known;
  for (const auto& entry : known_paths) {
    if (!known.paths.insert(entry).second) continue;
    known.by_basename[final_component(entry)].push_back(entry);
  }
  return known;
}

std::optional<std::string> resolve_known_path(std::string_view raw_path, const KnownPaths& known) {
  std::string s = text::strip(text::strip(raw_path), TRIM_CHARS);
  s = text::replace(s, "\\", "/");
  if (const auto cut = s.find_first_of("?#"); cut != std::string::npos) s.erase(cut);
  if (const auto m = trailing_location_re().search(s)) s.erase(static_cast<std::size_t>(m->start_byte()));
  for (std::string_view prefix : SCHEME_PREFIXES) {
    if (text::startswith(s, prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  s = strip_dot_slash(std::move(s));

  if (known.paths.count(s) != 0) return s;
  if (s.find('/') == std::string::npos) {
    // A bare file name counts only when exactly one listed file bears it.
    const auto it = known.by_basename.find(s);
    if (it != known.by_basename.end() && it->second.size() == 1) return it->second.front();
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (auto& part : text::split(s, "/")) {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  // The longest listed tail of two or more components wins; a path with a
  // directory part never resolves through its file name alone.
  for (std::size_t start = 0; start + 1 < parts.size(); ++start) {
    std::string joined;
    for (std::size_t i = start; i < parts.size(); ++i) {
      if (i > start) joined += '/';
      joined += parts[i];
    }
    if (known.paths.count(joined) != 0) return joined;
  }
  return std::nullopt;
}

std::vector<std::string> path_tokens(std::string_view input) {
  std::vector<std::string> tokens;
  for (const auto& run_match : path_run_re().finditer(input)) {
    std::string run = run_match.group(0).value_or("");
    // The run is ASCII only, so bytes are characters here.
    if (run.size() > MAX_PATH_RUN_CHARS) run.erase(0, run.size() - MAX_PATH_RUN_CHARS);
    if (run.find('.') == std::string::npos) continue;
    for (const auto& token : path_token_re().finditer(run)) tokens.push_back(token.group(0).value_or(""));
  }
  return tokens;
}

std::vector<std::string> extract_repo_paths(std::string_view input, const KnownPaths& known) {
  std::vector<std::string> resolved;
  for (const auto& token : path_tokens(input)) {
    if (auto path = resolve_known_path(token, known)) resolved.push_back(std::move(*path));
  }
  return dedupe(resolved);
}

}  // namespace kavri::local_search::issue_evidence::detail
