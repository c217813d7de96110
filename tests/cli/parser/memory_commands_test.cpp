// `kavri mem` as hosts and agents type it: the memory address options every
// sub-command shares, the format option that also declares machine output, each
// sub-command's bounds and defaults, and the store administration verbs.
#include <gtest/gtest.h>

#include "parse_table.h"

namespace {

using namespace kavri_test_cli;
using argparse::Value;

const Value NONE;
const Fields NO_ADDRESS{{"workspace", NONE}, {"store", NONE}, {"tenant", NONE}, {"user", NONE}};

Fields with(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

TEST(MemCommand, EveryLeafRunsTheMemoryHandler) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> leaves{
      {{"mem", "recall", "q"}, "recall"},        {{"mem", "record"}, "record"},
      {{"mem", "ingest"}, "ingest"},             {{"mem", "reproject"}, "reproject"},
      {{"mem", "wake"}, "wake"},                 {{"mem", "doctor"}, "doctor"},
      {{"mem", "maintain"}, "maintain"},         {{"mem", "store", "list", "--store", "s"}, "store"},
  };
  for (const auto& [argv, action] : leaves) {
    const argparse::Namespace ns = parsed_ok(argv);
    EXPECT_EQ(ns.at("command"), Value("mem"));
    EXPECT_EQ(ns.at("mem_action"), Value(action));
    EXPECT_EQ(handler_name(ns), "cmd_mem") << action;
  }
}

TEST(MemCommand, BareGroupsPrintTheirHelp) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"mem"}, {"mem", "store"}}) {
    // The group's entry prints the help of its parser: the tree must outlive the run.
    const std::unique_ptr<parser::ArgumentParser> root = full_tree();
    ParseOutcome r = parse_with(*root, argv);
    ASSERT_TRUE(r.ns.has_value()) << r.err;
    try {
      kavri::cli::common::handler_of(*r.ns)->run(*r.ns);
      ADD_FAILURE() << "a bare group ran";
    } catch (const argparse::ParserExit& e) {
      EXPECT_EQ(e.status, 2);
      const std::string usage = argv.size() == 1 ? "usage: kavri mem [-h]" : "usage: kavri mem store [-h]";
      EXPECT_TRUE(e.stderr_text.starts_with(usage)) << e.stderr_text;
    }
  }
}

TEST(MemCommand, FormatDecidesMachineOutput) {
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"mem", "recall", "q"}, {{"output_format", "provider-json"}, {"machine_output", true}}},
      {{"mem", "recall", "q", "--format", "markdown"}, {{"output_format", "markdown"}, {"machine_output", false}}},
      {{"mem", "recall", "q", "--format", "json"}, {{"output_format", "json"}, {"machine_output", true}}},
      {{"mem", "recall", "q", "--format", "json", "--format", "markdown"},
       {{"output_format", "markdown"}, {"machine_output", false}}},
      {{"mem", "recall", "q", "--format", "markdown", "--format", "provider-json"},
       {{"output_format", "provider-json"}, {"machine_output", true}}},
      {{"mem", "wake"}, {{"output_format", "provider-json"}, {"machine_output", true}}},
      {{"mem", "wake", "--format=markdown"}, {{"output_format", "markdown"}, {"machine_output", false}}},
      {{"mem", "record"}, {{"output_format", "json"}, {"machine_output", true}}},
      {{"mem", "ingest", "--format", "json"}, {{"output_format", "json"}, {"machine_output", true}}},
      {{"mem", "reproject"}, {{"machine_output", true}}},
      {{"mem", "maintain"}, {{"machine_output", true}}},
      {{"mem", "store", "sweep", "--store", "s", "--inactive-days", "3"}, {{"machine_output", true}}},
  };
  for (const auto& [argv, fields] : cases) expect_parse(argv, fields);
  // Neither reproject, maintain nor doctor takes a format; doctor is text unless --json.
  for (const char* sub : {"reproject", "maintain", "doctor"})
    EXPECT_FALSE(parsed_ok({"mem", sub}).contains("output_format")) << sub;
  EXPECT_FALSE(parsed_ok({"mem", "doctor"}).contains("machine_output"));
  EXPECT_FALSE(parsed_ok({"mem", "store", "list", "--store", "s"}).contains("output_format"));
}

