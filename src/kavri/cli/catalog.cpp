/*
 * Records the commands of the command line in a catalog and uses it for grouped help and for hints
 * on unknown words. attach_catalog stores a shared catalog in the selector's attributes;
 * register_command finds it there and adds an entry beside the parser it creates, so the catalog
 * has to be attached before the commands are registered. CatalogHelpFormatter looks it up the same
 * way and prints it through format_catalog. unknown_command_message tries the moved commands
 * first, then the close names from suggest.
 */
#include "kavri/cli/catalog.h"

#include <algorithm>
#include <any>

#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::cli::catalog {

namespace text = kavri::rt::text;

namespace {

// Scores from the prefix floor up win whenever the word and a command name share a
// beginning, which a ratio alone misses for short words ("se" against "search").
constexpr double PREFIX_FLOOR = 0.9;
// For example, "serach" against "search" matches 5 characters in each, giving 10 / 12 = 0.83,
// which is accepted.
constexpr double ACCEPT_THRESHOLD = 0.72;

bool is_valid_group(std::string_view group) {
  return std::find(VALID_GROUPS.begin(), VALID_GROUPS.end(), group) != VALID_GROUPS.end();
}

// The pointer form of any_cast gives null for a value of another type, so a foreign attribute
// under this key reads as no catalog instead of throwing.
std::shared_ptr<CommandCatalog> catalog_in(const std::map<std::string, std::any>& attributes) {
  auto it = attributes.find(std::string(CATALOG_ATTR));
  if (it == attributes.end()) return nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<CommandCatalog>>(&it->second)) return *p;
  return nullptr;
}

// Width is counted in code points, not bytes, so non-ASCII labels get the right number of blanks.
// Longer text is returned uncut.
std::string pad_right(std::string s, std::size_t width) {
  const std::size_t len = text::cp_len(s);
  if (len < width) s.append(width - len, ' ');
  return s;
}

// The longest common run of a[alo:ahi] and b[blo:bhi]: earliest in a, then earliest
// in b, among runs of the greatest length. Returns (i, j, size).
struct Match {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t size = 0;
};

Match longest_match(const std::u32string& a, const std::u32string& b, std::size_t alo, std::size_t ahi,
                    std::size_t blo, std::size_t bhi) {
  Match best{alo, blo, 0};
  // run[j + 1] is the length of the common run ending at a[i - 1], b[j]; index blo
  // stays 0 so that no run reaches outside the window.
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j = blo; j < bhi; ++j) {
      const std::size_t k = a[i] == b[j] ? prev[j] + 1 : 0;
      cur[j + 1] = k;
      // Strictly greater, so the first run found keeps its place among runs of equal length; this
      // gives the earliest-in-a, then earliest-in-b order.
      if (k > best.size) best = Match{i + 1 - k, j + 1 - k, k};
    }
    // The old row becomes the next cur without clearing, because the inner loop rewrites each cell
    // from blo + 1 to bhi.
    std::swap(prev, cur);
  }
  return best;
}

}  // namespace

const CommandInfo* top_level_command(std::string_view name) noexcept {
  for (const CommandInfo& info : TOP_LEVEL_COMMANDS)
    if (info.name == name) return &info;
  return nullptr;
}

