/*
 * Checks how commands are registered under a parser's selector, listed by group, and suggested
 * when a word is mistyped. Tree builds the root parser and attaches a catalog to the selector
 * before any command is added, so that register_command feeds both the parser and the catalog. The
 * formatter later finds that catalog through the selector and draws the grouped listing from it,
 * while all_names hands the same entries to suggest. The expected listings are spelled out as
 * text, so a change to a summary or a column rule has to be repeated here.
 */
#include "kavri/cli/catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace {

namespace argparse = kavri::rt::argparse;
using namespace kavri::cli::catalog;

// A formatter at a fixed width, so that the help does not depend on the terminal.
argparse::FormatterFactory fixed_width_formatter(int width) {
  // The width is captured by value because the parser keeps the factory and calls it after this
  // function has returned.
  return [width](const std::string& prog) -> std::unique_ptr<argparse::HelpFormatter> {
    return std::make_unique<CatalogHelpFormatter>(prog, 2, 24, width);
  };
}

// A root parser shaped like the real one, with its selector's catalog attached first.
struct Tree {
  std::unique_ptr<argparse::ArgumentParser> root;
  // Points at the action made by root's add_subparsers, so it has to be set again whenever root is
  // replaced. Moving a Tree is fine: the parser sits on the heap and keeps its address.
  argparse::SubParsersAction* selector = nullptr;
  std::shared_ptr<CommandCatalog> catalog;

  explicit Tree(bool with_catalog = true, int width = 78) {
    root = std::make_unique<argparse::ArgumentParser>(argparse::ParserOptions{
        .prog = "kavri",
        .description = "Semantic grep for agents.\n  Local files first.",
        .epilog = "Examples:\n  kavri \"deploy docker\"",
        .formatter_class = fixed_width_formatter(width),
    });
    root->add_argument({"--version"}, {.action = argparse::ActionKind::version, .version = "%(prog)s 0.1.0"});
    selector = &root->add_subparsers({.title = "commands", .dest = "command", .metavar = "COMMAND"});
    // Comes before any add(), since a command registered earlier would not be recorded in this
    // catalog. With false the selector has none, and catalog stays null.
    if (with_catalog) catalog = attach_catalog(*selector);
  }
  argparse::ArgumentParser& add(std::string_view name) {
    // The name must be in TOP_LEVEL_COMMANDS: the lookup gives nullptr for an unknown one, and the
    // next line dereferences the result.
    const CommandInfo* info = top_level_command(name);
    return register_command(*selector, std::string(name), std::string(info->group), {.help = std::string(info->help)});
  }
};

Tree full_tree() {
  Tree t;
  for (const CommandInfo& info : TOP_LEVEL_COMMANDS) t.add(info.name);
  return t;
}

CommandEntry entry(std::string name, std::string group, std::string help, std::vector<std::string> aliases = {}) {
  return CommandEntry{std::move(name), std::move(group), std::move(help), std::move(aliases)};
}

// Guards the static table: unique names, known groups, no empty summary, and 37 commands split 30
// to 7. Adding a command means updating these counts, and also the listings and the name count in
// the tests below.
TEST(CommandTable, ThirtyPorcelainAndSevenPlumbingCommandsWithValidGroups) {
  std::set<std::string_view> names;
  int plumbing = 0;
  for (const CommandInfo& info : TOP_LEVEL_COMMANDS) {
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_NE(std::find(VALID_GROUPS.begin(), VALID_GROUPS.end(), info.group), VALID_GROUPS.end()) << info.name;
    EXPECT_FALSE(info.help.empty()) << info.name;
    plumbing += info.group == PLUMBING;
  }
  EXPECT_EQ(plumbing, 7);
  EXPECT_EQ(TOP_LEVEL_COMMANDS.size() - plumbing, 30u);
  // Compares addresses, not contents: the lookup returns a pointer into the table itself, and its
  // two ends show that the search covers the whole range.
  EXPECT_EQ(top_level_command("gen-stopwords"), &TOP_LEVEL_COMMANDS.front());
  EXPECT_EQ(top_level_command("completion"), &TOP_LEVEL_COMMANDS.back());
  EXPECT_EQ(top_level_command("chrome"), nullptr);
}

