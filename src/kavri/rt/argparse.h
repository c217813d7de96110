// The command-line argument parser that kavri's command tree is built on.
//
// The cli layer declares every command as an ArgumentParser, nests commands through
// sub-command selectors (with aliases and hideable listing entries), and routes an
// argument list with parse_args / parse_known_args / parse_intermixed_args. The
// behaviour users see follows Python's argparse, which the command line was designed
// against: option syntax, abbreviations, the wording of usage errors and the layout of
// --help. The completion scripts and the grouped root help walk the same objects
// (actions, option strings, selectors and their children), so those are public.
//
// Nothing here writes to a stream or exits: a usage error, --help and --version throw a
// ParserExit carrying the exit status and the texts for standard output and standard
// error, and the process entry prints them and exits through its one exit path.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rt::argparse {

// The marker that hides a help line or an argument group heading, and, used as a
// default (of an argument or in set_defaults) or as a dest, leaves the field unset.
inline constexpr std::string_view SUPPRESS = "==SUPPRESS==";

// One parsed value. Integers and floats stay apart, a bool is never a number. Handlers
// and other payloads (a list of non-text values, a record) travel as an opaque std::any.
class Value {
 public:
  using List = std::vector<std::string>;
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, std::any>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  static Value opaque(std::any a) {
    Value v;
    v.v_ = std::move(a);
    return v;
  }

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_opaque() const { return std::holds_alternative<std::any>(v_); }
  // True for the string SUPPRESS.
  bool is_suppress() const;

  // Typed access; a TypeError names the kind actually held.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;
  const std::string& as_string() const;
  const List& as_list() const;
  const std::any& as_opaque() const;

  const Storage& storage() const { return v_; }
  // Python's repr()/str() of the value (opaque values show as "<object>").
  std::string repr() const;
  std::string str() const;
  // Opaque values compare equal only to themselves by address.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// The parsed arguments: an insertion-ordered map from dest to value. A field that the
// chosen command does not define is absent, which is not the same as None.
class Namespace {
 public:
  bool contains(std::string_view dest) const { return find(dest) != nullptr; }
  const Value* find(std::string_view dest) const;
  Value* find(std::string_view dest);
  // KeyError when absent.
  const Value& at(std::string_view dest) const;
  // Replaces a present field in place (keeping its position) or appends a new one.
  void set(std::string_view dest, Value v);
  bool erase(std::string_view dest);
  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // Typed getters: KeyError when absent, TypeError when of another kind.
  bool get_bool(std::string_view dest) const { return at(dest).as_bool(); }
  std::int64_t get_int(std::string_view dest) const { return at(dest).as_int(); }
  double get_double(std::string_view dest) const { return at(dest).as_double(); }
  const std::string& get_string(std::string_view dest) const { return at(dest).as_string(); }
  const Value::List& get_list(std::string_view dest) const { return at(dest).as_list(); }
  template <class T>
  T get_opaque(std::string_view dest) const {
    const std::any& a = at(dest).as_opaque();
    if (const T* p = std::any_cast<T>(&a)) return *p;
    throw TypeError("field '" + std::string(dest) + "' holds another opaque type");
  }
  // True when present and None.
  bool is_none(std::string_view dest) const;

  // Namespace(a=1, b='x'), as Python prints it.
  std::string repr() const;

 private:
  friend class ArgumentParser;
  std::vector<std::pair<std::string, Value>> items_;
  // Tokens a sub-command parser did not recognize, reported by the parser above it.
  std::vector<std::string> unrecognized_;
};

// An exit request from the parser: print stdout_text and stderr_text, then end the
// process with status. A kind of SystemExit, so "catch any error" handlers let it pass.
class ParserExit : public SystemExit {
 public:
  ParserExit(int status_, std::string stdout_text_, std::string stderr_text_)
      : SystemExit(status_), status(status_), stdout_text(std::move(stdout_text_)),
        stderr_text(std::move(stderr_text_)) {}
  const char* what() const noexcept override { return "ParserExit"; }

