#include "kavri/config/env_store.h"

#include "kavri/rt/fsio.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kavri/rt/dotenv.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::env_store {
namespace {

namespace fs = std::filesystem;
using rt::raise_errno;
using rt::raise_os_error;

// ---- text ----

// Python's str.isspace, which is what `\s` matches in the recognised-line pattern.
bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the whitespace character at s[p], or 0. `s` is valid UTF-8.
std::size_t py_space_len(std::string_view s, std::size_t p) {
  if (p >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[p]);
  char32_t cp = 0;
  std::size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0 && p + 1 < s.size()) {
    cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[p + 1]) & 0x3Fu);
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0 && p + 2 < s.size()) {
    cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[p + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[p + 2]) & 0x3Fu);
    len = 3;
  } else {
    return 0;
  }
  return is_py_space(cp) ? len : 0;
}


bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

struct RecognisedLine {
  std::string key;
  bool exported = false;
};

// `^(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)=` on one line.
std::optional<RecognisedLine> recognise(std::string_view line) {
  auto key_at = [&](std::size_t p) -> std::optional<std::string> {
    const std::size_t begin = p;
    if (p >= line.size() || !is_name_start(line[p])) return std::nullopt;
    while (p < line.size() && is_name_char(line[p])) ++p;
    if (p >= line.size() || line[p] != '=') return std::nullopt;
    return std::string(line.substr(begin, p - begin));
  };
  if (line.substr(0, 6) == "export") {
    std::size_t p = 6;
    std::size_t w = py_space_len(line, p);
    if (w > 0) {
      while (w > 0) {
        p += w;
        w = py_space_len(line, p);
      }
      if (auto key = key_at(p)) return RecognisedLine{std::move(*key), true};
    }
  }
  if (auto key = key_at(0)) return RecognisedLine{std::move(*key), false};
  return std::nullopt;
}

// ---- files ----

// A settings file that is a symbolic link is never updated: the new file would
// replace the link and carry the target's other lines (a link to a private key
// would put the key into the project).
void refuse_symlink(const fs::path& env_path) {
  struct stat st {};
  if (::lstat(env_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw rt::OSError(ELOOP, "refusing to update " + env_path.string() + ": it is a symbolic link");
  }
}

// The whole file as text, or no value when it does not exist. Anything else that
// keeps it from being read as UTF-8 text raises, so that no update is built on a
// misread file.
std::optional<std::string> read_text(const fs::path& path) {
  rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    raise_os_error(err, path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_errno(path.string());
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path.string());
  std::string data = rt::fsio::read_fd(fd.get(), path);
  // Overlong forms, surrogates and code points above U+10FFFF are ill-formed too.
  if (!rt::text::is_valid_utf8(data)) {
    throw rt::UnicodeError(fmt::format("Cannot read {} as UTF-8 text", path.string()));
  }
  return data;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::optional<std::string> text = read_text(path);
  if (!text) return {};
  return rt::text::splitlines(rt::text::universal_newlines(*text), /*keepends=*/true);
}

// Replaces `env_path` with `content`. The temporary file always carries the
// ".env." prefix, whatever the target is called, so leftovers of any env file are
// recognisable; missing directories get the default directory mode, since they may
// be shared with other tools. The rename replaces a symbolic link itself, never
// its target.
void atomic_write(const fs::path& env_path, std::string_view content) {
  refuse_symlink(env_path);
  rt::fsio::AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  options.parents_mode = std::nullopt;
  options.temp_prefix = ".env.";
  rt::fsio::atomic_write(env_path, content, options);
}

std::string assignment_line(const std::string& key, const std::string& value) {
  return key + "=" + quote_env_value(value) + "\n";
}

// `path` made absolute and canonical like a non-strict realpath: `.` and `..`
// removed and symbolic links resolved as far as the path exists.
std::string canonical_path(const fs::path& path) {
  std::string abs;
  if (path.is_absolute()) {
    abs = path.string();
  } else {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) raise_errno();
    cwd.resize(cwd.find('\0'));
    abs = path.empty() ? cwd : cwd + "/" + path.string();
  }

  std::vector<std::string> pending;  // components still to walk, last first
  auto push_components = [&](std::string_view p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
      const std::size_t j = std::min(p.find('/', i), p.size());
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(abs);

  std::string resolved;  // empty is the root
  int links = 0;
  while (!pending.empty()) {
    const std::string c = std::move(pending.back());
    pending.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string next = resolved + "/" + c;
    struct stat st {};
    // Past 40 links the path is taken as written rather than looping forever.
    if (links < 40 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0) {
        target.resize(static_cast<std::size_t>(n));
        ++links;
        if (target.front() == '/') resolved.clear();
        push_components(target);
        continue;
      }
    }
    resolved = std::move(next);
  }
  return resolved.empty() ? "/" : resolved;
}

}  // namespace

