// The name legs of the hint ladder: dotted module references and filename stems,
// resolved against the run's repository code file index. Both are pure lookups in
// the index maps: they read no file and start no scan, and they ask the factory for
// the index only once they hold something to look up, so a query without names
// never pays for the repository listing.
#include <algorithm>
#include <map>
#include <tuple>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t STEM_HINT_TERM_LIMIT = 16;
// Each word pair gives three spellings, so this cap of 48 leaves room for 16 pairs.
constexpr std::size_t STEM_HINT_BIGRAM_LIMIT = 3 * STEM_HINT_TERM_LIMIT;
constexpr std::size_t STEM_HINT_MATCH_LIMIT = 8;
constexpr std::size_t STEM_HINT_BIGRAM_WORD_LIMIT = 80;
constexpr std::size_t DOC_STEM_HINT_MAX_FILES_PER_BASENAME = 4;
constexpr std::size_t DOTTED_HINT_TERM_LIMIT = 12;
constexpr std::size_t DOTTED_HINT_MATCH_LIMIT = 4;

// Ordinary issue words that name a file far too often to count as a stem hint.
const std::set<std::string>& stem_hint_stopwords() {
  static const std::set<std::string> words{
      "class",   "command", "config", "database", "default", "description", "field",    "fields",
      "function", "generated", "helper", "julia", "module",  "option",      "options",  "python",
      "query",   "rust",    "setting", "settings", "table",  "tables",
  };
  return words;
}

const rt::re::Pattern& stem_term_re() {
  static const rt::re::Pattern p = rt::re::compile("[a-z_][a-z0-9_]*");
  return p;
}
const rt::re::Pattern& bigram_word_re() {
  static const rt::re::Pattern p = rt::re::compile("[A-Za-z][A-Za-z0-9]{2,}");
  return p;
}
const rt::re::Pattern& dotted_hint_re() {
  static const rt::re::Pattern p = rt::re::compile(R"(\b[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+\b)");
  return p;
}
const rt::re::Pattern& dotted_backtick_re() {
  static const rt::re::Pattern p = rt::re::compile("`([^`\\n]{1,160})`");
  return p;
}

// Last segments that mark a host name rather than a module.
const std::set<std::string>& dotted_domain_suffix_noise() {
  static const std::set<std::string> words{"cn", "com", "dev", "edu", "gov", "io", "net", "org"};
  return words;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string basename_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Counts non-empty segments with the file name included, so src/a/x.py has depth 3. The stem leg
// uses it to put shallower files first.
std::size_t path_depth(std::string_view display_path) {
  std::size_t depth = 0;
  for (const std::string& part : rt::text::split(display_path, "/")) {
    if (!part.empty()) ++depth;
  }
  return depth;
}

// URLs go first, so a dependency path inside an address has already vanished with it when the
// second cleaner runs.
std::string cleaned_query(std::string_view query) {
  return strip_query_code_dependency_paths(strip_query_url_hints(query));
}

bool is_dotted_exception_leaf(std::string_view leaf) {
  return ends_with(leaf, "Error") || ends_with(leaf, "Exception") || ends_with(leaf, "Warning");
}

}  // namespace

// ---- stems --------------------------------------------------------------------------

std::vector<std::string> query_code_stem_hint_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::set<std::string> taken;
  for (const std::string& literal : code_paths::code_file_rescue_query_terms(cleaned_query(query))) {
    // Lower-casing comes before the pattern test because the pattern admits no capitals. With the
    // length limit, a term like utils can stay while main is dropped.
    std::string term = rt::text::lower(rt::text::strip(literal));
    // The pattern admits ASCII only, so a byte count is a character count here.
    if (!stem_term_re().fullmatch(term) || term.size() < 5) continue;
    if (stem_hint_stopwords().count(term) != 0 || !taken.insert(term).second) continue;
    terms.push_back(std::move(term));
    if (terms.size() >= STEM_HINT_TERM_LIMIT) break;
  }
  return terms;
}

std::vector<std::string> query_code_stem_hint_bigrams(std::string_view query) {
  // Fenced code is masked first, so the pairs come from the text around it.
  const std::string prose = cleaned_query(nlp::mask_fenced_code_query_regions(query));
  std::vector<std::string> words;
  // The pattern takes words of three or more characters, so shorter ones leave no trace: "cache of
  // keys" puts cache and keys side by side.
  for (const rt::re::Match& match : bigram_word_re().finditer(prose)) {
    if (words.size() >= STEM_HINT_BIGRAM_WORD_LIMIT) break;
    words.push_back(rt::text::lower(*match.group()));
  }
  const std::set<std::string>& stopwords = code_paths::CODE_FILE_RESCUE_QUERY_STOPWORDS();
  std::vector<std::string> stems;
  std::set<std::string> produced;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& first = words[i];
    const std::string& second = words[i + 1];
    // Stopwords stay in the word list and spoil both pairs they belong to. Removing them
    // beforehand would pair up words that were not neighbours.
    if (stopwords.count(first) != 0 || stopwords.count(second) != 0) continue;
    for (const char* joint : {"", "-", "_"}) {
      std::string stem = first + joint + second;
      if (produced.insert(stem).second) stems.push_back(std::move(stem));
    }
    // Tested only after all three spellings, so a pair is never split by the cap. Cache and keys,
    // for instance, give cachekeys, cache-keys and cache_keys together.
    if (stems.size() >= STEM_HINT_BIGRAM_LIMIT) break;
  }
  return stems;
}