TEST(MemCommand, RecallAndRecord) {
  expect_parse({"mem", "recall", "where did we deploy"},
               with(NO_ADDRESS, {{"query", "where did we deploy"}, {"max_results", 10}, {"max_context_chars", 96000},
                                 {"mode", NONE}, {"include_workspace_memory", false}, {"reference_at", NONE}}));
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"mem", "recall", "q", "-m", "1"}, {{"max_results", 1}}},
      {{"mem", "recall", "q", "--max-count", "50"}, {{"max_results", 50}}},
      {{"mem", "recall", "q", "--max-context-chars", "200"}, {{"max_context_chars", 200}}},
      {{"mem", "recall", "q", "--max-context-chars", "512000"}, {{"max_context_chars", 512000}}},
      {{"mem", "recall", "q", "--mode", "fast"}, {{"mode", "fast"}}},
      {{"mem", "recall", "q", "--reference-at", "now", "--include-workspace-memory"},
       {{"reference_at", "now"}, {"include_workspace_memory", true}}},
      // Both addresses are kept; the handler decides.
      {{"mem", "recall", "q", "--store", "/s", "--workspace", "/w", "--tenant", "t", "--user", "u"},
       {{"store", "/s"}, {"workspace", "/w"}, {"tenant", "t"}, {"user", "u"}}},
      {{"mem", "record"}, with(NO_ADDRESS, {{"text", NONE}, {"replace", NONE}, {"remove", NONE}})},
      {{"mem", "record", "--text", "x", "--remove", "y"}, {{"text", "x"}, {"remove", "y"}}},
      {{"mem", "record", "--replace", "old", "--text", "new"}, {{"replace", "old"}, {"text", "new"}}},
  };
  for (const auto& [argv, fields] : cases) expect_parse(argv, fields);
  expect_refusals({
      {{"mem", "recall"}, "the following arguments are required: query"},
      {{"mem", "recall", "q", "-m", "0"}, "argument -m/--max-count: must be between 1 and 50, got 0"},
      {{"mem", "recall", "q", "-m", "51"}, "argument -m/--max-count: must be between 1 and 50, got 51"},
      {{"mem", "recall", "q", "--max-context-chars", "199"},
       "argument --max-context-chars: must be between 200 and 512000, got 199"},
      {{"mem", "recall", "q", "--max-context-chars", "512001"},
       "argument --max-context-chars: must be between 200 and 512000, got 512001"},
      {{"mem", "recall", "q", "--mode", "deep"},
       "argument --mode: invalid choice: 'deep' (choose from 'fast', 'normal', 'ultra')"},
      {{"mem", "recall", "q", "--format", "text"},
       "argument --format: invalid choice: 'text' (choose from 'provider-json', 'json', 'markdown')"},
      {{"mem", "recall", "q", "--max"}, "unrecognized arguments: --max"},  // never abbreviated
      {{"mem", "record", "--format", "markdown"}, "argument --format: invalid choice: 'markdown' (choose from 'json')"},
      {{"mem", "record", "--replace", "a", "--remove", "b"}, "argument --remove: not allowed with argument --replace"},
  });
}

