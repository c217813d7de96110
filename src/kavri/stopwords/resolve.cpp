// Which stoplist a search root gets: the nearest project file, else the built-in list.
#include <system_error>

#include "kavri/rt/fsio.h"
#include "kavri/stopwords/stopwords.h"

namespace kavri::stopwords {
namespace {

namespace fs = std::filesystem;

// The built-in raw-query stoplist: very common English and Chinese function words.
const std::vector<std::string>& builtin_terms() {
  static const std::vector<std::string> terms = {
      "a",    "an",   "and",   "are",  "at",   "be",   "been", "but",  "by",   "did",  "do",   "does",
      "for",  "from", "had",   "has",  "have", "he",   "i",    "if",   "in",   "is",   "it",   "its",
      "me",   "my",   "no",    "not",  "of",   "on",   "or",   "our",  "she",  "so",   "than", "that",
      "the",  "them", "these", "they", "this", "those", "to",  "too",  "very", "was",  "we",   "were",
      "will", "with", "would", "you",  "your",
      "上", "不", "为什么", "也", "了", "人", "什么", "从", "会", "但是", "你", "到", "去", "可以", "和",
      "因为", "在", "如何", "如果", "对", "就", "已经", "应该", "很", "怎么", "我", "所以", "是", "有",
      "没有", "的", "着", "能", "虽然", "要", "说", "这", "那", "都"};
  return terms;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; an unreadable status is no file
}

}  // namespace

// Walks from the starting directory up to the filesystem root and stops at the first stoplist
// file. That file replaces the built-in list outright, even if it yields no terms, and an
// exception from parsing it reaches the caller instead of selecting the built-in list.
ResolvedStopwords resolve_stopwords(const fs::path& project_root, const config::Settings* settings) {
  fs::path root = rt::fsio::expand_user(project_root.string());
  root = fs::weakly_canonical(fs::absolute(root));
  // The has_relative_path test leaves a bare "/" alone.
  if (root.filename().empty() && root.has_relative_path()) root = root.parent_path();  // a trailing "/"
  // A root that names a file starts the search in the directory holding it.
  if (is_file(root)) root = root.parent_path();

  for (fs::path dir = root;; dir = dir.parent_path()) {
    const fs::path candidate = dir / STOPWORDS_RELATIVE_PATH;
    if (is_file(candidate)) {
      TermSet terms = parse_stopword_file(candidate, settings);
      // The digest must be taken before the return statement moves terms away.
      std::string digest = term_digest(terms);
      return {std::move(terms), std::move(digest), "project", candidate};
    }
    // The filesystem root is its own parent. Testing this after the candidate check means the root
    // directory is searched too before the loop ends.
    if (dir == dir.parent_path()) break;
  }

  TermSet terms;
  // Terms go through normalize_term before the digest, so the digest describes the normalized set.
  for (const std::string& term : builtin_terms()) terms.insert(normalize_term(term));
  std::string digest = term_digest(terms);
  return {std::move(terms), std::move(digest), "builtin", std::nullopt};
}

}  // namespace kavri::stopwords
