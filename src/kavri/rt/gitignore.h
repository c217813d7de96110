// Gitignore pattern matching as git documents it for a .gitignore file.
//
// ripgrep decides what a scan covers; this matcher serves the one place where the
// product must decide itself: whether its own ignore files exclude a path that a
// caller names explicitly (ignore_files::is_ignored_by_kavri_project_ignore).
// Paths are relative to the directory of the pattern list, with "/" separators.
//
// The semantics are git's: blank lines and "#" lines are no patterns, trailing
// spaces are dropped unless escaped, "!" negates, a trailing "/" matches only
// directories, a pattern with a "/" at its start or middle is anchored at the list's
// directory (otherwise it matches a basename at any depth), "*", "?" and "[...]"
// never match "/", "**" spans directories in "**/x", "x/**" and "a/**/b", and a
// backslash quotes the next character. The last matching pattern decides, and
// nothing below an ignored directory can be re-included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::rt::gitignore {

class PatternList {
 public:
  PatternList() = default;
  // Each element is one line of a .gitignore file.
  explicit PatternList(const std::vector<std::string>& lines);

  void add(std::string_view line);
  bool empty() const noexcept { return patterns_.empty(); }

  // The last pattern matching `path` itself: true ignored, false re-included,
  // none when no pattern matches. Parent directories are not consulted.
  std::optional<bool> match(std::string_view path, bool is_dir) const;

  // git's answer: ignored when a parent directory of `path` is ignored, else as
  // match() decides. "" and "." are never ignored.
  bool is_ignored(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    std::u32string glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;
  };
  std::vector<Pattern> patterns_;
};

// git's wildmatch with WM_PATHNAME: "*", "?" and classes do not match "/".
bool wildmatch(std::u32string_view pattern, std::u32string_view text);

}  // namespace kavri::rt::gitignore
