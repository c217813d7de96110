#include "kavri/config/search_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kavri/config/layers.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::config {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.config");
  return log;
}

constexpr std::string_view INCLUDE_NO_EFFECT_WARNING =
    "--include %r does not match any built-in exclusion; it has no effect (built-in exclusions are applied "
    "through rg --ignore-file and cannot be re-included with a positive glob)";

// ---- shell-style patterns ----------------------------------------------------

struct GlobElem {
  enum class Kind { Star, Any, Literal, Class, Never };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool accepts(char32_t c) const {
    switch (kind) {
      case Kind::Any: return true;
      case Kind::Literal: return c == ch;
      case Kind::Never: return false;
      case Kind::Star: return false;
      case Kind::Class: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (lo <= c && c <= hi) {
            in = true;
            break;
          }
        }
        return in != negate;
      }
    }
    return false;
  }
};

using Glob = std::vector<GlobElem>;

// One bracket expression, the text strictly between "[" and its closing "]". A "-"
// between two characters makes a range; a range whose ends are reversed is dropped
// together with its two ends; a leading "!" negates; a "-" first or last is literal.
GlobElem parse_bracket(const std::u32string& pat, std::size_t i, std::size_t j) {
  const std::u32string stuff = pat.substr(i, j - i);
  std::vector<std::u32string> chunks;
  if (stuff.find(U'-') == std::u32string::npos) {
    chunks.push_back(stuff);
  } else {
    std::size_t k = pat[i] == U'!' ? i + 2 : i + 1;
    while (k < j) {
      const std::size_t dash = pat.find(U'-', k);
      if (dash == std::u32string::npos || dash >= j) break;
      chunks.push_back(pat.substr(i, dash - i));
      i = dash + 1;
      k = dash + 3;
    }
    std::u32string last = pat.substr(i, j - i);
    if (!last.empty() || chunks.empty()) {
      chunks.push_back(std::move(last));
    } else {
      chunks.back() += U'-';
    }
    for (std::size_t k2 = chunks.size() - 1; k2 >= 1; --k2) {
      if (!chunks[k2 - 1].empty() && !chunks[k2].empty() && chunks[k2 - 1].back() > chunks[k2].front()) {
        chunks[k2 - 1] = chunks[k2 - 1].substr(0, chunks[k2 - 1].size() - 1) + chunks[k2].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(k2));
      }
    }
  }

  // Tokens: the characters of the chunks, with a range operator between chunks.
  struct Token {
    char32_t ch;
    bool range_op;
  };
  std::vector<Token> tokens;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (c > 0) tokens.push_back({U'-', true});
    for (char32_t ch : chunks[c]) tokens.push_back({ch, false});
  }

  GlobElem elem;
  if (tokens.empty()) {
    elem.kind = GlobElem::Kind::Never;
    return elem;
  }
  if (tokens.size() == 1 && tokens[0].ch == U'!') {
    elem.kind = GlobElem::Kind::Any;
    return elem;
  }
  elem.kind = GlobElem::Kind::Class;
  std::size_t t = 0;
  if (!tokens[0].range_op && tokens[0].ch == U'!') {
    elem.negate = true;
    t = 1;
  }
  while (t < tokens.size()) {
    const Token& tok = tokens[t];
    if (!tok.range_op && t + 2 < tokens.size() && tokens[t + 1].range_op && !tokens[t + 2].range_op) {
      if (tok.ch <= tokens[t + 2].ch) elem.ranges.emplace_back(tok.ch, tokens[t + 2].ch);
      t += 3;
    } else {
      elem.ranges.emplace_back(tok.ch, tok.ch);  // a range operator with no left end is a plain "-"
      ++t;
    }
  }
  return elem;
}

Glob compile_glob(std::string_view pattern) {
  const std::u32string pat = rt::text::to_u32(pattern);
  Glob glob;
  std::size_t i = 0;
  const std::size_t n = pat.size();
  while (i < n) {
    const char32_t c = pat[i++];
    GlobElem elem;
    if (c == U'*') {
      if (glob.empty() || glob.back().kind != GlobElem::Kind::Star) {
        elem.kind = GlobElem::Kind::Star;
        glob.push_back(std::move(elem));
      }
      continue;
    }
    if (c == U'?') {
      elem.kind = GlobElem::Kind::Any;
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        elem.ch = U'[';  // unclosed: the bracket is an ordinary character
      } else {
        elem = parse_bracket(pat, i, j);
        i = j + 1;
      }
    } else {
      elem.ch = c;
    }
    glob.push_back(std::move(elem));
  }
  return glob;
}

