// The kavri block in a Markdown memory file over arbitrary file bytes: a refused
// install leaves the bytes as they were, a successful one leaves exactly one block
// and repeats to the same bytes, and the block it left can always be removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace {

namespace fs = std::filesystem;
namespace sk = kavri::skill;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / ("kavri-fuzz-memory-md-" + std::to_string(::getpid()));
    fs::create_directories(root / "checkout/skills/kavri-agents-md");
    fs::create_directories(root / "proj");
    kavri::rt::fsio::atomic_write(root / "checkout/skills/kavri-agents-md/AGENTS.md", "# kavri\r\n\r\nUse kavri.\n");
    sk::set_bundle_locations_for_testing(sk::BundleLocations{{}, root / "checkout"});
    // Kept beyond the static destructors, which run before this exit handler.
    static const std::string* const leftover = new std::string(root.string());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*leftover, ec);
    });
    return root;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path file = work_dir() / "proj/AGENTS.md";
  const sk::MemoryFileOptions options{.cwd = (work_dir() / "proj").string(), .dry_run = false};
  kavri::rt::fsio::atomic_write(file, bytes);
  try {
    sk::install_md_section("AGENTS.md", "agents-md", options);
  } catch (const kavri::rt::ValueError&) {
    if (kavri::rt::fsio::read_file(file) != bytes) std::abort();
    return 0;
  }
  const std::string installed = kavri::rt::fsio::read_file(file);
  if (count(installed, sk::MARK_BEGIN) != 1 || count(installed, sk::MARK_END) != 1) std::abort();
  sk::install_md_section("AGENTS.md", "agents-md", options);
  if (kavri::rt::fsio::read_file(file) != installed) std::abort();
  sk::uninstall_md_section("AGENTS.md", options);
  return 0;
}
