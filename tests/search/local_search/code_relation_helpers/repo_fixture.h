// A throwaway repository tree for the relation graph tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/fsio.h"

namespace kavri::testing {

class RepoFixture {
 public:
  RepoFixture() : dir_("relation-repo-"), root_(local_search::paths::resolve_nonstrict(dir_.path())) {
    latest_root() = root_;
  }
  // The root of the tree made last: the corpus a following SearchScope searches.
  static std::filesystem::path& latest_root() {
    static std::filesystem::path root;
    return root;
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path abs(std::string_view rel) const { return root_ / std::string(rel); }

  std::filesystem::path write(std::string_view rel, std::string_view text = "") const {
    std::filesystem::path path = abs(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(abs(rel)); }
  void link(std::string_view target, std::string_view rel) const {
    std::filesystem::create_directories(abs(rel).parent_path());
    std::filesystem::create_symlink(std::string(target), abs(rel));
  }

 private:
  rt::fsio::TemporaryDirectory dir_;
  std::filesystem::path root_;
};

// One search over the tree made last, for the life of the object: its memos, and an
// acquisition scanner whose real rg listing (taken on the first question) is the
// universe the rescue legs may publish from.
struct SearchScope {
  std::shared_ptr<local_search::acquisition_scan::LocalAcquisitionScanner> scanner =
      std::make_shared<local_search::acquisition_scan::LocalAcquisitionScanner>(RepoFixture::latest_root().string(),
                                                                                std::nullopt);
  std::shared_ptr<local_search::code_paths::CodeRescueScope> scope =
      std::make_shared<local_search::code_paths::CodeRescueScope>(RepoFixture::latest_root().string());
  rt::context::Scope binding = local_search::code_paths::bind_code_rescue_scope(scope);
  rt::context::Scope acquisition = local_search::code_paths::bind_code_rescue_acquisition(scanner.get());
};

}  // namespace kavri::testing
