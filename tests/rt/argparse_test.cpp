/*
 * Pins down the argument parser by comparing literal texts: help and usage layout, the repr of
 * parsed namespaces, error messages and exit status. Parsers come from search_parser, make_tree or
 * declarations inside a test; argument vectors go in, and either a Namespace comes back or a
 * ParserExit is thrown whose stored texts are compared. Where the expected text wraps, the width
 * is fixed through the formatter factory from columns(), so the result does not depend on the
 * terminal. Field order within a repr is part of the expectation, so these strings also record
 * when defaults, parsed values and sub-command values are stored.
 */
#include "kavri/rt/argparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri::rt::argparse {
namespace {

// Expected texts below are what CPython 3.11's argparse prints for the same parsers.

template <class F = HelpFormatter>
FormatterFactory columns(int cols) {
  // The factory runs later, whenever a parser needs a formatter, so cols is captured by value. The
  // width passed on is two less than the terminal width, as argparse does: columns(80) wraps at 78
  // and columns(52) at 50. The 2 and 24 are the indent step and the largest column at which help
  // text may start.
  return [cols](const std::string& prog) -> std::unique_ptr<HelpFormatter> {
    return std::make_unique<F>(prog, 2, 24, cols - 2);
  };
}

// Builds a fresh copy of the parser that the search tests share, differing only in wrapping width.
// The order of the add_argument calls fixes the field order in the reprs of an ordinary parse, so
// moving one breaks the expected strings as well as the help text.
std::unique_ptr<ArgumentParser> search_parser(int cols = 80) {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "kv search",
                                                       .description = "Search local files and documents",
                                                       .formatter_class = columns(cols),
                                                       .allow_abbrev = false});
  p->add_argument({"query"}, {.help = "Search query"});
  // A '*' positional that matches nothing takes its default, so the default is itself a list. Code
  // reading path can then call get_list whether or not roots were given.
  p->add_argument({"path"}, {.nargs = '*',
                             .default_value = Value(Value::List{"."}),
                             .help = "Roots to search (default: the current directory)"});
  // The default is already an integer, so it needs no conversion and prints as max_count=10
  // without quotes.
  p->add_argument({"-m", "--max-count"},
                  {.default_value = 10, .type = int_type(), .help = "Maximum number of results to print"});
  p->add_argument({"--mode"}, {.default_value = "fast",
                               .choices = std::vector<Value>{"fast", "deep"},
                               .help = "Retrieval mode"});
  p->add_argument({"-v", "--verbose"}, {.action = ActionKind::store_true, .help = "Verbose diagnostics on stderr"});
  // The explicit dest stores the flag as json_output; derived from the option string it would be
  // json.
  p->add_argument({"--json"}, {.action = ActionKind::store_true, .help = "Print JSON", .dest = "json_output"});
  // With no default the field is None until the first -g; after that each occurrence adds one
  // element, so `-g a -g b` gives ['a', 'b'].
  p->add_argument({"-g", "--glob"},
                  {.action = ActionKind::append,
                   .help = "Include or exclude files matching GLOB; may be repeated, later globs take precedence "
                           "over earlier ones",
                   .metavar = "GLOB"});
  // A SUPPRESS help text hides the option from usage and help, but it still parses and still has a
  // field, which is why secret=None shows up in the reprs.
  p->add_argument({"--secret"}, {.help = std::string(SUPPRESS)});
  return p;
}

// Usage at width 78, also used as the prefix of the expected error output. Once the usage does not
// fit on one line, options and positionals are laid out as separate blocks, so query starts a new
// line although there is room after [-g GLOB]. Continuation lines are indented by 17, the length
// of "usage: kv search ".
const char* const kSearchUsage =
    "usage: kv search [-h] [-m MAX_COUNT] [--mode {fast,deep}] [-v] [--json]\n"
    "                 [-g GLOB]\n"
    "                 query [path ...]\n";

