// Request guards: the visible result bound, the refusal of private targets and
// the fallback identifier of rows that came without one.
#include <system_error>

#include "kavri/config/search_root.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/core/errors.h"
#include "kavri/core/mem_defaults.h"
#include "kavri/core/retrieval_limits.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

namespace fs = std::filesystem;

// The file a target names once "~" is expanded and its links are followed as far
// as it exists; the target itself when resolution fails.
fs::path resolved_target(const std::string& path) {
  std::error_code ec;
  fs::path p(rt::fsio::expand_user(path));
  if (!p.is_absolute()) p = fs::absolute(p, ec);
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p : resolved;
}

}  // namespace

int validate_top_k_bound(const nlohmann::ordered_json& top_k) { return retrieval_limits::validate_top_k(top_k); }

int validate_top_k_bound(std::int64_t top_k) { return retrieval_limits::validate_top_k(top_k); }

void refuse_private_target(const std::string& path, bool memory_store) {
  if (!memory_store && mem_defaults::reaches_memory_store(path)) {
    throw errors::InvalidArgumentsError(
        path + " is an kavri memory store; read it with `kavri mem recall` (it applies forget, retraction and "
               "credential isolation)");
  }
  // The name as given and the file it resolves to are both tested: a link named
  // notes.txt that points at a .env file would otherwise hand its keys to ripgrep.
  if (config::is_local_secret_file(path) || config::is_local_secret_file(resolved_target(path))) {
    throw errors::InvalidArgumentsError(path + " is a local secrets file; kavri never searches it");
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  if (derived_store::in_derived_store(absolute.lexically_normal().generic_string())) {
    throw errors::InvalidArgumentsError(
        path + " is inside kavri's derived store; search the source documents instead (their derived text is "
               "searched with them)");
  }
}

std::string fallback_docid(std::string_view file_path) { return rt::digest::sha1_hex(file_path).substr(0, 8); }

}  // namespace kavri::search
