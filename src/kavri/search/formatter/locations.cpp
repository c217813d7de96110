// Where a row points and how it is named, and the output options shared by every
// writer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/fsio.h"

namespace kavri::formatter {

namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// stat follows symbolic links, so a link to a directory counts. A path that cannot be read gives
// false, the same as a regular file.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a/b" gives "a", "/x" gives "/" and "x" gives the empty string. One trailing slash is taken as
// the separator, so "/a/b/" gives "/a/b".
std::string dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

// Expects a leading slash, since the scan starts at index 1. Empty parts are skipped: "/a//b/"
// gives a and b, and "/" gives an empty list.
std::vector<std::string> components(const std::string& absolute) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= absolute.size()) {
    std::size_t slash = absolute.find('/', start);
    if (slash == std::string::npos) slash = absolute.size();
    if (slash > start) out.push_back(absolute.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool env_non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

// ---- Options ---------------------------------------------------------------------

bool detect_color() {
  if (env_non_empty("NO_COLOR")) return false;
  if (env_non_empty("FORCE_COLOR")) return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string internal_source_name(const SearchResult& result) {
  const std::string source = result.remote_source_id.value_or("");
  // Other source ids, the empty one included, are returned as they stand, without a look at the
  // metadata.
  if (source != "chrome") return source;
  std::string site;
  if (result.remote_meta && result.remote_meta->is_object()) {
    const auto metadata = result.remote_meta->find("metadata");
    if (metadata != result.remote_meta->end() && metadata->is_object()) {
      // Profile ids are texts; the catalog lists a profile by its alias when it has one.
      for (const char* key : {"preferred_profile_id", "profile_id"}) {
        const auto entry = metadata->find(key);
        if (entry != metadata->end() && entry->is_string() && !entry->get<std::string>().empty()) {
          site = entry->get<std::string>();
          break;
        }
      }
    }
  }
  return site.empty() ? "chrome" : "chrome site=" + site;
}

// ---- Locations -------------------------------------------------------------------

bool has_url_location(const SearchResult& result) {
  if (non_empty(result.remote_url)) return true;
  // A web row counts even without a web_url: its file_path is the page address.
  return result.is_web;
}

// Any one sign is enough: the explicit marking, a remote source kind or a URL location.
// format_result_location then drops the line span.
bool uses_virtual_lines(const SearchResult& result) {
  if (result.line_semantics.value_or("") == "virtual") return true;
  if (non_empty(result.remote_source_kind)) return true;
  return has_url_location(result);
}

std::string local_display_path(const SearchResult& result, std::string_view fallback) {
  if (non_empty(result.display_path)) return *result.display_path;
  if (!result.file_path.empty()) return result.file_path;
  return std::string(fallback);
}

// The web_url is used only when the row is marked as web; on other rows it is ignored and the
// local path is shown.
std::string display_file_path(const SearchResult& result, std::string_view fallback) {
  if (non_empty(result.remote_url)) return *result.remote_url;
  if (result.is_web && non_empty(result.web_url)) return *result.web_url;
  return local_display_path(result, fallback);
}

// A start of 12 with an end of 20 gives ":12-20" when include_end is set; an end of 0 or 12 gives
// ":12". A start of zero or less counts as no line at all.
std::string format_result_location(const SearchResult& result, bool include_end, std::string_view fallback) {
  const std::string path = display_file_path(result, fallback);
  if (uses_virtual_lines(result)) return path;
  const std::int64_t start = result.start_line;
  if (start <= 0) return path;
  if (include_end) {
    const std::int64_t end = result.end_line;
    if (end != 0 && end != start) return path + ":" + std::to_string(start) + "-" + std::to_string(end);
  }
  return path + ":" + std::to_string(start);
}

// Run this before rows are rendered or given ids, because local_display_path and stable_docid both
// prefer the display_path set here.
void assign_multi_root_display_paths(std::vector<SearchResult>& rows, const std::optional<std::string>& cwd) {
  const std::string reference = rt::fsio::abspath(cwd && !cwd->empty() ? *cwd : ".");
  const std::vector<std::string> reference_parts = components(reference);
  for (SearchResult& row : rows) {
    // Rows without a project path, web rows and rows of a remote source keep the display_path they
    // came with.
    if (!non_empty(row.project_path) || row.is_web || non_empty(row.remote_source_kind)) continue;
    const std::string& root = *row.project_path;
    // The root may be a single file, and then its parent is the base: root "/w/a.md" with row
    // "a.md" gives "/w/a.md", not a path below the file.
    const std::string base = is_directory(root) ? root : dirname(root);
    const std::string absolute = rt::fsio::abspath(
        row.file_path.starts_with('/') ? row.file_path : rt::fsio::join_path(base, row.file_path));
    std::string shown = absolute;
    // Below "/" every absolute path would count as inside and lose its leading slash, so there the
    // absolute form is kept.
    if (reference != "/") {
      const std::vector<std::string> parts = components(absolute);
      // Whole components are compared, so "/work/ab" is not inside "/work/a" as a plain prefix
      // test would claim. The size check also keeps the index within bounds. With "/work/a" as
      // reference, "/work/a/src/x.c" is shown as "src/x.c".
      bool inside = parts.size() >= reference_parts.size();
      for (std::size_t i = 0; inside && i < reference_parts.size(); ++i) inside = parts[i] == reference_parts[i];
      if (inside) {
        shown.clear();
        for (std::size_t i = reference_parts.size(); i < parts.size(); ++i) {
          if (!shown.empty()) shown += '/';
          shown += parts[i];
        }
        // Nothing is left when the path is the reference itself; an empty display_path would be
        // treated as unset.
        if (shown.empty()) shown = ".";
      }
    }
    row.display_path = shown;
  }
}

}  // namespace kavri::formatter