  int status;
  std::string stdout_text;
  std::string stderr_text;
};

// A usage error: status 2, stderr_text is "usage: ...\n<prog>: error: <message>\n".
class UsageExit : public ParserExit {
 public:
  UsageExit(std::string prog_, std::string message_, std::string usage_text)
      : ParserExit(2, "", usage_text + prog_ + ": error: " + message_ + "\n"),
        prog(std::move(prog_)), message(std::move(message_)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string prog;     // the program path of the parser that failed ("kavri search")
  std::string message;  // the reason alone
};

// --help or --version: status 0, the text in stdout_text.
class HelpExit : public ParserExit {
 public:
  explicit HelpExit(std::string text) : ParserExit(0, std::move(text), "") {}
};

class Action;

// Raised inside a parse by value conversion, actions and nargs matching; the parser
// that owns the argument turns it into its UsageExit. what() reads
// "argument -m/--max-count: <message>" (just the message when no argument is named).
class ArgumentError : public Error {
 public:
  ArgumentError(const Action* action, const std::string& message);
  ArgumentError(std::optional<std::string> argument_name, const std::string& message);
  const std::optional<std::string>& argument_name() const { return argument_name_; }
  const std::string& bare_message() const { return bare_message_; }
  const char* type_name() const noexcept override { return "ArgumentError"; }

 private:
  std::optional<std::string> argument_name_;
  std::string bare_message_;
};

// Thrown by a value converter to report its own reason ("must be between 1 and 50, got
// 70"). Any ValueError, TypeError or std::invalid_argument/out_of_range from a converter
// is reported as "invalid <type name> value: '<text>'" instead.
KAVRI_DEFINE_ERROR(ArgumentTypeError, Error, "ArgumentTypeError");

// A value converter and the name its "invalid ... value" message uses.
struct TypeFn {
  std::string name;
  std::function<Value(const std::string&)> convert;
};
// Python's int() and float() of a command-line text.
TypeFn int_type();
TypeFn float_type();

// How many command-line values an argument takes: one (the default), '?', '*', '+'
// or an exact count. Written as `.nargs = '*'` or `.nargs = 2`.
class Nargs {
 public:
  enum class Kind { single, optional, zero_or_more, one_or_more, exact, parser, suppress };
  Nargs() = default;
  Nargs(char c);  // '?', '*' or '+'; anything else is a ValueError
  Nargs(int n);   // an exact count >= 0
  static Nargs parser_kind() { return Nargs(Kind::parser, 0); }
  static Nargs suppressed() { return Nargs(Kind::suppress, 0); }
  Kind kind() const { return kind_; }
  int count() const { return count_; }
  bool takes_no_values() const { return kind_ == Kind::exact && count_ == 0; }
  friend bool operator==(const Nargs&, const Nargs&) = default;

 private:
  Nargs(Kind k, int n) : kind_(k), count_(n) {}
  Kind kind_ = Kind::single;
  int count_ = 1;
};

enum class ActionKind {
  store,
  store_const,
  store_true,
  store_false,
  append,
  append_const,
  count,
  help,
  version,
  custom,        // calls ArgOptions::callback once per occurrence
  parsers,       // a sub-command selector (SubParsersAction)
  choice_entry,  // one listing entry of a selector, for help only
};

class ArgumentParser;

// The per-occurrence call of a custom action: the parser, the namespace being filled,
// the converted values (one Value for a single value, a list for nargs '*', '+', N)
// and the option string used (none for a positional).
using ActionCallback = std::function<void(const Action& action, const ArgumentParser& parser, Namespace& ns,
                                          const Value& values, const std::optional<std::string>& option_string)>;

// The named options of add_argument, in the order designated initializers must use:
// p.add_argument({"-m", "--max-count"}, {.type = int_type(), .help = "..."}).
struct ArgOptions {
  ActionKind action = ActionKind::store;
  std::optional<Nargs> nargs{};
  std::optional<Value> const_value{};
  // Unset: the action's own default (None; false for store_true; true for store_false).
  // Value(SUPPRESS): nothing is stored unless the argument is given.
  std::optional<Value> default_value{};
  std::optional<TypeFn> type{};
  std::optional<std::vector<Value>> choices{};
  bool required = false;
  std::optional<std::string> help{};  // SUPPRESS hides the argument from usage and help
  std::optional<std::string> metavar{};
  std::optional<std::string> dest{};
  std::optional<std::string> version{};
  ActionCallback callback{};
};

class SubParsersAction;

// One declared argument: an option, a positional, a sub-command selector or a listing
// entry. Fields are public because the command tree is adjusted after registration
// (defaults set to SUPPRESS, a selector made optional) and walked by completion.
class Action {
 public:
  virtual ~Action() = default;

  ActionKind kind = ActionKind::store;
  std::vector<std::string> option_strings;  // empty for a positional
  std::string dest;
  Nargs nargs;
  std::optional<Value> const_value;
  Value default_value;  // None unless declared; Value(SUPPRESS) stores nothing
  std::optional<TypeFn> type;
  std::optional<std::vector<Value>> choices;
  bool required = false;
  std::optional<std::string> help;
  std::optional<std::string> metavar;
  std::optional<std::string> version;
  ActionCallback callback;

