// Completion tables of a command tree, the exact script layouts, and the scripts of
// the real tree read by real shells.
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"
#include "kavri/rt/process.h"
#include "tree_fixture.h"

namespace {

using namespace kavri_test_cli;
using argparse::ActionKind;
namespace process = kavri::rt::process;

// A small finalized tree: a root option, a command with a hidden option, a hidden
// (plumbing-style) command, a group reached under an alias with a nested group, and
// a command whose -v is taken by another option.
std::unique_ptr<parser::ArgumentParser> small_tree() {
  // Commands are declared first and finalization runs last, because it walks the declared tree to
  // add the verbose option.
  auto root = std::make_unique<parser::ArgumentParser>(argparse::ParserOptions{.prog = "kavri"});
  root->add_argument({"--version"}, {.action = ActionKind::version, .version = "kavri 1"});
  argparse::SubParsersAction& subs =
      root->add_subparsers({.dest = "command", .parser_class = parser::parser_class()});
  argparse::ArgumentParser& search = subs.add_parser("search", {.help = "Search"});
  search.add_argument({"query"}, {});
  search.add_argument({"-m", "--max-count"}, {.help = "Rows"});
  // SUPPRESS takes the option out of the help but leaves it declared, so it still shows up in the
  // completion tables.
  search.add_argument({"--secret"}, {.action = ActionKind::store_true, .help = std::string(argparse::SUPPRESS)});
  subs.add_parser("hermes", {.help = std::string(argparse::SUPPRESS)});
  // The alias makes `src` a second word for the same parser. The tables must list that parser
  // under its primary name alone, or each nested path would appear twice.
  argparse::ArgumentParser& source = subs.add_parser("source", {.aliases = {"src"}, .help = "Sources"});
  argparse::SubParsersAction& source_subs =
      source.add_subparsers({.dest = "source_action", .required = true, .parser_class = parser::parser_class()});
  source_subs.add_parser("list", {.help = "List"});
  argparse::ArgumentParser& site = source_subs.add_parser("site", {.help = "Sites"});
  argparse::SubParsersAction& site_subs =
      site.add_subparsers({.dest = "site_action", .parser_class = parser::parser_class()});
  site_subs.add_parser("author", {.help = "Author"});
  argparse::ArgumentParser& show = subs.add_parser("show", {.help = "Show"});
  // -v is claimed before finalization, which then has to add --verbose without its short form.
  show.add_argument({"-v", "--value"}, {.help = "A value"});
  // This has to follow the last add_parser and add_argument call: a command declared later would
  // miss the verbose option. The root itself gets none, as its row in the expected table shows.
  parser::finalize_command_tree(*root);
  return root;
}

TEST(CompletionTables, EveryPrimaryPathWithItsSortedWords) {
  // The tree is a temporary that dies at the end of this statement, so the tables must own their
  // strings and not point into the parsers.
  const parser::CompletionTables tables = parser::completion_tables(*small_tree());
  // A key is the command path joined by single blanks, with "" for the root, and its value holds
  // subcommands and then options. Sorting goes by character, so "--verbose" comes before "-h"
  // because a dash sorts below a letter.
  const parser::CompletionTables expected{
      // The alias is offered after the root but forms no path; the hidden command is offered.
      {"", {{"hermes", "search", "show", "source", "src"}, {"--help", "--version", "-h"}}},
      {"hermes", {{}, {"--help", "--verbose", "-h", "-v"}}},
      // The hidden option is completed like the others.
      {"search", {{}, {"--help", "--max-count", "--secret", "--verbose", "-h", "-m", "-v"}}},
      // -v belongs to --value here, so finalization added only --verbose.
      {"show", {{}, {"--help", "--value", "--verbose", "-h", "-v"}}},
      {"source", {{"list", "site"}, {"--help", "--verbose", "-h", "-v"}}},
      {"source list", {{}, {"--help", "--verbose", "-h", "-v"}}},
      {"source site", {{"author"}, {"--help", "--verbose", "-h", "-v"}}},
      {"source site author", {{}, {"--help", "--verbose", "-h", "-v"}}},
  };
  EXPECT_EQ(tables, expected);

  const auto arms = parser::detail::case_arms(tables);
  // ASSERT, since front() and arms[4] below would read past the end of a shorter list.
  ASSERT_EQ(arms.size(), expected.size());
  EXPECT_EQ(arms.front(), (std::pair<std::string, std::string>{"", "hermes search show source src --help --version -h"}));
  // The arms keep the key order of the tables: "", hermes, search, show, source, which puts
  // `source` at index 4.
  EXPECT_EQ(arms[4].second, "list site --help --verbose -h -v");
}

// One root command "go" with one option: every fixed line of each layout.
const parser::CompletionTables TINY{
    {"", {{"go"}, {"-h"}}},
    {"go", {{}, {"--fast", "-h"}}},
};

TEST(CompletionScripts, BashLayout) {
  // The text is compared whole, so a changed blank fails too. In the script, `kavri go --f` has
  // the cursor at word 2: the loop reads "go", finds it among the known paths and picks "--fast
  // -h", which compgen narrows to "--fast". A word that forms no known path leaves the path as it
  // was.
  EXPECT_EQ(parser::detail::render_bash(TINY),
            "# kavri bash completion. Install with:\n"
            "#   kavri completion bash > /usr/local/etc/bash_completion.d/kavri\n"
            "_kavri_known_path() {\n"
            "    local needle=\"$1\" candidate\n"
            "    for candidate in '' 'go'; do\n"
            "        [ \"$candidate\" = \"$needle\" ] && return 0\n"
            "    done\n"
            "    return 1\n"
            "}\n"
            "\n"
            "_kavri() {\n"
            "    local cur path next i word\n"
            "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
            "    path=\"\"\n"
            "    i=1\n"
            "    while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
            "        word=\"${COMP_WORDS[$i]}\"\n"
            "        i=$((i + 1))\n"
            "        case \"$word\" in -*) continue ;; esac\n"
            "        if [ -z \"$path\" ]; then next=\"$word\"; else next=\"$path $word\"; fi\n"
            "        if _kavri_known_path \"$next\"; then path=\"$next\"; fi\n"
            "    done\n"
            "    local __kavri_reply=\"\"\n"
            "    case \"$path\" in\n"
            "        \"\") __kavri_reply=\"go -h\" ;;\n"
            "        \"go\") __kavri_reply=\"--fast -h\" ;;\n"
            "    esac\n"
            "    if [ -z \"$__kavri_reply\" ]; then\n"
            "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
            "        return 0\n"
            "    fi\n"
            "    COMPREPLY=( $(compgen -W \"$__kavri_reply\" -- \"$cur\") )\n"
            "}\n"
            "complete -F _kavri kavri\n");
}

TEST(CompletionScripts, ZshLayout) {
  // zsh arrays count from 1, so the walk starts at 2 to pass over the program name. The lookup in
  // known gives an index, or 0 when the path is not there. Candidates go to compadd unfiltered,
  // since zsh does the matching itself.
  EXPECT_EQ(parser::detail::render_zsh(TINY),
            "#compdef kavri\n"
            "# kavri zsh completion. Install with:\n"
            "#   kavri completion zsh > \"${fpath[1]}/_kavri\"\n"
            "_kavri() {\n"
            "    local -a known reply\n"
            "    known=('' 'go')\n"
            "    local path=\"\" word next\n"
            "    local -i i=2\n"
            "    while (( i < CURRENT )); do\n"
            "        word=${words[i]}\n"
            "        (( i++ ))\n"
            "        [[ $word == -* ]] && continue\n"
            "        if [[ -z $path ]]; then next=$word; else next=\"$path $word\"; fi\n"
            "        if (( ${known[(I)$next]} )); then path=$next; fi\n"
            "    done\n"
            "    case \"$path\" in\n"
            "        \"\") reply=(go -h) ;;\n"
            "        \"go\") reply=(--fast -h) ;;\n"
            "    esac\n"
            "    if (( ${#reply} == 0 )); then\n"
            "        _files\n"
            "        return\n"
            "    fi\n"
            "    compadd -- ${reply[@]}\n"
            "}\n"
            "_kavri \"$@\"\n");
}

TEST(CompletionScripts, FishLayoutAndConditions) {
  // fish gets one line per word instead of a walking function, and each line carries the condition
  // under which it applies. The first line turns off file names for the whole command.
  EXPECT_EQ(parser::detail::render_fish(TINY),
            "# kavri fish completion. Install with:\n"
            "#   kavri completion fish > ~/.config/fish/completions/kavri.fish\n"
            "complete -c kavri -f\n"
            "complete -c kavri -n '__fish_use_subcommand' -a 'go'\n"
            "complete -c kavri -n '__fish_use_subcommand' -l 'h'\n"
            "complete -c kavri -n '__fish_seen_subcommand_from go' -l 'fast'\n"
            "complete -c kavri -n '__fish_seen_subcommand_from go' -s 'h'\n");
  // Nested paths chain their words; an option of another shape gives no line.
  const std::string fish = parser::detail::render_fish({{"a b", {{"c"}, {"-xy", "--z"}}}});
  // The row for "a b" stands alone without a row for "a", so the chained condition comes from
  // splitting the key at its blank. "-xy" is neither one dash with one letter nor two dashes, and
  // is dropped.
  EXPECT_EQ(fish,
            "# kavri fish completion. Install with:\n"
            "#   kavri completion fish > ~/.config/fish/completions/kavri.fish\n"
            "complete -c kavri -f\n"
            "complete -c kavri -n '__fish_seen_subcommand_from a ; and __fish_seen_subcommand_from b' -a 'c'\n"
            "complete -c kavri -n '__fish_seen_subcommand_from a ; and __fish_seen_subcommand_from b' -l 'z'\n");
}

TEST(CompletionScripts, UnsupportedShellIsAPlainError) {
  try {
    parser::render_completion(*small_tree(), "tcsh");
    // Reached only if no exception was thrown. An exception of another type is not caught below
    // and fails the test as well.
    FAIL() << "tcsh rendered";
  } catch (const kavri::rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "unsupported shell: tcsh");
  }
}

