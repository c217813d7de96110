// Reserved words of programming languages and identifiers common to every codebase:
// scoring noise for code-aware lexical ranking and keyword selection.
//
// BM25 tokenization adds a document language's reserved words to its stopwords,
// and the cluster signals of the ripgrep ranker give a query keyword that is a
// reserved word of a window's language no term frequency. Query keyword extraction
// adds ALL_LANGUAGE_KEYWORDS to the stoplist of model-generated keywords, and code
// identifier ranking drops identifier_noise(language). The sets only steer scoring;
// result text is never changed. All words are lowercase because every consumer
// compares lowercased or case-folded tokens against them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kavri::code_keywords {

// Hashes std::string and std::string_view alike, so sets can be probed with a view.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An immutable set of lowercase words, probed without copying the probe.
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// Language key to its reserved words, in the fixed order of the 22 keys; "tsx"
// shares the "typescript" set.
const std::vector<std::pair<std::string, const WordSet*>>& LANGUAGE_KEYWORDS();

// The canonical key for a language name: trimmed, lowercased, leading dots removed,
// then mapped through the short-name aliases ("py" -> "python", "c#" -> "c_sharp").
// None for none, an empty name, or a name that is nothing but dots and blanks.
std::optional<std::string> normalize_code_language(std::optional<std::string_view> language);

// The language's reserved words; the shared empty set for none, an empty name or a
// language without a set. The reference stays valid for the life of the process.
const WordSet& language_keywords(std::optional<std::string_view> language);

// The union of every language's reserved words (471 words).
const WordSet& ALL_LANGUAGE_KEYWORDS();

// The 45 identifiers that are noise in every language (args, self, print, ...).
const WordSet& CODE_IDENTIFIER_NOISE();
// The same set under the name identifier filters use.
inline const WordSet& COMMON_CODE_IDENTIFIER_NOISE() { return CODE_IDENTIFIER_NOISE(); }

// CODE_IDENTIFIER_NOISE together with the language's reserved words, built anew at
// each call (so call it once per operation, not per token).
WordSet identifier_noise(std::optional<std::string_view> language = std::nullopt);

}  // namespace kavri::code_keywords
