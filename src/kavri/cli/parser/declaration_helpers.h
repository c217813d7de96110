// Small pieces the command declarations of cli/parser share: a choice list from
// names and the help layout that keeps a description's own line breaks.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "kavri/rt/argparse.h"

namespace kavri::cli::parser::declare {

namespace argparse = kavri::rt::argparse;

inline std::vector<argparse::Value> choices(std::initializer_list<std::string_view> names) {
  std::vector<argparse::Value> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.emplace_back(n);
  return out;
}

inline argparse::FormatterFactory raw_layout() {
  return argparse::formatter_of<argparse::RawDescriptionHelpFormatter>();
}

}  // namespace kavri::cli::parser::declare