  bool is_positional() const { return option_strings.empty(); }
  bool help_suppressed() const { return help && *help == SUPPRESS; }
  bool is_subparsers() const { return kind == ActionKind::parsers; }
  SubParsersAction* as_subparsers();
  const SubParsersAction* as_subparsers() const;
  // The name used in error messages: "-m/--max-count", the metavar, the dest or "{a,b}".
  std::optional<std::string> display_name() const;
  // The texts of the choices (for "{a,b}" and completion); empty when there are none.
  virtual std::vector<std::string> choice_texts() const;
};

// Options of a parser, as ArgumentParser's constructor takes them.
struct ParserOptions;
class HelpFormatter;
using FormatterFactory = std::function<std::unique_ptr<HelpFormatter>(const std::string& prog)>;
using ParserFactory = std::function<std::unique_ptr<ArgumentParser>(const ParserOptions&)>;

struct ParserOptions {
  std::optional<std::string> prog{};  // default "prog" (there is no argv[0] to take it from)
  std::optional<std::string> usage{};  // replaces the generated usage; %(prog)s is expanded
  std::optional<std::string> description{};
  std::optional<std::string> epilog{};
  FormatterFactory formatter_class{};  // empty: HelpFormatter
  bool add_help = true;
  std::optional<bool> allow_abbrev{};  // unset: true, or the parent selector's parser's value
};

// The named options of add_subparsers.
struct SubparsersOptions {
  std::optional<std::string> title{};  // given (or description given): its own help section
  std::optional<std::string> description{};
  std::optional<std::string> prog{};  // prefix of the children's prog; default parent prog + positionals
  std::string dest = std::string(SUPPRESS);
  bool required = false;
  std::optional<std::string> help{};
  std::optional<std::string> metavar{};
  ParserFactory parser_class{};  // empty: a plain ArgumentParser
};

// The named options of add_parser. `help` unset: no listing entry; SUPPRESS: an entry
// that the help listing hides (the command stays invocable).
struct SubParserOptions {
  std::vector<std::string> aliases{};
  std::optional<std::string> help{};
  std::optional<std::string> prog{};
  std::optional<std::string> usage{};
  std::optional<std::string> description{};
  std::optional<std::string> epilog{};
  FormatterFactory formatter_class{};
  std::optional<bool> add_help{};  // unset: true
  std::optional<bool> allow_abbrev{};
};

// The sub-command selector: names (primary, then aliases) map to child parsers it owns.
class SubParsersAction : public Action {
 public:
  ArgumentParser& add_parser(const std::string& name, SubParserOptions opts = {});

  // Ordered name map: each primary name followed by its aliases, all to one child.
  const std::vector<std::pair<std::string, ArgumentParser*>>& name_map() const { return name_map_; }
  ArgumentParser* find(std::string_view name) const;
  // Listing entries (kind choice_entry: dest = primary name, metavar = "name (a, b)",
  // help as registered, possibly SUPPRESS), one per add_parser given a help.
  const std::vector<std::unique_ptr<Action>>& entries() const { return entries_; }
  std::vector<std::string> choice_texts() const override;
  const std::string& prog_prefix() const { return prog_prefix_; }

  // Named attributes a caller hangs on the selector (the command catalog).
  std::map<std::string, std::any>& attributes() { return attributes_; }
  const std::map<std::string, std::any>& attributes() const { return attributes_; }

 private:
  friend class ArgumentParser;
  std::string prog_prefix_;
  ParserFactory parser_class_;
  std::optional<bool> allow_abbrev_;
  std::vector<std::unique_ptr<ArgumentParser>> children_;
  std::vector<std::pair<std::string, ArgumentParser*>> name_map_;
  std::vector<std::unique_ptr<Action>> entries_;
  std::map<std::string, std::any> attributes_;
};

// A titled section of the help; arguments added here are owned by its parser.
class ArgumentGroup {
 public:
  Action& add_argument(std::vector<std::string> names, ArgOptions opts = {});
  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::vector<Action*>& actions() const { return actions_; }

