// A temporary skill root with real SKILL.md files, read back, decoded and parsed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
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

  // The record of root/<relative>.
  kavri::skill_manifest::SkillRecord read(const std::string& relative) const {
    namespace sm = kavri::skill_manifest;
    const std::string path = (std::filesystem::path(root_) / relative).string();
    std::string data = kavri::rt::fsio::read_file(path);
    if (kavri::rt::text::startswith(data, "\xEF\xBB\xBF")) data.erase(0, 3);
    return sm::detail::parse_resolved_manifest(kavri::rt::text::decode_utf8(data), path, {root_}, std::nullopt);
  }

 private:
  kavri::rt::fsio::TemporaryDirectory tmp_;
  std::string root_;
};

}  // namespace skill_files