bool glob_match(const Glob& glob, std::string_view name) {
  const std::u32string s = rt::text::to_u32(name);
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t si = 0, gi = 0, star_g = none, star_s = 0;
  while (si < s.size()) {
    if (gi < glob.size() && glob[gi].kind == GlobElem::Kind::Star) {
      star_g = gi++;
      star_s = si;
    } else if (gi < glob.size() && glob[gi].accepts(s[si])) {
      ++gi;
      ++si;
    } else if (star_g != none) {
      gi = star_g + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (gi < glob.size() && glob[gi].kind == GlobElem::Kind::Star) ++gi;
  return gi == glob.size();
}


// The directory a search path stands for: absolute, links and ".." resolved (the
// path need not exist), and a regular file's parent.
std::optional<fs::path> starting_point(const std::string& text) {
  std::string expanded = rt::fsio::expand_user(text);
  if (expanded.empty()) expanded = ".";
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(expanded), ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // A link loop or an unreadable component: keep the lexical form rather than fail.
  if (ec) resolved = absolute.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  if (fs::is_regular_file(resolved, ec)) resolved = resolved.parent_path();
  return resolved;
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The longest run of whole leading components that every path shares.
std::optional<fs::path> common_directory(const std::vector<fs::path>& dirs) {
  if (dirs.empty()) return std::nullopt;
  std::vector<fs::path> common = components(dirs.front());
  for (std::size_t d = 1; d < dirs.size(); ++d) {
    const std::vector<fs::path> parts = components(dirs[d]);
    std::size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    common.resize(n);
  }
  // Every starting point is absolute, so at least the root is shared; anything
  // else means the paths have no common ancestor.
  if (common.empty() || !common.front().has_root_directory()) return std::nullopt;
  fs::path out;
  for (const auto& part : common) out /= part;
  return out;
}

}  // namespace

namespace detail {

bool fnmatch(std::string_view name, std::string_view pattern) { return glob_match(compile_glob(pattern), name); }

bool include_cancels_exclude(std::string_view include, std::string_view exclude) {
  if (include == exclude) return true;
  std::string_view normalized = include;
  if (normalized.starts_with("./")) normalized.remove_prefix(2);
  const std::size_t slash = normalized.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
  return fnmatch(exclude, normalized) || fnmatch(exclude, tail) || fnmatch(normalized, exclude) ||
         fnmatch(tail, exclude);
}

}  // namespace detail

namespace {

// The secret-file names are recognised after case folding, and ripgrep's --glob is
// case-sensitive (an --iglob would be applied after every --glob and so override
// the user's exclusions), so each letter becomes a class of both its cases: the
// scans then leave out .ENV and .Env.Local as the name test refuses them. The
// patterns are ASCII, and no other character folds to an ASCII letter of theirs.
std::string any_letter_case(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0 && u < 0x80) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& HIDDEN_SCAN_EXCLUDE_GLOBS() {
  static const std::vector<std::string> globs = [] {
    std::vector<std::string> out = {
        "!**/.git",         "!**/.git/**",          "!**/.hg/**",          "!**/.svn/**",
        "!**/.jj/**",       "!**/.venv/**",         "!**/.tox/**",         "!**/.nox/**",
        "!**/.mypy_cache/**", "!**/.ruff_cache/**", "!**/.pytest_cache/**", "!**/.cache/**",
        "!**/.gradle/**",   "!**/.terraform/**",    "!**/.next/**",        "!**/.nuxt/**",
        "!**/.turbo/**",    "!**/.parcel-cache/**", "!**/.yarn/**",        "!**/.pnp/**",
        "!**/.pnpm-store/**", "!**/.idea/**",       "!**/.DS_Store",       "!**/.kavri/**",
    };
    for (std::string_view secret : LOCAL_SECRET_FILE_GLOBS) out.push_back("!**/" + any_letter_case(secret));
    return out;
  }();
  return globs;
}

const PatternSet& BUILTIN_EXCLUDES() {
  static const PatternSet excludes = {
      // dependency, environment and package folders
      "node_modules/", "bower_components/", "Pods/", "venv/", "__pypackages__/", "deps/", "*.egg-info/",
      // build output folders
      "build/", "dist/", "out/", "target/", "_build/", "DerivedData/", "CMakeFiles/", "bazel-bin/", "bazel-out/",
      "bazel-testlogs/", "storybook-static/",
      // cache and coverage report folders
      "__pycache__/", "coverage/", "htmlcov/",
      // test fixture and snapshot folders
      "fixtures/", "__fixtures__/", "testfixtures/", "testdata/", "test_data/", "__snapshots__/",
      // lock files and build caches
      "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "bun.lockb", "Cargo.lock", "Gemfile.lock",
      "Pipfile.lock", "poetry.lock", "uv.lock", "composer.lock", "go.sum", "CMakeCache.txt",
      // operating-system and editor leftovers
      "Thumbs.db", "*~", "~$*", "*.swp", "*.swo",
      // minified, packed and source-map web files
      "*.min.js", "*.min.cjs", "*.min.mjs", "*.min.jsx", "*.min.css", "*.bundle.js", "*.bundle.cjs",
      "*.bundle.mjs", "*.bundle.jsx", "*.chunk.js", "*.chunk.cjs", "*.chunk.mjs", "*.chunk.jsx", "*.map",
      // compiled objects, libraries, packages and executables
      "*.o", "*.obj", "*.a", "*.lib", "*.so", "*.dylib", "*.dll", "*.exe", "*.bin", "*.class", "*.jar", "*.war",
      "*.nupkg", "*.wasm", "*.pyc", "*.pyo",
      // archives
      "*.zip", "*.tar", "*.gz", "*.bz2", "*.xz", "*.7z", "*.rar",
      // images (no PNG or JPEG: those are searched, like PDF and Office files)
      "*.bmp", "*.gif", "*.ico", "*.svg", "*.tiff",
      // audio and video
      "*.mp3", "*.wav", "*.mp4", "*.mov", "*.avi", "*.flv", "*.wmv",
      // fonts
      "*.ttf", "*.otf", "*.woff", "*.woff2", "*.eot",
      // data, model and database files
      "*.parquet", "*.arrow", "*.feather", "*.avro", "*.msgpack", "*.npy", "*.npz", "*.h5", "*.hdf5", "*.pkl",
      "*.pickle", "*.pt", "*.pth", "*.onnx", "*.pb", "*.db", "*.sqlite", "*.sqlite3",
      // infrastructure state and logs
      "*.tfstate", "*.tfstate.backup", "*.log",
  };
  return excludes;
}

std::optional<fs::path> resolve_search_config_root(std::span<const std::string> paths) {
  if (paths.empty()) return std::nullopt;
  std::vector<fs::path> starts;
  starts.reserve(paths.size());
  for (const std::string& p : paths) {
    auto start = starting_point(p);
    if (!start) return std::nullopt;
    starts.push_back(std::move(*start));
  }
  const std::optional<fs::path> common = common_directory(starts);
  if (!common) return std::nullopt;

  fs::path dir = *common;
  while (true) {
    std::error_code ec;
    // A settings file another user planted (say in /tmp) configures nothing.
    if (fs::is_regular_file(dir / ".kavri" / ".env", ec) && project_env_trusted(dir)) return dir;
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return common;
}

EnvMap resolve_search_request_env(std::span<const std::string> paths) {
  return EnvLayers::load(resolve_search_config_root(paths)).resolve();
}

bool is_local_secret_file(std::string_view path) {
  static const std::vector<Glob> globs = [] {
    std::vector<Glob> out;
    for (std::string_view g : LOCAL_SECRET_FILE_GLOBS) out.push_back(compile_glob(g));
    return out;
  }();
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty()) return false;
  const std::string folded = rt::text::casefold(base);
  for (const Glob& g : globs) {
    if (glob_match(g, folded)) return true;
  }
  return false;
}

bool is_local_secret_file(const std::string& path) { return is_local_secret_file(std::string_view(path)); }
bool is_local_secret_file(const char* path) { return is_local_secret_file(std::string_view(path)); }
bool is_local_secret_file(const fs::path& path) { return is_local_secret_file(std::string_view(path.native())); }

PatternSet effective_excludes(std::span<const std::string> include_patterns) {
  const PatternSet& builtin = BUILTIN_EXCLUDES();
  if (include_patterns.empty()) return builtin;
  PatternSet cancelled;
  for (const std::string& include : include_patterns) {
    bool any = false;
    for (const std::string& exclude : builtin) {
      if (detail::include_cancels_exclude(include, exclude)) {
        cancelled.insert(exclude);
        any = true;
      }
    }
    if (!any) {
      logger().warning("{}", rt::pyfmt::percent_format(INCLUDE_NO_EFFECT_WARNING, {rt::pyfmt::PyArg(include)}));
    }
  }
  PatternSet remaining;
  for (const std::string& exclude : builtin) {
    if (!cancelled.contains(exclude)) remaining.insert(remaining.end(), exclude);
  }
  return remaining;
}

}  // namespace kavri::config