// Sections follow a fixed group order, not the order of the table, whose first entry is the
// plumbing command gen-stopwords. The longest label here is read-source, 11 characters, so
// summaries start 11 + 2 = 13 after the indent. That leaves 63 characters for a summary: the one
// for index has exactly 63 and stays whole, while the one for web-dig is cut to 62 plus the
// ellipsis.
TEST(FormatCatalog, AllCommandsGroupedInSectionOrderWithoutPlumbing) {
  Tree t = full_tree();
  EXPECT_EQ(format_catalog(*t.catalog), R"txt(Find evidence
  search       Search local files and documents
  source-map   Print a bounded source navigation map
  read-source  Read a versioned page of source text without model calls
  web-search   Search the public web
  page-search  Search inside one caller-supplied document
  isearch      Search an internal source

Answer questions
  web-dig      Investigate a question on the public web and print only the an…
  chat         Interactive chat REPL (default) or manage conversations
  ask          Run bounded research over local search evidence
  dig          Investigate a question over local evidence and print only the…

Prepare files for search
  prepare      Run preparation stages (convert, augment) on a file or directo…
  index        Convert documents, build the lexical index and token statistics
  clean        Remove rebuildable kavri state and derived text (preview unles…
  store        Manage a project's derived store (trust one created elsewhere)

Internal search sources
  source       List, install, and manage internal search sources

Agent memory
  mem          File-backed Agent memory and conversation profile

Install and integrate
  setup        Set up system dependencies and optional components
  upgrade      Upgrade the installed kavri tool
  mcp          Install kavri-mcp server to AI coding tools
  skill        Install kavri as AI tool skill

Operate kavri
  project      Manage registered projects
  context      Manage project-owned domain context
  serve        Management control plane
  status       Show what a directory has prepared and who maintains it
  cache        Show or clear persistent caches
  watch        Run filesystem watcher (background preparation for registered…
  init         Detect a repo's language and write its project config
  doctor       Check that kavri's dependencies and endpoints are usable

Help and shell
  help         Show the command catalog or one command's help
  completion   Print a shell completion script)txt");
}

TEST(FormatCatalog, ShowAllAddsPlumbingSectionLastAndWidensTheColumn) {
  Tree t = full_tree();
  // The flag is read when the listing is rendered, so setting it after registration is enough.
  t.catalog->show_all = true;
  const std::string out = format_catalog(*t.catalog);
  const std::string head = "Find evidence\n  search           Search local files and documents\n";
  // Porcelain sections shift too, because one column serves the whole listing: tokenize-server has
  // 15 characters, so summaries start at 17 instead of 13.
  EXPECT_EQ(out.substr(0, head.size()), head);
  const std::string tail =
      "Host backends and development tools\n"
      "  gen-stopwords    Generate a project-owned .kavri/stopwords.txt\n"
      "  agent            Inspect local agent run diagnostics\n"
      "  tokenize-server  Run the tokenizer subprocess `kavri serve` spawns\n"
      "  hermes           Hermes plugin tool backend\n"
      "  eval             Evaluate retrieval quality from JSONL dataset\n"
      "  mem-api          Provider-neutral memory JSON API\n"
      "  openclaw         OpenClaw plugin utilities";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The wider column costs summary space. The same text that kept 62 characters and an ellipsis in
  // the default listing now keeps 58.
  EXPECT_NE(out.find("\n  web-dig          Investigate a question on the public web and print only th\u2026\n"),
            std::string::npos);
}

// The listing replaces the parser's own rendering of the selector, COMMAND line included, and is
// indented by two more under the "commands:" title. Groups without a registered command get no
// heading. With labels this short the column falls back to its minimum: search needs 6 + 2 = 8 but
// is padded to 12.
TEST(FormatCatalog, RootHelpShowsGroupedListingInsideTheParsersHelp) {
  Tree t;
  for (std::string_view name : {"search", "ask", "agent", "doctor", "help"}) t.add(name);
  EXPECT_EQ(t.root->format_help(), R"txt(usage: kavri [-h] [--version] COMMAND ...

Semantic grep for agents.
  Local files first.

options:
  -h, --help  show this help message and exit
  --version   show program's version number and exit

commands:
  Find evidence
    search      Search local files and documents

  Answer questions
    ask         Run bounded research over local search evidence

  Operate kavri
    doctor      Check that kavri's dependencies and endpoints are usable

  Help and shell
    help        Show the command catalog or one command's help

Examples:
  kavri "deploy docker"
)txt");
  // Same tree, rendered again: agent was in the catalog all along and is now drawn in the last
  // section. The column stays at 12, since agent is shorter than search.
  t.catalog->show_all = true;
  EXPECT_EQ(t.root->format_help(), R"txt(usage: kavri [-h] [--version] COMMAND ...

Semantic grep for agents.
  Local files first.

options:
  -h, --help  show this help message and exit
  --version   show program's version number and exit

commands:
  Find evidence
    search      Search local files and documents

  Answer questions
    ask         Run bounded research over local search evidence

  Operate kavri
    doctor      Check that kavri's dependencies and endpoints are usable

  Help and shell
    help        Show the command catalog or one command's help

  Host backends and development tools
    agent       Inspect local agent run diagnostics

Examples:
  kavri "deploy docker"
)txt");
}

// Without a catalog, CatalogHelpFormatter must behave just like the formatter it is compared with.
// Both trees use the same prog, texts, indent, help position and width, so a difference can come
// only from the formatter class.
TEST(FormatCatalog, SelectorWithoutCatalogKeepsTheFlatListing) {
  Tree with(false);
  Tree plain(false);
  // The same tree under the parser's own raw-description formatter is the reference.
  plain.root = std::make_unique<argparse::ArgumentParser>(argparse::ParserOptions{
      .prog = "kavri",
      .description = "Semantic grep for agents.\n  Local files first.",
      .epilog = "Examples:\n  kavri \"deploy docker\"",
      .formatter_class = [](const std::string& prog) -> std::unique_ptr<argparse::HelpFormatter> {
        return std::make_unique<argparse::RawDescriptionHelpFormatter>(prog, 2, 24, 78);
      },
  });
  plain.root->add_argument({"--version"}, {.action = argparse::ActionKind::version, .version = "%(prog)s 0.1.0"});
  // The old selector belonged to the parser replaced above, so it is taken anew before add() uses
  // it.
  plain.selector = &plain.root->add_subparsers({.title = "commands", .dest = "command", .metavar = "COMMAND"});
  for (Tree* t : {&with, &plain})
    for (std::string_view name : {"search", "agent"}) t->add(name);
  const std::string help = with.root->format_help();
  EXPECT_EQ(help, plain.root->format_help());
  // The flat listing keeps the COMMAND line that the grouped one drops, which tells the two apart.
  EXPECT_NE(help.find("commands:\n  COMMAND\n    search    Search local files and documents\n"), std::string::npos);
  EXPECT_EQ(help.find("Find evidence"), std::string::npos);
}

TEST(FormatCatalog, EmptyListingsAndTheFormattersLoneLineFeed) {
  CommandCatalog empty;
  EXPECT_EQ(format_catalog(empty), "");

  CommandCatalog only_plumbing;
  only_plumbing.add(entry("agent", "plumbing", "Inspect"));
  EXPECT_EQ(format_catalog(only_plumbing), "");

  CommandCatalog no_plumbing;
  no_plumbing.show_all = true;
  no_plumbing.add(entry("ask", "answer", "Ask"));
  // show_all does not force a plumbing heading: a section without entries is left out even when it
  // is allowed.
  EXPECT_EQ(format_catalog(no_plumbing), "Answer questions\n  ask         Ask");

  // A selector whose catalog renders nothing still gets its line feed.
  Tree t;
  // agent is plumbing and show_all is off, so the catalog has an entry but renders as an empty
  // string.
  t.add("agent");
  CatalogHelpFormatter f("kavri", 2, 24, 78);
  EXPECT_EQ(f.format_action(*t.selector), "\n");
}

TEST(FormatCatalog, SummariesClippedToTheRemainingWidth) {
  CommandCatalog c;
  // Needed for tokenize-server to be listed at all, and its 15 characters are what set the column
  // to 17 for both sections.
  c.show_all = true;
  for (std::string_view name : {"doctor", "tokenize-server"}) {
    const CommandInfo* info = top_level_command(name);
    c.add(entry(std::string(name), std::string(info->group), std::string(info->help)));
  }
  // col 17 and help_width 60 - 4 - 17 - 2 = 37: the cut falls after a space, which goes.
  EXPECT_EQ(format_catalog(c, 60, "  "),
            "  Operate kavri\n"
            "    doctor           Check that kavri's dependencies and\u2026\n"
            "\n"
            "  Host backends and development tools\n"
            "    tokenize-server  Run the tokenizer subprocess `kavri\u2026");

  // Never fewer than 24 characters of summary, however narrow the width.
  CommandCatalog narrow;
  narrow.add(entry("ask", "answer", "Run bounded research over local search evidence"));
  // A width of 10 is used up by the indent and the column, so the floor applies: 23 characters of
  // the summary plus the ellipsis make 24.
  EXPECT_EQ(format_catalog(narrow, 10), "Answer questions\n  ask         Run bounded research ov\u2026");

  // Exactly at the width: whole.
  CommandCatalog fits;
  fits.add(entry("index", "prepare", "Convert documents, build the lexical index and token statistics"));
  EXPECT_EQ(format_catalog(fits),
            "Prepare files for search\n  index       Convert documents, build the lexical index and token statistics");
}

// The ellipsis counts towards the width, so a cut text keeps width - 1 characters: "abcdefg" at 6
// keeps five. Spaces left at the cut are dropped, which is why "abcd  fg" gives "abcd" and the
// ellipsis, one short of 6. At least one character is kept, so widths 1 and 0 both give two
// characters. Four accented letters fit a width of 4 although they take eight bytes in UTF-8.
TEST(FormatCatalog, ClipCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    int width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"abcd  fg", 6, "abcd\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u2026"},
      {"abc", 1, "a\u2026"},
      {"abc", 0, "a\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::clip(c.text, c.width), c.expected) << c.text << " " << c.width;
}

// The column is the longest label plus 2, but no more than 24, and these labels sit around that
// limit. 22 characters give exactly 24.
TEST(FormatCatalog, LabelColumnRules) {
  const std::string label22(22, 'a'), label23(23, 'b'), label24(24, 'c');
  {
    CommandCatalog c;
    c.add(entry(label22, "search", "S"));
    // A blank summary prints the label alone, without padding or trailing spaces.
    c.add(entry("x", "search", "   "));
    EXPECT_EQ(format_catalog(c), "Find evidence\n  " + label22 + "  S\n  x");
  }
  {
    CommandCatalog c;
    c.add(entry(label23, "search", "S"));
    c.add(entry(label24, "search", " T "));
    c.add(entry("x", "search", "U"));
    // The 24-character label would ask for 26, so the cap holds. 23 characters still leave one
    // space before the summary. 24 leave none, so that summary moves to its own line, indented by
    // 2 + 24 = 26, and lines up with the one for x.
    EXPECT_EQ(format_catalog(c), "Find evidence\n  " + label23 + " S\n  " + label24 + "\n" + std::string(26, ' ') +
                                     "T\n  x" + std::string(23, ' ') + "U");
  }
  {
    // The display name with its aliases is the label and sets the column.
    CommandCatalog c;
    c.add(entry("x", "self", "Ex", {"y", "z"}));
    c.add(entry("w", "self", "Wy"));
    EXPECT_EQ(format_catalog(c), "Help and shell\n  x (y, z)    Ex\n  w           Wy");
    // Names come in entry order, each followed directly by its aliases.
    EXPECT_EQ(c.all_names(), (std::vector<std::string>{"x", "y", "z", "w"}));
  }
}

// Entries are keyed by name. Adding a known name overwrites the entry at its old position, group
// included, so search stays first while moving from "search" to "operate".
TEST(Catalog, AddValidatesGroupAndReplacesInPlace) {
  CommandCatalog c;
  c.add(entry("search", "search", "one"));
  c.add(entry("agent", "plumbing", "two"));
  c.add(entry("search", "operate", "three"));
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0], entry("search", "operate", "three"));
  EXPECT_EQ(c.group_of("search"), "operate");
  EXPECT_EQ(c.group_of("nope"), std::nullopt);
  EXPECT_EQ(c.porcelain(), std::vector<CommandEntry>{entry("search", "operate", "three")});
  EXPECT_EQ(c.plumbing(), std::vector<CommandEntry>{entry("agent", "plumbing", "two")});

  // Group names are matched exactly: the capitalised form and the empty string are rejected like
  // an unknown word.
  for (const std::string bad : {"Search", "misc", ""}) {
    try {
      c.add(entry("mine", bad, "x"));
      ADD_FAILURE() << bad;
    } catch (const kavri::rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown command group '" + bad + "' for `kavri mine`");
    }
  }
  // The group is checked before anything is stored, so the failed calls leave no entry for mine.
  EXPECT_EQ(c.entries.size(), 2u);
}

