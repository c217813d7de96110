// The localizer's layout (the repository's implementation files), the code-shaped
// symbols of an issue, the definition families and their line-anchored patterns.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_localizer {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_localizer");
  return log;
}

// One leading character and at least three more, so tokens of fewer than four characters are not
// considered.
const rt::re::Pattern& token_re() {
  static const rt::re::Pattern p = rt::re::compile(R"([A-Za-z_$][\w$]{3,})");
  return p;
}
// Each match is one step from lower to upper case: getUserName has two, parseHTML one.
const rt::re::Pattern& camel_re() {
  static const rt::re::Pattern p = rt::re::compile(R"([a-z][A-Z])");
  return p;
}
const rt::re::Pattern& url_re() {
  static const rt::re::Pattern p = rt::re::compile(R"((?:https?://|www\.)\S+)");
  return p;
}
// Matches only the marker of a checkbox or heading, not the rest of the line, so a symbol written
// after "- [x]" still counts.
const rt::re::Pattern& template_line_re() {
  static const rt::re::Pattern p =
      rt::re::compile(R"(^\s*(?:[-*]\s*\[[ xX]\]|#{1,6}\s|_No response_))", rt::re::Flags::MULTILINE);
  return p;
}

// Mixes language names with file extensions because definition_families checks both of its hints
// against the same set.
const std::set<std::string, std::less<>>& js_code_langs() {
  static const std::set<std::string, std::less<>> s{"js", "jsx", "mjs", "cjs", "ts",
                                                    "tsx", "mts", "cts", "javascript", "typescript"};
  return s;
}
const std::set<std::string, std::less<>>& py_code_langs() {
  static const std::set<std::string, std::less<>> s{"python", "py"};
  return s;
}

// Turns "/" into an empty string, so that adding a slash afterwards gives one slash for that root
// too.
std::string no_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::size_t count_matches(const rt::re::Pattern& pattern, std::string_view text) {
  std::size_t n = 0;
  for (const rt::re::Match& m : pattern.finditer(text)) {
    (void)m;
    ++n;
  }
  return n;
}

}  // namespace

// Entries must be in lower case: words are lowered before the lookup, so an entry with a capital
// letter would never match. import_names uses the same list, so a new word affects imported names
// as well as issue symbols.
const std::vector<std::string>& DEFINITION_SYMBOL_STOPWORDS() {
  static const std::vector<std::string> words{
      "args",     "array",      "assert",     "async",    "await",    "body",      "boolean",  "callback",
      "child",    "children",   "class",      "component", "config",  "console",   "const",    "context",
      "data",     "default",    "describe",   "dict",     "document", "element",   "else",     "error",
      "except",   "expect",     "export",     "exports",  "false",    "file",      "files",    "function",
      "github",   "html",       "http",       "https",    "import",   "index",     "input",    "issue",
      "item",     "items",      "json",       "kwargs",   "lambda",   "length",    "list",     "main",
      "message",  "module",     "name",       "node",     "none",     "null",      "number",   "object",
      "options",  "output",     "package",    "params",   "parent",   "pass",      "print",    "process",
      "promise",  "props",      "raise",      "render",   "request",  "require",   "response", "result",
      "results",  "return",     "self",       "setinterval", "settimeout", "settings", "should", "source",
      "state",    "string",     "target",     "test",     "tests",    "text",      "true",     "tuple",
      "type",     "undefined",  "value",      "values",   "version",  "while",     "window",   "with",
      "yield"};
  return words;
}

bool is_definition_symbol_stopword(std::string_view lower_word) {
  static const std::set<std::string, std::less<>> set(DEFINITION_SYMBOL_STOPWORDS().begin(),
                                                      DEFINITION_SYMBOL_STOPWORDS().end());
  return set.count(lower_word) > 0;
}

