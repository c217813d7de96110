// A small multi-language repository for the localizer tests: Python, JavaScript,
// TypeScript and Go implementation files beside tests, docs, build output and
// vendored code that must never be proposed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/search/local_search/paths.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"

namespace kavri::testing {

class LocalizerRepo {
 public:
  // `subdir` places the repository one level below the temporary directory, so a
  // test can give the root a name of its own (such as "build").
  explicit LocalizerRepo(std::string_view subdir = "repo")
      : dir_("localizer-repo-"), root_(local_search::paths::resolve_nonstrict(dir_.path()) / std::string(subdir)) {
    std::filesystem::create_directories(root_);
  }
  ~LocalizerRepo() { remove_too_deep(); }
  LocalizerRepo(const LocalizerRepo&) = delete;
  LocalizerRepo& operator=(const LocalizerRepo&) = delete;

  // A chain of directories below `top` (a directory of the root) whose paths pass
  // the system's path limit, ending in a file `text` that defines something: ripgrep
  // reports the chain as a path it cannot open (file name too long), even as root.
  void write_too_deep(const std::string& top, std::string_view file_text) {
    std::filesystem::create_directories(abs(top));
    deep_top_ = abs(top);
    const std::string name(200, 'd');
    int fd = ::open(deep_top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 25 && fd >= 0; ++i) {
      ::mkdirat(fd, name.c_str(), 0755);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return;
    const int out = ::openat(fd, "deep.py", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      (void)!::write(out, file_text.data(), file_text.size());
      ::close(out);
    }
    ::close(fd);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path abs(std::string_view rel) const { return root_ / std::string(rel); }

  void write(std::string_view rel, std::string_view text) const {
    const std::filesystem::path path = abs(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The shared tree: one application in three languages plus its support files.
  void write_standard() const {
    write("app/config/loader.py",
          "import os\n\nclass ConfigLoader:\n    def load_settings(self, path):\n        return parse_config(path)\n\n"
          "def parse_config(path):\n    raise ValueError(path)\n");
    write("app/config/__init__.py", "from .loader import ConfigLoader\n");
    write("app/server.py", "from app.config.loader import ConfigLoader\n\nasync def handle_request(req):\n    pass\n");
    write("tests/test_loader.py", "def parse_config(path):\n    pass\n");
    write("web/src/hooks.js", "export function useState(initial) {\n  return [initial, () => {}];\n}\n");
    write("web/src/scope.ts",
          "export class Scope {\n  rename(oldName: string, newName: string): void {\n  }\n}\n");
    write("web/src/store.js", "export const $store = createStore();\nScope.prototype.crawl = function () {};\n");
    write("web/src/hooks.test.js", "function useState() {}\n");
    write("web/src/types.d.ts", "export function useState(): void;\n");
    write("web/dist/bundle.min.js", "function useState(){}\n");
    write("Vendor/lib/hooks.js", "export function useState() {}\n");
    write("BUILD/out/hooks.js", "export function useState() {}\n");
    write("svc/retry.go",
          "package svc\n\ntype RetryPolicy struct {\n}\n\nfunc (s *Server) HandleRequest(w Writer) {\n}\n\n"
          "const MAX_RETRIES = 3\n");
    write("docs/guide.md", "# parse_config\n");
    write("README.md", "readme\n");
  }

 private:
  // Removed through directory descriptors: no path of the chain is ever spelled out.
  void remove_too_deep() {
    if (deep_top_.empty()) return;
    const std::string name(200, 'd');
    std::vector<int> fds{::open(deep_top_.c_str(), O_RDONLY | O_DIRECTORY)};
    while (fds.back() >= 0) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    fds.pop_back();
    if (fds.empty()) return;
    ::unlinkat(fds.back(), "deep.py", 0);
    for (std::size_t i = fds.size(); i-- > 1;) {
      ::close(fds[i]);
      ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
  }

  std::filesystem::path deep_top_;
  rt::fsio::TemporaryDirectory dir_;
  std::filesystem::path root_;
};

// The messages of the captured WARNING records.
inline std::vector<std::string> warnings(const rt::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const rt::log::Record& r : sink.records()) {
    if (r.level == rt::log::Level::WARNING) out.push_back(r.message);
  }
  return out;
}

}  // namespace kavri::testing