// Runs a parse and returns the UsageExit/HelpExit it throws.
template <class Fn>
ParserExit exit_of(Fn fn) {
  // An exception of another type is not caught here and fails the calling test.
  try {
    fn();
  } catch (const ParserExit& e) {
    // Returning the base type by value slices a UsageExit down to its ParserExit part. The callers
    // need no more than status, stdout_text and stderr_text.
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. Its status of -1 matches neither the 0 of help and version nor the 2 of a usage
  // error.
  ADD_FAILURE() << "no ParserExit thrown";
  return ParserExit(-1, "", "");
}

// Help text starts at column 24 in both widths. `-g GLOB, --glob GLOB` is 20 characters, and with
// an indent of 2 and a gap of 2 it just fits beside its help. The longer -m invocation does not,
// so its help moves to the next line.
TEST(ArgparseHelp, SearchParserAtTwoWidths) {
  EXPECT_EQ(search_parser(80)->format_help(),
            std::string(kSearchUsage) +
                "\n"
                "Search local files and documents\n"
                "\n"
                "positional arguments:\n"
                "  query                 Search query\n"
                "  path                  Roots to search (default: the current directory)\n"
                "\n"
                "options:\n"
                "  -h, --help            show this help message and exit\n"
                "  -m MAX_COUNT, --max-count MAX_COUNT\n"
                "                        Maximum number of results to print\n"
                "  --mode {fast,deep}    Retrieval mode\n"
                "  -v, --verbose         Verbose diagnostics on stderr\n"
                "  --json                Print JSON\n"
                "  -g GLOB, --glob GLOB  Include or exclude files matching GLOB; may be\n"
                "                        repeated, later globs take precedence over earlier\n"
                "                        ones\n");
  // Width 50 leaves 26 columns for help text. The line "repeated, later globs take" is exactly 26
  // characters, so an off-by-one in the wrapping would show up here.
  EXPECT_EQ(search_parser(52)->format_help(),
            "usage: kv search [-h] [-m MAX_COUNT]\n"
            "                 [--mode {fast,deep}] [-v]\n"
            "                 [--json] [-g GLOB]\n"
            "                 query [path ...]\n"
            "\n"
            "Search local files and documents\n"
            "\n"
            "positional arguments:\n"
            "  query                 Search query\n"
            "  path                  Roots to search (default:\n"
            "                        the current directory)\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and\n"
            "                        exit\n"
            "  -m MAX_COUNT, --max-count MAX_COUNT\n"
            "                        Maximum number of results\n"
            "                        to print\n"
            "  --mode {fast,deep}    Retrieval mode\n"
            "  -v, --verbose         Verbose diagnostics on\n"
            "                        stderr\n"
            "  --json                Print JSON\n"
            "  -g GLOB, --glob GLOB  Include or exclude files\n"
            "                        matching GLOB; may be\n"
            "                        repeated, later globs take\n"
            "                        precedence over earlier\n"
            "                        ones\n");
}

// Covers how the value count is drawn: a fixed count repeats the metavar, '?' puts it in brackets,
// and '+' shows one required item followed by optional ones. Usage names an option by its first
// string, here -c, while the options list gives both. An argument without help prints just its
// invocation line.
TEST(ArgparseHelp, UsageOfNargsFormsAndEmptyHelps) {
  // allow_abbrev is left at its default here, unlike in search_parser, so the rows below can use
  // shortened option names.
  ArgumentParser p({.prog = "ab", .formatter_class = columns(80)});
  p.add_argument({"--max-count"}, {.type = int_type()});
  p.add_argument({"--mode"});
  p.add_argument({"-c", "--count"}, {.action = ActionKind::count});
  p.add_argument({"--pair"}, {.nargs = 2});
  // Three outcomes are possible: no --opt gives the default 'D', `--opt=z` gives 'z', and a bare
  // --opt with no value to take gives the constant 'C'.
  p.add_argument({"--opt"}, {.nargs = '?', .const_value = "C", .default_value = "D"});
  // This option and the next write to the same field and set no default, so color has three
  // states: None when neither is given, otherwise True or False.
  p.add_argument({"--color"}, {.action = ActionKind::store_const, .const_value = true, .dest = "color"});
  p.add_argument({"--no-color"}, {.action = ActionKind::store_const, .const_value = false, .dest = "color"});
  p.add_argument({"items"}, {.nargs = '+'});
  EXPECT_EQ(p.format_help(),
            "usage: ab [-h] [--max-count MAX_COUNT] [--mode MODE] [-c] [--pair PAIR PAIR]\n"
            "          [--opt [OPT]] [--color] [--no-color]\n"
            "          items [items ...]\n"
            "\n"
            "positional arguments:\n"
            "  items\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --max-count MAX_COUNT\n"
            "  --mode MODE\n"
            "  -c, --count\n"
            "  --pair PAIR PAIR\n"
            "  --opt [OPT]\n"
            "  --color\n"
            "  --no-color\n");

  struct Case {
    std::vector<std::string> args;
    std::string expect;  // Namespace repr, or the error message
  };
  // `--mo` is a prefix of --mode alone, while `--m` also fits --max-count and is refused. `--pair
  // a i` and `--opt i` both take the i as an option value, which leaves nothing for the required
  // items. `-ccc` counts three occurrences in one token, but `--count=2` fails because a counter
  // accepts no value.
  const Case cases[] = {
      {{"--mo", "x", "i"},
       "Namespace(max_count=None, mode='x', count=None, pair=None, opt='D', color=None, items=['i'])"},
      {{"--m", "1", "i"}, "ambiguous option: --m could match --max-count, --mode"},
      {{"--max=4", "i"}, "Namespace(max_count=4, mode=None, count=None, pair=None, opt='D', color=None, items=['i'])"},
      {{"-ccc", "i"}, "Namespace(max_count=None, mode=None, count=3, pair=None, opt='D', color=None, items=['i'])"},
      {{"--pair", "a", "b", "i", "j"},
       "Namespace(max_count=None, mode=None, count=None, pair=['a', 'b'], opt='D', color=None, items=['i', 'j'])"},
      {{"--pair", "a", "i"}, "the following arguments are required: items"},
      {{"--opt", "i"}, "the following arguments are required: items"},
      {{"--opt=z", "i"}, "Namespace(max_count=None, mode=None, count=None, pair=None, opt='z', color=None, items=['i'])"},
      {{"--no-color", "i"},
       "Namespace(max_count=None, mode=None, count=None, pair=None, opt='D', color=False, items=['i'])"},
      {{"--count=2", "i"}, "argument -c/--count: ignored explicit argument '2'"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = p.parse_args(c.args).repr();
    } catch (const UsageExit& e) {
      // A usage error carries the bare message apart from the full stderr text, so the table can
      // list short messages while the next check confirms how usage, program name and message are
      // joined.
      got = e.message;
      EXPECT_EQ(e.stderr_text, p.format_usage() + "ab: error: " + e.message + "\n");
    }
    EXPECT_EQ(got, c.expect) << c.args[0];
  }
}

// Lines may break after a hyphen inside a word and after a double dash between words. At width 38,
// "self-contained long-running state--" takes 35 columns and "kept." would make it 40, so the
// break falls behind the dashes.
TEST(ArgparseHelp, WrapsAtHyphensAndDashes) {
  ArgumentParser p({.prog = "w",
                    .description = "A well-known, rg-aligned re-index of self-contained long-running state--kept.",
                    .formatter_class = columns(40)});
  // The invocation with its indent and gap takes 17 columns, leaving 21 for help.
  // "extraordinarily-long-" fills those exactly, so the long identifier is split at its hyphens
  // and not in the middle of a part. The dashes that start `--yes` are no break point.
  p.add_argument({"--clean"}, {.help = "Remove rebuildable kavri state and derived text (preview unless --yes) with "
                                       "extraordinarily-long-hyphenated-identifiers"});
  EXPECT_EQ(p.format_help(),
            "usage: w [-h] [--clean CLEAN]\n"
            "\n"
            "A well-known, rg-aligned re-index of\n"
            "self-contained long-running state--\n"
            "kept.\n"
            "\n"
            "options:\n"
            "  -h, --help     show this help\n"
            "                 message and exit\n"
            "  --clean CLEAN  Remove rebuildable\n"
            "                 kavri state and\n"
            "                 derived text (preview\n"
            "                 unless --yes) with\n"
            "                 extraordinarily-long-\n"
            "                 hyphenated-\n"
            "                 identifiers\n");
}

TEST(ArgparseHelp, WidthComesFromColumns) {
  const char* old = std::getenv("COLUMNS");
  // The text is copied because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("COLUMNS", "40", 1);
  // The environment must be set before the formatter is constructed. COLUMNS=40 gives a width of
  // 38, and the help column becomes 38 - 20 = 18, below the usual limit of 24.
  HelpFormatter f("x");
  EXPECT_EQ(f.width(), 38);
  EXPECT_EQ(f.max_help_position(), 18);
  ::setenv("COLUMNS", "junk", 1);
  // A value that is not a number must fall back to some usable width; the check leaves open which
  // one.
  EXPECT_GT(HelpFormatter("x").width(), 0);
  // The environment belongs to the whole process, so it is put back for later tests, including the
  // case where the variable was not set. The checks above use EXPECT, which carries on after a
  // failure, so this code is still reached.
  if (saved)
    ::setenv("COLUMNS", saved->c_str(), 1);
  else
    ::unsetenv("COLUMNS");
}

// Runs the rows one after another on a single parser, mixing successful parses with usage errors.
TEST(ArgparseParse, SearchParserTable) {
  auto p = search_parser();
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  // The fields that stay at their defaults in many rows; rows that change one of them spell out
  // the full text.
  const std::string tail = "verbose=False, json_output=False, glob=None, secret=None)";
  // `-vm3` is a cluster: the flag -v, then -m with the attached value 3. `-1` counts as a
  // positional because no option of this parser looks like a negative number. For a lone `-m` the
  // missing value is reported, not the missing query, since the option fails before the check for
  // required arguments.
  const Case cases[] = {
      {{"q"}, "Namespace(query='q', path=['.'], max_count=10, mode='fast', " + tail},
      {{"q", "src", "tests", "-m", "5"}, "Namespace(query='q', path=['src', 'tests'], max_count=5, mode='fast', " + tail},
      {{"-m5", "q"}, "Namespace(query='q', path=['.'], max_count=5, mode='fast', " + tail},
      {{"--max-count=7", "q"}, "Namespace(query='q', path=['.'], max_count=7, mode='fast', " + tail},
      {{"q", "--", "-x", "-y"}, "Namespace(query='q', path=['-x', '-y'], max_count=10, mode='fast', " + tail},
      {{"q", "-1"}, "Namespace(query='q', path=['-1'], max_count=10, mode='fast', " + tail},
      {{"q", "--secret", "s"},
       "Namespace(query='q', path=['.'], max_count=10, mode='fast', verbose=False, json_output=False, glob=None, "
       "secret='s')"},
      {{"-vm3", "q"},
       "Namespace(query='q', path=['.'], max_count=3, mode='fast', verbose=True, json_output=False, glob=None, "
       "secret=None)"},
      {{"-g", "a", "-g", "b", "q"},
       "Namespace(query='q', path=['.'], max_count=10, mode='fast', verbose=False, json_output=False, "
       "glob=['a', 'b'], secret=None)"},
      {{"q", "--mode", "bogus"}, "argument --mode: invalid choice: 'bogus' (choose from 'fast', 'deep')"},
      {{"q", "-m", "ten"}, "argument -m/--max-count: invalid int value: 'ten'"},
      // Abbreviations are off on this parser.
      {{"--max", "q"}, "unrecognized arguments: --max"},
      {{}, "the following arguments are required: query"},
      {{"q", "-x"}, "unrecognized arguments: -x"},
      {{"-m"}, "argument -m/--max-count: expected one argument"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = p->parse_args(c.args).repr();
    } catch (const UsageExit& e) {
      got = e.message;
      // Usage errors exit with status 2 and write to stderr alone, whereas help and version exit
      // with 0 and write to stdout.
      EXPECT_EQ(e.status, 2);
      EXPECT_EQ(e.stderr_text, std::string(kSearchUsage) + "kv search: error: " + e.message + "\n");
      EXPECT_EQ(e.stdout_text, "");
    }
    // One row has no arguments, so its label cannot come from args[0].
    EXPECT_EQ(got, c.expect) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// An intermixed parse handles options first and binds the collected positionals afterwards, so
// query and path come last in its repr. In an ordinary parse, query and the '*' path are both
// bound at the first run of positionals, path to nothing, so a later `src` has no argument left to
// take it.
TEST(ArgparseParse, IntermixedBindsPositionalsAfterOptions) {
  auto p = search_parser();
  EXPECT_EQ(p->parse_intermixed_args({"q", "--mode", "deep", "src", "-v", "tests"}).repr(),
            "Namespace(max_count=10, mode='deep', verbose=True, json_output=False, glob=None, secret=None, "
            "query='q', path=['src', 'tests'])");
  // The ordinary parse takes one unbroken run of positionals only.
  EXPECT_EQ(exit_of([&] { p->parse_args({"q", "--mode", "deep", "src"}); }).stderr_text,
            std::string(kSearchUsage) + "kv search: error: unrecognized arguments: src\n");
  auto known = p->parse_known_intermixed_args({"q", "--bogus", "src"});
  // As argparse does: a positional run broken by an unknown option ends the binding.
  EXPECT_EQ(known.extras, (std::vector<std::string>{"--bogus", "src"}));
  // path keeps its default because `src` went to the extras together with the unknown option.
  EXPECT_EQ(known.ns.get_list("path"), (Value::List{"."}));
  EXPECT_EQ(exit_of([&] { p->parse_intermixed_args({"-v"}); }).stderr_text,
            std::string(kSearchUsage) + "kv search: error: the following arguments are required: query\n");

  // A sub-command hands the rest of the line to another parser, which cannot be combined with
  // collecting positionals first. The call is refused even for an empty argument list.
  ArgumentParser with_subs({.prog = "x"});
  with_subs.add_subparsers();
  EXPECT_THROW(with_subs.parse_intermixed_args({}), TypeError);
}

// "--" ends the options in both kinds of parse; only that first "--" is dropped, so a
// later one, or a token that looks like an option, is a positional value as given.
TEST(ArgparseParse, DoubleDashEndsOptionsInEveryParse) {
  auto p = search_parser();
  struct Case {
    std::vector<std::string> args;
    std::string query;
    Value::List path;
  };
  // `-- -- x` drops the first marker and binds the second as the query. In `q src --` the dropped
  // marker has nothing behind it, so path holds just src.
  const Case cases[] = {
      {{"--", "-e", "."}, "-e", {"."}},
      {{"--", "--all"}, "--all", {"."}},
      {{"--", "-m", "5"}, "-m", {"5"}},
      {{"-m", "3", "--", "--mode=deep", "src"}, "--mode=deep", {"src"}},
      {{"q", "--", "-x", "--"}, "q", {"-x", "--"}},
      {{"--", "--", "x"}, "--", {"x"}},
      {{"q", "--", "--"}, "q", {"--"}},
      {{"q", "src", "--"}, "q", {"src"}},
  };
  for (const auto& c : cases) {
    // The two parses bind positionals in different ways, so each row must give the same fields
    // through both.
    for (bool intermixed : {false, true}) {
      Namespace ns = intermixed ? p->parse_intermixed_args(c.args) : p->parse_args(c.args);
      // front() requires a non-empty list, which holds for the rows above; a new row must keep to
      // that.
      const std::string where = c.args.front() + (intermixed ? " (intermixed)" : "");
      EXPECT_EQ(ns.get_string("query"), c.query) << where;
      EXPECT_EQ(ns.get_list("path"), c.path) << where;
      // Shows that `--mode=deep` after the marker was taken as text and did not set the option.
      EXPECT_EQ(ns.get_string("mode"), "fast") << where;
    }
  }
  // Options before the "--" still count; options may also follow the query.
  Namespace mixed = p->parse_intermixed_args({"q", "-m", "4", "--", "-v"});
  // The -m before the marker is applied, while the -v after it lands in path and leaves verbose
  // false.
  EXPECT_EQ(mixed.get_int("max_count"), 4);
  EXPECT_FALSE(mixed.get_bool("verbose"));
  EXPECT_EQ(mixed.get_list("path"), (Value::List{"-v"}));
  // An option's attached value may itself be "--".
  EXPECT_EQ(p->parse_args({"q", "--mode=fast", "--secret=--"}).get_string("secret"), "--");
  // The marker itself is not a positional value, so on its own it leaves query unfilled.
  EXPECT_EQ(exit_of([&] { p->parse_intermixed_args({"--"}); }).stderr_text,
            std::string(kSearchUsage) + "kv search: error: the following arguments are required: query\n");
}

// A command's "--" is left for the command's own parser, which then reads what
// follows as positionals.
TEST(ArgparseParse, DoubleDashReachesTheSubcommand) {
  ArgumentParser root({.prog = "kv"});
  // Only the root knows -v. If the root were to read past the command's marker, v would turn True
  // and query would lose its value.
  root.add_argument({"-v"}, {.action = ActionKind::store_true});
  auto& subs = root.add_subparsers({.dest = "command"});
  ArgumentParser& search = subs.add_parser("search");
  search.add_argument({"query"});
  search.add_argument({"path"}, {.nargs = '*'});
  EXPECT_EQ(root.parse_args({"search", "--", "-v", "-x"}).repr(),
            "Namespace(v=False, command='search', query='-v', path=['-x'])");
  // The search parser drops the first marker and keeps the second as a path, while the -v before
  // the command word still belongs to the root.
  EXPECT_EQ(root.parse_args({"-v", "search", "q", "--", "--"}).repr(),
            "Namespace(v=True, command='search', query='q', path=['--'])");
  // A "--" before the command word is the root's own: the command still reads its
  // arguments afresh.
  EXPECT_EQ(root.parse_args({"--", "search", "q", "src"}).repr(),
            "Namespace(v=False, command='search', query='q', path=['src'])");
}

TEST(ArgparseParse, ParseKnownArgsFillsAGivenNamespace) {
  auto p = search_parser();
  // Fields already in the namespace win over argument defaults, so mode stays 'deep' although the
  // parser's default is 'fast'. Fields unknown to the parser, such as extra, are carried through.
  Namespace given;
  given.set("mode", Value("deep"));  // present fields keep their value over defaults
  given.set("extra", Value(std::int64_t{1}));
  KnownArgs r = p->parse_known_args({"q", "--other", "x"}, given);
  EXPECT_EQ(r.ns.get_string("mode"), "deep");
  EXPECT_EQ(r.ns.get_int("extra"), 1);
  EXPECT_EQ(r.ns.get_string("query"), "q");
  // The unknown option does not claim x as its value. x becomes an extra of its own because path
  // was already bound, to its default, along with q.
  EXPECT_EQ(r.extras, (std::vector<std::string>{"--other", "x"}));
}

// A command tree like the one the cli builds: version, titled selector with
// aliases, a hidden entry, nested required selector and defaults at each level.
struct Tree {
  // Holds the root on the heap so that returning or moving a Tree does not relocate the parser.
  // subs and index are non-owning pointers into the tree under root and must not be used after it
  // is gone.
  std::unique_ptr<ArgumentParser> root;
  SubParsersAction* subs = nullptr;
  ArgumentParser* index = nullptr;
};

// The raw formatter on the root keeps the line break and indentation of the description. The
// children with visible help name their own formatter, which fixes their width as well.
Tree make_tree() {
  Tree t;
  t.root = std::make_unique<ArgumentParser>(ParserOptions{.prog = "kv",
                                                       .description = "Agent-first search\n  indented line kept",
                                                       .epilog = "Run `kv help COMMAND` for more.\n",
                                                       .formatter_class = columns<RawDescriptionHelpFormatter>(80)});
  // %(prog)s is replaced by the parser's program name, so the output is "kv 1.2.3".
  t.root->add_argument({"--version"}, {.action = ActionKind::version, .version = "%(prog)s 1.2.3"});
  t.root->add_argument({"-v", "--verbose"},
                       {.action = ActionKind::store_true, .default_value = false, .help = "Verbose diagnostics on stderr"});
  // The title gives the selector its own help section instead of a place under the positional
  // arguments. The metavar stands in for the list of names in usage and in the invalid choice
  // error, while dest names the field.
  t.subs = &t.root->add_subparsers({.title = "commands", .dest = "command", .metavar = "COMMAND"});
  // Both names lead to the same parser, but the command field stores the word as typed, so `ix
  // status` gives command='ix'.
  t.index = &t.subs->add_parser("index", {.aliases = {"ix"}, .help = "Build the index", .formatter_class = columns(80)});
  // set_defaults can name fields that have no argument here. func carries a handler as an opaque
  // value, which prints as <object>; verbose set to false at this level replaces what the root
  // parsed.
  t.index->set_defaults({{"func", Value::opaque(std::string("index-handler"))}, {"verbose", false}});
  t.index->add_argument({"--force"}, {.action = ActionKind::store_true, .help = "Rebuild from scratch"});
  // Without a metavar the choices stand in the usage as {status}, while the missing-argument error
  // falls back to the dest, index_command.
  auto& isubs = t.index->add_subparsers({.dest = "index_command", .required = true});
  auto& status = isubs.add_parser("status", {.help = "Show index status", .formatter_class = columns(80)});
  // With a SUPPRESS default the field is written only when -v is given at this level. An ordinary
  // false default would also store a value when the flag is absent.
  status.add_argument({"-v", "--verbose"}, {.action = ActionKind::store_true, .default_value = Value(SUPPRESS)});
  // Hidden from the help listing, yet the name is still accepted and still appears among the
  // choices of the invalid choice error.
  auto& plumb = t.subs->add_parser("plumb", {.help = std::string(SUPPRESS)});
  plumb.set_defaults({{"func", Value::opaque(std::string("plumb-handler"))}});
  auto& completion = t.subs->add_parser("completion", {.help = "Print a shell completion script", .formatter_class = columns(80)});
  completion.add_argument({"shell"}, {.choices = std::vector<Value>{"bash", "zsh", "fish"}, .help = "Target shell"});
  return t;
}

TEST(ArgparseTree, HelpTexts) {
  Tree t = make_tree();
  // argparse 3.11 would print "plumb ==SUPPRESS==" here; a hidden entry is left out.
  EXPECT_EQ(t.root->format_help(),
            "usage: kv [-h] [--version] [-v] COMMAND ...\n"
            "\n"
            "Agent-first search\n"
            "  indented line kept\n"
            "\n"
            "options:\n"
            "  -h, --help     show this help message and exit\n"
            "  --version      show program's version number and exit\n"
            "  -v, --verbose  Verbose diagnostics on stderr\n"
            "\n"
            "commands:\n"
            "  COMMAND\n"
            "    index (ix)   Build the index\n"
            "    completion   Print a shell completion script\n"
            "\n"
            "Run `kv help COMMAND` for more.\n");
  // Without a title the selector is listed under the positional arguments. The sections share one
  // help column: `-h, --help` is the widest entry, and 2 + 10 + 2 puts it at 14.
  EXPECT_EQ(t.index->format_help(),
            "usage: kv index [-h] [--force] {status} ...\n"
            "\n"
            "positional arguments:\n"
            "  {status}\n"
            "    status    Show index status\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "  --force     Rebuild from scratch\n");
  ParserExit v = exit_of([&] { t.root->parse_args({"--version"}); });
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.stdout_text, "kv 1.2.3\n");
  // --help exits as soon as it is reached, so `--bogus` behind it is not reported. The text
  // matches the index parser's own help even though the alias was typed.
  ParserExit h = exit_of([&] { t.root->parse_args({"ix", "--help", "--bogus"}); });
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.stdout_text, t.index->format_help());
  EXPECT_EQ(h.stderr_text, "");
}

TEST(ArgparseTree, SubcommandDefaultsAndErrors) {
  Tree t = make_tree();
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // repr, or stderr text
  };
  // The selector on the root is optional, so an empty line gives command=None; the one under index
  // is required, and the error comes from the index parser with its own usage. func follows the
  // fields of declared arguments, since defaults without an argument are filled in after them. The
  // plumb row keeps the root's verbose because plumb sets no default for it.
  const Case cases[] = {
      {{}, "Namespace(verbose=False, command=None)"},
      {{"index", "status"}, "Namespace(verbose=False, command='index', force=False, index_command='status', func=<object>)"},
      {{"ix", "status", "-v"}, "Namespace(verbose=True, command='ix', force=False, index_command='status', func=<object>)"},
      // The chosen command's defaults overwrite what the parent parsed.
      {{"-v", "index", "status"},
       "Namespace(verbose=False, command='index', force=False, index_command='status', func=<object>)"},
      {{"plumb"}, "Namespace(verbose=False, command='plumb', func=<object>)"},
      {{"index"},
       "usage: kv index [-h] [--force] {status} ...\n"
       "kv index: error: the following arguments are required: index_command\n"},
      {{"nope"},
       "usage: kv [-h] [--version] [-v] COMMAND ...\n"
       "kv: error: argument COMMAND: invalid choice: 'nope' (choose from 'index', 'ix', 'plumb', 'completion')\n"},
      {{"completion", "tcsh"},
       "usage: kv completion [-h] {bash,zsh,fish}\n"
       "kv completion: error: argument shell: invalid choice: 'tcsh' (choose from 'bash', 'zsh', 'fish')\n"},
      {{"completion"},
       "usage: kv completion [-h] {bash,zsh,fish}\n"
       "kv completion: error: the following arguments are required: shell\n"},
      // A token the sub-command leaves over is reported by the root.
      {{"index", "status", "--bogus"},
       "usage: kv [-h] [--version] [-v] COMMAND ...\nkv: error: unrecognized arguments: --bogus\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = t.root->parse_args(c.args).repr();
    } catch (const UsageExit& e) {
      // Full stderr text is compared here, because the usage line shows which parser of the tree
      // raised the error.
      got = e.stderr_text;
    }
    EXPECT_EQ(got, c.expect) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  Namespace ns = t.root->parse_args({"plumb"});
  // The type asked for must match the one stored, here the std::string wrapped by Value::opaque.
  EXPECT_EQ(ns.get_opaque<std::string>("func"), "plumb-handler");
  EXPECT_FALSE(ns.contains("force"));  // a field the chosen command does not define is absent
  EXPECT_THROW(ns.get_string("force"), KeyError);
  // The field exists but holds a boolean; a wrong type raises TypeError, which keeps it apart from
  // the KeyError of an absent field.
  EXPECT_THROW(ns.get_string("verbose"), TypeError);
}

TEST(ArgparseTree, IntrospectionForCompletionAndCatalog) {
  Tree t = make_tree();
  ASSERT_EQ(t.root->subparsers(), t.subs);
  std::vector<std::string> names;
  // Iteration follows registration order, with an alias right behind its command. The map
  // therefore has four names, while entries() below has three items, one per command.
  for (const auto& [name, child] : t.subs->name_map()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"index", "ix", "plumb", "completion"}));
  EXPECT_EQ(t.subs->find("ix"), t.index);
  EXPECT_EQ(t.subs->find("index"), t.index);
  EXPECT_EQ(t.index->prog(), "kv index");
  // An ASSERT, because the next lines index into entries() and must not run if it is shorter.
  ASSERT_EQ(t.subs->entries().size(), 3u);
  EXPECT_EQ(t.subs->entries()[1]->dest, "plumb");
  EXPECT_TRUE(t.subs->entries()[1]->help_suppressed());

  EXPECT_TRUE(t.subs->attributes().empty());
  // Callers can attach their own data to an action under a string key. The values are std::any, so
  // reading one back needs the exact stored type: 42 is an int, and another type in the cast would
  // throw.
  t.subs->attributes()["_kavri_catalog"] = 42;
  EXPECT_EQ(std::any_cast<int>(t.subs->attributes().at("_kavri_catalog")), 42);

  std::vector<std::string> opts;
  // The help option comes first because the parser registers it itself before the declared
  // arguments. The selector has no option strings and so adds nothing to the list.
  for (const Action* a : t.root->actions())
    for (const auto& s : a->option_strings) opts.push_back(s);
  EXPECT_EQ(opts, (std::vector<std::string>{"-h", "--help", "--version", "-v", "--verbose"}));
  ASSERT_NE(t.root->find_option("--verbose"), nullptr);
  EXPECT_EQ(t.root->find_option("--verbose")->dest, "verbose");
  // back() reaches the shell argument because it was declared after the built-in help option.
  EXPECT_EQ(t.subs->find("completion")->actions().back()->choice_texts(),
            (std::vector<std::string>{"bash", "zsh", "fish"}));

  // The tree can be adjusted after registration: an optional selector, a SUPPRESS default.
  t.index->subparsers()->required = false;
  // Now force disappears from the repr when the flag is absent, and the selector that is no longer
  // required reports index_command=None instead of an error.
  t.index->find_option("--force")->default_value = Value(SUPPRESS);
  EXPECT_EQ(t.root->parse_args({"index"}).repr(), "Namespace(verbose=False, command='index', index_command=None, func=<object>)");
  // Aliases and command names share one set of names, so an alias in use cannot be registered as a
  // command.
  EXPECT_THROW(t.subs->add_parser("ix"), ValueError);
}

