/*
 * Maps a command name to its handler from two sources: a mutable registry filled at run time and a
 * fixed table of function pointers. The registry is asked first, so a registered handler overrides
 * a table entry of the same name and can supply one whose pointer is null.
 */
#include "kavri/cli/handlers.h"

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kavri/cli/clean/clean.h"
#include "kavri/cli/gen_stopwords/gen_stopwords.h"
#include "kavri/cli/index/index.h"
#include "kavri/cli/search/search.h"
#include "kavri/cli/source_map/source_map.h"
#include "kavri/cli/source_read/source_read.h"
#include "kavri/cli/tokenize_server/tokenize_server.h"

namespace kavri::cli::handlers {

namespace {

using HandlerFn = void (*)(rt::argparse::Namespace&);

// Name -> implementation. An entry with a null implementation is declared by the
// tree but not built yet. `help` and `completion` belong to the tree itself.
constexpr std::array<std::pair<std::string_view, HandlerFn>, 11> TABLE{{
    {"cmd_gen_stopwords", &gen_stopwords::cmd_gen_stopwords},
    {"cmd_search", nullptr},
    {"cmd_source_map", &source_map::cmd_source_map},
    {"cmd_read_source", &source_read::cmd_read_source},
    {"cmd_web_search", nullptr},
    {"cmd_web_dig", nullptr},
    {"cmd_ask", nullptr},
    {"cmd_clean", &clean::cmd_clean},
    {"cmd_bm25_build", &index::cmd_bm25_build},
    {"cmd_tokenize_server", &tokenize_server::cmd_tokenize_server},
    {"cmd_project", &search::cmd_project},
}};

struct Registered {
  std::mutex mu;
  std::map<std::string, common::Handler, std::less<>> handlers;
};

Registered& registered() {
  // Allocated once and never deleted, so the registry stays usable even while other static objects
  // are being destroyed.
  static Registered* instance = new Registered;
  return *instance;
}

}  // namespace

void register_handler(common::Handler handler) {
  if (!handler) return;
  Registered& r = registered();
  std::lock_guard guard(r.mu);
  // The std::move is only a cast, so the name is still readable when the key is looked up; the
  // pointer moves in the assignment that follows.
  r.handlers[handler->name] = std::move(handler);
}

common::Handler built_handler(std::string_view name) {
  {
    Registered& r = registered();
    std::lock_guard guard(r.mu);
    // Returns a shared copy, so a later replacement does not invalidate it.
    if (auto it = r.handlers.find(name); it != r.handlers.end()) return it->second;
  }
  for (const auto& [entry, fn] : TABLE) {
    if (entry != name || fn == nullptr) continue;
    return common::make_handler(std::string(entry), fn);
  }
  return nullptr;
}

}  // namespace kavri::cli::handlers