// Hiding works by giving the parser SUPPRESS as its help. The real summary therefore has to
// survive in two other places: the parser's description, for the command's own help, and the
// catalog entry, for a listing with show_all.
TEST(Register, PlumbingIsHiddenButInvocableAndKeepsItsSummaryAsDescription) {
  Tree t;
  t.add("search");
  argparse::ArgumentParser& agent = t.add("agent");
  ASSERT_EQ(t.selector->entries().size(), 2u);
  EXPECT_EQ(t.selector->entries()[0]->help, "Search local files and documents");
  EXPECT_EQ(t.selector->entries()[1]->help, std::string(argparse::SUPPRESS));
  EXPECT_EQ(agent.description(), "Inspect local agent run diagnostics");
  EXPECT_NE(agent.format_help().find("Inspect local agent run diagnostics"), std::string::npos);
  EXPECT_EQ(t.root->parse_args({"agent"}).get_string("command"), "agent");
  EXPECT_EQ(t.catalog->entries[1], entry("agent", "plumbing", "Inspect local agent run diagnostics"));
}

// A blank description is replaced by the help text, taken as it is with its spaces. A description
// with text wins over the help. When there is no help to fall back on, the blank description
// stays.
TEST(Register, DescriptionAliasesAndFurtherOptions) {
  Tree t;
  argparse::ArgumentParser& blank =
      register_command(*t.selector, "one", "search", {.help = "  Summary  ", .description = "   "});
  EXPECT_EQ(blank.description(), "  Summary  ");
  argparse::ArgumentParser& kept =
      register_command(*t.selector, "two", "search", {.help = "Summary", .description = "Own text"});
  EXPECT_EQ(kept.description(), "Own text");
  argparse::ArgumentParser& none = register_command(*t.selector, "three", "self", {.description = "  "});
  EXPECT_EQ(none.description(), "  ");
  // Omitted help reaches both the selector entry and the catalog as an empty string, not as the
  // blank description.
  EXPECT_EQ(t.selector->entries().back()->help, "");
  argparse::ArgumentParser& aliased =
      register_command(*t.selector, "four", "operate", {.aliases = {"4", "iv"}, .help = "Four", .prog = "kavri IV"});
  EXPECT_EQ(aliased.prog(), "kavri IV");
  EXPECT_EQ(t.selector->find("iv"), &aliased);

  ASSERT_EQ(t.catalog->entries.size(), 4u);
  EXPECT_EQ(t.catalog->entries[0].help, "  Summary  ");
  EXPECT_EQ(t.catalog->entries[2], entry("three", "self", ""));
  EXPECT_EQ(t.catalog->entries[3], entry("four", "operate", "Four", {"4", "iv"}));
  // The group lookup goes by main name, so an alias finds nothing here, although the selector
  // resolves it to the parser.
  EXPECT_EQ(t.catalog->group_of("iv"), std::nullopt);
  EXPECT_EQ(t.catalog->all_names(), (std::vector<std::string>{"one", "two", "three", "four", "4", "iv"}));
}