// ---------------------------------------------------------------------------
// The real tree's scripts, read by the shells they are written for.

std::optional<std::string> find_program(const std::string& name) {
  // Only these directories are tried, in this order, and PATH is not consulted, so a shell
  // installed elsewhere counts as missing.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(p)) return p.string();
  }
  return std::nullopt;
}

process::RunResult run_shell(const std::vector<std::string>& argv) {
  process::SpawnOptions spawn;
  spawn.argv = argv;
  process::RunOptions options;
  // The deadline is a point in time and not a duration, so it is computed anew for each run and
  // every shell start gets its own 30 seconds.
  options.deadline = process::Clock::now() + std::chrono::seconds(30);
  return process::run(spawn, options);
}

TEST(CompletionShells, EveryScriptParses) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const std::optional<std::string> program = find_program(shell);
    if (!program) {
      std::cerr << shell << " is not installed; its script is not checked\n";
      // GTEST_SKIP would end the whole test at the first missing shell; continuing still checks
      // the others.
      continue;
    }
    // With -n the shell reads the script and checks its syntax without executing any command in
    // it.
    process::RunResult r = run_shell({*program, "-n", script_file(shell)});
    // A run without an exit code is mapped to -1 and so fails like a non-zero exit.
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << shell << ": " << r.stderr_data;
    // A warning on stderr fails the script even when the shell exits with 0.
    EXPECT_EQ(r.stderr_data, "") << shell;
  }
}