// Turns the ripgrep listing into unique paths relative to the root, with forward slashes, keeping
// the listing order. The same form is used by the definition scans, which lets the driver
// recognise duplicates by comparing strings.
std::vector<std::string> layout_paths(const std::string& query_root, const std::optional<std::string>& file_type,
                                      double timeout_sec) {
  std::vector<std::string> listed;
  try {
    rg_listing::ListRipgrepFilesOptions options;
    options.file_type = file_type;
    options.timeout_sec = timeout_sec;
    listed = rg_listing::list_ripgrep_files(rg_listing::RipgrepPathInput(query_root), options);
  } catch (const rt::RuntimeError&) {
    logger().warning("Code localizer repo listing failed{}", rt::log::exception_text());
    return {};
  }

  // An entry may start with the root as it was passed or with its resolved form, for instance when
  // the root is a symbolic link, so both prefixes are tried. The closing slash stops /repo from
  // matching /repo2/a.py.
  const std::string passed_prefix = no_trailing_slashes(rt::text::replace(query_root, "\\", "/")) + "/";
  const std::string resolved_prefix =
      no_trailing_slashes(paths::resolve_nonstrict(std::filesystem::path(query_root)).generic_string()) + "/";

  std::vector<std::string> layout;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : listed) {
    std::string path = rt::text::replace(entry, "\\", "/");
    if (rt::text::startswith(path, passed_prefix)) {
      path.erase(0, passed_prefix.size());
    } else if (rt::text::startswith(path, resolved_prefix)) {
      path.erase(0, resolved_prefix.size());
    } else if (rt::text::startswith(path, "./")) {
      path.erase(0, 2);
    }
    // A path that is still absolute matched neither prefix and so cannot be made relative to the
    // root.
    if (path.empty() || path.front() == '/') continue;
    if (!code_paths::is_rescuable_code_source_path(path)) continue;
    if (!code_paths::path_matches_file_type(path, file_type)) continue;
    if (seen.insert(path).second) layout.push_back(std::move(path));
  }
  return layout;
}

// Scores each token by how much it looks like code and returns the strongest ones. A mention of
// getUserName( earns 3 for its case change and 2 for the parenthesis, 5 in all; user_name in
// backticks earns 2 for the inner underscore and 1 for the quoting, 3 in all.
std::vector<std::string> definition_symbols(std::string_view query) {
  std::string cleaned = rt::text::decode_utf8(query);
  // Links go first, so that parts of their paths cannot become symbols.
  cleaned = url_re().sub(" ", cleaned);
  // The replacement has as many spaces as the match has characters, so text after the marker keeps
  // its position.
  cleaned = template_line_re().sub(
      [](const rt::re::Match& m) { return std::string(static_cast<std::size_t>(m.end() - m.start()), ' '); },
      cleaned);
  // Match offsets count characters, so neighbours are read from a UTF-32 copy; indexing the UTF-8
  // string would be off after any non-ASCII character.
  const std::u32string chars = rt::text::to_u32(cleaned);
  // Yields no value outside the text. Comparing an empty optional with a character is false, so
  // tokens at either edge need no special case.
  const auto at = [&](std::ptrdiff_t i) -> std::optional<char32_t> {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(chars.size())) return std::nullopt;
    return chars[static_cast<std::size_t>(i)];
  };

  // The highest score a token reached and the position of the first mention that reached it.
  struct Best {
    int strength = 0;
    std::ptrdiff_t offset = 0;
  };
  std::unordered_map<std::string, Best> best;
  for (const rt::re::Match& m : token_re().finditer(cleaned)) {
    const std::string token = *m.group();
    if (is_definition_symbol_stopword(rt::text::lower(token))) continue;
    const std::ptrdiff_t start = m.start();
    const std::ptrdiff_t end = m.end();
    if (static_cast<std::size_t>(end - start) > DEFINITION_MAX_TOKEN_CHARS) continue;
    const std::size_t flips = count_matches(camel_re(), token);
    // Too many case changes rule a token out, whatever other marks it has.
    if (flips >= DEFINITION_MAX_CASE_FLIPS) continue;

    const auto before = at(start - 1), before2 = at(start - 2), after = at(end), after2 = at(end + 1);
    int strength = 0;
    if (flips > 0) strength += 3;
    // Outer underscores are removed first, so __init__ earns nothing here while my_func does.
    const std::string core = rt::text::strip(token, "_");
    if (core.find('_') != std::string::npos) strength += 2;
    if (after == U'(') strength += 2;
    // A dot counts as member access only after something that can end an expression, or at the
    // very start of the text: obj.load and ).load qualify, but the spread in ...load does not.
    const bool member_before =
        before == U'.' && (!before2 || rt::text::isalnum(*before2) || *before2 == U')' || *before2 == U']' ||
                           *before2 == U'_' || *before2 == U'$');
    // The character after the dot must be able to start a name, so a full stop followed by a space
    // adds nothing.
    const bool member_after =
        after == U'.' && (!after2 || rt::text::isalpha(*after2) || *after2 == U'_' || *after2 == U'$');
    if (member_before || member_after) strength += 1;
    if (before == U'`' || after == U'`') strength += 1;
    if (token.find('$') != std::string::npos) strength += 1;
    if (strength < DEFINITION_MIN_STRENGTH) continue;

    auto [it, inserted] = best.try_emplace(token, Best{strength, start});
    // Only a strictly higher score replaces the record, so among equal mentions the earliest
    // position stays.
    if (!inserted && strength > it->second.strength) it->second = Best{strength, start};
  }

  std::vector<std::pair<std::string, Best>> records(best.begin(), best.end());
  // The map has no fixed order, so the sort is what makes the result repeatable. Two tokens cannot
  // start at the same position, so the offset settles equal scores.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.second.strength != b.second.strength) return a.second.strength > b.second.strength;
    return a.second.offset < b.second.offset;
  });
  std::vector<std::string> out;
  for (auto& [token, record] : records) {
    if (out.size() >= MAX_DEFINITION_SYMBOLS) break;
    out.push_back(token);
  }
  return out;
}