// The parser is created before the catalog validates the group. When the exception arrives, "odd"
// can already be found in the selector but has no catalog entry, so a caller that catches it holds
// a command missing from the listing.
TEST(Register, UnknownGroupFailsAfterAddingTheParserAndWithoutCatalogNothingIsChecked) {
  Tree t;
  t.add("search");
  EXPECT_THROW(register_command(*t.selector, "odd", "Operate", {.help = "x"}), kavri::rt::ValueError);
  EXPECT_NE(t.selector->find("odd"), nullptr);
  EXPECT_EQ(t.catalog->entries.size(), 1u);

  Tree bare(false);
  EXPECT_EQ(catalog_of(*bare.selector), nullptr);
  // Group validation belongs to the catalog, so without one an arbitrary group string is accepted.
  register_command(*bare.selector, "odd", "anything", {.help = "x"});
  EXPECT_NE(bare.selector->find("odd"), nullptr);
}

// A second attach starts empty and carries nothing over: search is still registered with the
// selector but is absent from the new catalog. Code holding the earlier pointer keeps the old
// object, which the selector no longer uses.
TEST(Attach, ReplacesAnEarlierCatalogAndIsSharedWithTheRoot) {
  Tree t;
  t.add("search");
  auto fresh = attach_catalog(*t.selector);
  EXPECT_NE(fresh, t.catalog);
  EXPECT_TRUE(fresh->entries.empty());
  EXPECT_FALSE(fresh->show_all);
  EXPECT_EQ(catalog_of(*t.selector), fresh);

  EXPECT_EQ(catalog_of(*t.root), nullptr);
  // The root gets no catalog by itself. Storing the same shared pointer under CATALOG_ATTR lets
  // catalog_of find it there, so both owners see later changes.
  t.root->attributes()[std::string(CATALOG_ATTR)] = fresh;
  EXPECT_EQ(catalog_of(*t.root), fresh);
}