TEST(ArgparseDefaults, SuppressAndSetDefaults) {
  ArgumentParser p({.prog = "d"});
  p.add_argument({"--a"}, {.default_value = Value(SUPPRESS)});
  p.add_argument({"--b"}, {.default_value = "7", .type = int_type()});
  p.add_argument({"pos"}, {.nargs = '?', .default_value = Value(SUPPRESS)});
  // A SUPPRESS value works here too: no field named gone is created.
  p.set_defaults({{"func", Value::opaque(std::function<int()>([] { return 3; }))}, {"gone", Value(SUPPRESS)}});
  Namespace ns = p.parse_args({});
  // A text default goes through the type once; SUPPRESS leaves the field out.
  EXPECT_EQ(ns.repr(), "Namespace(b=7, func=<object>)");
  EXPECT_EQ(ns.get_opaque<std::function<int()>>("func")(), 3);
  // The suppressed fields a and pos come last, since they enter the namespace when their values
  // are parsed, after the defaults for b and func.
  EXPECT_EQ(p.parse_args({"--a", "x", "p"}).repr(), "Namespace(b=7, func=<object>, a='x', pos='p')");
  // Conversion applies to the value stored in the namespace. The declared default remains the text
  // "7".
  EXPECT_EQ(p.get_default("b")->as_string(), "7");
  // Setting a default for a declared argument replaces the one given in add_argument, so b becomes
  // 9 in place of the converted "7".
  p.set_defaults({{"b", 9}});
  EXPECT_EQ(p.parse_args({}).get_int("b"), 9);
}

