/*
 * Reads one query text twice, once for its code tokens and once for its prose. The token reading
 * takes the backticked spans first and blanks them, then drops traceback noise and URLs from the
 * rest, so the shape patterns that follow see neither; their finds are appended by priority and
 * pass through one filter. The prose reading blanks fenced code, issue-form scaffolding and URLs
 * in turn, and gives back the raw query when no pair of letters is left. In both, a step works on
 * the output of the one before, so the order of calls matters.
 */
#include "kavri/search/local_search/code_literals.h"

#include <algorithm>
#include <unordered_set>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_literals {

namespace {

namespace re = rt::re;
namespace text = rt::text;

// A span stays on one line and holds 1 to 120 characters, so blanking these matches never removes
// a line break, which the line-by-line traceback filter relies on.
const re::Pattern& backtick_re() {
  static const re::Pattern p = re::compile("`([^`\\n]{1,120})`");
  return p;
}
const re::Pattern& url_re() {
  static const re::Pattern p = re::compile(R"(https?://\S+)");
  return p;
}
const re::Pattern& dotted_re() {
  static const re::Pattern p = re::compile(R"(\b[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+\b)");
  return p;
}
const re::Pattern& compound_re() {
  static const re::Pattern p = re::compile(R"(\b[A-Za-z_][A-Za-z0-9_]*(?:__[A-Za-z0-9_]+|_[A-Za-z0-9_]+)+\b)");
  return p;
}
const re::Pattern& kebab_re() {
  static const re::Pattern p = re::compile(R"(\b[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)+\b)");
  return p;
}
const re::Pattern& rst_directive_re() {
  static const re::Pattern p = re::compile(R"(\.\.\s+([A-Za-z][A-Za-z0-9_-]*)::)");
  return p;
}
// An upper-case letter must follow a lower-case one somewhere in the word: HttpClient matches,
// while Client, HTTP and HTTPServer do not.
const re::Pattern& camel_re() {
  static const re::Pattern p = re::compile(R"(\b[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*[A-Z][A-Za-z0-9]*\b)");
  return p;
}
const re::Pattern& assign_re() {
  static const re::Pattern p = re::compile(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*=)");
  return p;
}
const re::Pattern& word_re() {
  static const re::Pattern p = re::compile(R"([A-Za-z_][A-Za-z0-9_]*)");
  return p;
}
const re::Pattern& stdlib_path_re() {
  static const re::Pattern p = re::compile(R"(/(?:lib|lib64)/python\d+(?:\.\d+)?/)");
  return p;
}
const re::Pattern& traceback_frame_re() {
  static const re::Pattern p =
      re::compile(R"re(^\s*File "(?P<path>[^"]+)", line \d+, in (?P<func>[A-Za-z_][A-Za-z0-9_]*)\s*$)re");
  return p;
}
const re::Pattern& traceback_boilerplate_re() {
  static const re::Pattern p = re::compile(
      R"(^\s*(?:Traceback \(most recent call last\):|During handling of the above exception, another exception occurred:|The above exception was the direct cause of the following exception:|\^+)\s*$)");
  return p;
}

// Entries are lower case and compared with a whole trimmed literal, so self is dropped but
// self_test stays. site_packages has an underscore because hyphen-joined names outside backticks
// are rewritten before the filter sees them.
const std::unordered_set<std::string>& noise() {
  static const std::unordered_set<std::string> words = {
      "__init__", "and",  "args", "as",     "bool",   "class", "cls",  "com",    "def",  "dict", "false",
      "file",     "from", "html", "http",   "https",  "import", "int", "kwargs", "line", "list", "none",
      "not",      "null", "or",   "org",    "return", "self",  "set",  "site_packages", "str", "that", "the",
      "then",     "this", "true", "tuple",  "when",   "where", "with", "www",
  };
  return words;
}

const std::unordered_set<std::string> DOTTED_PREFIX_NOISE = {"self", "cls"};
const std::unordered_set<std::string> DOTTED_DOMAIN_SUFFIX_NOISE = {"com", "net", "org", "edu", "gov"};
const std::unordered_set<std::string> DEPENDENCY_PATH_PARTS = {"site-packages", "dist-packages", "node_modules",
                                                               ".venv",         "venv",          ".tox",
                                                               ".nox"};
// The underscore is left out, so trimming keeps names such as __call__ whole.
constexpr std::string_view TRIM_CHARS = "`'\".,:;()[]{}<>";

std::vector<std::string> dotted_parts(std::string_view literal) {
  std::vector<std::string> parts;
  for (auto& p : text::split(literal, "."))
    if (!p.empty()) parts.push_back(std::move(p));
  return parts;
}

void append_all(std::vector<std::string>& out, const re::Pattern& pattern, std::string_view subject) {
  for (auto& m : pattern.findall(subject)) out.push_back(std::move(m));
}

std::string hyphens_to_underscores(std::string_view s) { return text::replace(s, "-", "_"); }

}  // namespace

namespace detail {

// Slashes and case are unified first, so Windows paths are tested in the same form. A folder name
// must equal a whole path part: /app/venv/x.py counts, /app/venv_tools/x.py does not. The standard
// library is recognised by its versioned folder, as in /usr/lib/python3.11/json/decoder.py.
bool is_dependency_traceback_path(std::string_view path) {
  const auto normalized = text::lower(text::replace(path, "\\", "/"));
  for (const auto& part : text::split(normalized, "/"))
    if (!part.empty() && DEPENDENCY_PATH_PARTS.contains(part)) return true;
  return stdlib_path_re().search(normalized).has_value();
}

std::string strip_code_literal_noise_context(std::string_view query) {
  const auto lines = text::splitlines(query);
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto& line = lines[i];
    if (traceback_boilerplate_re().match(line)) {
      ++i;
      continue;
    }
    auto frame = traceback_frame_re().match(line);
    if (frame && is_dependency_traceback_path(frame->group("path").value_or(""))) {
      // The frame, its source line and the caret lines below it go together. A next line that is
      // itself a frame means no source was shown, so it is left for the next round to judge by its
      // own path.
      ++i;
      if (i < lines.size() && !traceback_frame_re().match(lines[i])) ++i;  // its displayed source line
      while (i < lines.size() && text::startswith(text::strip(lines[i]), "^")) ++i;
      continue;
    }
    // Project frames reach this point too, so their paths and function names remain available to
    // the literal patterns.
    kept.push_back(line);
    ++i;
  }
  return text::join("\n", kept);
}

bool is_useful_dotted_literal(std::string_view literal) {
  const auto parts = dotted_parts(literal);
  if (parts.size() < 2) return false;
  if (parts.back() == "py" || text::endswith(literal, ".py")) return false;
  if (DOTTED_PREFIX_NOISE.contains(text::lower(parts.front()))) return false;
  // Only a name of exactly two parts is judged by its ending: pkg.org is dropped, while
  // pkg.core.org passes with three.
  if (parts.size() == 2 && DOTTED_DOMAIN_SUFFIX_NOISE.contains(text::lower(parts.back()))) return false;
  return true;
}

std::string dotted_literal_leaf(std::string_view literal) {
  const auto parts = dotted_parts(literal);
  return parts.size() >= 2 ? parts.back() : std::string();
}

// A span that is one hyphen-joined name gives the whole name, hyphen kept, and then its words:
// foo-bar yields foo-bar, foo and bar. One-character words are dropped, so np.array(x) yields np
// and array.
std::vector<std::string> split_code_literal_parts(std::string_view span) {
  std::vector<std::string> atoms;
  const auto stripped = text::strip(span);
  if (kebab_re().fullmatch(stripped)) atoms.push_back(stripped);
  for (auto& w : word_re().findall(span))
    if (text::cp_len(w) >= 2) atoms.push_back(std::move(w));
  return atoms;
}

}  // namespace detail

std::vector<std::string> extract_query_code_literals(std::string_view query) {
  std::vector<std::string> literals;
  for (const auto& inside : backtick_re().findall(query)) {
    auto atoms = detail::split_code_literal_parts(inside);
    literals.insert(literals.end(), atoms.begin(), atoms.end());
  }
  // Blanking the spans keeps the patterns below from finding their content a second time; the
  // space stops the words on either side from joining.
  const auto ambient = detail::strip_code_literal_noise_context(backtick_re().sub(" ", query));
  // A link left in would feed its host to the dotted pattern and its hyphenated path words to the
  // kebab pattern.
  const auto no_urls = url_re().sub(" ", ambient);

  // Full names wait in their own list because their last parts rank higher: pkg.mod.Loader puts
  // Loader ahead of the compound, camel and assignment finds, and the full name at the very end.
  std::vector<std::string> dotted;
  for (auto& m : dotted_re().findall(no_urls))
    if (detail::is_useful_dotted_literal(m)) dotted.push_back(std::move(m));
  for (const auto& name : rst_directive_re().findall(no_urls)) literals.push_back(hyphens_to_underscores(name));
  for (const auto& kebab : kebab_re().findall(no_urls)) literals.push_back(hyphens_to_underscores(kebab));
  for (const auto& d : dotted) literals.push_back(detail::dotted_literal_leaf(d));
  append_all(literals, compound_re(), no_urls);
  append_all(literals, camel_re(), no_urls);
  append_all(literals, assign_re(), no_urls);
  literals.insert(literals.end(), dotted.begin(), dotted.end());

  std::vector<std::string> filtered;
  for (const auto& literal : literals) {
    // Trimming comes first because the noise and length tests need the bare token. Of the literals
    // os, __init__ and __call__, the first is too short, the second is noise and the third passes.
    auto trimmed = text::strip(literal, TRIM_CHARS);
    if (trimmed.empty() || noise().contains(text::lower(trimmed)) || text::cp_len(trimmed) < 3) continue;
    filtered.push_back(std::move(trimmed));
  }
  return nlp::dedupe_keywords(filtered, CODE_LITERAL_MAX_KW);
}

// --- prose view ---------------------------------------------------------------

namespace {

// The whole line goes, label included, whether the box is ticked or not.
const re::Pattern& checkbox_line_re() {
  static const re::Pattern p = re::compile(R"((?m)^\s*-\s*\[[ xX]\]\s[^\n]*$)");
  return p;
}
const re::Pattern& no_response_line_re() {
  static const re::Pattern p = re::compile(R"((?m)^\s*_?No response_?\.?\s*$)");
  return p;
}
const re::Pattern& image_markdown_re() {
  static const re::Pattern p = re::compile(R"(!\[[^\]\n]*\]\([^)\n]*\))");
  return p;
}
// A line holding only a link to an image attached to a GitHub issue.
const re::Pattern& attachment_line_re() {
  static const re::Pattern p = re::compile(
      R"((?m)^\s*<?https://(?:private-)?user-images\.githubusercontent\.com/\S+>?\s*$)");
  return p;
}
// The title is matched lazily so that closing asterisks stay out of it. Lines that merely open in
// bold match as well, so drop_template_heading has to decide which matches are removed.
const re::Pattern& heading_line_re() {
  static const re::Pattern p = re::compile(R"((?m)^\s*(?:#{1,6}\s+|\*\*)([^\n]+?)(?:\*\*)?\s*$)");
  return p;
}
const re::Pattern& letter_pair_re() {
  static const re::Pattern p = re::compile(R"([^\W\d_]{2})");
  return p;
}
const re::Pattern& non_alnum_run_re() {
  static const re::Pattern p = re::compile(R"([^a-z0-9]+)");
  return p;
}

using WordSet = std::unordered_set<std::string_view>;

// The set holds views, not strings, so entries must be literals or other text that outlives it.
const WordSet& template_headings() {
  static const WordSet s = {"actual behavior",
                            "actual behaviour",
                            "additional context",
                            "describe the bug",
                            "environment",
                            "expected behavior",
                            "expected behaviour",
                            "have you read the contributing guidelines on issues",
                            "prerequisites",
                            "reproducible demo",
                            "reproduction steps",
                            "screenshots",
                            "self service",
                            "steps to reproduce",
                            "system info",
                            "to reproduce",
                            "version"};
  return s;
}

// A form label becomes one space; any other heading returns its full match, markers included, and
// so survives unchanged. "Steps to reproduce:" goes, "Crash in parser" stays.
std::string drop_template_heading(const re::Match& m) {
  std::string title = text::strip(text::strip(m.group(1).value_or("")), ":?");
  if (detail::is_issue_template_heading(title)) return " ";
  return std::string(m.group(0).value_or(""));
}

}  // namespace

namespace detail {

// Tests run from exact titles to looser word rules, all on lower-case words parted by single
// spaces with punctuation gone, so new set entries must be written in that form to match.
bool is_issue_template_heading(std::string_view title) {
  static const WordSet version_words = {"version", "versions"};
  static const WordSet environment_fields = {"browser",      "os",      "your environment",
                                             "code snippet", "support", "device"};
  static const WordSet additional_companions = {"comments", "versions", "information", "context",
                                                "screenshots"};
  static const WordSet behaviour_openers = {"actual", "current", "expected", "observed"};
  static const WordSet behaviour_words = {"behavior", "behaviour", "output"};
  static const WordSet reproduction_titles = {"reproduction steps",   "steps to reproduce",
                                              "reproduction",         "minimal reproduction",
                                              "to reproduce",         "reproducible demo"};

  const std::string normalized = text::strip(non_alnum_run_re().sub(" ", text::lower(title)), " ");
  // A title without ASCII letters or digits ends up empty and counts as a real heading. Past this
  // point words has at least one entry, which front() and back() need.
  if (normalized.empty()) return false;
  if (template_headings().count(normalized) != 0) return true;
  const std::vector<std::string> words = text::split(normalized, " ");
  auto shares = [&](const WordSet& set) {
    for (const auto& w : words) {
      if (set.count(w) != 0) return true;
    }
    return false;
  };
  // "Node.js version" becomes three words and matches; "Crash after upgrading to latest version"
  // has six and stays a real heading.
  if (version_words.count(words.back()) != 0 && words.size() <= 4) return true;
  if (environment_fields.count(normalized) != 0) return true;
  // The word may stand anywhere but needs a companion: "Additional information" matches,
  // "Additional crash on startup" does not.
  if (std::find(words.begin(), words.end(), "additional") != words.end() &&
      shares(additional_companions)) {
    return true;
  }
  // Returning here skips the last test, which loses nothing because no reproduction title begins
  // with one of these openers. "Expected output" matches, "Expected type error" does not.
  if (words.size() <= 3 && behaviour_openers.count(words.front()) != 0) {
    return shares(behaviour_words);
  }
  return reproduction_titles.count(normalized) != 0;
}

std::string strip_issue_template_noise(std::string_view input) {
  std::string out = checkbox_line_re().sub(" ", input);
  out = no_response_line_re().sub(" ", out);
  out = image_markdown_re().sub(" ", out);
  out = attachment_line_re().sub(" ", out);
  out = heading_line_re().sub(drop_template_heading, out);
  return out;
}

}  // namespace detail

std::string code_query_prose_view(std::string_view query) {
  // Fenced code goes first so that a code comment starting with # is not taken for a heading.
  std::string prose = nlp::mask_fenced_code_query_regions(query);
  prose = detail::strip_issue_template_noise(prose);
  // URLs go last because the image and attachment patterns need them whole: this pattern runs to
  // the next whitespace and would swallow the bracket that closes an image.
  prose = url_re().sub(" ", prose);
  // A query that is only a link leaves no letters here, so the caller gets the raw text instead of
  // blanks.
  if (letter_pair_re().search(prose)) return prose;
  return std::string(query);
}

}  // namespace kavri::local_search::code_literals