TEST(MemCommand, HostHooksAndUpkeep) {
  expect_parse({"mem", "ingest"},
               with(NO_ADDRESS, {{"transcript", NONE}, {"rows", NONE}, {"agent", "agent"}, {"session_id", NONE},
                                 {"source_timezone", NONE}, {"replace_history", false}, {"output_format", "json"},
                                 {"machine_output", true}}));
  expect_parse({"mem", "reproject", "--workspace", "/w"}, {{"workspace", "/w"}, {"machine_output", true}});
  expect_parse({"mem", "wake"}, with(NO_ADDRESS, {{"max_context_chars", 12000}, {"max_memory_chars", 6000}}));
  expect_parse({"mem", "doctor"}, with(NO_ADDRESS, {{"json_output", false}, {"strict", false}}));
  expect_parse({"mem", "maintain"},
               with(NO_ADDRESS, {{"llm_model", ""}, {"rebuild", false}, {"pending", false}, {"machine_output", true}}));
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      // --rows without --session-id, and with --transcript: the handler's rules.
      {{"mem", "ingest", "--rows", "-", "--transcript", "t.jsonl"}, {{"rows", "-"}, {"transcript", "t.jsonl"}}},
      {{"mem", "ingest", "--session-id", "s1", "--agent", "codex", "--source-timezone", "Asia/Shanghai",
        "--replace-history"},
       {{"session_id", "s1"}, {"agent", "codex"}, {"source_timezone", "Asia/Shanghai"}, {"replace_history", true}}},
      {{"mem", "wake", "--max-memory-chars", "0"}, {{"max_memory_chars", 0}}},
      {{"mem", "wake", "--max-memory-chars", "32000", "--max-context-chars", "200"},
       {{"max_memory_chars", 32000}, {"max_context_chars", 200}}},
      {{"mem", "wake", "--max-context-chars", "32000"}, {{"max_context_chars", 32000}}},
      {{"mem", "doctor", "--json", "--strict"}, {{"json_output", true}, {"strict", true}}},
      {{"mem", "maintain", "--pending", "--rebuild", "--user", "u", "--llm-model", "m"},
       {{"pending", true}, {"rebuild", true}, {"user", "u"}, {"llm_model", "m"}}},
      {{"mem", "-v", "maintain"}, {{"verbose", true}}},
  };
  for (const auto& [argv, fields] : cases) expect_parse(argv, fields);
  expect_refusals({
      {{"mem", "wake", "--max-memory-chars", "32001"},
       "argument --max-memory-chars: must be between 0 and 32000, got 32001"},
      {{"mem", "wake", "--max-memory-chars", "-1"}, "argument --max-memory-chars: must be between 0 and 32000, got -1"},
      {{"mem", "wake", "--max-context-chars", "199"},
       "argument --max-context-chars: must be between 200 and 32000, got 199"},
      {{"mem", "wake", "--max-context-chars", "32001"},
       "argument --max-context-chars: must be between 200 and 32000, got 32001"},
      {{"mem", "ingest", "--format", "markdown"}, "argument --format: invalid choice: 'markdown' (choose from 'json')"},
      {{"mem", "reproject", "--format", "json"}, "unrecognized arguments: --format json"},
      {{"mem", "doctor", "--format", "json"}, "unrecognized arguments: --format json"},
      {{"mem", "maintain", "--json"}, "unrecognized arguments: --json"},
      {{"mem", "forget"},
       "argument {recall,record,ingest,reproject,wake,doctor,maintain,store}: invalid choice: 'forget' (choose from 'recall', 'record', 'ingest', 'reproject', "
       "'wake', 'doctor', 'maintain', 'store')"},
  });
}

