// The memory store reach test.
#include "kavri/core/mem_defaults.h"

#include <string>
#include <system_error>
#include <vector>

#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::mem_defaults {

namespace fs = std::filesystem;

bool reaches_memory_store(const fs::path& path) {
  fs::path p(rt::fsio::expand_user(path.string()));
  std::error_code ec;
  if (!p.is_absolute()) p = fs::absolute(p, ec);
  // Links are followed as far as the path exists; a missing rest stays as written.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::vector<std::string> parts;
  for (const fs::path& part : resolved) {
    const std::string text = part.string();
    if (text.empty() || text == "/") continue;
    parts.push_back(rt::text::casefold(text));
  }
  const std::string store = rt::text::casefold(MEMORY_ROOT_PARTS[0]);
  const std::string mem = rt::text::casefold(MEMORY_ROOT_PARTS[1]);
  if (!parts.empty() && parts.back() == store) return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == store && parts[i + 1] == mem) return true;
  }
  return false;
}

}  // namespace kavri::mem_defaults