TEST(ArgparseTypes, ConverterFailuresAndCustomActions) {
  ArgumentParser p({.prog = "t"});
  // The name is what the generic error prints, as in "invalid int[1..50] value: 'ten'", even
  // though the failure arises in the inner int conversion. An ArgumentTypeError is different: its
  // own text follows the argument name, as for 70.
  TypeFn bounded{"int[1..50]", [](const std::string& s) -> Value {
                   std::int64_t n = int_type().convert(s).as_int();
                   if (n < 1 || n > 50) throw ArgumentTypeError("must be between 1 and 50, got " + std::to_string(n));
                   return Value(n);
                 }};
  p.add_argument({"-m", "--max-count"}, {.type = bounded});
  p.add_argument({"--ratio"}, {.type = float_type()});
  // Keeps the order of occurrences across two options, each tagged with its kind.
  ActionCallback path_filter = [](const Action& a, const ArgumentParser&, Namespace& ns, const Value& v,
                                  const std::optional<std::string>&) {
    // Rebuilds the list on a copy and stores it again. On the first occurrence the field is still
    // None, not a list, so the copy starts empty.
    Value::List cur;
    if (const Value* old = ns.find(a.dest); old && old->is_list()) cur = old->as_list();
    // The const_value tells the two options apart, since they share the callback and the field:
    // `--iglob A` adds "iglob:A" and `-g B` adds "glob:B".
    cur.push_back(a.const_value->as_string() + ":" + v.as_string());
    ns.set(a.dest, Value(cur));
  };
  p.add_argument({"-g", "--glob"}, {.action = ActionKind::custom, .const_value = "glob", .dest = "path_filters", .callback = path_filter});
  p.add_argument({"--iglob"}, {.action = ActionKind::custom, .const_value = "iglob", .dest = "path_filters", .callback = path_filter});
  p.add_argument({"--n"}, {.nargs = '+', .type = int_type()});

  // Turns both outcomes into one string, the repr on success and the bare message on a usage
  // error, so a check can state either.
  auto message = [&](std::vector<std::string> args) {
    try {
      return p.parse_args(args).repr();
    } catch (const UsageExit& e) {
      return e.message;
    }
  };
  EXPECT_EQ(message({"-m", "ten"}), "argument -m/--max-count: invalid int[1..50] value: 'ten'");
  EXPECT_EQ(message({"-m", "70"}), "argument -m/--max-count: must be between 1 and 50, got 70");
  // Integers follow the syntax of Python's int(): surrounding spaces, a plus sign, leading zeros
  // and an underscore between digits are accepted, so " +0_7 " becomes 7.
  EXPECT_EQ(message({"-m", " +0_7 ", "--ratio", "1e-3"}),
            "Namespace(max_count=7, ratio=0.001, path_filters=None, n=None)");
  EXPECT_EQ(message({"--ratio", "0x10"}), "argument --ratio: invalid float value: '0x10'");
  EXPECT_EQ(message({"--iglob", "A", "-g", "B", "--glob=!C"}),
            "Namespace(max_count=None, ratio=None, path_filters=['iglob:A', 'glob:B', 'glob:!C'], n=None)");
  EXPECT_EQ(message({"--n", "1", "2"}), "Namespace(max_count=None, ratio=None, path_filters=None, n=[1, 2])");
  // -5 is accepted as a value because no option declared here looks like a negative number.
  EXPECT_EQ(message({"--n", "-5"}), "Namespace(max_count=None, ratio=None, path_filters=None, n=[-5])");
}

