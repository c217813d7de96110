// Shell completion scripts derived from the command tree. The tree is flattened into
// completion tables (one entry per command path: its sub-command names and option
// strings), and each shell's renderer fills a fixed script with those tables only,
// so a script can never name a command the tree does not have.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavri/cli/parser/parser.h"
#include "kavri/rt/errors.h"

namespace kavri::cli::parser {

namespace {

// Passing the words through a set drops duplicates and sorts by character code, which keeps the
// generated scripts stable whatever the declaration order. `-` sorts before letters, so `--mode`
// comes before `-m`.
std::vector<std::string> sorted_unique(std::vector<std::string> words) {
  std::set<std::string> unique(std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return {unique.begin(), unique.end()};
}

// No words give an empty string, which is the table key of the root command; `{"mcp", "install"}`
// gives `mcp install`.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Each line gets its own newline, the last one included, so the script ends in a line break.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Every path of the tables, single-quoted, root ('') first.
std::string known_list(const CompletionTables& tables) {
  // Paths such as `mcp install` contain a blank, so the quotes are what keeps each path a single
  // word in the shell's list. Nothing is escaped: a command name must not contain a single quote.
  std::string out;
  for (const auto& [path, entry] : tables) {
    if (!out.empty()) out += ' ';
    out += "'" + path + "'";
  }
  return out;
}

// `--json` gives `json` and `-v` gives `v`; a string made up of dashes alone gives an empty name
// instead of letting substr throw on npos.
std::string without_leading_dashes(const std::string& option) {
  const std::size_t first = option.find_first_not_of('-');
  return first == std::string::npos ? std::string() : option.substr(first);
}

// Undoes join_words for non-empty paths: `mcp install` is cut at index 3, then the rest from index
// 4 is taken and the loop breaks. An empty path would yield one empty word, not none, which is why
// render_fish skips the root before calling this.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find(' ', start);
    words.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

}  // namespace

namespace detail {

// Collects the option strings and sub-command names of one parser, then recurses into each
// distinct child with the path extended by one name. Writing to `out` by path means a second visit
// to the same path would replace the first entry.
void walk(const argparse::ArgumentParser& parser, const std::vector<std::string>& path, CompletionTables& out) {
  const argparse::SubParsersAction* subs = nullptr;
  std::vector<std::string> options;
  for (const argparse::Action* action : parser.actions()) {
    if (const argparse::SubParsersAction* selector = action->as_subparsers()) {
      subs = selector;
      // The selector holds the children and is handled after the loop; skipping it keeps its own
      // strings out of the options.
      continue;
    }
    options.insert(options.end(), action->option_strings.begin(), action->option_strings.end());
  }
  std::vector<std::string> children;
  if (subs != nullptr) {
    // The first name a child is listed under is its primary name: only that one
    // extends a path, while every name (aliases too) is offered after the parent.
    std::set<const argparse::ArgumentParser*> seen;
    for (const auto& [name, child] : subs->name_map()) {
      children.push_back(name);
      // Aliases are recognised by the parser pointer they share. The name has already been offered
      // above, so only the second descent is skipped.
      if (!seen.insert(child).second) continue;
      // A fresh copy per child, so that one sibling's name does not end up in the path of the
      // next.
      std::vector<std::string> child_path = path;
      child_path.push_back(name);
      walk(*child, child_path, out);
    }
  }
  out[join_words(path)] = CompletionEntry{sorted_unique(std::move(children)), sorted_unique(std::move(options))};
}

// Sub-commands come before options, each group sorted on its own, so a command with child
// `install` and option `--help` gives the words `install --help`. The bash and zsh renderers share
// these arms.
std::vector<std::pair<std::string, std::string>> case_arms(const CompletionTables& tables) {
  std::vector<std::pair<std::string, std::string>> arms;
  for (const auto& [path, entry] : tables) {
    std::vector<std::string> words = entry.subcommands;
    words.insert(words.end(), entry.options.begin(), entry.options.end());
    arms.emplace_back(path, join_words(words));
  }
  return arms;
}

// The script walks the typed words and extends `path` only when the longer path is known. For
// `kavri mcp install --target claude` it becomes `mcp`, then `mcp install`; `--target` is skipped
// as a dashed word, and `claude` leaves it unchanged because `mcp install claude` is not listed.
// The counter is raised before the dash test, since `continue` would otherwise loop forever on an
// option.
std::string render_bash(const CompletionTables& tables) {
  std::vector<std::string> lines{
      "# kavri bash completion. Install with:",
      "#   kavri completion bash > /usr/local/etc/bash_completion.d/kavri",
      "_kavri_known_path() {",
      "    local needle=\"$1\" candidate",
      "    for candidate in " + known_list(tables) + "; do",
      "        [ \"$candidate\" = \"$needle\" ] && return 0",
      "    done",
      "    return 1",
      "}",
      "",
      "_kavri() {",
      "    local cur path next i word",
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"",
      "    path=\"\"",
      "    i=1",
      "    while [ \"$i\" -lt \"$COMP_CWORD\" ]; do",
      "        word=\"${COMP_WORDS[$i]}\"",
      "        i=$((i + 1))",
      "        case \"$word\" in -*) continue ;; esac",
      "        if [ -z \"$path\" ]; then next=\"$word\"; else next=\"$path $word\"; fi",
      "        if _kavri_known_path \"$next\"; then path=\"$next\"; fi",
      "    done",
      "    local __kavri_reply=\"\"",
      "    case \"$path\" in",
  };
  // Words are placed inside double quotes without escaping, so names and options must stay free of
  // quotes, `$` and backquotes.
  for (const auto& [path, words] : case_arms(tables))
    lines.push_back("        \"" + path + "\") __kavri_reply=\"" + words + "\" ;;");
  // A path with neither sub-commands nor options leaves the reply empty, and the script then
  // offers file names instead of nothing.
  for (const char* line : {"    esac", "    if [ -z \"$__kavri_reply\" ]; then",
                           "        COMPREPLY=( $(compgen -f -- \"$cur\") )", "        return 0", "    fi",
                           "    COMPREPLY=( $(compgen -W \"$__kavri_reply\" -- \"$cur\") )", "}",
                           "complete -F _kavri kavri"})
    lines.emplace_back(line);
  return join_lines(lines);
}

// zsh arrays count from 1 and the first word is the command itself, so the scan starts at 2 where
// the bash one starts at 1. The `(I)` subscript yields 0 when there is no match.
std::string render_zsh(const CompletionTables& tables) {
  std::vector<std::string> lines{
      "#compdef kavri",
      "# kavri zsh completion. Install with:",
      "#   kavri completion zsh > \"${fpath[1]}/_kavri\"",
      "_kavri() {",
      "    local -a known reply",
      "    known=(" + known_list(tables) + ")",
      "    local path=\"\" word next",
      "    local -i i=2",
      "    while (( i < CURRENT )); do",
      "        word=${words[i]}",
      "        (( i++ ))",
      "        [[ $word == -* ]] && continue",
      "        if [[ -z $path ]]; then next=$word; else next=\"$path $word\"; fi",
      "        if (( ${known[(I)$next]} )); then path=$next; fi",
      "    done",
      "    case \"$path\" in",
  };
  // The words stand unquoted between parentheses so that zsh splits them at blanks into array
  // elements.
  for (const auto& [path, words] : case_arms(tables))
    lines.push_back("        \"" + path + "\") reply=(" + words + ") ;;");
  for (const char* line : {"    esac", "    if (( ${#reply} == 0 )); then", "        _files", "        return", "    fi",
                           "    compadd -- ${reply[@]}", "}", "_kavri \"$@\""})
    lines.emplace_back(line);
  return join_lines(lines);
}

std::string render_fish(const CompletionTables& tables) {
  std::vector<std::string> lines{
      "# kavri fish completion. Install with:",
      "#   kavri completion fish > ~/.config/fish/completions/kavri.fish",
      "complete -c kavri -f",
  };
  const auto root_it = tables.find("");
  // Falls back to an empty entry, so tables without a root still render the fixed header and the
  // nested commands.
  const CompletionEntry root = root_it == tables.end() ? CompletionEntry{} : root_it->second;
  for (const std::string& name : root.subcommands)
    lines.push_back("complete -c kavri -n '__fish_use_subcommand' -a '" + name + "'");
  // Fish names every root option as a long one, one-letter options included.
  for (const std::string& option : root.options)
    lines.push_back("complete -c kavri -n '__fish_use_subcommand' -l '" + without_leading_dashes(option) + "'");
  for (const auto& [path, entry] : tables) {
    // The root was written above under a different condition, `__fish_use_subcommand`, which holds
    // until a sub-command has been typed.
    if (path.empty()) continue;
    std::string cond;
    for (const std::string& word : split_path(path)) {
      // Every word of the path must have been seen: `mcp install` becomes
      // `__fish_seen_subcommand_from mcp ; and __fish_seen_subcommand_from install`.
      if (!cond.empty()) cond += " ; and ";
      cond += "__fish_seen_subcommand_from " + word;
    }
    for (const std::string& name : entry.subcommands)
      lines.push_back("complete -c kavri -n '" + cond + "' -a '" + name + "'");
    for (const std::string& option : entry.options) {
      // fish wants names without dashes and marks the kind by flag: `--max-count` becomes `-l
      // 'max-count'` and `-m` becomes `-s 'm'`. A single-dash option longer than one letter
      // matches neither branch and gets no line.
      if (option.starts_with("--")) {
        lines.push_back("complete -c kavri -n '" + cond + "' -l '" + option.substr(2) + "'");
      } else if (option.size() == 2) {
        lines.push_back("complete -c kavri -n '" + cond + "' -s '" + option.substr(1) + "'");
      }
    }
  }
  return join_lines(lines);
}

}  // namespace detail

// The empty path makes the given parser the root, so pass the top-level parser; a sub-parser would
// yield paths lacking their leading words.
CompletionTables completion_tables(const argparse::ArgumentParser& parser) {
  CompletionTables tables;
  detail::walk(parser, {}, tables);
  return tables;
}

// Shell names are compared exactly, so `Bash` or a path like `/bin/bash` ends in the ValueError.
// The tables are rebuilt from the parser on each call, and only once the shell is recognised.
std::string render_completion(const argparse::ArgumentParser& parser, std::string_view shell) {
  if (shell == "bash") return detail::render_bash(completion_tables(parser));
  if (shell == "zsh") return detail::render_zsh(completion_tables(parser));
  if (shell == "fish") return detail::render_fish(completion_tables(parser));
  throw rt::ValueError("unsupported shell: " + std::string(shell));
}

}  // namespace kavri::cli::parser
