#include "kavri/documents/image_augment/refs.h"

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
  for (const std::string& part : rt::text::split(relative, "/")) {
    if (part.empty() || part == ".") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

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
  std::size_t i = 1;
  while (i < url.size() && (static_cast<unsigned char>(url[i]) & 0xC0) == 0x80) ++i;
  return i < url.size() && url[i] == ':';
}

}  // namespace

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
        if (starts_with_web_scheme(url, true)) return *m.group(0);
        if (url.starts_with('/') || second_char_is_colon(url)) return *m.group(0);
        const std::string target = escape_markdown_url(join_lexically(parent, rt::urlparse::unquote(url)));
        std::string out = "![" + m.group(1).value_or("") + "](" + target;
        const std::string title = m.group(3).value_or("");
        if (!title.empty()) out += " \"" + title + "\"";
        out += ")";
        return out;
      },
      text);
}

}  // namespace kavri::image_augment::refs
