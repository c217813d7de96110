// State-directory ignore files: keep git and a user's ripgrep run (hidden files
// shown) blind to a store's private state. Best effort throughout: a file-system
// error is logged at most, never raised to the store's creator or to preparation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::derived_store {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger instance = rt::log::get_logger("kavri.derived_store");
  return instance;
}

// The outcome of reading a whole text file, following a symbolic link.
struct TextRead {
  enum Kind { OK, MISSING, FAILED, UNDECODABLE } kind = FAILED;
  std::string text;  // line ends read as LF
};

TextRead read_text(const std::string& path) {
  TextRead out;
  std::string bytes;
  {
    rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      out.kind = errno == ENOENT ? TextRead::MISSING : TextRead::FAILED;
      return out;
    }
    try {
      bytes = rt::fsio::read_fd(fd.get(), path);
    } catch (const rt::OSError&) {
      return out;  // a directory at the path, for one
    }
  }
  if (!rt::text::is_valid_utf8(bytes)) {
    out.kind = TextRead::UNDECODABLE;
    return out;
  }
  // Universal newlines: CR LF and a lone CR both read as LF.
  out.text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out.text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out.text += bytes[i];
    }
  }
  out.kind = TextRead::OK;
  return out;
}

void warn_failed(const std::string& path) {
  if (!logger().enabled(rt::log::Level::WARNING)) return;
  logger().emit(rt::log::Level::WARNING,
                "Failed to write " + path + rt::log::exception_text(),
                std::source_location::current());
}

std::string dirname_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void detail::write_text_quietly(const std::string& path, std::string_view text) {
  std::string temp;
  try {
    struct stat st {};
    // The link goes, never the file it points to.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
      rt::raise_errno(path);
    const std::string dir = dirname_of(path);
    rt::fsio::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      temp = dir + "/.kavri-" + rt::digest::token_hex(8) + ".tmp";
      fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd && errno != EEXIST) {
        const int err = errno;
        temp.clear();
        rt::raise_os_error(err, dir);
      }
    }
    if (!fd) {
      temp.clear();
      rt::raise_os_error(EEXIST, dir);
    }
    rt::fsio::write_all(fd.get(), text, temp);
    if (::fchmod(fd.get(), 0600) != 0) rt::raise_errno(temp);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) rt::raise_errno(path);
  } catch (const rt::OSError&) {
    warn_failed(path);
    if (!temp.empty()) ::unlink(temp.c_str());
  }
}

void ensure_self_ignore(const Store& store) {
  const std::string derived = store.derived();
  for (const std::string_view name : detail::DERIVED_IGNORE_FILES) {
    const std::string path = derived + "/" + std::string(name);
    const TextRead read = read_text(path);
    if (read.kind == TextRead::OK && read.text == detail::DERIVED_IGNORE_TEXT) continue;
    // These two files are always the system's: anything else in their place is wrong.
    detail::write_text_quietly(path, detail::DERIVED_IGNORE_TEXT);
  }

  const std::string path = store.state_dir() + "/.gitignore";
  const TextRead read = read_text(path);
  std::vector<std::string> lines;
  if (read.kind == TextRead::MISSING) {
    lines.emplace_back(STATE_GITIGNORE_HEADER);
  } else {
    // An unreadable file, or one that is not text, is nobody's business here; a
    // file without the header is the user's.
    if (read.kind != TextRead::OK || !read.text.starts_with(STATE_GITIGNORE_HEADER)) return;
    lines = rt::text::splitlines(read.text);
  }
  std::vector<std::string_view> missing;
  for (const std::string_view entry : STATE_GITIGNORE_ENTRIES)
    if (std::find(lines.begin(), lines.end(), entry) == lines.end()) missing.push_back(entry);
  if (missing.empty()) return;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  for (const std::string_view entry : missing) {
    text += entry;
    text += '\n';
  }
  detail::write_text_quietly(path, text);
}

}  // namespace kavri::derived_store
