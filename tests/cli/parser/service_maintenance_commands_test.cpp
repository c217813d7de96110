// prepare, serve, tokenize-server, upgrade; status, cache, clean, store, watch, init
// and doctor as users type them: the stored fields and defaults, the refusals with
// their exact reasons, and the texts their help prints.
#include <gtest/gtest.h>

#include "command_table.h"
#include "kavri/config/serve_options.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

// ---------------------------------------------------------------------------
// prepare

TEST(Prepare, DefaultsListsAndTheHiddenProgressOption) {
  Namespace ns = parsed({"prepare"});
  EXPECT_EQ(handler_name(ns), "cmd_prepare");
  expect_only_fields({"prepare"}, {{"path", "."},
                                   {"only", Value()},
                                   {"force", false},
                                   {"text_only", false},
                                   {"vlm_model", Value()},
                                   {"include_patterns", Value()},
                                   {"progress_jsonl", false}});
  expect_fields({"prepare", "report.pdf", "--only", "convert", "--include", "*.log", "--include", "build/**",
                 "--vlm-model", "m", "--force"},
                {{"path", "report.pdf"},
                 {"only", "convert"},
                 {"include_patterns", Value::List{"*.log", "build/**"}},
                 {"vlm_model", "m"},
                 {"force", true}});
  // Combinations the help text forbids are the handler's to refuse.
  expect_fields({"prepare", "--text-only"}, {{"text_only", true}, {"only", Value()}});
  expect_fields({"prepare", "--only", "convert", "--vlm-model", "m"}, {{"only", "convert"}, {"vlm_model", "m"}});
  expect_fields({"prepare", "docs", "--progress-jsonl", "--force"}, {{"progress_jsonl", true}, {"force", true}});
  expect_reasons({
      {{"prepare", "--only", "ocr"}, "argument --only: invalid choice: 'ocr' (choose from 'convert', 'augment')"},
      {{"prepare", "--text"}, "unrecognized arguments: --text"},  // never abbreviated
      {{"prepare", "a", "b"}, "unrecognized arguments: b"},
  });
  const std::string help = parse({"prepare", "--help"}).out;
  EXPECT_EQ(help.find("progress"), std::string::npos) << help;
  EXPECT_NE(help.find("\nExamples:\n"
                      "  kavri prepare ./docs                         convert + augment a tree\n"
                      "  kavri prepare report.pdf --only convert      parse one file, zero VLM/OCR calls\n"
                      "  kavri prepare ./docs --only augment --force  redo VLM/OCR, ignore the cache\n"
                      "\n"
                      "`kavri status` reports what a directory has prepared and what it still owes.\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Exit status: 0 ready; 1 degraded, cancelled, or another prepare holds a lane\n"
                      "this run needed; 2 bad arguments; 4 configuration.\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// serve

TEST(Serve, NetworkOptionsPerAction) {
  const Fields fixed{{"port", 16800}, {"host", "127.0.0.1"}};
  const Fields preserving{{"port", Value()}, {"host", Value()}};
  for (const auto& [action, fields] : std::vector<std::pair<std::string, Fields>>{
           {"run", fixed}, {"install", fixed}, {"start", preserving}, {"restart", preserving}}) {
    Namespace ns = parsed({"serve", action});
    EXPECT_EQ(handler_name(ns), "cmd_serve") << action;
    EXPECT_EQ(ns.at("serve_action"), Value(action));
    expect_fields({"serve", action}, fields);
  }
  EXPECT_EQ(Value(kavri::config::DEFAULT_SERVE_PORT), Value(16800));
  EXPECT_EQ(kavri::config::DEFAULT_SERVE_HOST, "127.0.0.1");
  expect_fields({"serve", "restart", "--port", "9000"}, {{"port", 9000}, {"host", Value()}});
  expect_fields({"serve", "run", "--host", "0.0.0.0", "--port", "-1"}, {{"port", -1}, {"host", "0.0.0.0"}});
  for (const char* action : {"stop", "open", "uninstall"})
    expect_only_fields({"serve", action}, {{"serve_action", action}});
  expect_only_fields({"serve", "status"}, {{"serve_action", "status"}, {"strict", false}});
  expect_fields({"serve", "status", "--strict"}, {{"strict", true}});
  expect_reasons({
      {{"serve", "stop", "--port", "9000"}, "unrecognized arguments: --port 9000"},
      {{"serve", "status", "--host", "h"}, "unrecognized arguments: --host h"},
      {{"serve", "run", "--port", "http"}, "argument --port: invalid int value: 'http'"},
      {{"serve", "reload"},
       "argument {run,start,stop,restart,status,open,install,uninstall}: invalid choice: 'reload' (choose from 'run', "
       "'start', 'restart', 'status', 'open', "
       "'stop', 'install', 'uninstall')"},
  });
}

TEST(Serve, BareGroupPrintsItsHelpOnStandardErrorWithStatusTwo) {
  const GroupRun run = run_stored_handler({"serve"});
  EXPECT_FALSE(run.returned);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, run.help);
  EXPECT_NE(run.err.substr(0, run.err.find("\n\n")).find("{run,start,stop,restart,status,open,install,uninstall} ..."),
            std::string::npos)
      << run.err;
}

TEST(Serve, HelpTexts) {
  expect_helps({
      {{"serve", "run"}, "--port", "HTTP port (default: 16800)"},
      {{"serve", "run"}, "--host", "Bind address (default: 127.0.0.1)"},
      {{"serve", "install"}, "--port", "HTTP port (default: 16800)"},
      {{"serve", "start"}, "--port", "HTTP port (preserves current value when omitted)"},
      {{"serve", "restart"}, "--host", "Bind address (preserves current value when omitted)"},
      {{"serve", "status"}, "--strict", "Return non-zero when management service is down"},
  });
  const auto root = full_tree();
  const std::vector<std::pair<std::vector<std::string>, std::string>> descriptions{
      {{"serve"}, "Management control plane"},
      {{"serve", "install"}, "Install as OS service (launchd/systemd)"},
      {{"serve", "start"},
       "Start the management service as a background process owned by this login session. It does not survive a "
       "reboot \u2014 use `kavri serve install` for that."},
      {{"serve", "status"},
       "Report whether the management service is running and ready.\n"
       "Reports by default; pass --strict to make a not-ready state exit non-zero."},
  };
  for (const auto& [path, text] : descriptions) EXPECT_EQ(parser_at(*root, path)->description(), text) << joined(path);
  // The status description keeps its line break.
  EXPECT_NE(parse({"serve", "status", "--help"}).out.find("running and ready.\nReports by default;"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// tokenize-server and upgrade

TEST(TokenizeServerAndUpgrade, FieldsAndRefusals) {
  expect_only_fields({"tokenize-server", "--socket", "/tmp/t.sock"},
                     {{"socket", "/tmp/t.sock"}, {"backend", "ltp"}, {"log_level", Value()}});
  EXPECT_EQ(handler_name(parsed({"tokenize-server", "--socket", "s"})), "cmd_tokenize_server");
  expect_fields({"tokenize-server", "--socket", "s", "--log-level", "DEBUG"}, {{"log_level", "DEBUG"}});
  expect_reasons({
      {{"tokenize-server"}, "the following arguments are required: --socket"},
      {{"tokenize-server", "--socket", "s", "--backend", "jieba"},
       "argument --backend: invalid choice: 'jieba' (choose from 'ltp')"},
  });
  expect_only_fields({"upgrade"}, {{"no_refresh_codex", false}, {"no_refresh_claude", false}});
  EXPECT_EQ(handler_name(parsed({"upgrade"})), "cmd_upgrade");
  expect_fields({"upgrade", "--no-refresh-claude"}, {{"no_refresh_codex", false}, {"no_refresh_claude", true}});
  expect_helps({
      {{"upgrade"},
       "--no-refresh-codex",
       "Skip best-effort refresh of existing Codex integration files after upgrading."},
      {{"tokenize-server"}, "--backend", "Tokenizer backend (only ltp is supported)"},
  });
  EXPECT_NE(parse({"upgrade", "--help"})
                .out.find("reinstalled through `uv tool install`; kavri co-installed in another uv tool\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// status, cache, clean, store, watch, init, doctor

TEST(Maintenance, DefaultsAndHandlers) {
  struct Case {
    std::vector<std::string> argv;
    const char* handler;
    Fields fields;  // exactly these besides command, func and verbose
  };
  const std::vector<Case> cases{
      {{"status"}, "cmd_status", {{"path", "."}, {"json_output", false}}},
      {{"status", "docs", "--json"}, "cmd_status", {{"path", "docs"}, {"json_output", true}}},
      {{"cache", "stats"}, "cmd_cache", {{"cache_action", "stats"}, {"json_output", false}}},
      {{"cache", "clear"},
       "cmd_cache",
       {{"cache_action", "clear"}, {"yes", false}, {"json_output", false}, {"type", "all"}}},
      {{"cache", "clear", "--type", "telemetry", "--yes"},
       "cmd_cache",
       {{"cache_action", "clear"}, {"yes", true}, {"json_output", false}, {"type", "telemetry"}}},
      {{"clean", "--yes", "--unserved", "--artifacts-only", "--json"},
       "cmd_clean",
       {{"path", "."}, {"artifacts_only", true}, {"unserved", true}, {"yes", true}, {"json_output", true}}},
      {{"store", "trust", "/srv/p"},
       "cmd_store",
       {{"store_action", "trust"}, {"path", "/srv/p"}, {"json_output", false}}},
      {{"watch"}, "cmd_watch", {{"all", false}}},
      {{"watch", "--all"}, "cmd_watch", {{"all", true}}},
      {{"init"}, "cmd_init", {{"path", "."}, {"lang", Value()}}},
      {{"init", "repo", "--lang", "python"}, "cmd_init", {{"path", "repo"}, {"lang", "python"}}},
      {{"doctor", "--strict", "--json"}, "cmd_doctor", {{"path", "."}, {"json_output", true}, {"strict", true}}},
  };
  for (const Case& c : cases) {
    expect_only_fields(c.argv, c.fields);
    EXPECT_EQ(handler_name(parsed(c.argv)), c.handler) << joined(c.argv);
  }
}

TEST(Maintenance, Refusals) {
  expect_reasons({
      {{"cache", "clear", "--type", "pages"},
       "argument --type: invalid choice: 'pages' (choose from 'embed', 'llm', 'rerank', 'web_search', 'web_extract', "
       "'ocr', 'vlm', 'chat_capability', 'telemetry', 'all')"},
      {{"cache", "stats", "--type", "all"}, "unrecognized arguments: --type all"},
      {{"cache", "stats", "--yes"}, "unrecognized arguments: --yes"},
      {{"cache", "drop"}, "argument {stats|clear}: invalid choice: 'drop' (choose from 'stats', 'clear')"},
      {{"store", "trust"}, "the following arguments are required: path"},
      {{"store", "untrust", "d"}, "argument {trust}: invalid choice: 'untrust' (choose from 'trust')"},
      {{"status", "--strict"}, "unrecognized arguments: --strict"},
      {{"init", "--json"}, "unrecognized arguments: --json"},
      {{"watch", "dir"}, "unrecognized arguments: dir"},
      {{"clean", "--yess"}, "unrecognized arguments: --yess"},
  });
  // A bare group prints its own help (placeholder included) on standard error, status 2.
  for (const auto& [group, placeholder] :
       std::vector<std::pair<std::string, std::string>>{{"cache", "{stats|clear}"}, {"store", "{trust}"}}) {
    const GroupRun r = run_stored_handler({group});
    EXPECT_FALSE(r.returned) << group;
    EXPECT_EQ(r.status, 2) << group;
    EXPECT_EQ(r.err, r.help) << group;
    EXPECT_TRUE(r.err.starts_with("usage: kavri " + group + " [-h] [--verbose] " + placeholder + " ...\n")) << r.err;
  }
}

TEST(Maintenance, HelpTexts) {
  expect_helps({
      {{"status"}, "path", "Directory (default: .)"},
      {{"status"}, "--json", "JSON output"},
      {{"cache", "clear"}, "--yes", "Actually clear (without this, only preview)"},
      {{"cache", "clear"}, "--type", "Cache type to clear (default: all)"},
      {{"clean"},
       "--unserved",
       "Remove only orphaned entries and entries of ignored/excluded documents; keep the rest"},
      {{"store", "trust"}, "path", "The store root (the directory holding .kavri/store.json)"},
      {{"watch"}, "--all", "Watch all registered projects (default)."},
      {{"init"}, "--lang", "Skip detection, set language explicitly (e.g. python)"},
      {{"doctor"}, "path", "Project path for config resolution (default: .)"},
      {{"doctor"}, "--strict", "Return exit code 1 when warnings are detected"},
  });
  // Raw layouts keep their lines; the others are re-flowed from one paragraph.
  const std::vector<std::pair<std::vector<std::string>, std::string>> raw{
      {{"status", "--help"},
       "searchable. Read-only counterpart to `kavri prepare`; it lists the tree once\n"
       "and never starts serve.\n"},
      {{"cache", "clear", "--help"},
       "Drop cached entries. Prints what it would clear and exits; pass --yes to clear.\n"
       "Clearing embedding and rerank caches makes the next searches pay full model cost.\n"},
      {{"store", "--help"},
       "or that you trusted: a store that arrived with a clone, a sync or a copy from another\n"
       "machine is not searched or reused until `kavri store trust <dir>`.\n"},
      {{"init", "--help"},
       "retrieval turns on, and create the directory's own derived store at that exact root.\n"
       "Search works without this; init only removes the guesswork.\n"},
      {{"doctor", "--help"},
       "what is not ready plus how to fix it.\n\nReports by default: warnings do not fail. Pass --strict for CI or an "
       "installer,\nwhere a warning should stop the script.\n"},
  };
  for (const auto& [argv, text] : raw) EXPECT_NE(parse(argv).out.find(text), std::string::npos) << joined(argv);
  const auto root = full_tree();
  EXPECT_EQ(parser_at(*root, {"cache"})->description(),
            "Inspect and clear the persistent caches shared across projects.");
  EXPECT_EQ(parser_at(*root, {"store", "trust"})->description(),
            "Register the store rooted at DIR so search serves and prepare reuses its entries.");
  EXPECT_TRUE(parser_at(*root, {"watch"})
                  ->description()
                  ->starts_with("Prepare every registered project in the background, exactly as `kavri serve` does, "
                                "without the HTTP server:"));
}

}  // namespace
