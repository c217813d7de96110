// The confinement of one shell command: the bubblewrap argument vector (Linux) and
// the Seatbelt profile (macOS) express the same policy from the same helpers, so both
// grant and hide the same project paths.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/rt/log.h"

namespace kavri::workspace_tools {

namespace {

// Subtrees that stay unreadable although the macOS profile starts from `(allow default)`. They are
// written with the `subpath` filter, so everything beneath each one is covered too.
const std::vector<std::string>& macos_secret_read_deny_subpaths() {
  static const std::vector<std::string> paths = {"/private/var/db/dslocal", "/private/var/db/sudo",
                                                 "/private/var/root", "/Library/Keychains"};
  return paths;
}

// Single files, matched with the `literal` filter, so each rule covers exactly one path. They are
// spelled under /private because /etc is a symbolic link on macOS and Seatbelt compares resolved
// paths.
const std::vector<std::string>& macos_secret_read_deny_literals() {
  static const std::vector<std::string> paths = {"/private/etc/master.passwd", "/private/etc/sudoers"};
  return paths;
}

// Mounted with `--ro-bind-try`, so an entry that this host lacks is skipped instead of stopping
// the launch. bubblewrap starts from an empty root: a host path that is neither listed here nor
// bound later does not exist for the command.
const std::vector<std::string>& linux_read_only_system_paths() {
  static const std::vector<std::string> paths = {
      "/usr",          "/bin",           "/sbin",         "/lib",          "/lib64",
      "/opt",          "/nix/store",     "/etc/alternatives", "/etc/ssl/certs", "/etc/ca-certificates",
      "/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts", "/etc/passwd"};
  return paths;
}

// Each of these becomes an empty tmpfs, which hides the host's home directories. Project roots
// below them are mounted afterwards, on top.
const std::vector<std::string>& linux_home_locations() {
  static const std::vector<std::string> paths = {"/home", "/root", "/Users"};
  return paths;
}

// The directories that `linux_bwrap_bash_argv` has already mounted as tmpfs, so they need no
// `--dir`. Keep this list in step with /tmp and `linux_home_locations`.
bool is_in_memory_parent(const std::string& path) {
  return path == "/home" || path == "/tmp" || path == "/root" || path == "/Users";
}

// Unique, in ascending code-point (UTF-8 byte) order.
std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "".
// Since "/" gives "/" again, a loop that climbs must stop there itself.
std::string parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Uses `stat`, so a link to a directory counts; `is_real_directory` uses `lstat` and refuses one.
bool is_directory_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty HOME counts as unset, and the password database is asked instead. The result is empty
// only when neither source gives a directory.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return std::nullopt;
}

void append_utf16_escape(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

}  // namespace

// Names inside a project's `.kavri` directory that stay hidden although the project root around
// them is readable.
const std::vector<std::string>& project_state_secret_names() {
  static const std::vector<std::string> names = {".env", "store.json"};
  return names;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With `existing_only` the result holds just regular files that are present, which suits
// bubblewrap: a missing mount point cannot be created inside a read-only bind. Without it each
// possible path is listed, which suits Seatbelt, whose rules may name a file that does not exist
// yet.
std::vector<std::string> project_state_secrets(const std::vector<std::string>& project_roots, bool existing_only) {
  std::vector<std::string> out;
  for (const auto& root : sorted_unique(project_roots)) {
    for (const auto& name : project_state_secret_names()) {
      const std::string path = root + "/.kavri/" + name;
      if (existing_only) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      out.push_back(path);
    }
  }
  return out;
}

// Has a side effect on the host: it creates `.kavri/agent` where `.kavri` already exists. Building
// either confinement therefore touches the disk. The returned paths are resolved and are the only
// project paths the command may write to.
std::vector<std::string> project_agent_state_dirs(const std::vector<std::string>& project_roots) {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.agent.workspace_tools");
  std::vector<std::string> granted;
  for (const auto& root : sorted_unique(project_roots)) {
    const std::string state_dir = root + "/.kavri";
    // The state directory itself is never created: a project without one stays read-only.
    if (!is_real_directory(state_dir)) continue;
    const std::string agent_dir = state_dir + "/agent";
    // EEXIST is the normal case after the first run, but it does not tell what kind of entry is
    // there, hence the separate check below.
    if (::mkdir(agent_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      logger.warning("bash sandbox: cannot create {}; .kavri stays read-only ({})", agent_dir, std::strerror(errno));
      continue;
    }
    // A link or a file at that place is not granted, even a link to a directory.
    if (is_real_directory(agent_dir)) granted.push_back(real_path(agent_dir));
  }
  return granted;
}

// Lists the ancestors from the top down, without "/" and without the path itself: "/a/b/c" gives
// "/a", "/a/b". The loop collects them from the bottom up, and the reversal puts each parent
// before its child, the order in which bubblewrap has to create them.
std::vector<std::string> bwrap_parent_dirs(const std::string& path) {
  std::vector<std::string> out;
  std::string current = parent_directory(path);
  while (!current.empty() && current != "/") {
    out.push_back(current);
    current = parent_directory(current);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Quotes a value as a profile string in pure ASCII. Without the escapes, a quote character in a
// directory name would end the string, and the rest of the name would be read as profile rules.
std::string sbpl_string(std::string_view value) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_utf16_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Decode one UTF-8 sequence; an ill-formed byte is written as U+FFFD.
    unsigned code = 0xFFFD;
    std::size_t length = 1;
    // The lead byte gives the sequence length and the first payload bits. 0xC3 0xA9 starts with
    // length 2 and code 3, and the loop then makes (3 << 6) | 0x29 = 0xE9. A stray continuation
    // byte matches no branch and keeps length 1, which counts as ill-formed.
    if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07;
    bool ok = length > 1 && i + length <= value.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(value[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Only one byte is consumed on failure, so decoding resumes at the very next byte and a valid
    // character after a broken one is kept.
    if (!ok) {
      code = 0xFFFD;
      length = 1;
    }
    i += length;
    // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600: the high half is
    // 0xD800 + 0x3D = 0xD83D, the low half 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      const unsigned v = code - 0x10000;
      append_utf16_escape(out, 0xD800 + (v >> 10));
      append_utf16_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_utf16_escape(out, code);
    }
  }
  out += '"';
  return out;
}

// The order of the lines is the policy, because the last matching Seatbelt rule wins: broad read
// denials first, then the project roots and the temporary directory allowed again, then the
// secrets inside the roots denied once more.
std::string macos_bash_sandbox_profile(const std::vector<std::string>& project_roots, const std::string& sandbox_tmp) {
  const std::string tmp = real_path(sandbox_tmp);
  // Each exception is a `require-not` within one `require-all`, so the write denial applies just
  // to paths that match none of them. Adding an entry widens what may be written.
  std::vector<std::string> write_exceptions = {"(require-not (literal " + sbpl_string("/dev/null") + "))",
                                               "(require-not (subpath " + sbpl_string(tmp) + "))"};
  for (const auto& dir : project_agent_state_dirs(project_roots)) {
    write_exceptions.push_back("(require-not (literal " + sbpl_string(dir) + "))");
    write_exceptions.push_back("(require-not (subpath " + sbpl_string(dir) + "))");
  }
  std::vector<std::string> lines = {"(version 1)", "(allow default)"};
  std::string deny_write = "(deny file-write* (require-all ";
  for (std::size_t i = 0; i < write_exceptions.size(); ++i) deny_write += (i == 0 ? "" : " ") + write_exceptions[i];
  lines.push_back(deny_write + "))");

  // Denying the parent of a root hides its neighbours: for /w/app all of /w is denied, and /w/app
  // is allowed again below. A root directly under "/" adds no parent, since that would deny the
  // whole disk.
  std::vector<std::string> read_deny;
  if (is_directory_following("/Users")) read_deny.push_back("/Users");
  if (auto home = home_directory(); home && is_directory_following(*home)) read_deny.push_back(real_path(*home));
  for (const auto& root : project_roots) {
    const std::string parent = parent_directory(root);
    if (!parent.empty() && parent != "/") read_deny.push_back(parent);
  }
  for (const auto& path : macos_secret_read_deny_subpaths()) read_deny.push_back(path);
  for (const auto& path : sorted_unique(read_deny)) lines.push_back("(deny file-read* (subpath " + sbpl_string(path) + "))");
  for (const auto& path : macos_secret_read_deny_literals()) {
    lines.push_back("(deny file-read* (literal " + sbpl_string(path) + "))");
  }
  std::vector<std::string> readable = project_roots;
  readable.push_back(tmp);
  for (const auto& path : sorted_unique(readable)) {
    lines.push_back("(allow file-read* (subpath " + sbpl_string(path) + "))");
    lines.push_back("(allow file-read* (literal " + sbpl_string(path) + "))");
  }
  // Must come after the allow rules, which would otherwise win. Passing false also covers a secret
  // file that is created after the profile was built.
  for (const auto& path : project_state_secrets(project_roots, false)) {
    lines.push_back("(deny file-read* (literal " + sbpl_string(path) + "))");
  }
  std::string profile;
  for (std::size_t i = 0; i < lines.size(); ++i) profile += (i == 0 ? "" : "\n") + lines[i];
  return profile;
}

// bubblewrap carries out its mount options from left to right and a later mount covers an earlier
// one, so the groups here cannot be reordered freely: system paths, empty tmpfs mounts, project
// roots, writable directories, hidden secrets.
std::vector<std::string> linux_bwrap_bash_argv(const std::string& bwrap, const std::string& command,
                                               const std::string& cwd, const std::vector<std::string>& project_roots,
                                               const std::string& sandbox_tmp) {
  std::vector<std::string> argv = {bwrap, "--new-session", "--die-with-parent"};
  for (const auto& path : linux_read_only_system_paths()) {
    argv.insert(argv.end(), {"--ro-bind-try", path, path});
  }
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  for (const auto& home : linux_home_locations()) argv.insert(argv.end(), {"--tmpfs", home});
  const std::string tmp = real_path(sandbox_tmp);
  // Runs on the host before the launch, because the source of a `--bind` has to exist when
  // bubblewrap starts.
  const std::vector<std::string> granted = project_agent_state_dirs(project_roots);
  std::vector<std::string> shown = project_roots;
  shown.push_back(tmp);
  // Sorting puts an outer path before one nested in it, "/w" before "/w/app". The other way round,
  // the mount of "/w" would cover the one made for "/w/app".
  for (const auto& path : sorted_unique(shown)) {
    for (const auto& ancestor : bwrap_parent_dirs(path)) {
      if (!is_in_memory_parent(ancestor)) argv.insert(argv.end(), {"--dir", ancestor});
    }
    if (path == tmp) {
      // An empty directory made inside the sandbox; the host's copy is never bound.
      argv.insert(argv.end(), {"--dir", path});
    } else {
      argv.insert(argv.end(), {"--ro-bind", path, path});
    }
  }
  // After the read-only roots, so they take effect inside them.
  for (const auto& dir : granted) argv.insert(argv.end(), {"--bind", dir, dir});
  // Comes last among the mounts, so that no root or writable bind covers it again. The host's file
  // content can then no longer be reached through this path.
  for (const auto& secret : project_state_secrets(project_roots, true)) {
    argv.insert(argv.end(), {"--ro-bind", "/dev/null", secret});
  }
  // `--` ends bubblewrap's own options. The command is a single argument to `-c`, so it needs no
  // extra quoting, and the two flags keep bash from running startup files first.
  argv.insert(argv.end(), {"--chdir", cwd, "--", "/bin/bash", "--noprofile", "--norc", "-c", command});
  return argv;
}

}  // namespace kavri::workspace_tools
