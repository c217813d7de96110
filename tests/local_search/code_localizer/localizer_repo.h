// A small multi-language repository for the localizer tests: Python, JavaScript,
// TypeScript and Go implementation files beside tests, docs, build output and
// vendored code that must never be proposed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/local_search/paths.h"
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