 private:
  friend class ArgumentParser;
  ArgumentGroup(ArgumentParser* parser, std::optional<std::string> title, std::optional<std::string> description)
      : parser_(parser), title_(std::move(title)), description_(std::move(description)) {}
  ArgumentParser* parser_;
  std::optional<std::string> title_;
  std::optional<std::string> description_;
  std::vector<Action*> actions_;
};

// Options of which at most one may be given on one command line; with required,
// exactly one. Its arguments are listed in help like any other option of the parser.
class MutuallyExclusiveGroup {
 public:
  Action& add_argument(std::vector<std::string> names, ArgOptions opts = {});
  bool required() const { return required_; }
  const std::vector<Action*>& actions() const { return actions_; }

 private:
  friend class ArgumentParser;
  MutuallyExclusiveGroup(ArgumentParser* parser, bool required) : parser_(parser), required_(required) {}
  ArgumentParser* parser_;
  bool required_;
  std::vector<Action*> actions_;
};

struct KnownArgs {
  Namespace ns;
  std::vector<std::string> extras;
};

class ArgumentParser {
 public:
  explicit ArgumentParser(ParserOptions opts = {});
  virtual ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // names: option strings ("-v", "--verbose") or one positional name. Throws ValueError
  // for a declaration argparse refuses (conflicting option string, bad nargs).
  Action& add_argument(std::vector<std::string> names, ArgOptions opts = {});
  ArgumentGroup& add_argument_group(std::optional<std::string> title,
                                    std::optional<std::string> description = std::nullopt);
  MutuallyExclusiveGroup& add_mutually_exclusive_group(bool required = false);
  const std::vector<std::unique_ptr<MutuallyExclusiveGroup>>& mutually_exclusive_groups() const {
    return mutex_groups_;
  }
  // At most one per parser (ValueError otherwise).
  SubParsersAction& add_subparsers(SubparsersOptions opts = {});
  // Also updates the default of a declared argument with that dest.
  void set_defaults(std::vector<std::pair<std::string, Value>> defaults);
  // The argument's default, else the set_defaults value, else none.
  std::optional<Value> get_default(std::string_view dest) const;

  // Unrecognized tokens are a usage error. Throws UsageExit or HelpExit.
  Namespace parse_args(const std::vector<std::string>& args) const;
  virtual Namespace parse_args(const std::vector<std::string>& args, Namespace ns) const;
  KnownArgs parse_known_args(const std::vector<std::string>& args, Namespace ns = {}) const;
  // Options and positionals may alternate; positionals are bound after the options are
  // taken out. TypeError when the parser has a sub-command selector.
  Namespace parse_intermixed_args(const std::vector<std::string>& args, Namespace ns = {}) const;
  KnownArgs parse_known_intermixed_args(const std::vector<std::string>& args, Namespace ns = {}) const;

  std::string format_usage() const;
  std::string format_help() const;
  // Throws the UsageExit this parser reports for message.
  [[noreturn]] void error(const std::string& message) const;

  const std::string& prog() const { return prog_; }
  const std::optional<std::string>& description() const { return description_; }
  void set_description(std::optional<std::string> d) { description_ = std::move(d); }
  const std::optional<std::string>& epilog() const { return epilog_; }
  void set_epilog(std::optional<std::string> e) { epilog_ = std::move(e); }
  bool allow_abbrev() const { return allow_abbrev_; }
  void set_allow_abbrev(bool on) { allow_abbrev_ = on; }
  bool add_help() const { return add_help_; }

  // Every declared argument in declaration order (sub-command selector included).
  std::vector<const Action*> actions() const;
  std::vector<Action*> actions();
  // Option string -> action, in declaration order.
  const std::vector<std::pair<std::string, Action*>>& option_string_actions() const { return option_actions_; }
  Action* find_option(std::string_view option_string) const;
  const std::vector<std::pair<std::string, Value>>& defaults() const { return defaults_; }
  SubParsersAction* subparsers() const { return subparsers_; }
  const std::vector<std::unique_ptr<ArgumentGroup>>& groups() const { return groups_; }
  // Named attributes a caller hangs on the parser (routing tables, the catalog).
  std::map<std::string, std::any>& attributes() { return attributes_; }
  const std::map<std::string, std::any>& attributes() const { return attributes_; }

  std::unique_ptr<HelpFormatter> make_formatter() const;

