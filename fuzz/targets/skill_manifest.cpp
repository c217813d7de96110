// The SKILL.md reader over arbitrary bytes: the head verdict on the raw bytes, then
// the whole parse (split, safe YAML load, field recovery, field rules) of their
// decoded text. Manifests come from any directory a user names, so nothing here may
// crash, hang or build anything a YAML tag names; every outcome is a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/frontmatter.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sm = kavri::skill_manifest;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sm::prefix_defers_verdict(bytes);
  std::string text = kavri::rt::text::decode_utf8(bytes);
  const auto record = sm::detail::parse_resolved_manifest(text, "/skills/fuzz/SKILL.md", {"/skills"}, std::nullopt);
  if (record.verified != (record.manifest_status == "valid")) __builtin_trap();
  (void)sm::skill_header(record, "all");
  return 0;
}