TEST(ArgparseDeclare, RejectsBadDeclarations) {
  ArgumentParser p({.prog = "x"});
  EXPECT_THROW(p.add_argument({"-h"}), ValueError);  // taken by the help option
  // A flag takes no values, so giving it an nargs is an error. A storing option is the reverse
  // case: nargs of 0 would leave it nothing to store.
  EXPECT_THROW(p.add_argument({"--f"}, {.action = ActionKind::store_true, .nargs = 1}), ValueError);
  EXPECT_THROW(p.add_argument({"--f"}, {.nargs = 0}), ValueError);
  // One declaration must be either an option or a positional; mixing a dashed and a plain name is
  // refused.
  EXPECT_THROW(p.add_argument({"-x", "y"}), ValueError);
  EXPECT_THROW(Nargs('!'), ValueError);
  p.add_subparsers();
  // A parser accepts a single selector, so the second call throws.
  EXPECT_THROW(p.add_subparsers(), ValueError);
  // For options the field name comes from the first long string, with inner dashes turned into
  // underscores, so `-q, --quiet-mode` gives quiet_mode. A positional keeps its name as written,
  // dash included.
  EXPECT_EQ(p.add_argument({"--dry-run"}).dest, "dry_run");
  EXPECT_EQ(p.add_argument({"-q", "--quiet-mode"}).dest, "quiet_mode");
  EXPECT_EQ(p.add_argument({"file-name"}).dest, "file-name");
}

