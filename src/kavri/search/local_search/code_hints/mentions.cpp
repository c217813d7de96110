// The vocabulary for reading file mentions out of raw query text, and the two
// cleaners that keep dependency paths and web addresses away from the name legs.
#include <algorithm>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_hints {

const std::string& QUERY_CODE_PATH_EXT_RE() {
  static const std::string alternation = [] {
    std::vector<std::string> exts(code_paths::CODE_SOURCE_FILE_EXTENSIONS().begin(),
                                  code_paths::CODE_SOURCE_FILE_EXTENSIONS().end());
    // Alternation tries its branches in order, so a longer extension such as tsx must come before
    // ts. Equal lengths are sorted alphabetically, which makes the pattern independent of the
    // container's order.
    std::stable_sort(exts.begin(), exts.end(), [](const std::string& a, const std::string& b) {
      if (a.size() != b.size()) return a.size() > b.size();
      return a < b;
    });
    std::string joined;
    for (const std::string& ext : exts) {
      // Leading dots are cut off because QUERY_CODE_PATH_RE writes the dot itself.
      const std::size_t first = ext.find_first_not_of('.');
      if (!joined.empty()) joined += '|';
      joined += rt::re::escape(first == std::string::npos ? std::string() : ext.substr(first));
    }
    return joined;
  }();
  return alternation;
}

// The first branch needs at least one directory, the second takes a bare file name. The closing
// lookahead rejects an extension that runs on into more word characters, while a colon may follow,
// so models.py:12 still yields models.py.
const rt::re::Pattern& QUERY_CODE_PATH_RE() {
  static const rt::re::Pattern pattern = rt::re::compile(
      "(?:(?:[A-Za-z0-9_.:~-]+/)+[A-Za-z0-9_.~-]+\\.(?:" + QUERY_CODE_PATH_EXT_RE() + ")|[A-Za-z0-9_.~-]+\\.(?:" +
      QUERY_CODE_PATH_EXT_RE() + "))(?![A-Za-z0-9_~-])");
  return pattern;
}

// The third branch needs no scheme: a dotted name followed by a slash and more text is enough, as
// in example.com/page.
const rt::re::Pattern& QUERY_URL_HINT_RE() {
  static const rt::re::Pattern pattern = rt::re::compile(
      "\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s`<>()]+|\\bwww\\.[^\\s`<>()]+|\\b[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+/"
      "[^\\s`<>()]+");
  return pattern;
}

std::vector<std::string> query_code_path_parts(std::string_view raw) {
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t stop = slash == std::string::npos ? text.size() : slash;
    std::string part = text.substr(start, stop - start);
    // Empty, "." and ".." segments and those ending in a colon are dropped, so C:\src\.\x.py
    // becomes src, x.py.
    if (!part.empty() && part != "." && part != ".." && part.back() != ':') parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A whole segment must equal an install directory name after lower-casing; a partial match does
// not count.
bool query_code_path_has_dependency_parts(const std::vector<std::string>& parts) {
  const std::set<std::string>& install = code_paths::CODE_INSTALL_DIR_PARTS();
  return std::any_of(parts.begin(), parts.end(),
                     [&](const std::string& part) { return install.count(rt::text::lower(part)) != 0; });
}

std::string strip_query_code_dependency_paths(std::string_view query) {
  std::string out;
  std::size_t copied = 0;
  for (const rt::re::Match& match : QUERY_CODE_PATH_RE().finditer(query)) {
    if (!query_code_path_has_dependency_parts(query_code_path_parts(*match.group()))) continue;
    const auto start = static_cast<std::size_t>(match.start_byte());
    out.append(query.substr(copied, start - copied));
    // The space keeps the words on either side of a removed path from joining into one.
    out += ' ';
    copied = static_cast<std::size_t>(match.end_byte());
  }
  out.append(query.substr(copied));
  return out;
}

std::string strip_query_url_hints(std::string_view query) { return QUERY_URL_HINT_RE().sub(" ", query); }

}  // namespace kavri::local_search::code_hints
