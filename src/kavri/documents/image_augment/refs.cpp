/*
 * Makes relative targets of standard Markdown images absolute and, separately, lists the image
 * references of a document. Rewriting is one substitution over the whole text, with textual path
 * joining and no file access. Extraction first gathers the link definitions, then walks the text
 * line by line through states for front matter, fences, math and comments. What is left of a line
 * has its inline code blanked and goes through one pass per image syntax. Both halves use the same
 * standard image pattern, so a change to its groups affects both.
 */
#include "kavri/documents/image_augment/refs.h"

#include <map>
#include <set>

#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::image_augment::refs {

namespace re = rt::re;

namespace {

// A standard image: alt text without "]", a target of non-space, non-parenthesis
// characters with at most one level of balanced parentheses inside (chart(1).png),
// and an optional double-quoted title after whitespace.
const re::Pattern& std_img_re() {
  // Group 1 is the alt text, group 2 the target and group 3 the title without its quotes; both
  // users read them by number.
  static const re::Pattern p =
      re::compile(R"re(!\[([^\]]*)\]\(([^\s\(\)]+(?:\([^\s\(\)]*\)[^\s\(\)]*)*)(?:\s+"([^"]*)")?\))re");
  return p;
}

bool starts_with_web_scheme(std::string_view text, bool data_too) {
  const std::string lower = rt::text::lower(text);
  return lower.starts_with("http://") || lower.starts_with("https://") || (data_too && lower.starts_with("data:"));
}

// The path joined as a path object joins it: "." components and repeated
// separators vanish, ".." stays as written.
std::string join_lexically(std::string_view parent, std::string_view relative) {
  // A decoded target may itself be absolute ("%2Fetc"): it then stands alone.
  std::string out(relative.starts_with('/') ? std::string_view("/") : parent);
  // Joining "/docs" and "./images//a.png" gives "/docs/images/a.png". The check for a trailing
  // separator keeps a parent of "/" from producing "//a.png".
  for (const std::string& part : rt::text::split(relative, "/")) {
    if (part.empty() || part == ".") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

// Cuts at the last slash: "/docs/a.md" gives "/docs", "/a.md" gives "/", and a bare name gives
// ".".
std::string lexical_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return head.empty() ? "/" : std::string(head);
}

// A drive letter or any other one-character prefix ("C:", "x:"), counting the
// first character whole even when it is not ASCII.
bool second_char_is_colon(std::string_view url) {
  if (url.empty()) return false;
  // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them lands on the second
  // character rather than the second byte.
  std::size_t i = 1;
  while (i < url.size() && (static_cast<unsigned char>(url[i]) & 0xC0) == 0x80) ++i;
  return i < url.size() && url[i] == ':';
}

}  // namespace

// A single pass over the input, so the "%" of an escape just written is not escaped again. The
// input must be decoded text: "a (1).png" gives "a%20%281%29.png", while an existing "%20" would
// turn into "%2520".
std::string escape_markdown_url(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rewrite_image_refs_to_absolute(std::string_view file_path, std::string_view text) {
  if (file_path.empty() || text.find("![") == std::string_view::npos) return std::string(text);
  if (starts_with_web_scheme(file_path, false)) return std::string(text);
  if (file_path.front() != '/') return std::string(text);
  const std::string parent = lexical_parent(file_path);
  return std_img_re().sub(
      [&](const re::Match& m) -> std::string {
        const std::string url = m.group(2).value_or("");
        // Targets that already stand alone (web, data, absolute or drive paths) return the whole
        // match, which keeps their spacing and title exactly as written.
        if (starts_with_web_scheme(url, true)) return *m.group(0);
        if (url.starts_with('/') || second_char_is_colon(url)) return *m.group(0);
        // Decoding comes first so that existing escapes are not doubled. Beside "/docs/a.md",
        // "images/my%20pic.png" is decoded to "images/my pic.png", joined, and escaped to
        // "/docs/images/my%20pic.png". The parent is escaped too, since it comes from a plain file
        // path.
        const std::string target = escape_markdown_url(join_lexically(parent, rt::urlparse::unquote(url)));
        std::string out = "![" + m.group(1).value_or("") + "](" + target;
        const std::string title = m.group(3).value_or("");
        if (!title.empty()) out += " \"" + title + "\"";
        out += ")";
        return out;
      },
      text);
}

// ---- extraction -------------------------------------------------------------------

namespace {

// Matches ![[path]] and ![[path|caption]]; group 2 is absent when there is no "|".
const re::Pattern& wiki_img_re() {
  static const re::Pattern p = re::compile(R"re(!\[\[([^\]|]+)(?:\|([^\]]*))?\]\])re");
  return p;
}
// The label must hold at least one character, so ![alt][] does not match.
const re::Pattern& ref_img_re() {
  static const re::Pattern p = re::compile(R"re(!\[([^\]]*)\]\[([^\]]+)\])re");
  return p;
}
const re::Pattern& ref_def_re() {
  static const re::Pattern p = re::compile(R"re(^\[([^\]]+)\]:\s+(\S+)(?:\s+"([^"]*)")?)re", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& code_fence_re() {
  static const re::Pattern p = re::compile(R"re((`{3,}|~{3,}))re");
  return p;
}
// Recognizes a wiki caption that is only a display size, such as "300" or "300x200".
const re::Pattern& size_hint_re() {
  static const re::Pattern p = re::compile(R"re(^\d+(?:x\d+)?$)re");
  return p;
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.image_augment.refs");
  return log;
}

using RefDefs = std::map<std::string, std::pair<std::string, std::string>>;

// Removes the comments that close within the text and leaves an unclosed "<!--" in place, which
// the caller relies on to notice a comment running on to later lines: "a<!--x-->b<!--y" becomes
// "ab<!--y".
std::string strip_html_comments(std::string text) {
  for (;;) {
    const std::size_t open = text.find("<!--");
    if (open == std::string::npos) return text;
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string::npos) return text;
    text = text.substr(0, open) + text.substr(close + 3);
  }
}

// Replaces each code span, backticks included, with spaces, so an image quoted as code cannot
// match later. A backtick run with no closing counterpart is ordinary text and is copied through.
std::string strip_inline_code(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`') {
      out += text[i++];
      continue;
    }
    std::size_t run_end = i;
    while (run_end < text.size() && text[run_end] == '`') ++run_end;
    const std::string run = text.substr(i, run_end - i);
    const std::size_t close = text.find(run, run_end);
    if (close == std::string::npos) {
      out += run;
      i = run_end;
      continue;
    }
    // Blank the span code point by code point, so the line keeps its length.
    const std::string span = text.substr(i, close + run.size() - i);
    std::size_t pos = 0;
    while (pos < span.size()) {
      rt::text::next_cp(span, pos);
      out += ' ';
    }
    i = close + run.size();
  }
  return out;
}

// Looks at the last path component only, so a dot in a folder name does not count, and a name like
// ".png" has no suffix. "img/a.PNG" passes, because the suffix is lowered first.
bool image_suffix(const std::string& path) {
  static const std::set<std::string, std::less<>> exts{".png", ".jpg", ".jpeg", ".gif", ".webp",
                                                      ".bmp", ".tif", ".tiff", ".svg"};
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return exts.count(rt::text::lower(name.substr(dot))) != 0;
}

void extract_from_line(const std::string& line, std::int64_t lineno, const RefDefs& defs, std::vector<ImageRef>& out) {
  for (auto it = std_img_re().finditer(line); auto m = it.next();) {
    const std::string alt = m->group(1).value_or("");
    const std::string title = m->group(3).value_or("");
    // A title, when present and not empty, takes precedence over the alt text as the caption;
    // reference-style images follow the same rule with the title of their definition.
    out.push_back(ImageRef{lineno, m->group(2).value_or(""), title.empty() ? alt : title, "standard"});
  }
  for (auto it = wiki_img_re().finditer(line); auto m = it.next();) {
    const std::string path = rt::text::strip(m->group(1).value_or(""));
    // Wiki syntax can embed things other than images, so a path without a known image suffix is
    // dropped.
    if (!image_suffix(path)) continue;
    std::string caption;
    if (const std::optional<std::string> value = m->group(2)) {
      caption = rt::text::strip(*value);
      if (size_hint_re().match(caption)) caption.clear();
    }
    out.push_back(ImageRef{lineno, path, caption, "wiki"});
  }
  for (auto it = ref_img_re().finditer(line); auto m = it.next();) {
    // Labels are trimmed and lowered exactly as the definition keys are, so [Logo] finds a
    // definition written as [logo].
    const std::string label = rt::text::lower(rt::text::strip(m->group(2).value_or("")));
    const auto def = defs.find(label);
    if (def == defs.end()) {
      logger().warning("Image reference [{}] on line {} has no definition, skipping", label, lineno);
      continue;
    }
    const std::string alt = m->group(1).value_or("");
    out.push_back(ImageRef{lineno, def->second.first, def->second.second.empty() ? alt : def->second.second,
                           "reference"});
  }
}

}  // namespace

std::vector<ImageRef> extract_image_refs(std::string_view content) {
  std::vector<ImageRef> out;
  // All three image syntaxes begin with "![", so text without it needs no scan.
  if (content.find("![") == std::string_view::npos) return out;
  RefDefs defs;
  // Definitions are gathered before the walk because an image may come before its definition. When
  // a label is defined twice, the later one replaces the earlier.
  for (auto it = ref_def_re().finditer(content); auto m = it.next();)
    defs[rt::text::lower(rt::text::strip(m->group(1).value_or("")))] = {m->group(2).value_or(""),
                                                                         m->group(3).value_or("")};
  bool front_possible = true;
  bool in_front = false;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  bool in_math = false;
  bool in_comment = false;
  std::int64_t lineno = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = content.find('\n', pos);
    const std::string line(content.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
    ++lineno;
    const std::string stripped = rt::text::strip(line);
    // The lambda lets a state finish with a line by returning, while the code after it still moves
    // pos forward; a plain continue in its place would read the same line forever.
    [&] {
      if (front_possible && !in_front) {
        // Front matter can open only on the first line; any other first line rules it out for the
        // rest of the text.
        if (lineno == 1 && stripped == "---") {
          in_front = true;
          return;
        }
        front_possible = false;
      }
      if (in_front) {
        if (stripped == "---") {
          in_front = false;
          front_possible = false;
        }
        return;
      }
      if (in_fence) {
        const std::string run(fence_len, fence_char);
        // A closing fence repeats the opening character at least as many times and holds nothing
        // else. After "~~~~", a line "~~~" stays inside the block and "~~~~~" ends it.
        if (stripped.starts_with(run) && stripped.find_first_not_of(fence_char) == std::string::npos) in_fence = false;
        return;
      }
      if (const auto m = code_fence_re().match(stripped)) {
        const std::string run = m->group(1).value_or("");
        in_fence = true;
        fence_char = run.front();
        fence_len = run.size();
        return;
      }
      if (line.starts_with("    ") || line.starts_with("\t")) return;
      if (in_math) {
        if (stripped.find("$$") != std::string::npos) in_math = false;
        return;
      }
      if (stripped.starts_with("$$")) {
        // A formula closed on its own line, like "$$x$$", leaves no open state; a lone "$$" starts
        // a block that lasts through the next line holding "$$".
        in_math = stripped.find("$$", 2) == std::string::npos;
        return;
      }
      std::string processed = line;
      if (in_comment) {
        const std::size_t close = processed.find("-->");
        if (close == std::string::npos) return;
        in_comment = false;
        processed = processed.substr(close + 3);
      }
      // Closed comments go first, so any "<!--" still found must run past this line. Text before
      // it, like text after a closing "-->", is still searched for images.
      processed = strip_html_comments(processed);
      if (const std::size_t open = processed.find("<!--"); open != std::string::npos) {
        in_comment = true;
        processed = processed.substr(0, open);
      }
      extract_from_line(strip_inline_code(processed), lineno, defs, out);
    }();
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

}  // namespace kavri::image_augment::refs