TEST(CompletionShells, FishCompletesCommandsAndOptions) {
  const std::optional<std::string> fish = find_program("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  const std::string script = script_file("fish");
  auto complete = [&](const std::string& line) {
    // --no-config keeps the user's own completions out of the result. The script path and the line
    // are placed between single quotes, so neither may contain one.
    process::RunResult r = run_shell({*fish, "--no-config", "-c", "source '" + script + "'; complete -C '" + line + "'"});
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
    return r.stdout_data;
  };
  EXPECT_EQ(complete("kavri sea"), "search\n");
  // The query word "q" does not disturb the result, because the fish condition asks only whether
  // `search` was seen on the line.
  EXPECT_EQ(complete("kavri search q --max-c"), "--max-count\n");
  EXPECT_EQ(complete("kavri completion --verb"), "--verbose\n");
}

// zsh reads the script with stand-ins for its completion builtins: compadd prints
// the candidates it is given, _files marks the fall-back to file names.
TEST(CompletionShells, ZshWalksToThePathBeforeTheCursor) {
  const std::optional<std::string> zsh = find_program("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  const std::string script = script_file("zsh");
  // words is pasted into the shell code as the body of an array, so '' there makes an empty word,
  // and current is the 1-based position of the cursor word.
  auto complete = [&](const std::string& words, int current) {
    process::RunResult r = run_shell(
        {*zsh, "-f", "-c",
         "compadd() { shift; print -l -- \"$@\"; }; _files() { print FILES; }; source '" + script +
             "' >/dev/null; words=(" + words + "); CURRENT=" + std::to_string(current) + "; _kavri"});
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
    return r.stdout_data;
  };
  const parser::CompletionTables tables = parser::completion_tables(*full_tree());
  // Builds the expected output in the order the script offers it, subcommands before options, with
  // a line end after each word.
  auto lines = [](const parser::CompletionEntry& e) {
    std::string out;
    for (const auto* group : {&e.subcommands, &e.options})
      for (const std::string& w : *group) out += w + "\n";
    return out;
  };
  EXPECT_EQ(complete("kavri se", 2), lines(tables.at("")));
  // The query word leaves the path at `search`.
  EXPECT_EQ(complete("kavri search some words --max", 5), lines(tables.at("search")));
  // The walk skips "-v" as an option, takes "help" as the path and stops before word 4, so
  // "search" is the word being completed and does not extend the path.
  EXPECT_EQ(complete("kavri -v help search ''", 4), lines(tables.at("help")));
}

}  // namespace