// The group is checked before the list is touched. An entry with a known name replaces the old one
// in its place, so registering a command again does not move it in the help.
void CommandCatalog::add(CommandEntry entry) {
  if (!is_valid_group(entry.group))
    throw rt::ValueError("unknown command group " + rt::pyfmt::py_repr(entry.group) + " for `kavri " + entry.name +
                         "`");
  for (CommandEntry& e : entries) {
    if (e.name == entry.name) {
      e = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

std::optional<std::string> CommandCatalog::group_of(std::string_view name) const {
  for (const CommandEntry& e : entries)
    if (e.name == name) return e.group;
  return std::nullopt;
}

std::vector<CommandEntry> CommandCatalog::porcelain() const {
  std::vector<CommandEntry> out;
  for (const CommandEntry& e : entries)
    if (e.group != PLUMBING) out.push_back(e);
  return out;
}

std::vector<CommandEntry> CommandCatalog::plumbing() const {
  std::vector<CommandEntry> out;
  for (const CommandEntry& e : entries)
    if (e.group == PLUMBING) out.push_back(e);
  return out;
}

// Aliases follow their command's name, so suggestions can match and offer an alias too.
std::vector<std::string> CommandCatalog::all_names() const {
  std::vector<std::string> out;
  for (const CommandEntry& e : entries) {
    out.push_back(e.name);
    out.insert(out.end(), e.aliases.begin(), e.aliases.end());
  }
  return out;
}

std::shared_ptr<CommandCatalog> attach_catalog(argparse::SubParsersAction& subparsers) {
  auto catalog = std::make_shared<CommandCatalog>();
  subparsers.attributes()[std::string(CATALOG_ATTR)] = catalog;
  return catalog;
}

std::shared_ptr<CommandCatalog> catalog_of(const argparse::SubParsersAction& subparsers) {
  return catalog_in(subparsers.attributes());
}

std::shared_ptr<CommandCatalog> catalog_of(const argparse::ArgumentParser& parser) {
  return catalog_in(parser.attributes());
}

// The summary also serves as the description when that is absent or blank. Without an attached
// catalog the parser is still created, only no entry is recorded.
argparse::ArgumentParser& register_command(argparse::SubParsersAction& subparsers, const std::string& name,
                                           const std::string& group, argparse::SubParserOptions options) {
  const std::optional<std::string> summary = std::move(options.help);
  if (summary && !summary->empty() && (!options.description || text::strip(*options.description).empty()))
    options.description = *summary;
  // The selector keeps this as the listing entry; the marker hides plumbing from the
  // flat listing as well, while the command stays invocable under its name.
  options.help = group == PLUMBING ? std::string(argparse::SUPPRESS) : summary.value_or("");
  // Copied now because options is moved into add_parser before the catalog entry is built.
  std::vector<std::string> aliases = options.aliases;
  argparse::ArgumentParser& parser = subparsers.add_parser(name, std::move(options));
  if (auto catalog = catalog_of(subparsers))
    catalog->add(CommandEntry{name, group, summary.value_or(""), std::move(aliases)});
  return parser;
}

namespace detail {

std::string display_name(const CommandEntry& entry) {
  if (entry.aliases.empty()) return entry.name;
  return entry.name + " (" + text::join(", ", entry.aliases) + ")";
}

// Counts code points and reserves one for the ellipsis: at width 10 a longer text keeps 9
// characters, or fewer when the cut leaves trailing blanks to strip. At least one character is
// kept, so a width of 1 or less still gives two.
std::string clip(std::string_view s, int width) {
  if (static_cast<std::ptrdiff_t>(text::cp_len(s)) <= width) return std::string(s);
  const std::size_t keep = static_cast<std::size_t>(std::max(width - 1, 1));
  return text::rstrip(text::cp_prefix(s, keep)) + "\u2026";
}

// Twice the matched characters over the combined length, from 0 to 1; two empty strings give 1.
// The longest common run is taken first, then the parts to its left and right are searched in the
// same way. For "abcd" and "bcde" the run "bcd" gives 2 * 3 / 8 = 0.75.
double similarity(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = text::to_u32(a_text);
  const std::u32string b = text::to_u32(b_text);
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  struct Window {
    std::size_t alo, ahi, blo, bhi;
  };
  std::size_t matched = 0;
  // An explicit stack replaces recursion. The order in which windows are handled does not matter,
  // since only the sum of their matches is used.
  std::vector<Window> pending{{0, a.size(), 0, b.size()}};
  while (!pending.empty()) {
    const Window w = pending.back();
    pending.pop_back();
    const Match m = longest_match(a, b, w.alo, w.ahi, w.blo, w.bhi);
    if (m.size == 0) continue;
    matched += m.size;
    // A side is searched only when both strings still have characters there; otherwise nothing
    // could match.
    if (w.alo < m.i && w.blo < m.j) pending.push_back({w.alo, m.i, w.blo, m.j});
    if (m.i + m.size < w.ahi && m.j + m.size < w.bhi) pending.push_back({m.i + m.size, w.ahi, m.j + m.size, w.bhi});
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

}  // namespace detail

// Sections follow the order of GROUP_TITLES and entries keep their catalog order. Empty groups get
// no heading, and plumbing comes last, only when show_all is set.
std::string format_catalog(const CommandCatalog& catalog, int width, std::string_view base) {
  struct Section {
    std::string_view heading;
    std::vector<const CommandEntry*> members;
  };
  std::vector<Section> sections;
  for (const auto& [key, heading] : GROUP_TITLES) {
    Section s{heading, {}};
    for (const CommandEntry& e : catalog.entries)
      if (e.group == key) s.members.push_back(&e);
    if (!s.members.empty()) sections.push_back(std::move(s));
  }
  if (catalog.show_all) {
    Section s{PLUMBING_TITLE, {}};
    for (const CommandEntry& e : catalog.entries)
      if (e.group == PLUMBING) s.members.push_back(&e);
    if (!s.members.empty()) sections.push_back(std::move(s));
  }

  const std::string indent = std::string(base) + "  ";
  const int indent_len = static_cast<int>(text::cp_len(indent));
  int name_width = 0;
  for (const Section& s : sections)
    for (const CommandEntry* e : s.members)
      name_width = std::max(name_width, static_cast<int>(text::cp_len(detail::display_name(*e))));
  // The label column is the longest label plus two blanks, held between 12 and 24. A longest label
  // of 8 gives 12, one of 15 gives 17, and one of 30 gives 24.
  const int col = std::min(24, std::max(name_width + 2, 12));
  // With width 80, an indent of 2 and a column of 24, the summary gets 80 - 2 - 24 - 2 = 52
  // characters. The floor of 24 keeps summaries readable on narrow terminals, where lines may then
  // exceed the width.
  const int help_width = std::max(width - indent_len - col - 2, 24);

  std::vector<std::string> lines;
  for (const Section& s : sections) {
    lines.push_back(std::string(base) + std::string(s.heading));
    for (const CommandEntry* e : s.members) {
      const std::string label = detail::display_name(*e);
      const std::string summary = text::strip(e->help);
      if (summary.empty()) {
        lines.push_back(indent + label);
      } else if (static_cast<int>(text::cp_len(label)) >= col) {
        // A label that fills the column would run into its summary, so the summary moves to the
        // next line, aligned with the others.
        lines.push_back(indent + label);
        lines.push_back(indent + std::string(static_cast<std::size_t>(col), ' ') + detail::clip(summary, help_width));
      } else {
        lines.push_back(indent + pad_right(label, static_cast<std::size_t>(col)) + detail::clip(summary, help_width));
      }
    }
    // A blank line separates sections; the one after the last section is trimmed from the joined
    // text below.
    lines.emplace_back();
  }
  std::string out = text::join("\n", lines);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Only a subcommand selector with a catalog gets the grouped listing; other actions keep the base
// class layout.
std::string CatalogHelpFormatter::format_action(const argparse::Action& action) {
  if (const argparse::SubParsersAction* selector = action.as_subparsers()) {
    if (auto catalog = catalog_of(*selector))
      return format_catalog(*catalog, width(), std::string(static_cast<std::size_t>(current_indent()), ' ')) + "\n";
  }
  return argparse::RawDescriptionHelpFormatter::format_action(action);
}

std::vector<std::string> suggest(std::string_view unknown, const std::vector<std::string>& candidates,
                                 std::size_t limit) {
  const std::string token = text::lower(text::strip(unknown));
  if (token.empty()) return {};
  // Holds pointers into candidates, which stay valid because the names are copied out before
  // returning.
  std::vector<std::pair<double, const std::string*>> kept;
  for (const std::string& name : candidates) {
    const std::string lowered = text::lower(name);
    double score = detail::similarity(token, lowered);
    // Works in both directions, so a word that extends a name counts too. "se" against "search"
    // has a ratio of 4 / 8 = 0.5 and is raised to 0.9, while an exact match keeps its 1.0.
    if ((text::startswith(lowered, token) || text::startswith(token, lowered)) && score < PREFIX_FLOOR)
      score = PREFIX_FLOOR;
    if (score >= ACCEPT_THRESHOLD) kept.emplace_back(score, &name);
  }
  // Best score first, then by name, so prefix matches that share the floor score come out in a
  // fixed order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return *x.second < *y.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(*kept[i].second);
  return out;
}

std::string unknown_command_message(std::string_view unknown, const CommandCatalog& catalog) {
  // Moved commands must match the stripped word exactly, including case, whereas suggest ignores
  // case. The messages quote the word as it was typed.
  const std::string key = text::strip(unknown);
  for (const auto& [word, replacement] : MOVED_COMMANDS) {
    if (word == key)
      return "`kavri " + std::string(unknown) + "` was removed. Use `" + std::string(replacement) + "` instead.";
  }
  const std::vector<std::string> hits = suggest(unknown, catalog.all_names());
  std::vector<std::string> lines;
  lines.push_back("'" + std::string(unknown) + "' is not an kavri command.");
  if (hits.size() == 1) {
    lines.push_back("Did you mean `kavri " + hits.front() + "`?");
  } else if (!hits.empty()) {
    lines.emplace_back("Did you mean one of these?");
    for (const std::string& hit : hits) lines.push_back("    " + hit);
  }
  lines.emplace_back("Run `kavri help` for the command catalog.");
  return text::join("\n", lines);
}

}  // namespace kavri::cli::catalog
