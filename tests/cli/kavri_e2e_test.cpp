// Runs the built `kavri` program as a user would and checks what reaches each stream.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/core/phase1_trace.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/process.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace process = kavri::rt::process;

using kavri::test_support::kavri_binary;
using kavri::test_support::KavriRun;

KavriRun kavri(const std::vector<std::string>& args, std::optional<std::string> input = std::string(),
               std::optional<std::vector<std::string>> env = std::nullopt) {
  KavriRun r = kavri::test_support::run_kavri(args, std::nullopt, std::chrono::seconds(30), std::move(env), std::move(input));
  EXPECT_FALSE(r.timed_out);
  return r;
}

class KavriBinary : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << kavri_binary() << "; build the `kavri` target first";
  }
};

TEST_F(KavriBinary, VersionIsProgramNameBlankVersion) {
  KavriRun r = kavri({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("kavri ")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_GT(r.out.size(), std::string("kavri \n").size());
  EXPECT_EQ(r.err, "");
}

TEST_F(KavriBinary, HelpFormsPrintTheGroupedRootHelp) {
  KavriRun help = kavri({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: kavri")) << help.out;
  EXPECT_NE(help.out.find("Help and shell"), std::string::npos);
  EXPECT_NE(help.out.find("Verbose diagnostics on stderr"), std::string::npos);
  EXPECT_TRUE(help.out.ends_with("`kavri help --all` also lists host backends and development tools.\n"));
  EXPECT_EQ(help.err, "");
  // A bare `kavri` and `kavri help` print the same text.
  EXPECT_EQ(kavri({}).out, help.out);
  KavriRun via_command = kavri({"help"});
  EXPECT_EQ(via_command.status, 0);
  EXPECT_EQ(via_command.out, help.out);
}

TEST_F(KavriBinary, MistypedCommandSuggestsOnStderrOnly) {
  KavriRun r = kavri({"hlep"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "'hlep' is not an kavri command.\n"
            "Did you mean `kavri help`?\n"
            "Run `kavri help` for the command catalog.\n");
  // Even when machine output is asked for, a parse failure is no JSON error.
  KavriRun json = kavri({"hlep", "--format", "json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, "");
}

TEST_F(KavriBinary, RemovedCommandNamesItsReplacement) {
  KavriRun r = kavri({"reaugment"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "`kavri reaugment` was removed. Use `kavri prepare --only augment --force` instead.\n");
}

// Removed words are matched exactly, spaces around them aside; everything else gets
// the ordinary message. Each ends with status 2 and nothing on standard output.
TEST_F(KavriBinary, UnknownWordsThroughCommandAndHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Convert"}, "'Convert' is not an kavri command.\nRun `kavri help` for the command catalog.\n"},
      {{" convert "}, "`kavri  convert ` was removed. Use `kavri prepare --only convert` instead.\n"},
      {{"qq"}, "'qq' is not an kavri command.\nRun `kavri help` for the command catalog.\n"},
      {{"SEARCH"}, "'SEARCH' is not an kavri command.\nDid you mean `kavri search`?\nRun `kavri help` for the command "
                   "catalog.\n"},
      {{"help", "chrome"}, "`kavri chrome` was removed. Use `kavri source site` instead.\n"},
      {{"help", "completion", "zsh"}, "'zsh' is not a subcommand of `kavri completion`.\n"},
      {{"help", "--all", "search", "missing"}, "'missing' is not a subcommand of `kavri search`.\n"},
  };
  for (const auto& [args, err] : cases) {
    KavriRun r = kavri(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, err) << args.back();
  }
  // A path of words prints what the command's own --help prints; --all changes nothing there.
  KavriRun own = kavri({"completion", "--help"});
  EXPECT_EQ(kavri({"help", "--all", "completion"}).out, own.out);
  EXPECT_NE(own.out.find("\nExamples:\n  kavri completion zsh  > \"${fpath[1]}/_kavri\"\n"), std::string::npos) << own.out;
}

TEST_F(KavriBinary, UsageErrorsAndBadHelpPathsStayOffStdout) {
  KavriRun prefix = kavri({"--mode", "fast", "help"});
  EXPECT_EQ(prefix.status, 2);
  EXPECT_EQ(prefix.out, "");
  EXPECT_NE(prefix.err.find("kavri: error: --mode is not valid for `kavri help`"), std::string::npos) << prefix.err;

  KavriRun path = kavri({"help", "help", "nothing"});
  EXPECT_EQ(path.status, 2);
  EXPECT_EQ(path.out, "");
  EXPECT_EQ(path.err, "'nothing' is not a subcommand of `kavri help`.\n");
}

TEST_F(KavriBinary, VerboseAddsNoOutputToStdout) {
  KavriRun quiet = kavri({"help", "help"});
  KavriRun verbose = kavri({"-v", "help", "help"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_TRUE(quiet.out.starts_with("usage: kavri help")) << quiet.out;
}

TEST_F(KavriBinary, CompletionScriptsAndTheirUsageErrors) {
  KavriRun bash = kavri({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_TRUE(bash.out.starts_with("# kavri bash completion. Install with:\n")) << bash.out;
  EXPECT_TRUE(bash.out.ends_with("}\ncomplete -F _kavri kavri\n"));
  // The root's arm comes first and offers the commands the program has.
  EXPECT_NE(bash.out.find("\"\") __kavri_reply=\"clean completion gen-stopwords help index project read-source search "), std::string::npos) << bash.out;
  EXPECT_EQ(bash.err, "");
  KavriRun zsh = kavri({"-v", "completion", "zsh"});
  EXPECT_EQ(zsh.status, 0);
  EXPECT_TRUE(zsh.out.starts_with("#compdef kavri\n"));
  EXPECT_TRUE(zsh.out.ends_with("}\n_kavri \"$@\"\n"));
  EXPECT_TRUE(kavri({"completion", "fish"}).out.starts_with(
      "# kavri fish completion. Install with:\n#   kavri completion fish > ~/.config/fish/completions/kavri.fish\n"
      "complete -c kavri -f\n"));

  KavriRun shell = kavri({"completion", "tcsh"});
  EXPECT_EQ(shell.status, 2);
  EXPECT_EQ(shell.out, "");
  EXPECT_TRUE(shell.err.starts_with("usage: kavri completion")) << shell.err;
  EXPECT_TRUE(shell.err.ends_with(
      "kavri completion: error: argument shell: invalid choice: 'tcsh' (choose from 'bash', 'zsh', 'fish')\n"))
      << shell.err;

  KavriRun prefix = kavri({"-m", "5", "completion", "zsh"});
  EXPECT_EQ(prefix.status, 2);
  EXPECT_NE(prefix.err.find("kavri: error: -m is not valid for `kavri completion`\n"), std::string::npos)
      << prefix.err;
}

// A search as a user runs it: a small tree, a private home and the part-of-speech
// tagger's files (the real ones are downloaded by `kavri setup`), no model routes.
class KavriSearch : public KavriBinary {
 protected:
  void SetUp() override {
    KavriBinary::SetUp();
    if (IsSkipped()) return;
    tree_.write("src/config_loader.py",
                "def load_config(path):\n    \"\"\"Read the retry config.\"\"\"\n    retries = 3\n    return retries\n");
    tree_.write("docs/guide.md", "# Retry policy\n\nRetries are configured in src/config_loader.py.\n");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
    home_.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
          entry.starts_with("KAVRI_"))
        continue;
      env_.push_back(entry);
    }
    env_.push_back("HOME=" + home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }
  KavriRun search(std::vector<std::string> args) {
    args.insert(args.begin(), "search");
    return kavri(std::move(args), std::string(), env_);
  }
  // Makes repo a git repository whose one commit holds every file in it.
  static void commit_all(const std::string& repo) {
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "."},
                                          {"commit", "-q", "-m", "init"}}) {
      args.insert(args.begin(), {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"});
      process::SpawnOptions spawn;
      spawn.argv = std::move(args);
      ASSERT_EQ(process::run(spawn).exit_code.value_or(-1), 0) << spawn.argv.back();
    }
  }

  kavri::test_support::TempTree tree_{"kavri-e2e-tree"};
  kavri::test_support::TempTree home_{"kavri-e2e-home"};
  std::vector<std::string> env_;
};

TEST_F(KavriSearch, APageOfEvidenceAnEmptyPageAndTheJsonDocument) {
  KavriRun hit = search({"where are retries configured", tree_.root().string()});
  EXPECT_EQ(hit.status, 0) << hit.err;
  EXPECT_NE(hit.out.find("src/config_loader.py:1:\nL1: def load_config(path):"), std::string::npos) << hit.out;
  EXPECT_NE(hit.out.find("docs/guide.md:1:"), std::string::npos) << hit.out;

  KavriRun miss = search({"zebra xylophone", tree_.root().string()});
  EXPECT_EQ(miss.status, 1) << miss.err;
  EXPECT_EQ(miss.out, "");
  EXPECT_NE(miss.err.find("No results found."), std::string::npos) << miss.err;

  KavriRun json = search({"--json", "--mode", "fast", "load_config", tree_.root().string()});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with(R"x({"results": [{"ref": "src/config_loader.py:1-4")x")) << json.out;

  KavriRun missing_root = search({"retries", (tree_.root() / "nowhere").string()});
  EXPECT_NE(missing_root.status, 0);
  EXPECT_EQ(missing_root.out, "");
}

// A rerank endpoint that accepts the request and never answers costs the search no
// more than its mode's budget: the search ends in a few seconds, the rerank stage
// takes its degrade path, and the page still comes.
TEST_F(KavriSearch, AStalledRerankEndpointHoldsTheSearchNoLongerThanTheModeBudget) {
  kavri::test_support::ModelEndpointServer server;
  for (const char* path : {"/rerank", "/v1/rerank"}) server.script(path, {kavri::test_support::make_stall()});
  std::vector<std::string> env = env_;
  env.push_back("KAVRI_RERANK_URL=" + server.base_url());
  env.push_back("KAVRI_WEB_FAST_BUDGET_S=2");
  const auto started = std::chrono::steady_clock::now();
  KavriRun r = kavri({"search", "--mode", "fast", "--json", "load_config", tree_.root().string()}, std::string(), env);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(server.request_count(), 1u) << "the search never reached the rerank endpoint";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("src/config_loader.py"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Rerank API call failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HttpDeadlineExceededError"), std::string::npos) << r.err;
}

// A final rerank model orders the normal-mode page: the primary model puts the
// code first, the listwise final model puts the guide first, and its order wins.
TEST_F(KavriSearch, AFinalRerankModelOrdersTheNormalPage) {
  using kavri::test_support::Json;
  kavri::test_support::ModelEndpointServer server;
  server.on("/v1/rerank", [](const kavri::test_support::RecordedRequest& req) {
    const Json body = req.json();
    const bool final_pass = body["model"] == "jinaai/jina-reranker-v3";
    Json results = Json::array();
    for (std::size_t i = 0; i < body["documents"].size(); ++i) {
      const bool guide = body["documents"][i].get<std::string>().find("Retry policy") != std::string::npos;
      results.push_back({{"index", i}, {"relevance_score", guide == final_pass ? 0.9 : 0.1}});
    }
    return kavri::test_support::make_json({{"results", results}});
  });
  auto run = [&](bool with_final) {
    std::vector<std::string> env = env_;
    env.push_back("KAVRI_RERANK_URL=" + server.base_url());
    env.push_back("KAVRI_RERANK_API_FORMAT=omlx");
    env.push_back("KAVRI_RERANK_MODEL=bge-reranker-v2-m3");
    if (with_final) env.push_back("KAVRI_FINAL_RERANK_MODEL=jinaai/jina-reranker-v3");
    KavriRun r = kavri({"search", "--mode", "normal", "--json", "where are retries configured", tree_.root().string()},
                       std::string(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    const Json page = Json::parse(r.out);
    return page["results"].empty() ? std::string() : page["results"][0]["ref"].get<std::string>();
  };
  EXPECT_TRUE(run(false).starts_with("src/config_loader.py")) << server.request_count();
  bool final_sent = false;
  for (const auto& req : server.requests("/v1/rerank")) final_sent |= req.json()["model"] == "jinaai/jina-reranker-v3";
  EXPECT_FALSE(final_sent);
  EXPECT_TRUE(run(true).starts_with("docs/guide.md"));
  for (const auto& req : server.requests("/v1/rerank")) final_sent |= req.json()["model"] == "jinaai/jina-reranker-v3";
  EXPECT_TRUE(final_sent);
}

// A folder search leaves out the secret files a named target is refused for, in any
// letter case and through a linked root; .env.production is no local secrets file.
TEST_F(KavriSearch, AFolderSearchLeavesOutTheSecretFilesANamedTargetIsRefusedFor) {
  for (const char* name : {".env", ".ENV", ".Env.Local", ".env.prod.local"})
    tree_.write(std::string("sec/") + name, "SECRET_TOKEN=hidden retrytoken\n");
  tree_.write("sec/.Env.Production", "PUBLIC_SETTING=shown retrytoken\n");
  tree_.write("sec/readme.md", "the retrytoken is rotated daily\n");
  std::filesystem::create_symlink(tree_.path("sec"), tree_.path("linked"));

  KavriRun named = search({"--mode", "fast", "retrytoken", tree_.path("sec/.ENV")});
  EXPECT_EQ(named.status, 2);
  EXPECT_NE(named.err.find("is a local secrets file"), std::string::npos) << named.err;

  for (const std::string& root : {tree_.path("sec"), tree_.path("linked")}) {
    KavriRun folder = search({"--mode", "fast", "retrytoken", root});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out.find("SECRET_TOKEN"), std::string::npos) << folder.out;
    EXPECT_NE(folder.out.find("readme.md:1:"), std::string::npos) << folder.out;
    EXPECT_NE(folder.out.find("PUBLIC_SETTING=shown"), std::string::npos) << folder.out;
  }
}

// --diff over a repository whose changes include a secrets file: that file is left
// out with a warning on standard error, and the other changes are searched.
TEST_F(KavriSearch, DiffLeavesOutAChangedSecretsFileAndSearchesTheRest) {
  const std::string repo = tree_.path("repo");
  tree_.write("repo/.env", "SECRET_TOKEN=old retrytoken\n");
  tree_.write("repo/notes.md", "retrytoken notes\n");
  commit_all(repo);
  tree_.write("repo/.env", "SECRET_TOKEN=new retrytoken\n");
  tree_.write("repo/notes.md", "retrytoken notes, changed\n");

  KavriRun r = search({"--mode", "fast", "--diff", "HEAD", "retrytoken", repo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("SECRET_TOKEN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("retrytoken notes, changed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Skipping changed file " + repo + "/.env: it is a local secrets file"), std::string::npos)
      << r.err;
}

// --diff finds a changed file whose name git would quote, and searches it.
TEST_F(KavriSearch, DiffSearchesChangedFilesWhoseNamesGitQuotes) {
  const std::string repo = tree_.path("repo");
  tree_.write("repo/caf\xc3\xa9.md", "retrytoken menu\n");
  tree_.write("repo/tab\tname.md", "retrytoken tabbed\n");
  commit_all(repo);
  tree_.write("repo/caf\xc3\xa9.md", "retrytoken menu, changed\n");
  tree_.write("repo/tab\tname.md", "retrytoken tabbed, changed\n");

  KavriRun r = search({"--mode", "fast", "--json", "--diff", "HEAD", "retrytoken", repo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("retrytoken menu, changed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("retrytoken tabbed, changed"), std::string::npos) << r.out;
}

// The text page cannot be forged by a file name, nor reach the terminal with the
// escape sequences of a file's text: both are written visibly escaped.
TEST_F(KavriSearch, TheTextPageShowsControlCharactersOfNamesAndLinesEscaped) {
  tree_.write("forge/x.txt:1:\nL1: forged evidence row\n--\nforged.py", "retrytoken planted\n");
  tree_.write("forge/esc.md", "retrytoken \x1b]0;pwned\x07 and \x1b[2K gone\n");

  KavriRun r = search({"--mode", "fast", "retrytoken", tree_.path("forge")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nforged.py"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x.txt:1:\\nL1: forged evidence row\\n--\\nforged.py:1:\nL1: retrytoken planted\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("L1: retrytoken \\x1b]0;pwned\\x07 and \\x1b[2K gone"), std::string::npos) << r.out;
  // JSON already carries both as escaped text.
  KavriRun json = search({"--mode", "fast", "--json", "retrytoken", tree_.path("forge")});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("x.txt:1:\\nL1: forged evidence row"), std::string::npos) << json.out;
}

// A file or a root whose name is not UTF-8 is searched like any other: its row and
// evidence are on the page, the text page names it with its undecodable bytes
// escaped, the JSON page stays valid JSON, and the page is complete.
TEST_F(KavriSearch, NamesThatAreNotUtf8AreSearchedAndShownEscaped) {
  tree_.write("latin/caf\xe9.txt", "retrytoken menu\nsecond line\n");
  tree_.write("latin/plain.txt", "retrytoken plain\n");
  tree_.write("r\xe9/inner.txt", "retrytoken inside\n");
  tree_.write("r\xe9/b\xff.md", "retrytoken bytes\n");

  KavriRun text = search({"--mode", "fast", "retrytoken", tree_.path("latin")});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("caf\\xe9.txt:1:\nL1: retrytoken menu"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("plain.txt:1:"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\xe9'), std::string::npos) << text.out;
  EXPECT_EQ(text.err.find("did not complete"), std::string::npos) << text.err;

  for (const char* mode : {"fast", "normal"}) {
    KavriRun json = search({"--mode", mode, "--json", "retrytoken", tree_.path("latin")});
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::ordered_json page = kavri::rt::json_text::loads(json.out);
    EXPECT_FALSE(page.contains("complete")) << json.out;
    std::vector<std::string> refs;
    for (const auto& row : page.at("results")) refs.push_back(row.at("ref").get<std::string>());
    EXPECT_NE(std::find(refs.begin(), refs.end(), "caf\xef\xbf\xbd.txt:1-2"), refs.end()) << json.out;
    EXPECT_NE(json.out.find("retrytoken menu"), std::string::npos) << json.out;
  }

  KavriRun root = search({"--mode", "fast", "retrytoken", tree_.path("r\xe9")});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_NE(root.out.find("inner.txt:1:\nL1: retrytoken inside"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("b\\xff.md:1:\nL1: retrytoken bytes"), std::string::npos) << root.out;
  EXPECT_EQ(root.err.find("did not complete"), std::string::npos) << root.err;
  // A file named as the root, and the root among others, whose rows show the roots.
  KavriRun named = search({"--mode", "fast", "retrytoken", tree_.path("latin/caf\xe9.txt"), tree_.path("r\xe9")});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("caf\\xe9.txt:1:\nL1: retrytoken menu"), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("r\\xe9/inner.txt:1:"), std::string::npos) << named.out;
}

// A query that is not UTF-8 is the caller's mistake: exit 2 with a message that shows
// it, as a typed error in machine output. After "--" a query may begin with "-".
TEST_F(KavriSearch, TheQueryMustBeUtf8AndMayFollowADoubleDash) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mode", "fast", "retry\xfftoken", tree_.root().string()},
        {"--mode", "fast", "retry\xfftoken config", tree_.root().string()}}) {
    KavriRun bad = search(args);
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("query is not valid UTF-8: 'retry\\xfftoken"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("Unexpected error"), std::string::npos) << bad.err;
  }
  KavriRun json = search({"--json", "retry\xfftoken", tree_.root().string()});
  EXPECT_EQ(json.status, 2) << json.err;
  EXPECT_TRUE(json.out.starts_with(R"({"error": {"code": "INVALID_ARGS", "message": "query is not valid UTF-8: )"))
      << json.out;

  tree_.write("flags/usage.txt", "pass --retrytoken to enable it\n");
  KavriRun dashed = search({"--mode", "fast", "--", "--retrytoken", tree_.path("flags")});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_NE(dashed.out.find("usage.txt:1:\nL1: pass --retrytoken to enable it"), std::string::npos) << dashed.out;
  // Options before the "--" still count.
  KavriRun short_query = search({"-m", "3", "--", "-e", tree_.path("flags")});
  EXPECT_NE(short_query.status, 2) << short_query.err;
  EXPECT_EQ(short_query.err.find("unrecognized arguments"), std::string::npos) << short_query.err;
}

// Ctrl-C or SIGTERM while thousands of piped JSON lines become record snapshots: the
// program stops at once with status 130 instead of finishing the search and
// reporting success, and its snapshot directory is gone.
TEST_F(KavriSearch, AnInterruptStopsAPipedRecordSearchAndRemovesItsSnapshots) {
  std::string lines;
  for (int i = 0; i < 60000; ++i)
    lines += "{\"id\": " + std::to_string(i) + ", \"title\": \"retry policy " + std::to_string(i) +
             "\", \"body\": \"the connection was reset by the peer while the cache lock was held\"}\n";
  const std::string input = home_.write("input.jsonl", lines);
  const std::filesystem::path tmp = home_.path("tmp");
  std::filesystem::create_directory(tmp);
  std::vector<std::string> env;
  for (const std::string& entry : env_)
    if (!entry.starts_with("TMPDIR=")) env.push_back(entry);
  env.push_back("TMPDIR=" + tmp.string());
  auto snapshot_dirs = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("kavri-stdin-records-")) ++n;
    return n;
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const kavri::rt::fsio::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    process::SpawnOptions spawn;
    spawn.argv = {kavri_binary().string(), "search", "--json", "--stdin-format", "jsonl", "connection reset"};
    spawn.cwd = tree_.root();
    spawn.env = env;
    spawn.stdin_mode = process::Stdio::from_fd(in.get());
    spawn.stdout_mode = process::Stdio::devnull();
    spawn.stderr_mode = process::Stdio::devnull();
    process::Child child = process::spawn(spawn);
    const auto give_up = process::Clock::now() + std::chrono::seconds(60);
    while (snapshot_dirs() == 0 && !child.poll_exit() && process::Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(snapshot_dirs(), 1) << "the snapshots were never written";
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    const auto status = child.wait(process::Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running a minute after the signal";
    EXPECT_EQ(status->exit_code, 130);
    EXPECT_EQ(snapshot_dirs(), 0);
  }
}

// More piped records than one search takes: refused as bad input before any snapshot
// is written, as soon as the parser has read one record past the limit (a malformed
// line after it is never reached).
TEST_F(KavriSearch, PipedInputBeyondTheRecordLimitIsRefused) {
  std::string lines;
  for (int i = 0; i <= 100000; ++i) lines += "{\"title\": \"retry " + std::to_string(i) + "\"}\n";
  lines += "{not json\n";
  const std::filesystem::path tmp = home_.path("tmp");
  std::filesystem::create_directory(tmp);
  std::vector<std::string> env;
  for (const std::string& entry : env_)
    if (!entry.starts_with("TMPDIR=")) env.push_back(entry);
  env.push_back("TMPDIR=" + tmp.string());
  for (const std::string format : {"jsonl", "auto"}) {
    KavriRun run = kavri({"search", "--stdin-format", format, "retry"}, lines, env);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("piped input holds more than 100000 records; at most 100000 can be searched at once"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// Piped records are searched with the command's own configuration: -C widens the
// window cut around a match exactly as it does for the same text in a file, and a
// code-mode flag never turns on code localisation for the records.
TEST_F(KavriSearch, PipedRecordsFollowTheCommandsConfiguration) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "plain line " + std::to_string(i) + (i == 20 ? " quasar" : "") + "\\n";
  const std::string record = "{\"title\": \"notes\", \"body\": \"" + body + "\"}\n";
  const auto content_lines = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"search", "--json", "--mode", "fast", "--stdin-format", "jsonl", "quasar"};
    args.insert(args.end(), extra.begin(), extra.end());
    const KavriRun run = kavri(args, record, env_);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto doc = kavri::rt::json_text::loads(run.out);
    EXPECT_EQ(doc["results"].size(), 1u) << run.out;
    const std::string content = doc["results"][0]["content"].get<std::string>();
    EXPECT_NE(content.find("quasar"), std::string::npos) << content;
    return std::count(content.begin(), content.end(), '\n') + 1;
  };
  const auto narrow = content_lines({"-C", "1"});
  const auto wide = content_lines({"-C", "10"});
  EXPECT_EQ(narrow, 3);  // the match line and one line either side, as for a file
  EXPECT_EQ(wide, 21);
  const KavriRun plain = kavri({"search", "--json", "--mode", "fast", "--stdin-format", "jsonl", "quasar"}, record, env_);
  const KavriRun code = kavri({"search", "--json", "--mode", "fast", "--stdin-format", "jsonl", "--lang", "python",
                               "quasar"}, record, env_);
  EXPECT_EQ(code.status, plain.status) << code.err;
  EXPECT_EQ(code.out, plain.out);
}

// The opt-in replay capture: the same page, and a one-case trace that loads back
// through every gate with the request's stage observations and fusion passes.
TEST_F(KavriSearch, ReplayCaptureKeepsThePageAndPublishesALoadableTrace) {
  namespace p1 = kavri::phase1_trace;
  kavri::test_support::TempTree capture_dir("kavri-e2e-replay");
  for (const char* mode : {"fast", "normal"}) {
    const std::vector<std::string> args{"--json", "--mode", mode, "where are retries configured",
                                        tree_.root().string()};
    KavriRun plain = search(args);
    std::vector<std::string> captured_args = args;
    const std::string dir = capture_dir.path(mode);
    captured_args.insert(captured_args.begin(), {"--phase1-replay-dir", dir});
    KavriRun captured = search(captured_args);
    EXPECT_EQ(captured.status, plain.status) << captured.err;
    EXPECT_EQ(captured.out, plain.out);

    std::vector<std::filesystem::path> runs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) runs.push_back(entry.path());
    ASSERT_EQ(runs.size(), 1u) << mode;
    const p1::LoadedTrace trace = p1::load_phase1_trace(runs[0]);
    EXPECT_EQ(trace.manifest.at("trace_id"), runs[0].filename().string());
    ASSERT_EQ(trace.cases.size(), 1u);
    const auto& c = trace.cases[0];
    EXPECT_EQ(c.at("query").at("text"), "where are retries configured");
    EXPECT_EQ(c.at("request").at("mode"), mode);
    EXPECT_FALSE(c.at("fusion_passes").empty()) << mode;
    std::set<std::string> stages;
    for (const auto& o : c.at("stage_observations")) stages.insert(o.at("stage").get<std::string>());
    for (const char* stage : {"acquire", "phase1_input", "fusion_final", "page"}) EXPECT_TRUE(stages.count(stage)) << stage;
    const auto& candidates = c.at("fusion_passes").at(0).at("candidates");
    ASSERT_FALSE(candidates.empty());
    EXPECT_FALSE(candidates.at(0).at("file_path").get<std::string>().starts_with("/"));
  }
  KavriRun two_roots = search({"--phase1-replay-dir", capture_dir.path("two"), "retries", tree_.path("src"),
                               tree_.path("docs")});
  EXPECT_EQ(two_roots.status, 2) << two_roots.err;
  EXPECT_FALSE(std::filesystem::exists(capture_dir.path("two")));
  KavriRun piped = kavri({"search", "--phase1-replay-dir", capture_dir.path("piped"), "retries"}, "retries = 3\n", env_);
  EXPECT_EQ(piped.status, 2) << piped.err;
  EXPECT_NE(piped.err.find("not of piped input"), std::string::npos) << piped.err;
  EXPECT_FALSE(std::filesystem::exists(capture_dir.path("piped")));
}

}  // namespace