std::vector<fs::path> query_code_stem_hint_files(std::string_view query, const std::set<std::string>& existing,
                                                 const RepoCodeFileIndexFactory& index_factory) {
  // Single terms come before the bigrams, and the position in this list later serves as the rank.
  // Within one kind of file, a hit on a single term therefore beats a hit on a word pair.
  std::vector<std::string> terms = query_code_stem_hint_terms(query);
  {
    const std::set<std::string> singles(terms.begin(), terms.end());
    for (std::string& stem : query_code_stem_hint_bigrams(query)) {
      // A pair that spells an existing single term is left out, so the term keeps its earlier rank
      // and is looked up once.
      if (singles.count(stem) == 0) terms.push_back(std::move(stem));
    }
  }
  if (terms.empty()) return {};
  const std::shared_ptr<const RepoCodeFileIndex> index = index_factory ? index_factory() : nullptr;
  if (!index) return {};

  // kind (0 code, 1 documentation), term order, depth, display path.
  using Record = std::tuple<int, std::size_t, std::size_t, std::string>;
  std::vector<Record> records;
  for (std::size_t order = 0; order < terms.size(); ++order) {
    const std::string& term = terms[order];
    if (const OrderedPositions::Positions* positions = index->by_stem.find(term)) {
      std::vector<std::string> hits;
      for (const std::size_t position : *positions) {
        const std::string& display = index->display_paths[position];
        // Files already admitted are left out before the hits are counted. A term with nine files,
        // one of them admitted, is left with eight and still passes the limit.
        if (existing.count(display) == 0) hits.push_back(display);
      }
      // A term above the limit loses all its code hits; they are not cut down to the first eight.
      if (hits.size() <= STEM_HINT_MATCH_LIMIT) {
        // std::move is only a cast here and path_depth is evaluated before the record is built, so
        // hit still holds its text when its depth is taken.
        for (std::string& hit : hits) records.emplace_back(0, order, path_depth(hit), std::move(hit));
      }
    }
    // Documents are looked up whatever happened to the code hits, so a term too common among code
    // files can still lead to a document.
    const OrderedPositions::Positions* doc_positions = index->doc_by_stem.find(term);
    if (doc_positions == nullptr) continue;
    std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> groups;
    for (const std::size_t position : *doc_positions) {
      const std::string& display = index->doc_display_paths[position];
      if (existing.count(display) != 0) continue;
      // Grouping is by lower-cased file name, and the limit below counts groups, not files. Five
      // copies of one document name in different directories are one group.
      groups[rt::text::lower(basename_of(display))].emplace_back(path_depth(display), display);
    }
    // A word that names documents in many places is a common word, not a name.
    if (groups.size() > STEM_HINT_MATCH_LIMIT) continue;
    for (auto& [basename, group] : groups) {
      // Pairs sort by depth and then by path, so the cap keeps the shallowest copies. With depths
      // 1, 2, 2, 3 and 5, the file at depth 5 is dropped.
      std::stable_sort(group.begin(), group.end());
      for (std::size_t i = 0; i < group.size() && i < DOC_STEM_HINT_MAX_FILES_PER_BASENAME; ++i) {
        records.emplace_back(1, order, group[i].first, group[i].second);
      }
    }
  }
  // The tuple compares kind first, so a code hit for a late term still sorts before a document hit
  // for the first term. Term order, depth and path then break ties, in that sequence.
  std::stable_sort(records.begin(), records.end());

  std::vector<fs::path> out;
  std::set<std::string> taken;
  for (const Record& record : records) {
    if (out.size() >= QUERY_PATH_HINT_LIMIT) break;
    const std::string& display = std::get<3>(record);
    // The records are already sorted, so a file reached by more than one term keeps its best
    // place.
    if (!taken.insert(display).second) continue;
    out.push_back(index->query_root / display);
  }
  return out;
}

// ---- dotted modules -----------------------------------------------------------------

