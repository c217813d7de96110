#include "kavri/rt/gitignore.h"

#include <cstddef>
#include <vector>

#include "kavri/rt/text.h"

namespace kavri::rt::gitignore {

namespace {

enum class Wild { match, nomatch, abort_all, abort_to_starstar };

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(text::next_cp(s, pos));
  return out;
}

const char32_t* find_slash(const char32_t* s) {
  for (; *s; ++s) {
    if (*s == U'/') return s;
  }
  return nullptr;
}

bool in_named_class(std::u32string_view name, char32_t c, bool& known) {
  known = true;
  const bool ascii = c < 0x80;
  const auto ch = static_cast<unsigned char>(ascii ? c : 0);
  auto is = [&](bool v) { return ascii && v; };
  if (name == U"alnum") return is((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
  if (name == U"alpha") return is((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
  if (name == U"blank") return is(ch == ' ' || ch == '\t');
  if (name == U"cntrl") return is(ch < 0x20 || ch == 0x7f);
  if (name == U"digit") return is(ch >= '0' && ch <= '9');
  if (name == U"graph") return is(ch > 0x20 && ch < 0x7f);
  if (name == U"lower") return is(ch >= 'a' && ch <= 'z');
  if (name == U"print") return is(ch >= 0x20 && ch < 0x7f);
  if (name == U"punct") {
    return is(ch > 0x20 && ch < 0x7f && !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')));
  }
  if (name == U"space") return is(ch == ' ' || (ch >= '\t' && ch <= '\r'));
  if (name == U"upper") return is(ch >= 'A' && ch <= 'Z');
  if (name == U"xdigit") return is((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'));
  known = false;
  return false;
}

// git's wildmatch algorithm in WM_PATHNAME mode over NUL-terminated code points.
// The abort results stop the backtracking of outer stars early: once the text is
// used up, or a single star met a "/", no later start position can match either.
//
// Every "**" tries each later text position, so a pattern with many of them would
// revisit the same (pattern, text) pair exponentially often (twenty "**/" against a
// deep path take seconds). The answer for a pair never changes, so each recursive
// call is looked up in a table of pattern position x text position first.
class Matcher {
 public:
  Matcher(std::u32string_view pattern, std::u32string_view text)
      : pattern_(pattern), text_(text), columns_(text_.size() + 1) {
    // Only "**" branches: without it the abort results already bound the work.
    if (pattern_.find(U"**") != std::u32string::npos) memo_.assign((pattern_.size() + 1) * columns_, 0);
  }

  Wild run() { return call(pattern_.c_str(), text_.c_str()); }

 private:
  Wild call(const char32_t* p, const char32_t* text) {
    if (memo_.empty()) return dowild(p, text);
    const std::size_t slot = static_cast<std::size_t>(p - pattern_.c_str()) * columns_ +
                             static_cast<std::size_t>(text - text_.c_str());
    if (memo_[slot] != 0) return static_cast<Wild>(memo_[slot] - 1);
    const Wild result = dowild(p, text);
    memo_[slot] = static_cast<unsigned char>(static_cast<int>(result) + 1);
    return result;
  }

  Wild dowild(const char32_t* p, const char32_t* text);

  const std::u32string pattern_;
  const std::u32string text_;
  const std::size_t columns_;
  std::vector<unsigned char> memo_;
};

Wild Matcher::dowild(const char32_t* p, const char32_t* text) {
  const char32_t* pattern_start = pattern_.c_str();
  for (; *p; ++text, ++p) {
    char32_t t_ch = *text;
    if (t_ch == 0 && *p != U'*') return Wild::abort_all;
    char32_t p_ch = *p;
    switch (p_ch) {
      case U'\\':
        p_ch = *++p;
        if (t_ch != p_ch) return Wild::nomatch;
        continue;
      case U'?':
        if (t_ch == U'/') return Wild::nomatch;
        continue;
      case U'*': {
        bool match_slash = false;
        if (*++p == U'*') {
          const char32_t* prev_p = p - 2;
          while (*++p == U'*') {
          }
          if ((prev_p < pattern_start || *prev_p == U'/') &&
              (*p == 0 || *p == U'/' || (p[0] == U'\\' && p[1] == U'/'))) {
            // "**/" may also match no directory at all.
            if (p[0] == U'/' && call(p + 1, text) == Wild::match) return Wild::match;
            match_slash = true;
          }
        }
        if (*p == 0) {
          if (!match_slash && find_slash(text)) return Wild::nomatch;
          return Wild::match;
        }
        if (!match_slash && *p == U'/') {
          const char32_t* slash = find_slash(text);
          if (!slash) return Wild::nomatch;
          text = slash;
          break;  // the "/" of pattern and text match; the loop steps past both
        }
        while (true) {
          if (t_ch == 0) break;
          const Wild matched = call(p, text);
          if (matched != Wild::nomatch) {
            if (!match_slash || matched != Wild::abort_to_starstar) return matched;
          } else if (!match_slash && t_ch == U'/') {
            return Wild::abort_to_starstar;
          }
          t_ch = *++text;
        }
        return Wild::abort_all;
      }
      case U'[': {
        p_ch = *++p;
        if (p_ch == U'^') p_ch = U'!';
        const bool negated = p_ch == U'!';
        if (negated) p_ch = *++p;
        char32_t prev_ch = 0;
        bool matched = false;
        do {
          if (!p_ch) return Wild::abort_all;
          if (p_ch == U'\\') {
            p_ch = *++p;
            if (!p_ch) return Wild::abort_all;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == U'-' && prev_ch && p[1] && p[1] != U']') {
            p_ch = *++p;
            if (p_ch == U'\\') {
              p_ch = *++p;
              if (!p_ch) return Wild::abort_all;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range end never starts another range
          } else if (p_ch == U'[' && p[1] == U':') {
            const char32_t* s = p += 2;
            while ((p_ch = *p) && p_ch != U']') ++p;
            if (!p_ch) return Wild::abort_all;
            const std::ptrdiff_t len = p - s - 1;
            if (len < 0 || p[-1] != U':') {
              // No ":]": the "[" is an ordinary member of the set.
              p = s - 2;
              p_ch = U'[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known = false;
            if (in_named_class(std::u32string_view(s, static_cast<std::size_t>(len)), t_ch, known)) matched = true;
            if (!known) return Wild::abort_all;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != U']');
        if (matched == negated || t_ch == U'/') return Wild::nomatch;
        continue;
      }
      default:
        if (t_ch != p_ch) return Wild::nomatch;
        continue;
    }
  }
  return *text ? Wild::nomatch : Wild::match;
}

// Trailing spaces are dropped unless the last one is quoted with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::optional<std::size_t> last_space;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!last_space) last_space = i;
    } else if (line[i] == '\\') {
      ++i;  // the quoted character (a space included) is kept
      last_space.reset();
    } else {
      last_space.reset();
    }
  }
  if (last_space) end = *last_space;
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::u32string_view pattern, std::u32string_view text) {
  return Matcher(pattern, text).run() == Wild::match;
}

PatternList::PatternList(const std::vector<std::string>& lines) {
  for (const auto& line : lines) add(line);
}

void PatternList::add(std::string_view raw) {
  std::string_view line = trim_trailing_spaces(raw);
  if (line.empty() || line.front() == '#') return;
  Pattern pattern;
  if (line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only = true;
    line.remove_suffix(1);
  }
  pattern.basename_only = line.find('/') == std::string_view::npos;
  // Anchored at the list's directory: the paths matched carry no leading "/".
  if (!pattern.basename_only && line.front() == '/') line.remove_prefix(1);
  pattern.glob = to_u32(line);
  patterns_.push_back(std::move(pattern));
}

std::optional<bool> PatternList::match(std::string_view path, bool is_dir) const {
  const std::u32string full = to_u32(path);
  const std::size_t slash = full.rfind(U'/');
  const std::u32string base = slash == std::u32string::npos ? full : full.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename_only ? wildmatch(it->glob, base) : wildmatch(it->glob, full);
    if (hit) return !it->negated;
  }
  return std::nullopt;
}

bool PatternList::is_ignored(std::string_view path, bool is_dir) const {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with('/')) {
    path.remove_suffix(1);
    is_dir = true;
  }
  if (path.empty() || path == ".") return false;
  // A path below an ignored directory stays ignored whatever later patterns say.
  for (std::size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    if (match(path.substr(0, pos), true) == true) return true;
  }
  return match(path, is_dir) == true;
}

}  // namespace kavri::rt::gitignore
