// Store root selection: the directory in which preparing a target keeps its
// derived entries. It creates nothing; store creation acts on its answer.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/store/web_db.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"

namespace kavri::derived_store {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger instance = rt::log::get_logger("kavri.derived_store");
  return instance;
}

// os.path.dirname: the text before the last "/", its trailing "/" removed unless it
// is nothing but "/".
std::string dirname(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string head = path.substr(0, slash + 1);
  std::string stripped = head;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  return stripped.empty() ? head : stripped;
}

using rt::fsio::join_path;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string resolved_home() {
  std::string home = rt::fsio::home_directory();
  char buf[PATH_MAX];
  if (::realpath(home.c_str(), buf) != nullptr) home = buf;
  return home;
}

}  // namespace

namespace detail {

bool is_public_directory(const std::string& path) {
  if (path == "/") return true;
  const std::string home = resolved_home();
  if (path == home) return true;
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (home.starts_with(trimmed + "/")) return true;
  struct stat st {};
  // A directory that cannot be examined may be anyone's: it never holds a store.
  if (::stat(path.c_str(), &st) != 0) return true;
  return (st.st_mode & S_ISVTX) != 0;
}

std::optional<std::string> git_toplevel(const std::string& directory) {
  std::string current = directory;
  while (true) {
    // A worktree or submodule pointer file, or even a dangling link, marks a work tree.
    struct stat st {};
    if (::lstat(join_path(current, ".git").c_str(), &st) == 0) return current;
    const std::string parent = dirname(current);
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

std::optional<std::string> deepest_registered_root(const std::string& target) {
  try {
    return web_db::registered_root_containing(target);
  } catch (const std::exception&) {
    logger().emit(rt::log::Level::WARNING,
                  "Project registry unavailable while choosing a store root" +
                      rt::log::exception_text(),
                  std::source_location::current());
    return std::nullopt;
  }
}

}  // namespace detail

std::string select_store_root(const std::string& target, StoreResolver* resolver) {
  std::unique_ptr<StoreResolver> own;
  if (resolver == nullptr) {
    own = new_store_resolver();
    resolver = own.get();
  }
  // A marked directory is returned whatever its state, so that a foreign or
  // untrusted store is judged by the caller and never shadowed by a new one below.
  if (const std::optional<StoreProbe> existing = resolver->deepest(target)) return existing->root;
  const std::string base = is_directory(target) ? target : dirname(target);
  // A registered project is an explicit declaration: no public-directory test.
  if (std::optional<std::string> registered = detail::deepest_registered_root(target)) return *registered;
  const std::optional<std::string> git_top = detail::git_toplevel(base);

  std::vector<std::string> candidates;
  for (std::string current = base;;) {
    if (is_regular_file(join_path(join_path(current, STATE_DIR), ".env"))) {
      candidates.push_back(current);
      break;
    }
    if (git_top && current == *git_top) break;
    const std::string parent = dirname(current);
    if (parent == current || parent.empty()) break;
    current = parent;
  }
  if (git_top) candidates.push_back(*git_top);
  candidates.push_back(base);
  for (const std::string& candidate : candidates)
    if (!detail::is_public_directory(candidate)) return candidate;
  throw NoStoreRoot("No directory may hold kavri's derived store for " + target +
                    " (it lies in $HOME, a public directory or outside any project); run `kavri init "
                    "<project-dir>` to declare one");
}

}  // namespace kavri::derived_store
