// The symbol-definition leg: files that alone define a class, function or
// constructor the query names, found by one complete case-sensitive scan for the
// definition lines of exactly those names.
#include <algorithm>
#include <map>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_hints/scan_paths.h"
#include "kavri/search/local_search/code_literals.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;

namespace {

// Matches stack trace lines such as "at new Parser (app.js:3:5)", which yields Parser. The name
// must start with a capital.
const rt::re::Pattern& QUERY_JS_STACK_CONSTRUCTOR_RE() {
  static const rt::re::Pattern pattern = rt::re::compile("(?m)^\\s*at\\s+new\\s+(?P<name>[A-Z][A-Za-z0-9_]*)\\b");
  return pattern;
}

const rt::re::Pattern& QUERY_RST_DIRECTIVE_RE() {
  static const rt::re::Pattern pattern = rt::re::compile("(?m)^\\s*\\.\\.\\s+(?P<name>[A-Za-z][A-Za-z0-9_-]*)::");
  return pattern;
}

const rt::re::Pattern& QUERY_SYMBOL_HINT_IDENTIFIER_RE() {
  static const rt::re::Pattern pattern = rt::re::compile("^[A-Za-z_][A-Za-z0-9_]*$");
  return pattern;
}

const rt::re::Pattern& DIRECTIVE_PART_SPLIT_RE() {
  static const rt::re::Pattern pattern = rt::re::compile("[-_]+");
  return pattern;
}

// Only the last word of each entry counts, since last_prefix_word reduces "async def " to def. An
// entry has an effect only if that word also ends a kind in FULL_KINDS.
const std::map<std::string, std::vector<std::string>>& QUERY_SYMBOL_HINT_PREFIXES_BY_FILE_TYPE() {
  static const std::map<std::string, std::vector<std::string>> table{
      {"go", {"func ", "type "}},
      {"js", {"class ", "function "}},
      {"jsx", {"class ", "function "}},
      {"py", {"class ", "def ", "async def "}},
      {"pyi", {"class ", "def ", "async def "}},
      {"rs", {"fn ", "struct ", "enum ", "trait "}},
      {"ts", {"class ", "function ", "interface ", "type ", "enum "}},
      {"tsx", {"class ", "function ", "interface ", "type ", "enum "}},
  };
  return table;
}

const std::vector<std::string>& DEFAULT_PREFIXES() {
  static const std::vector<std::string> prefixes{"class ",     "def ",  "function ", "interface ",
                                                 "type ",      "struct ", "enum ",   "trait "};
  return prefixes;
}

const std::vector<std::string>& RUNTIME_ONLY_PREFIXES() {
  static const std::vector<std::string> prefixes{"class ", "function "};
  return prefixes;
}

constexpr std::string_view RUNTIME_ONLY_KINDS = "class|function";
// Each kind is a regex fragment, and split_on cuts the list at every bar, so a single kind must
// not contain a bar of its own.
constexpr std::string_view FULL_KINDS = "class|def|async\\s+def|function|func|fn|interface|type|enum|struct|trait";
constexpr std::string_view DEFINITION_PREFIX = "^\\s*(?:(?:export\\s+)?(?:default\\s+)?(?:abstract\\s+)?)?(?:";
constexpr std::string_view DEFINITION_NAME_TAIL = ")\\s+(?P<name>[A-Za-z_][A-Za-z0-9_]*)\\b";
// Accepts the same line starts as DEFINITION_PREFIX, with case-insensitive matching switched off
// for the scan. The two should change together, because a line the scan finds is dropped if the
// other pattern rejects it.
constexpr std::string_view SCAN_PREFIX = "(?-i)^\\s*(?:(?:export\\s+)?(?:default\\s+)?(?:abstract\\s+)?)?(?:";
constexpr std::string_view SYMBOL_OPENER = ")\\s+(?:";
constexpr std::string_view SYMBOL_CLOSER = ")\\b";

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return parts;
}

std::string last_prefix_word(const std::string& prefix) {
  const std::string trimmed = rt::text::strip(prefix);
  const std::size_t space = trimmed.find_last_of(" \t");
  return space == std::string::npos ? trimmed : trimmed.substr(space + 1);
}

// The separator \s+ is three characters long, hence the 3: async\s+def gives def, the same word
// last_prefix_word draws from the prefix table.
std::string last_kind_word(const std::string& kind) {
  const std::size_t at = kind.rfind("\\s+");
  return at == std::string::npos ? kind : kind.substr(at + 3);
}

