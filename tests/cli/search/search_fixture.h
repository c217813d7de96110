// Runs `kavri search`, `web-search` and `web-dig` command lines through the real
// command tree and error boundary, with the commands wired to scripted services, in a
// private temporary tree and user configuration directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/process_env_guard.h"
#include "kavri/cli/common.h"
#include "kavri/cli/main.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/cli/search/search.h"
#include "kavri/config/settings.h"
#include "kavri/core/perf.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"

namespace kavri_test_search {

namespace fs = std::filesystem;
namespace argparse = kavri::rt::argparse;
namespace common = kavri::cli::common;
namespace search = kavri::cli::search;
using nlohmann::ordered_json;
using kavri::models::SearchResult;

// What one command line left behind. The status stays 0 when the handler returns normally; run()
// changes it only from a caught ParserExit or SystemExit.
struct Outcome {
  int status = 0;
  std::string out;
  // Log records captured during the run. Warnings and errors that a text-format command logs are
  // checked here, not in `out`.
  std::vector<kavri::rt::log::Record> records;
  std::string err;  // parser refusals

  // Level and message must both match exactly, so a change in wording fails the test; use
  // logged_containing() for a fragment at any level.
  bool logged(kavri::rt::log::Level level, const std::string& message) const {
    for (const auto& r : records)
      if (r.level == level && r.message == message) return true;
    return false;
  }
  bool logged_containing(const std::string& part) const {
    for (const auto& r : records)
      if (r.message.find(part) != std::string::npos) return true;
    return false;
  }
};

inline SearchResult row(std::string path, std::string content = "hit", std::int64_t line = 1, double score = 0.5) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, line, line, score);
}

// The defaults describe a finished page: complete, no reasons and an empty coverage object. A test
// of a degraded page passes false and may leave the reasons empty.
inline search::SearchPage page(std::vector<SearchResult> rows, bool complete = true,
                               std::vector<std::string> reasons = {},
                               ordered_json coverage = ordered_json::object()) {
  search::SearchPage p;
  p.results = std::move(rows);
  p.complete = complete;
  p.degrade_reasons = std::move(reasons);
  p.coverage = std::move(coverage);
  return p;
}

// A temporary directory with its own HOME and user configuration directory.
class SearchCommandTest : public ::testing::Test {
 protected:
  // Moves the whole process into the temporary tree: HOME, the user configuration directory and
  // the working directory are all process-wide, so two of these tests cannot share a process at
  // the same time.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-cli-search-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why it gets the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Symlinks are resolved so that path() yields the same spelling as paths derived from the
    // working directory; the web-dig test compares settings_root with path("work") as strings.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/home/.kavrirc");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    saved_config_dir_ = kavri::config::Settings::USER_CONFIG_DIR();
    kavri::config::detail::set_user_config_dir_for_testing(root_ + "/home/.kavrirc");
    saved_cwd_ = fs::current_path();
    fs::create_directories(root_ + "/work");
    fs::current_path(root_ + "/work");
  }
  // Leaves the tree before deleting it, so the process never stands in a removed directory.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    kavri::config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    fs::remove_all(root_);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent directories and replaces existing content. The stream is a temporary,
  // so the text is flushed and closed when the statement ends, before a following run() reads it.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }

  // One command line through the tree and the boundary; `stdin_text` stands for
  // what the entry attaches from a pipe.
  Outcome run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text = std::nullopt) {
    kavri::rt::log::CaptureSink capture;
    Outcome outcome;
    // Binds the three command names to this fixture's services. The tree is rebuilt for each run,
    // so a service replaced between two runs takes effect in the second.
    auto lookup = [this](std::string_view name) -> common::Handler {
      if (name == "cmd_search") return search::search_handler(services);
      if (name == "cmd_web_search")
        return common::make_handler("cmd_web_search", [this](argparse::Namespace& a) { search::cmd_web_search(a, web); });
      if (name == "cmd_web_dig")
        return common::make_handler("cmd_web_dig", [this](argparse::Namespace& a) { search::cmd_web_dig(a, web); });
      // Other command names get a null handler, since nothing is scripted for them.
      return nullptr;
    };
    ::testing::internal::CaptureStdout();
    try {
      auto root = kavri::cli::parser::build_parser(lookup);
      argparse::Namespace args = root->parse_args(argv, argparse::Namespace{});
      // Tests whether a value is present, not whether it is empty: passing "" still counts as
      // piped input, while the default nullopt leaves the key unset.
      if (stdin_text) args.set("stdin_text", *stdin_text);
      kavri::cli::main::run_handler(common::handler_of(args), args);
    } catch (const argparse::ParserExit& e) {
      // The parser's refusal text travels in the exception, so it lands in `err` and not among the
      // log records.
      outcome.status = e.status;
      outcome.err = e.stderr_text;
    } catch (const kavri::rt::SystemExit& e) {
      outcome.status = e.code();
    }
    // Reached from the normal path and from both catch branches, so an exit by exception also ends
    // the stdout capture and keeps what was printed before it.
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.records = capture.records();
    return outcome;
  }

  // A search entry that records each request and answers with `page`, publishing
  // `report` (when set) as the request's trace report first.
  void script(search::SearchPage page, std::optional<ordered_json> report = ordered_json::object()) {
    // Page and report are captured by value, so one script answers any number of runs.
    services.search = [this, page, report](const search::SearchRequest& request) {
      requests.push_back(request);
      if (report) kavri::perf::publish_trace_report(*report);
      return page;
    };
  }

  search::SearchServices services;
  search::WebServices web;
  // Grows across all runs of a test and is not cleared by run(); an empty list at the end proves
  // that no scripted search was reached.
  std::vector<search::SearchRequest> requests;
  std::string root_;

 private:
  kavri::config::test_support::ProcessEnvGuard env_;
  fs::path saved_config_dir_;
  fs::path saved_cwd_;
};

// Runs a program (git) in `cwd`, failing the test on a non-zero status.
inline std::string sh(const std::vector<std::string>& argv, const std::string& cwd) {
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = cwd;
  const auto result = kavri::rt::process::run(spawn);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // non-void result. The output is therefore returned even after a failure.
  EXPECT_EQ(result.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << result.stderr_data;
  return result.stdout_data;
}

}  // namespace kavri_test_search
