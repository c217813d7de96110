#include "kavri/cli/handlers.h"

#include <array>
#include <utility>

namespace kavri::cli::handlers {

namespace {

using HandlerFn = void (*)(rt::argparse::Namespace&);

// Name -> implementation. An entry with a null implementation is declared by the
// tree but not built yet. `help` and `completion` belong to the tree itself.
constexpr std::array<std::pair<std::string_view, HandlerFn>, 6> TABLE{{
    {"cmd_search", nullptr},
    {"cmd_source_map", nullptr},
    {"cmd_read_source", nullptr},
    {"cmd_web_search", nullptr},
    {"cmd_web_dig", nullptr},
    {"cmd_ask", nullptr},
}};

}  // namespace

common::Handler built_handler(std::string_view name) {
  for (const auto& [entry, fn] : TABLE) {
    if (entry != name || fn == nullptr) continue;
    return common::make_handler(std::string(entry), fn);
  }
  return nullptr;
}

}  // namespace kavri::cli::handlers