// At least one cased letter and none upper case.
bool all_lower_case(const std::string& text) { return rt::text::islower(text); }

// Joins the parts with the first character of each in upper case and the rest unchanged, so
// code-block becomes CodeBlock. This turns a directive name into a likely class name.
std::string directive_symbol(const std::string& name) {
  std::string joined;
  for (const std::optional<std::string>& part : DIRECTIVE_PART_SPLIT_RE().split(name)) {
    if (!part || part->empty()) continue;
    joined += rt::text::upper(rt::text::cp_prefix(*part, 1));
    joined += part->substr(rt::text::cp_prefix(*part, 1).size());
  }
  return joined;
}

}  // namespace

std::vector<std::string> query_js_stack_constructor_terms(std::string_view query) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const rt::re::Match& match : QUERY_JS_STACK_CONSTRUCTOR_RE().finditer(query)) {
    std::string name = *match.group("name");
    if (!seen.insert(name).second) continue;
    names.push_back(std::move(name));
    if (names.size() >= QUERY_SYMBOL_HINT_TERM_LIMIT) break;
  }
  return names;
}

std::vector<std::string> query_code_symbol_hint_terms(std::string_view query) {
  // The order of the sources is their priority, because the cap below cuts from the end: stack
  // constructors, then code literals, then directives.
  std::vector<std::string> candidates = query_js_stack_constructor_terms(query);
  for (std::string& literal : code_literals::extract_query_code_literals(query)) candidates.push_back(std::move(literal));
  for (const rt::re::Match& match : QUERY_RST_DIRECTIVE_RE().finditer(query)) {
    std::string symbol = directive_symbol(*match.group("name"));
    if (!symbol.empty()) candidates.push_back(std::move(symbol));
  }
  std::vector<std::string> terms;
  std::set<std::string> taken;
  for (const std::string& candidate : candidates) {
    if (taken.count(candidate) != 0) continue;
    if (!QUERY_SYMBOL_HINT_IDENTIFIER_RE().search(candidate)) continue;
    if (rt::text::cp_len(candidate) < 4) continue;
    // A plain lower-case word is too likely to be ordinary text, so parser is dropped while Parser
    // and parse_url stay.
    if (all_lower_case(candidate) && candidate.find('_') == std::string::npos) continue;
    taken.insert(candidate);
    terms.push_back(candidate);
    if (terms.size() >= QUERY_SYMBOL_HINT_TERM_LIMIT) break;
  }
  return terms;
}