std::vector<std::string> query_code_dotted_hint_suffixes(std::string_view query,
                                                         const std::optional<std::string>& file_type) {
  // Without a file type the references are read as Python modules. A given type is normalized
  // first, so " .TS" becomes ".ts".
  std::string extension = ".py";
  if (file_type && !file_type->empty()) {
    extension = "." + rt::text::lstrip(rt::text::lower(rt::text::strip(*file_type)), ".");
  }
  const std::string cleaned = cleaned_query(query);

  // priority (0 backticks, 1 capitalized leaf, 2 other, 4 exception leaf), order, text.
  using Literal = std::tuple<int, std::size_t, std::string>;
  std::vector<Literal> literals;
  std::set<std::string> recorded;
  // Repeats are found without regard to case and the first recording wins. The second pass below
  // reads the backticked text again, and this is what lets those literals keep priority 0.
  auto add_literal = [&](const std::string& raw, int priority, std::size_t order) {
    if (recorded.insert(rt::text::lower(raw)).second) literals.emplace_back(priority, order, raw);
  };

  std::size_t span_number = 0;
  for (const rt::re::Match& span : dotted_backtick_re().finditer(cleaned)) {
    const std::string content = span.group(1).value_or("");
    // Literals in the same span share one order number, so the sort falls back to their text, not
    // to their position in the span.
    for (const rt::re::Match& match : dotted_hint_re().finditer(content)) add_literal(*match.group(), 0, span_number);
    ++span_number;
  }
  std::size_t order = literals.size() + 1;
  for (const rt::re::Match& match : dotted_hint_re().finditer(cleaned)) {
    const std::string literal = *match.group();
    const std::string leaf = literal.substr(literal.rfind('.') + 1);
    // For example, pkg.Client gets 1, pkg.client gets 2 and pkg.ValueError gets 4. Exception
    // references go last and are the first to be lost to the suffix cap.
    int priority = 2;
    if (is_dotted_exception_leaf(leaf)) {
      priority = 4;
    } else if (!leaf.empty() && leaf[0] >= 'A' && leaf[0] <= 'Z') {
      priority = 1;
    }
    add_literal(literal, priority, order++);
  }
  std::stable_sort(literals.begin(), literals.end());

  std::vector<std::string> suffixes;
  std::set<std::string> produced;
  for (const Literal& literal : literals) {
    const std::vector<std::string> segments = rt::text::split(std::get<2>(literal), ".");
    const std::string leaf = rt::text::lower(segments.back());
    // models.py names a file, example.com a host: neither is a module path.
    if (code_paths::CODE_SOURCE_FILE_EXTENSIONS().count("." + leaf) != 0 ||
        dotted_domain_suffix_noise().count(leaf) != 0) {
      continue;
    }
    // Segments are dropped from the end, because the last ones may name a class or function inside
    // the module. With the default extension, a.b.C gives a/b/C.py and then a/b.py. The loop stops
    // at two segments, so a.py is never tried.
    for (std::size_t n = segments.size(); n >= 2; --n) {
      std::string suffix;
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) suffix += '/';
        suffix += segments[i];
      }
      suffix += extension;
      if (!produced.insert(rt::text::lower(suffix)).second) continue;
      suffixes.push_back(std::move(suffix));
      // The cap can fall in the middle of a literal. Longer suffixes and better priorities come
      // first, so they are the ones kept.
      if (suffixes.size() >= DOTTED_HINT_TERM_LIMIT) return suffixes;
    }
  }
  return suffixes;
}

std::vector<fs::path> query_code_dotted_hint_files(std::string_view query, const std::optional<std::string>& file_type,
                                                   const std::set<std::string>& existing,
                                                   const RepoCodeFileIndexFactory& index_factory) {
  const std::vector<std::string> suffixes = query_code_dotted_hint_suffixes(query, file_type);
  if (suffixes.empty()) return {};
  const std::shared_ptr<const RepoCodeFileIndex> index = index_factory ? index_factory() : nullptr;
  if (!index) return {};

  // Each file goes to the first suffix that matches it; later suffixes never see it.
  std::map<std::string, std::size_t> claimed;
  std::vector<std::size_t> claims(suffixes.size(), 0);
  for (std::size_t order = 0; order < suffixes.size(); ++order) {
    const std::string suffix = rt::text::lower(suffixes[order]);
    // The base name only narrows the candidates through the index; the whole suffix is compared
    // below.
    const OrderedPositions::Positions* positions = index->by_basename.find(basename_of(suffix));
    if (positions == nullptr) continue;
    for (const std::size_t position : *positions) {
      const std::string& display = index->display_paths[position];
      if (existing.count(display) != 0 || claimed.count(display) != 0) continue;
      const std::string lowered = rt::text::lower(display);
      // The added slash makes the match start at a directory boundary: b/c.py matches a/b/c.py but
      // not ab/c.py. Equality covers a file whose whole display path is the suffix.
      if (lowered != suffix && !ends_with(lowered, "/" + suffix)) continue;
      claimed.emplace(display, order);
      ++claims[order];
    }
  }
  std::vector<std::pair<std::size_t, std::string>> files;
  for (const auto& [display, order] : claimed) {
    // A suffix that claimed more than four files is too vague and loses all of them. Its files
    // stay claimed, so they do not pass to a later, shorter suffix either.
    if (claims[order] <= DOTTED_HINT_MATCH_LIMIT) files.emplace_back(order, display);
  }
  // The map is ordered by path, so this sort restores the suffix order; paths only break ties.
  std::stable_sort(files.begin(), files.end());

  std::vector<fs::path> out;
  for (const auto& [order, display] : files) {
    if (out.size() >= QUERY_PATH_HINT_LIMIT) break;
    out.push_back(index->query_root / display);
  }
  return out;
}

}  // namespace kavri::local_search::code_hints
