// Which stoplist a search root gets: the nearest project file, else the built-in list.
#include <system_error>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/fsio.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::stopwords {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; an unreadable status is no file
}

}  // namespace

ResolvedStopwords resolve_stopwords(const fs::path& project_root, const config::Settings* settings) {
  fs::path root = rt::fsio::expand_user(project_root.string());
  root = fs::absolute(root);
  std::error_code ec;
  // Links are resolved as far as the path exists; a component that cannot be
  // examined leaves the rest of the path as written, normalized.
  if (fs::path resolved = fs::weakly_canonical(root, ec); !ec) root = std::move(resolved);
  else root = root.lexically_normal();
  if (root.filename().empty() && root.has_relative_path()) root = root.parent_path();  // a trailing "/"
  if (is_file(root)) root = root.parent_path();

  for (fs::path dir = root;; dir = dir.parent_path()) {
    const fs::path candidate = dir / STOPWORDS_RELATIVE_PATH;
    if (is_file(candidate)) {
      TermSet terms = parse_stopword_file(candidate, settings);
      std::string digest = term_digest(terms);
      return {std::move(terms), std::move(digest), "project", candidate};
    }
    if (dir == dir.parent_path()) break;
  }

  TermSet terms;
  for (const auto& term : nlp::ALL_STOPWORDS()) terms.insert(normalize_term(term));
  std::string digest = term_digest(terms);
  return {std::move(terms), std::move(digest), "builtin", std::nullopt};
}

}  // namespace kavri::stopwords