std::vector<fs::path> query_code_symbol_definition_files(std::string_view query, const fs::path& query_root,
                                                         const std::optional<std::string>& file_type,
                                                         const std::set<std::string>& existing,
                                                         LocalAcquisitionScanner& scanner, std::int64_t timeout_sec,
                                                         const std::optional<std::vector<std::string>>& symbols_in,
                                                         bool runtime_only) {
  if (timeout_sec <= 0) return {};
  // A list passed in replaces the query's own terms even when it is empty, in which case the leg
  // ends here.
  const std::vector<std::string> symbols = symbols_in ? *symbols_in : query_code_symbol_hint_terms(query);
  if (symbols.empty()) return {};

  std::string normalized_file_type;
  if (file_type) {
    normalized_file_type = rt::text::lower(rt::text::strip(*file_type));
    // For a value made only of dots the search returns npos, and erase then removes the whole
    // string. A value like " .PY" ends as py.
    normalized_file_type.erase(0, normalized_file_type.find_first_not_of('.'));
    if (normalized_file_type.find_first_not_of('.') == std::string::npos) normalized_file_type.clear();
  }

  const std::vector<std::string>* prefixes = &RUNTIME_ONLY_PREFIXES();
  std::string_view definition_kinds = RUNTIME_ONLY_KINDS;
  if (!runtime_only) {
    const auto row = QUERY_SYMBOL_HINT_PREFIXES_BY_FILE_TYPE().find(normalized_file_type);
    // A missing or unlisted file type falls back to the default prefixes.
    prefixes = row == QUERY_SYMBOL_HINT_PREFIXES_BY_FILE_TYPE().end() ? &DEFAULT_PREFIXES() : &row->second;
    definition_kinds = FULL_KINDS;
  }
  std::set<std::string> prefix_kinds;
  for (const std::string& prefix : *prefixes) prefix_kinds.insert(last_prefix_word(prefix));
  std::vector<std::string> scan_kinds;
  // Keeps the kinds whose last word occurs among the prefixes, written as in the kinds list. For
  // py the prefix words are class and def, so the scan looks for class, def and async\s+def.
  for (const std::string& kind : split_on(definition_kinds, "|")) {
    if (prefix_kinds.count(last_kind_word(kind)) != 0) scan_kinds.push_back(kind);
  }
  if (scan_kinds.empty()) return {};

  // This pattern captures whichever name a line defines, while the scan pattern below only finds
  // lines for the wanted names. It is needed to tell which symbol a matched line belongs to.
  const rt::re::Pattern definition_re = rt::re::compile(std::string(DEFINITION_PREFIX) +
                                                        std::string(definition_kinds) +
                                                        std::string(DEFINITION_NAME_TAIL));
  std::string definition_scan(SCAN_PREFIX);
  for (std::size_t i = 0; i < scan_kinds.size(); ++i) {
    if (i > 0) definition_scan += '|';
    definition_scan += scan_kinds[i];
  }
  definition_scan += SYMBOL_OPENER;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) definition_scan += '|';
    definition_scan += rt::re::escape(symbols[i]);
  }
  definition_scan += SYMBOL_CLOSER;

  acquisition_scan::AcquisitionMatchScan scan;
  try {
    acquisition_scan::SearchOptions options;
    options.timeout_sec = static_cast<double>(timeout_sec);
    options.regex = true;
    // One above the total event cap, so a single file cannot reach its own limit before the scan
    // reaches the total.
    options.max_matches_per_file = QUERY_SYMBOL_HINT_MATCH_LIMIT + 1;
    options.context_lines = 0;
    options.max_match_events = QUERY_SYMBOL_HINT_MATCH_LIMIT;
    options.warn_on_match_event_limit = false;
    scan = scanner.search({definition_scan}, "code_hint_symbol_definition", options);
  } catch (const rt::RuntimeError&) {
    // A failed scan costs only this leg; the ladder carries on with the next one.
    return {};
  }
  // Uniqueness is a claim about every file in scope; a prefix of the tree cannot
  // confirm it.
  if (!scan.complete) return {};

  const fs::path query_root_abs = paths::resolve_nonstrict(query_root);
  std::map<std::string, std::vector<fs::path>> files_by_symbol;
  // Every symbol gets a slot in advance, so a captured name without one was not asked for and is
  // skipped.
  for (const std::string& symbol : symbols) files_by_symbol.try_emplace(symbol);
  std::set<std::pair<std::string, std::string>> seen_pairs;

  for (const fast_search::RgMatch& match : scan.matches) {
    const std::optional<rt::re::Match> definition = definition_re.search(match.content);
    if (!definition) continue;
    const std::optional<std::string> name = definition->group("name");
    if (!name) continue;
    const auto slot = files_by_symbol.find(*name);
    if (slot == files_by_symbol.end()) continue;
    const fs::path candidate = canonical_match_path(match.path, query_root_abs);
    const std::optional<std::string> display = paths::display_path_from_abs(candidate, query_root);
    if (!display) continue;
    // Filtered before counting, so a definition in a file of another type does not spoil a
    // symbol's uniqueness.
    if (!code_paths::is_rescuable_code_source_path(*display) ||
        !code_paths::path_matches_file_type(*display, file_type)) {
      continue;
    }
    // Files are counted, not lines: two definitions of one name in the same file still leave it
    // the only file.
    if (!seen_pairs.emplace(*name, *display).second) continue;
    slot->second.push_back(candidate);
  }

  std::vector<fs::path> resolved;
  std::set<std::string> seen_files;
  for (const std::string& symbol : symbols) {
    const std::vector<fs::path>& files = files_by_symbol[symbol];
    // Neither a symbol found nowhere nor one defined in several files points to a single file.
    if (files.size() != 1) continue;
    const fs::path& file = files.front();
    const std::optional<std::string> display = paths::display_path_from_abs(file, query_root);
    // Checked only after uniqueness, so an admitted file still counts as a definer. A symbol
    // defined there and in one other file stays ambiguous, and the other file is not offered.
    if (display && existing.count(*display) != 0) continue;
    // Two symbols defined in the same file give one hint.
    if (!seen_files.insert(file.generic_string()).second) continue;
    resolved.push_back(file);
    if (resolved.size() >= QUERY_SYMBOL_HINT_LIMIT) break;
  }
  return resolved;
}

}  // namespace kavri::local_search::code_hints
