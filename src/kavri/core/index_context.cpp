#include "kavri/core/index_context.h"

#include <system_error>

#include "kavri/rt/fsio.h"

namespace kavri::index_context {

namespace fs = std::filesystem;

fs::path resolve_abs(const std::string& path) {
  const std::string expanded = rt::fsio::expand_user(path.empty() ? std::string(".") : path);
  const fs::path absolute = fs::absolute(fs::path(expanded));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // A link loop or an unreadable component: the lexical form is the best answer.
  if (ec) resolved = absolute.lexically_normal();
  // "dir/" and "dir/." name the directory itself.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

IndexContext resolve_index_context(const std::string& path) {
  IndexContext context;
  context.query_path_abs = resolve_abs(path).string();
  return context;
}

}  // namespace kavri::index_context
