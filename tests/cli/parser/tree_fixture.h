// A command tree whose every declared command has a stand-in handler, so that each
// declaration can be parsed as users type it, and the outcome of one parse.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/rt/argparse.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavri_test_cli {

namespace argparse = kavri::rt::argparse;
namespace common = kavri::cli::common;
namespace parser = kavri::cli::parser;

// Each stand-in records its own name in the record under "ran".
inline common::Handler stand_in(std::string_view name) {
  return common::make_handler(std::string(name), [n = std::string(name)](argparse::Namespace& ns) { ns.set("ran", n); });
}

inline std::unique_ptr<parser::ArgumentParser> full_tree() { return parser::build_parser(stand_in); }

// The real tree's completion script for `shell`, written to a file of this test
// process's own: ctest runs the shell tests side by side, and a shell reading a file
// another process is rewriting sees it cut short.
inline std::string script_file(const std::string& shell) {
  struct ScriptDir {
    std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                 ("kavri_completion_shells." + std::to_string(::getpid()));
    ~ScriptDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const ScriptDir scripts;
  std::filesystem::create_directories(scripts.path);
  const std::filesystem::path file = scripts.path / ("kavri." + shell);
  std::ofstream(file) << parser::render_completion(*full_tree(), shell);
  return file.string();
}

struct ParseOutcome {
  std::optional<argparse::Namespace> ns;
  int status = 0;
  std::string out;
  std::string err;
};

inline ParseOutcome parse_with(const parser::ArgumentParser& root, const std::vector<std::string>& argv) {
  ParseOutcome r;
  try {
    r.ns = root.parse_args(argv, argparse::Namespace{});
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.out = e.stdout_text;
    r.err = e.stderr_text;
  }
  return r;
}

inline ParseOutcome parse(const std::vector<std::string>& argv) { return parse_with(*full_tree(), argv); }

// The reason of a usage error: the text after "<prog>: error: " on the last line.
inline std::string reason_of(const ParseOutcome& r) {
  const std::string marker = ": error: ";
  const std::size_t at = r.err.rfind(marker);
  if (at == std::string::npos) return "";
  std::string reason = r.err.substr(at + marker.size());
  if (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

inline std::string handler_name(const argparse::Namespace& ns) {
  common::Handler h = common::handler_of(ns);
  return h ? h->name : "";
}

}  // namespace kavri_test_cli
