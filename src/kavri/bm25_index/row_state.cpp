/*
 * Maps content states to their stored text and decides whether a stored row still describes the
 * live file. One table, CONTENTS, feeds the parser, the SQL value lists and the coverage test, so
 * a state's text and its uncovered flag are set in one place. is_current compares a stored row
 * with a fresh stat through fingerprint_of, except for unreadable rows, which are judged by size
 * and access.
 */
#include "kavri/bm25_index/row_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kavri/rt/fsio.h"

namespace kavri::bm25_index::row_state {

namespace {

struct ContentInfo {
  Content content;
  std::string_view value;
  bool uncovered;
};

// A state missing here would be written as "tokenized" and count as covered, because the lookups
// fall back to that.
constexpr std::array<ContentInfo, 6> CONTENTS{{
    {Content::TOKENIZED, "tokenized", false},
    {Content::BINARY, "binary", false},
    {Content::UNREADABLE, "unreadable", true},
    {Content::OVERSIZE, "oversize", true},
    {Content::STALE, "stale", true},
    {Content::OUTSIDE_WATCH, "outside_watch", true},
}};

// Values go between the quotes unescaped, so none may contain a single quote.
std::string sql_list(std::vector<std::string_view> values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    out += values[i];
    out += '\'';
  }
  out += ')';
  return out;
}

std::string render_content_sql() {
  std::vector<std::string_view> values;
  for (const auto& c : CONTENTS) values.push_back(c.value);
  return sql_list(values);
}

// Sorting makes the text independent of table order:
// ('outside_watch','oversize','stale','unreadable').
std::string render_uncovered_sql() {
  std::vector<std::string_view> values;
  for (const auto& c : CONTENTS)
    if (c.uncovered) values.push_back(c.value);
  std::sort(values.begin(), values.end());
  return sql_list(values);
}


}  // namespace

const std::string CONTENT_SQL = render_content_sql();
const std::string UNCOVERED_SQL = render_uncovered_sql();

std::string_view content_value(Content content) noexcept {
  for (const auto& c : CONTENTS)
    if (c.content == content) return c.value;
  return "tokenized";
}

std::optional<Content> parse_content(std::string_view value) noexcept {
  for (const auto& c : CONTENTS)
    if (c.value == value) return c.content;
  return std::nullopt;
}

bool RowState::always_nominate() const noexcept {
  for (const auto& c : CONTENTS)
    if (c.content == content) return c.uncovered;
  return false;
}

// Also true for BINARY, since its table entry is not marked uncovered.
bool RowState::tokenized() const noexcept { return !always_nominate(); }

Fingerprint fingerprint_of(const struct stat& file_stat) noexcept {
  return {static_cast<std::int64_t>(file_stat.st_size), rt::fsio::ns_of(file_stat.st_mtim),
          rt::fsio::ns_of(file_stat.st_ctim)};
}

bool is_current(const std::optional<StoredRow>& stored, const struct stat& live,
                const std::filesystem::path& path) {
  if (!stored) return false;
  if (stored->state.content == Content::UNREADABLE) {
    // Same size and still unreadable: a re-read would fail the same way, and
    // retrying it on every reconcile would rewrite the store forever.
    return stored->size == static_cast<std::int64_t>(live.st_size) && ::access(path.c_str(), R_OK) != 0;
  }
  // A racy row is never current, even when its fingerprint equals the live one.
  if (stored->state.racy) return false;
  return stored->fingerprint() == fingerprint_of(live);
}

}  // namespace kavri::bm25_index::row_state