TEST(MemCommand, StoreAdministration) {
  expect_parse({"mem", "store", "list", "--store", "/s"},
               {{"mem_action", "store"}, {"store_action", "list"}, {"store", "/s"}, {"tenant", NONE}});
  expect_parse({"mem", "store", "resolve", "--store", "/s", "--user", "u", "--tenant", "t"},
               {{"store_action", "resolve"}, {"user", "u"}, {"tenant", "t"}});
  expect_parse({"mem", "store", "purge", "--store", "/s"}, {{"user", NONE}, {"all_users", false}, {"tenant", NONE}});
  expect_parse({"mem", "store", "purge", "--store", "/s", "--user", "u", "--all-users"},
               {{"user", "u"}, {"all_users", true}});
  expect_parse({"mem", "store", "sweep", "--store", "/s", "--inactive-days", "1"}, {{"inactive_days", 1}, {"apply", false}});
  expect_parse({"mem", "store", "sweep", "--store", "/s", "--inactive-days", "36500", "--apply"},
               {{"inactive_days", 36500}, {"apply", true}});
  // The store verbs address a store, never a workspace.
  EXPECT_FALSE(parsed_ok({"mem", "store", "list", "--store", "/s"}).contains("workspace"));
  EXPECT_FALSE(parsed_ok({"mem", "store", "list", "--store", "/s"}).contains("user"));
  expect_refusals({
      {{"mem", "store", "list"}, "the following arguments are required: --store"},
      {{"mem", "store", "purge", "--user", "u"}, "the following arguments are required: --store"},
      {{"mem", "store", "resolve", "--store", "/s"}, "the following arguments are required: --user"},
      {{"mem", "store", "sweep", "--store", "/s"}, "the following arguments are required: --inactive-days"},
      {{"mem", "store", "sweep", "--store", "/s", "--inactive-days", "0"},
       "argument --inactive-days: must be between 1 and 36500, got 0"},
      {{"mem", "store", "sweep", "--store", "/s", "--inactive-days", "36501"},
       "argument --inactive-days: must be between 1 and 36500, got 36501"},
      {{"mem", "store", "list", "--store", "/s", "--workspace", "/w"}, "unrecognized arguments: --workspace /w"},
      {{"mem", "store", "drop", "--store", "/s"},
       "argument {list,resolve,purge,sweep}: invalid choice: 'drop' (choose from 'list', 'resolve', 'purge', 'sweep')"},
  });
}

TEST(MemCommand, HelpTexts) {
  const std::string mem = help_of({"mem"});
  EXPECT_NE(mem.find("{recall,record,ingest,reproject,wake,doctor,maintain,store}"), std::string::npos) << mem;
  std::size_t last = 0;
  for (const char* sub : {"recall", "record", "ingest", "reproject", "wake", "doctor", "maintain", "store"}) {
    const std::size_t at = mem.find("\n    " + std::string(sub) + " ");
    ASSERT_NE(at, std::string::npos) << sub << "\n" << mem;
    EXPECT_GT(at, last) << sub;
    last = at;
  }
  // The one-line description is re-flowed to the help width.
  EXPECT_NE(mem.find("File-backed Agent memory. Everything lives under <workspace>/.kavri/mem; the"), std::string::npos)
      << mem;

  const std::string recall = help_of({"mem", "recall"});
  EXPECT_EQ(option_help(recall, "--tenant"), "--tenant TENANT Tenant id inside --store (default: default)");
  EXPECT_EQ(option_help(recall, "-m"),
            "-m MAX_RESULTS, --max-count MAX_RESULTS Upper bound on returned hits (1-50, default 10); fewer may "
            "return");
  EXPECT_EQ(option_help(recall, "--format"), "--format {provider-json,json,markdown}");
  EXPECT_EQ(option_help(recall, "--reference-at").rfind("--reference-at ISO8601|now Anchor clock", 0), 0u);
  EXPECT_EQ(option_help(help_of({"mem", "ingest"}), "--rows").rfind("--rows PATH|- Instead of --transcript", 0), 0u);
  EXPECT_EQ(option_help(help_of({"mem", "record"}), "--remove"),
            "--remove SUBSTR Delete the one existing entry containing this exact substring");
  // reproject has no description of its own: it shows its help line.
  EXPECT_NE(help_of({"mem", "reproject"}).find("\n\nRebuild dialogue search views from saved sessions without a model\n"),
            std::string::npos);

  for (const char* verb : {"list", "sweep"})
    EXPECT_EQ(option_help(help_of({"mem", "store", verb}), "--tenant"),
              "--tenant TENANT Restrict to one tenant (default: every tenant in the store)")
        << verb;
  for (const char* verb : {"resolve", "purge"})
    EXPECT_EQ(option_help(help_of({"mem", "store", verb}), "--tenant"),
              "--tenant TENANT Tenant id inside --store (default: default)")
        << verb;
}

}  // namespace