TEST(ArgparseParse, NegativeNumbersAndOptionLikeValues) {
  ArgumentParser p({.prog = "n"});
  p.add_argument({"--x"}, {.type = int_type()});
  p.add_argument({"nums"}, {.nargs = '*'});
  EXPECT_EQ(p.parse_args({"--x", "-3", "-4", "-2.5"}).repr(), "Namespace(x=-3, nums=['-4', '-2.5'])");
  // A token with a space that matches no option is read as a value, so "-y z" binds to nums
  // despite its leading dash.
  EXPECT_EQ(p.parse_args({"a b", "-y z"}).repr(), "Namespace(x=None, nums=['a b', '-y z'])");
  // Once an option looks like a negative number, such tokens are options.
  ArgumentParser q({.prog = "n"});
  // Declaring -1 changes how the whole parser reads negative numbers: -2 is now treated as an
  // unknown option and no longer as a value for nums.
  q.add_argument({"-1"}, {.action = ActionKind::store_true, .dest = "one"});
  q.add_argument({"nums"}, {.nargs = '*'});
  EXPECT_EQ(exit_of([&] { q.parse_args({"-2"}); }).stderr_text,
            "usage: n [-h] [-1] [nums ...]\nn: error: unrecognized arguments: -2\n");
}

TEST(ArgparseParse, MutuallyExclusiveGroups) {
  ArgumentParser p({.prog = "m"});
  MutuallyExclusiveGroup& cache = p.add_mutually_exclusive_group();
  cache.add_argument({"--allow"}, {.action = ActionKind::store_true, .dest = "cache"});
  cache.add_argument({"--deny"}, {.action = ActionKind::store_false, .dest = "cache"});
  // The argument true makes the group required: one of its members has to appear on the command
  // line.
  MutuallyExclusiveGroup& one = p.add_mutually_exclusive_group(true);
  one.add_argument({"-a"}, {.action = ActionKind::store_true});
  one.add_argument({"-b"}, {.action = ActionKind::store_true});
  // Repeating one member is no conflict; two members are, whatever their order.
  EXPECT_EQ(p.parse_args({"--deny", "--deny", "-a"}).repr(), "Namespace(cache=False, a=True, b=False)");
  // The error names the option that caused the conflict first, then the one seen before it.
  // Comparing just the end of the text leaves the usage part out of the check.
  EXPECT_TRUE(exit_of([&] { p.parse_args({"--deny", "--allow", "-a"}); })
                  .stderr_text.ends_with("m: error: argument --allow: not allowed with argument --deny\n"));
  // --allow satisfies nothing in the second group, so the missing -a or -b is still reported.
  EXPECT_TRUE(exit_of([&] { p.parse_args({"--allow"}); })
                  .stderr_text.ends_with("m: error: one of the arguments -a -b is required\n"));
  // A positional that must be present cannot take part in a group whose members exclude one
  // another, so the declaration itself is refused.
  EXPECT_THROW(one.add_argument({"pos"}), kavri::rt::ValueError);
}