 private:
  friend class ArgumentGroup;
  friend class MutuallyExclusiveGroup;
  friend class SubParsersAction;
  struct ParseMode;
  Action& add_argument_to(ArgumentGroup* group, std::vector<std::string> names, ArgOptions opts);
  Action& add_action(std::unique_ptr<Action> action, ArgumentGroup* group);
  KnownArgs known_args_impl(const std::vector<std::string>& args, Namespace ns, const ParseMode& mode) const;
  std::vector<std::string> parse_inner(std::vector<std::string> args, Namespace& ns, const ParseMode& mode) const;
  struct OptionTuple;
  std::optional<OptionTuple> parse_optional(const std::string& arg) const;
  std::vector<OptionTuple> option_tuples(const std::string& arg) const;
  std::string nargs_pattern(const Action& a) const;
  Value get_values(const Action& a, std::vector<std::string> strings, bool& suppressed) const;
  Value get_value(const Action& a, const std::string& s) const;
  void check_value(const Action& a, const Value& v) const;
  void take_action(const Action& a, const Value& values, Namespace& ns,
                   const std::optional<std::string>& option_string) const;

  std::string prog_;
  std::optional<std::string> usage_;
  std::optional<std::string> description_;
  std::optional<std::string> epilog_;
  FormatterFactory formatter_class_;
  bool add_help_ = true;
  bool allow_abbrev_ = true;
  std::vector<std::unique_ptr<Action>> actions_;
  std::vector<std::pair<std::string, Action*>> option_actions_;
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;
  std::vector<std::unique_ptr<MutuallyExclusiveGroup>> mutex_groups_;
  ArgumentGroup* positionals_ = nullptr;
  ArgumentGroup* optionals_ = nullptr;
  SubParsersAction* subparsers_ = nullptr;
  std::vector<std::pair<std::string, Value>> defaults_;
  std::map<std::string, std::any> attributes_;
  bool has_negative_number_optionals_ = false;
};

// Lays out usage and help as argparse's HelpFormatter does. Items are collected first
// and rendered by format_help, so the column of help texts depends on every argument.
// format_action is the per-argument step an override may replace or extend; while it
// runs, current_indent() is the indentation of that argument's line and width() the
// total text width.
class HelpFormatter {
 public:
  // width unset: $COLUMNS, else the terminal's width, else 80; minus 2.
  explicit HelpFormatter(std::string prog, int indent_increment = 2, int max_help_position = 24,
                         std::optional<int> width = std::nullopt);
  virtual ~HelpFormatter();
  HelpFormatter(const HelpFormatter&) = delete;
  HelpFormatter& operator=(const HelpFormatter&) = delete;

  void start_section(std::optional<std::string> heading);
  void end_section();
  void add_text(const std::optional<std::string>& text);
  void add_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                 std::optional<std::string> prefix = std::nullopt);
  void add_argument(const Action& action);
  void add_arguments(const std::vector<const Action*>& actions);
  std::string format_help();

  virtual std::string format_action(const Action& action);

  int current_indent() const { return current_indent_; }
  int width() const { return width_; }
  int max_help_position() const { return max_help_position_; }
  const std::string& prog() const { return prog_; }

  // The building blocks of format_action, for overrides that build on them.
  virtual std::string format_action_invocation(const Action& action);
  std::string format_args(const Action& action, const std::string& default_metavar);
  std::string expand_help(const Action& action);
  virtual std::vector<std::string> split_lines(const std::string& text, int width);
  virtual std::string fill_text(const std::string& text, int width, const std::string& indent);

 protected:
  void indent();
  void dedent();
  std::string format_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                           const std::optional<std::string>& prefix);
  std::string format_actions_usage(const std::vector<const Action*>& actions);
  std::string format_text(const std::string& text);
  std::string metavar_for(const Action& action, const std::string& default_metavar);
  // The listing entries of a selector that the help shows (SUPPRESS ones left out).
  std::vector<const Action*> visible_subactions(const Action& action);

 private:
  struct Section;
  std::string prog_;
  int indent_increment_;
  int max_help_position_;
  int width_;
  int current_indent_ = 0;
  int level_ = 0;
  int action_max_length_ = 0;
  std::vector<std::unique_ptr<Section>> sections_;
  Section* root_section_;
  Section* current_section_;
};

// Prints descriptions and epilogs with the line breaks they were written with.
class RawDescriptionHelpFormatter : public HelpFormatter {
 public:
  using HelpFormatter::HelpFormatter;
  std::string fill_text(const std::string& text, int width, const std::string& indent) override;
};

template <class F>
FormatterFactory formatter_of() {
  return [](const std::string& prog) -> std::unique_ptr<HelpFormatter> { return std::make_unique<F>(prog); };
}

// argv[1..argc) as a list, the way parse_args expects the process arguments.
std::vector<std::string> args_from_main(int argc, const char* const* argv);

}  // namespace kavri::rt::argparse