// One matching hint is enough, and JavaScript is tested first: code_lang "python" with file_type
// "ts" gives js. Case, outer spaces and leading dots are ignored, and when neither hint is known
// all three families are searched.
std::vector<std::string> definition_families(const std::optional<std::string>& code_lang,
                                             const std::optional<std::string>& file_type) {
  const std::string lang = rt::text::lower(rt::text::strip(code_lang.value_or("")));
  const std::string type = rt::text::lstrip(rt::text::lower(rt::text::strip(file_type.value_or(""))), ".");
  const auto either = [&](const std::set<std::string, std::less<>>& set) {
    return set.count(lang) > 0 || set.count(type) > 0;
  };
  if (either(js_code_langs())) return {"js"};
  if (either(py_code_langs())) return {"python"};
  static const std::set<std::string, std::less<>> go_hints{"go", "golang"};
  if (either(go_hints)) return {"go"};
  return {"js", "python", "go"};
}

// Maps a family to ripgrep type names; an unknown family gets none and so adds no type filter.
const std::vector<std::string>& definition_family_types(std::string_view family) {
  static const std::vector<std::string> js{"js", "ts"}, py{"py"}, go{"go"}, none{};
  if (family == "js") return js;
  if (family == "python") return py;
  if (family == "go") return go;
  return none;
}

// The first argument is placed into the patterns as it is, so it must already be escaped, or be a
// group of escaped alternatives. The same strings go to ripgrep and to rt::re, so an edit has to
// be valid in both. A family other than js or go gets the Python patterns.
std::vector<std::string> definition_patterns(std::string_view escaped, std::string_view family) {
  const std::string slot(escaped);
  if (family == "js") {
    // What follows the name in each pattern keeps load from matching loadAll. The method pattern
    // asks for an opening brace after the parameter list, so "render(props) {" counts as a
    // definition and the call "render(props);" does not.
    return {
        R"(^\s*(export\s+)?(default\s+)?(abstract\s+)?(async\s+)?(class|function\*?|interface|type|enum|namespace)\s+)" +
            slot + R"(\b)",
        R"(^\s*(export\s+)?(const|let|var)\s+)" + slot + R"(\s*[=:<(])",
        R"(^\s*(static\s+|async\s+|get\s+|set\s+|public\s+|private\s+|protected\s+|readonly\s+|override\s+)*)" +
            slot + R"(\s*\([^)]*\)\s*(:[^{;]*)?\{)",
        R"(^\s*)" + slot + R"(\s*[:=]\s*(async\s+)?(function\b|\(|[A-Za-z_$][\w$]*\s*=>))",
        R"(\.prototype\.)" + slot + R"(\s*=)",
    };
  }
  if (family == "go") {
    // The optional groups allow a receiver before the name and type parameters after it, as in
    // "func (s *Server) Start(" or "func Map[T any](".
    return {
        R"(^\s*func\s+(\([^)]*\)\s*)?)" + slot + R"(\s*(\[[^\]]+\]\s*)?\()",
        R"(^\s*type\s+)" + slot + R"(\s+(\[[^\]]+\]\s*)?(=\s*)?\S)",
        R"(^\s*(const|var)\s+)" + slot + R"(\b)",
    };
  }
  return {
      R"(^\s*(async\s+)?def\s+)" + slot + R"(\b)",
      R"(^\s*class\s+)" + slot + R"(\b)",
  };
}

}  // namespace kavri::local_search::code_localizer
