// Tables of command lines against the full tree: the fields one parse stores, the
// exact reasons of usage errors, and the help a command prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tree_fixture.h"

namespace kavri_test_cli {

using Fields = std::vector<std::pair<std::string, argparse::Value>>;

inline argparse::Namespace parsed_ok(const std::vector<std::string>& argv) {
  ParseOutcome r = parse(argv);
  if (!r.ns) ADD_FAILURE() << testing::PrintToString(argv) << ": " << r.err;
  return r.ns.value_or(argparse::Namespace{});
}

// Every field of `fields` is stored with that value.
inline void expect_parse(const std::vector<std::string>& argv, const Fields& fields) {
  const argparse::Namespace ns = parsed_ok(argv);
  for (const auto& [k, v] : fields) {
    const argparse::Value* got = ns.find(k);
    if (got == nullptr) {
      ADD_FAILURE() << k << " missing in " << ns.repr() << " for " << testing::PrintToString(argv);
      continue;
    }
    EXPECT_EQ(*got, v) << k << " in " << ns.repr() << " for " << testing::PrintToString(argv);
  }
}

// argv -> the exact reason of its usage error (exit 2, nothing run).
inline void expect_refusals(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases) {
  for (const auto& [argv, reason] : cases) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(argv);
    EXPECT_FALSE(r.ns.has_value()) << testing::PrintToString(argv);
    EXPECT_EQ(reason_of(r), reason) << testing::PrintToString(argv) << "\n" << r.err;
  }
}

// The help text `argv --help` prints on standard output.
inline std::string help_of(std::vector<std::string> argv) {
  argv.emplace_back("--help");
  ParseOutcome r = parse(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The help lines of one option: its first line and the indented lines that continue
// its explanation, joined by single spaces with the indentation dropped.
inline std::string option_help(const std::string& help, const std::string& option) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= help.size()) {
    const std::size_t end = help.find('\n', at);
    lines.push_back(help.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  auto indent = [](const std::string& line) { return line.find_first_not_of(' '); };
  auto squeeze = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t first = indent(lines[i]);
    if (first == std::string::npos || first != 2 || lines[i].compare(first, option.size(), option) != 0) continue;
    const std::size_t after = first + option.size();
    if (after < lines[i].size() && lines[i][after] != ' ' && lines[i][after] != ',') continue;
    std::string text = lines[i].substr(first);
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::size_t cont = indent(lines[j]);
      if (cont == std::string::npos || cont <= 2) break;
      text += " " + lines[j].substr(cont);
    }
    return squeeze(text);
  }
  return "";
}

}  // namespace kavri_test_cli