// An override of the per-argument step, as the grouped root help does it: it replaces
// the selector's listing and keeps the base rendering of everything else.
class ListingFormatter : public RawDescriptionHelpFormatter {
 public:
  // Takes just the program name, with the width fixed at 78, the same value that columns(80)
  // passes on.
  ListingFormatter(const std::string& prog) : RawDescriptionHelpFormatter(prog, 2, 24, 78) {}
  std::string format_action(const Action& action) override {
    if (!action.is_subparsers()) return HelpFormatter::format_action(action);
    // Inside a section the current indent is 2, so the names line up with ordinary entries. The
    // COMMAND heading line disappears because this text replaces the base rendering of the
    // selector.
    std::string base(static_cast<std::size_t>(current_indent()), ' ');
    std::string out;
    // The name map includes aliases, so q gets a line of its own below ask.
    for (const auto& [name, child] : action.as_subparsers()->name_map())
      out += base + name + " w=" + std::to_string(width()) + "\n";
    return out;
  }
};

TEST(ArgparseHelp, FormatActionOverride) {
  Tree t = make_tree();
  // formatter_of builds the factory from the type alone, which works with the constructor that
  // takes only the program name. The override affects the listing; the usage line still shows
  // COMMAND.
  ArgumentParser root({.prog = "kv", .description = "A\n  B", .formatter_class = formatter_of<ListingFormatter>()});
  auto& subs = root.add_subparsers({.title = "commands", .dest = "command", .metavar = "COMMAND"});
  subs.add_parser("search", {.help = "Find"});
  subs.add_parser("ask", {.aliases = {"q"}});
  EXPECT_EQ(root.format_help(),
            "usage: kv [-h] COMMAND ...\n"
            "\n"
            "A\n"
            "  B\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "\n"
            "commands:\n"
            "  search w=78\n"
            "  ask w=78\n"
            "  q w=78\n");
}