EnvMap read_env_file(const fs::path& env_path) {
  const std::vector<rt::dotenv::Assignment> assignments = rt::dotenv::read_file(env_path, {});
  // Like building a dictionary: a repeated name keeps its first place and takes the
  // last report, and a name whose last report has no value is left out.
  std::vector<std::pair<std::string, std::optional<std::string>>> merged;
  std::map<std::string, std::size_t> index;
  for (const auto& a : assignments) {
    auto [it, fresh] = index.emplace(a.name, merged.size());
    if (fresh) {
      merged.emplace_back(a.name, a.value);
    } else {
      merged[it->second].second = a.value;
    }
  }
  EnvMap out;
  for (auto& [name, value] : merged) {
    if (value) out.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

std::string quote_env_value(std::string_view value) {
  if (value.find_first_of("\n\r\"'\\#") != std::string_view::npos) {
    std::string out = "\"";
    for (char c : value) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '"';
    return out;
  }
  if (value.empty() || value.find_first_of(" =") != std::string_view::npos) {
    return "\"" + std::string(value) + "\"";
  }
  return std::string(value);
}

void write_env_file_atomic(const fs::path& env_path, const EnvMap& values) {
  std::map<std::string, std::string> sorted;  // std::string orders by unsigned bytes: code-point order
  for (const auto& [name, value] : values) sorted[name] = value;
  std::string text;
  for (const auto& [name, value] : sorted) text += assignment_line(name, value);
  atomic_write(env_path, text);
}

void append_or_update_env(const fs::path& env_path, const EnvUpdate& kv) {
  refuse_symlink(env_path);
  const std::vector<std::string> lines = read_lines(env_path);

  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [name, value] : kv) wanted[name] = value;
  std::map<std::string, std::string> remaining;
  std::set<std::string> removed;
  for (auto& [name, value] : wanted) {
    if (value) {
      remaining.emplace(name, *value);
    } else {
      removed.insert(name);
    }
  }

  std::string out;
  for (const std::string& line : lines) {
    if (const auto rec = recognise(line)) {
      if (removed.count(rec->key) != 0) continue;
      if (auto it = remaining.find(rec->key); it != remaining.end()) {
        if (rec->exported) out += "export ";
        out += assignment_line(it->first, it->second);
        remaining.erase(it);
        continue;
      }
    }
    out += line;
  }
  if (!remaining.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    for (const auto& [name, value] : remaining) out += assignment_line(name, value);
  }
  atomic_write(env_path, out);
}

std::vector<std::string> delete_env_keys(const fs::path& env_path, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  const std::set<std::string> doomed(keys.begin(), keys.end());
  refuse_symlink(env_path);
  const std::vector<std::string> lines = read_lines(env_path);
  std::vector<std::string> dropped;
  std::string out;
  for (const std::string& line : lines) {
    if (const auto rec = recognise(line); rec && doomed.count(rec->key) != 0) {
      dropped.push_back(rec->key);
      continue;
    }
    out += line;
  }
  if (!dropped.empty()) atomic_write(env_path, out);
  return dropped;
}

std::pair<fs::path, std::optional<std::string>> resolve_env_path(std::string_view scope,
                                                                 const fs::path& user_config_dir,
                                                                 const std::string& path) {
  if (scope == "user") return {user_config_dir / ".env", std::nullopt};
  const std::string root = canonical_path(path);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw rt::FileNotFoundError("Directory not found: " + root);
  }
  return {fs::path(root) / ".kavri" / ".env", root};
}

}  // namespace kavri::env_store
