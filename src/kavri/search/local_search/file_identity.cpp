/*
 * Summarizes the names a file declares, or a document's headings, in one "# defines: " line and
 * stamps it on candidates as their judge_context. file_defines_header chooses a pattern by suffix
 * and works on text it is given. defines_annotator wraps another annotator, reads files on demand
 * and remembers each result. The stamp comes before the wrapped annotator runs, so that annotator
 * sees the stamped candidate.
 */
#include "kavri/search/local_search/file_identity.h"

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::file_identity {

namespace fs = std::filesystem;
namespace re = rt::re;

namespace {

// No indentation is allowed, so methods and nested functions are left out.
const re::Pattern& py_top() {
  static const re::Pattern p = re::compile(R"(^(?:async[ \t]+def|def|class)[ \t]+([A-Za-z_]\w*))", re::Flags::MULTILINE);
  return p;
}
// Unlike the Python pattern this one accepts leading whitespace, so indented declarations are
// listed too.
const re::Pattern& js_decl() {
  static const re::Pattern p = re::compile(
      R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function\*?|class|const|let|interface|type)\s+([A-Za-z_$][\w$]*))",
      re::Flags::MULTILINE);
  return p;
}
// Stops at level three: in "#### x" a fourth # stands where whitespace is required.
const re::Pattern& md_heading() {
  static const re::Pattern p = re::compile(R"(^#{1,3}\s+(.+)$)", re::Flags::MULTILINE);
  return p;
}

const std::set<std::string>& js_suffixes() {
  static const std::set<std::string> s{".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx"};
  return s;
}
const std::set<std::string>& doc_suffixes() {
  static const std::set<std::string> s{".md", ".markdown", ".rst", ".txt"};
  return s;
}

// The lower-cased suffix of the last component, leading dots skipped.
std::string suffix_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  const auto first = name.find_first_not_of('.');
  // Leading dots do not start a suffix: ".gitignore" has none, while ".eslintrc.js" has ".js".
  if (first == std::string::npos) return {};
  name = name.substr(first);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : rt::text::lower(name.substr(dot));
}

// Must accept the same suffixes as file_defines_header; it lets the annotator turn other files
// away without reading them.
bool has_defines_suffix(const std::string& suffix) {
  return suffix == ".py" || js_suffixes().count(suffix) || doc_suffixes().count(suffix);
}

}  // namespace

std::optional<std::string> file_defines_header(const std::string& rel_path, const std::string& text) {
  const std::string suffix = suffix_of(rel_path);
  const re::Pattern* pattern = nullptr;
  bool skip_first = false;
  if (suffix == ".py") {
    pattern = &py_top();
  } else if (js_suffixes().count(suffix)) {
    pattern = &js_decl();
  } else if (doc_suffixes().count(suffix)) {
    pattern = &md_heading();
    skip_first = true;  // the first heading names the document, which the path shows
  } else {
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  bool first = true;
  for (const re::Match& match : pattern->finditer(text)) {
    if (skip_first && first) {
      first = false;
      continue;
    }
    first = false;
    const auto pieces = rt::text::split(match.group(1).value_or(""));
    std::string name;
    for (const auto& piece : pieces) {
      if (!name.empty()) name += ' ';
      name += piece;
    }
    // Names keep the order of their first appearance, and a repeated one, such as an overload, is
    // listed once.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  // The limit counts code points of the joined list, without the "# defines: " prefix, and may cut
  // the last name short.
  joined = rt::text::cp_slice(joined, 0, static_cast<std::ptrdiff_t>(DEFINES_CHARS));
  if (joined.empty()) return std::nullopt;
  return "# defines: " + joined;
}

CandidateAnnotator defines_annotator(CandidateAnnotator annotator, const fs::path& query_root) {
  struct Memo {
    std::mutex mu;
    std::unordered_map<std::string, std::optional<std::string>> headers;
  };
  // Shared ownership lets copies of the returned annotator use one memo, which could not be copied
  // itself because of its mutex.
  auto memo = std::make_shared<Memo>();
  auto lookup = [memo, query_root](const std::string& path) -> std::optional<std::string> {
    {
      // The lock ends with this block, so no file is read under it; two threads may then read the
      // same file at once.
      std::lock_guard lock(memo->mu);
      if (auto it = memo->headers.find(path); it != memo->headers.end()) return it->second;
    }
    if (!has_defines_suffix(suffix_of(path))) return std::nullopt;
    std::optional<std::string> header;
    if (auto lines = text_lines::read_source_lines(query_root / path, MAX_BYTES); lines && !lines->empty()) {
      std::string text;
      for (std::size_t i = 0; i < lines->size(); ++i) {
        if (i) text += '\n';
        text += (*lines)[i];
      }
      header = file_defines_header(path, text);
    }
    std::lock_guard lock(memo->mu);
    // An empty header is stored as well, so a file that gave nothing is not read again. If another
    // thread stored the path first, emplace keeps that entry and both return it.
    return memo->headers.emplace(path, std::move(header)).first->second;
  };
  return [annotator = std::move(annotator), lookup](const CandidateChunk& candidate) -> std::optional<CandidateChunk> {
    std::optional<CandidateChunk> stamped;
    // An existing judge_context is left alone, and the candidate is copied only when there is a
    // line to add.
    if (!candidate.judge_context) {
      if (auto line = lookup(candidate.file_path)) {
        stamped = candidate;
        stamped->judge_context = std::move(line);
      }
    }
    const CandidateChunk& current = stamped ? *stamped : candidate;
    if (annotator) return annotator(current);
    return current;
  };
}

}  // namespace kavri::local_search::file_identity
