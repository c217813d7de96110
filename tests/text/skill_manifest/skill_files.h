// A temporary skill root with real SKILL.md files, read back the way a scan reads
// them: beneath the root's descriptor, decoded, then parsed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kavri/rt/deadline.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/secure_open.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace skill_files {

class SkillRoot {
 public:
  SkillRoot() : tmp_("skill-root"), root_(std::filesystem::canonical(tmp_.path()).string()) {}

  const std::string& root() const { return root_; }

  // Writes root/<relative> (directories made) and returns its path.
  std::string write(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path p = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // The record of root/<relative>, read through the descriptors.
  kavri::skill_manifest::SkillRecord read(const std::string& relative) const {
    namespace sm = kavri::skill_manifest;
    struct stat expected {};
    ::stat(root_.c_str(), &expected);
    auto root_fd = sm::open_root_fd(root_, expected);
    auto opened = sm::open_manifest_beneath(root_fd.get(), relative);
    std::string data = sm::read_manifest_fd(opened.file_fd.get(), static_cast<std::size_t>(opened.opened.st_size),
                                            kavri::rt::deadline::Deadline::none());
    if (kavri::rt::text::startswith(data, "\xEF\xBB\xBF")) data.erase(0, 3);
    return sm::detail::parse_resolved_manifest(kavri::rt::text::decode_utf8(data),
                                               (std::filesystem::path(root_) / relative).string(), {root_},
                                               std::nullopt);
  }

 private:
  kavri::rt::fsio::TemporaryDirectory tmp_;
  std::string root_;
};

}  // namespace skill_files
