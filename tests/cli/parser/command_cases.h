// Table helpers for the command declaration tests: parse a command line on the tree
// of stand-in handlers and compare fields, usage-error reasons, or what running the
// stored handler ends with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace kavri_test_cli {

using Fields = std::vector<std::pair<std::string, argparse::Value>>;

inline argparse::Namespace parsed(const std::vector<std::string>& argv) {
  ParseOutcome r = parse(argv);
  if (!r.ns) ADD_FAILURE() << argv.front() << ": " << r.err;
  return r.ns.value_or(argparse::Namespace{});
}

inline std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Each field of `fields` holds its value after parsing argv.
inline void expect_fields(const std::vector<std::string>& argv, const Fields& fields) {
  argparse::Namespace ns = parsed(argv);
  for (const auto& [k, v] : fields) {
    const argparse::Value* got = ns.find(k);
    ASSERT_NE(got, nullptr) << k << " missing after `" << joined(argv) << "` in " << ns.repr();
    EXPECT_EQ(*got, v) << k << " after `" << joined(argv) << "` in " << ns.repr();
  }
}

// argv -> the exact reason of its usage error (exit 2, nothing on standard output).
inline void expect_reasons(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases) {
  for (const auto& [argv, reason] : cases) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 2) << joined(argv);
    EXPECT_EQ(r.out, "") << joined(argv);
    EXPECT_EQ(reason_of(r), reason) << joined(argv) << "\n" << r.err;
  }
}

// Parses argv and runs the stored handler; an exit request it throws is the outcome.
// The tree outlives the run: a group's handler prints the help of its parser.
inline ParseOutcome run_parsed(const std::vector<std::string>& argv) {
  const std::unique_ptr<parser::ArgumentParser> root = full_tree();
  ParseOutcome r = parse_with(*root, argv);
  if (!r.ns) return r;
  try {
    common::handler_of(*r.ns)->run(*r.ns);
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.out = e.stdout_text;
    r.err = e.stderr_text;
  }
  return r;
}

}  // namespace kavri_test_cli