// The ratio is twice the matched characters over the total length: serch and search share 5 of 11,
// giving 10 / 11. Matching takes the longest common block, then looks to its left and right. For
// tide and diet the first block is "t", at the end of diet, so nothing more can match: 2 / 8.
// Swapped, it starts with "d" and still finds "e": 4 / 8.
TEST(Similarity, MatchesTheGestaltRatio) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
  // Values as Python's difflib.SequenceMatcher(None, a, b).ratio() gives them; the
  // ratio is not symmetric, so the order of the two texts matters.
  const std::vector<Case> cases = {
      {"serch", "search", 0.9090909090909091}, {"hlep", "help", 0.75},
      {"docter", "doctor", 0.8333333333333334}, {"qq", "search", 0.0},
      {"tide", "diet", 0.25},                  {"diet", "tide", 0.5},
      {"abxcd", "abcd", 0.8888888888888888},   {"kavri", "kavri", 1.0},
      {"sorce", "store", 0.8},                 {"isaerch", "search", 0.7692307692307693},
      {"部署", "部署服务", 0.6666666666666666},
  };
  // Compared exactly, without a tolerance, so the arithmetic has to round as the reference does.
  for (const Case& c : cases) EXPECT_EQ(detail::similarity(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

// A name is scored by its similarity to the trimmed, lower-cased word, with a floor when one is a
// prefix of the other. That floor puts gen-stopwords before agent for "gen", though the plain
// ratios are 6 / 16 and 6 / 8. It also works the other way round: "memory" reaches mem at 6 / 9,
// while isearch is refused for "web_search" at 12 / 17. A blank word yields nothing, though an
// empty text is a prefix of every name.
TEST(Suggest, RanksLikeTheReference) {
  Tree t = full_tree();
  const std::vector<std::string> names = t.catalog->all_names();
  ASSERT_EQ(names.size(), 37u);
  using V = std::vector<std::string>;
  // Results computed with difflib's ratio under the same prefix floor, threshold and order.
  const std::vector<std::pair<std::string, V>> cases = {
      {"serch", {"search", "isearch"}},
      {"docter", {"doctor"}},
      {"qq", {}},
      {"se", {"search", "serve", "setup"}},
      {"s", {"search", "serve", "setup"}},
      {"web", {"web-dig", "web-search"}},
      {"watcher", {"watch"}},
      {"memory", {"mem"}},
      {"mem-", {"mem", "mem-api"}},
      {"tokenize", {"tokenize-server"}},
      {"SERVE", {"serve"}},
      {"  Serve ", {"serve"}},
      {"hlep", {"help"}},
      {"sorce", {"source", "store"}},
      {"isaerch", {"isearch", "search"}},
      {"gen", {"gen-stopwords", "agent"}},
      {"d", {"dig", "doctor"}},
      {"readsource", {"read-source", "source"}},
      {"web_search", {"web-search", "search"}},
      {"upgarde", {"upgrade"}},
      {"Convert", {}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(suggest(word, names), expected) << "'" << word << "'";

  // The third argument limits the results; the cases above run with the default, which stops at
  // three.
  EXPECT_EQ(suggest("se", names, 1), V{"search"});
  // Eight commands start with "s"; all tie at the prefix floor and go by name.
  EXPECT_EQ(suggest("s", names, 20),
            (V{"search", "serve", "setup", "skill", "source", "source-map", "status", "store"}));
  // Case is ignored for scoring but kept in the results, and repeated names are not merged. All
  // three tie, so the order is by character code, capitals first.
  EXPECT_EQ(suggest("Mem", {"mem", "MEM", "mem"}), (V{"MEM", "mem", "mem"}));
}

// The message takes one of three shapes, by the number of suggestions: a list for several, a
// single sentence for one, and no hint for none. The word is quoted as typed, spaces and case
// included, even though the matching trims and lower-cases it.
TEST(UnknownCommandMessage, ShapesAndRemovedWords) {
  Tree t = full_tree();
  const CommandCatalog& c = *t.catalog;
  EXPECT_EQ(unknown_command_message("serch", c),
            "'serch' is not an kavri command.\n"
            "Did you mean one of these?\n"
            "    search\n"
            "    isearch\n"
            "Run `kavri help` for the command catalog.");
  EXPECT_EQ(unknown_command_message("docter", c),
            "'docter' is not an kavri command.\n"
            "Did you mean `kavri doctor`?\n"
            "Run `kavri help` for the command catalog.");
  EXPECT_EQ(unknown_command_message("qq", c),
            "'qq' is not an kavri command.\nRun `kavri help` for the command catalog.");
  EXPECT_EQ(unknown_command_message("  ", c),
            "'  ' is not an kavri command.\nRun `kavri help` for the command catalog.");
  EXPECT_EQ(unknown_command_message(" SERVE ", c),
            "' SERVE ' is not an kavri command.\nDid you mean `kavri serve`?\nRun `kavri help` for the command catalog.");
  EXPECT_EQ(unknown_command_message("tokenize", c),
            "'tokenize' is not an kavri command.\nDid you mean `kavri tokenize-server`?\n"
            "Run `kavri help` for the command catalog.");

  // Removed words are looked up before suggestions and get their replacement alone, without the
  // pointer to the catalog. The lookup trims the word, as the chrome case shows, yet the message
  // repeats it untrimmed.
  const std::vector<std::pair<std::string, std::string>> moved = {
      {"convert", "`kavri convert` was removed. Use `kavri prepare --only convert` instead."},
      {"reaugment", "`kavri reaugment` was removed. Use `kavri prepare --only augment --force` instead."},
      {"add", "`kavri add` was removed. Use `kavri project add` instead."},
      {"chrome-site", "`kavri chrome-site` was removed. Use `kavri source site` instead."},
      {" chrome\t", "`kavri  chrome\t` was removed. Use `kavri source site` instead."},
  };
  for (const auto& [word, message] : moved) EXPECT_EQ(unknown_command_message(word, c), message);
  // Unlike suggestions, the lookup of removed words respects case, so "Convert" is treated as an
  // ordinary unknown word.
  EXPECT_EQ(unknown_command_message("Convert", c),
            "'Convert' is not an kavri command.\nRun `kavri help` for the command catalog.");
}

}  // namespace
