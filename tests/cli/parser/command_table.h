// Tables of command lines against the full tree: the fields a parse stores, the exact
// reason of a refusal, and the declared texts of a parser reached by a command path.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree_fixture.h"

namespace kavri_test_cli {

using Fields = std::vector<std::pair<std::string, argparse::Value>>;

inline argparse::Namespace parsed(const std::vector<std::string>& argv) {
  ParseOutcome r = parse(argv);
  if (!r.ns) ADD_FAILURE() << (argv.empty() ? "" : argv.front()) << ": " << r.err;
  return r.ns.value_or(argparse::Namespace{});
}

inline std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

inline void expect_fields(const std::vector<std::string>& argv, const Fields& fields) {
  const argparse::Namespace ns = parsed(argv);
  for (const auto& [k, v] : fields) {
    const argparse::Value* got = ns.find(k);
    ASSERT_NE(got, nullptr) << k << " missing in `" << joined(argv) << "`: " << ns.repr();
    EXPECT_EQ(*got, v) << k << " in `" << joined(argv) << "`: " << ns.repr();
  }
}

// The parse stores exactly these fields besides `command`, `func` and `verbose`.
inline void expect_only_fields(const std::vector<std::string>& argv, const Fields& fields) {
  expect_fields(argv, fields);
  std::set<std::string> expected{"command", "func", "verbose"};
  for (const auto& [k, v] : fields) expected.insert(k);
  const argparse::Namespace ns = parsed(argv);
  std::set<std::string> got;
  for (const auto& [k, v] : ns.items()) got.insert(k);
  EXPECT_EQ(got, expected) << joined(argv);
}

// argv -> the exact reason of the usage error, which ends the parse with status 2.
inline void expect_reasons(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases) {
  for (const auto& [argv, reason] : cases) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 2) << joined(argv);
    EXPECT_FALSE(r.ns.has_value()) << joined(argv);
    EXPECT_EQ(reason_of(r), reason) << joined(argv) << "\n" << r.err;
  }
}

// The parser a path of command words leads to in root, or null.
inline const argparse::ArgumentParser* parser_at(const argparse::ArgumentParser& root,
                                                 const std::vector<std::string>& path) {
  const argparse::ArgumentParser* at = &root;
  for (const std::string& word : path) {
    const argparse::ArgumentParser* next = nullptr;
    for (const auto& [name, child] : parser::detail::subcommand_choices(*at))
      if (name == word) next = child;
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// A command line whose stored handler is run while its tree lives (a group entry
// prints its own parser's help): what the run asked to print, and that parser's help.
struct GroupRun {
  bool returned = false;
  int status = 0;
  std::string out;
  std::string err;
  std::string help;
};
inline GroupRun run_stored_handler(const std::vector<std::string>& argv) {
  const auto root = full_tree();
  GroupRun r;
  r.help = parser_at(*root, argv)->format_help();
  argparse::Namespace ns = root->parse_args(argv, argparse::Namespace{});
  try {
    common::handler_of(ns)->run(ns);
    r.returned = true;
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.out = e.stdout_text;
    r.err = e.stderr_text;
  }
  return r;
}

// The declared help of one option (or positional, by its dest) of the parser at path.
inline std::optional<std::string> help_of(const argparse::ArgumentParser& root, const std::vector<std::string>& path,
                                          const std::string& option) {
  const argparse::ArgumentParser* p = parser_at(root, path);
  if (p == nullptr) {
    ADD_FAILURE() << "no parser at `" << joined(path) << "`";
    return std::nullopt;
  }
  for (const argparse::Action* a : p->actions()) {
    const bool named = a->is_positional() ? a->dest == option
                                          : std::find(a->option_strings.begin(), a->option_strings.end(), option) !=
                                                a->option_strings.end();
    if (named) return a->help;
  }
  ADD_FAILURE() << option << " not declared on `" << joined(path) << "`";
  return std::nullopt;
}

struct HelpRow {
  std::vector<std::string> path;
  std::string option;
  std::optional<std::string> help;  // none: listed without a help line
};

inline void expect_helps(const std::vector<HelpRow>& rows) {
  const auto root = full_tree();
  for (const HelpRow& row : rows)
    EXPECT_EQ(help_of(*root, row.path, row.option), row.help) << joined(row.path) << " " << row.option;
}

}  // namespace kavri_test_cli