TEST(ArgparseParse, DoubleDashAndClusters) {
  ArgumentParser p({.prog = "c"});
  p.add_argument({"-a"}, {.action = ActionKind::store_true});
  p.add_argument({"-b"}, {.action = ActionKind::store_true});
  p.add_argument({"-o"});
  p.add_argument({"rest"}, {.nargs = '*'});
  // The flags a and b are taken off the cluster one at a time. -o needs a value and so takes the
  // remainder, "file", instead of reading it as further flags.
  EXPECT_EQ(p.parse_args({"-abofile", "x"}).repr(), "Namespace(a=True, b=True, o='file', rest=['x'])");
  // The equals sign after a short option is dropped, so the value is 'v'. Behind the first marker,
  // both `-a` and the second marker are plain values.
  EXPECT_EQ(p.parse_args({"-o=v", "--", "-a", "--"}).repr(), "Namespace(a=False, b=False, o='v', rest=['-a', '--'])");
  // z is not an option, so the cluster cannot continue and the remainder counts as a value given
  // to -a, which accepts none.
  EXPECT_EQ(exit_of([&] { p.parse_args({"-az"}); }).stderr_text,
            "usage: c [-h] [-a] [-b] [-o O] [rest ...]\nc: error: argument -a: ignored explicit argument 'z'\n");
}

}  // namespace
}  // namespace kavri::rt::argparse
