#include "kavri/scan/bm25_index/row_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "kavri/rt/fsio.h"

namespace kavri::bm25_index::row_state {

namespace {

struct ContentInfo {
  Content content;
  std::string_view value;
  bool uncovered;
};

constexpr std::array<ContentInfo, 6> CONTENTS{{
    {Content::TOKENIZED, "tokenized", false},
    {Content::BINARY, "binary", false},
    {Content::UNREADABLE, "unreadable", true},
    {Content::OVERSIZE, "oversize", true},
    {Content::STALE, "stale", true},
    {Content::OUTSIDE_WATCH, "outside_watch", true},
}};

// The SQL lists are literal constants, so that the store's schema text never
// depends on another file's dynamic initialisation; these checks keep them in
// step with the table above.
constexpr bool same_list(std::string_view sql, bool only_uncovered) {
  std::array<std::string_view, CONTENTS.size()> values{};
  std::size_t n = 0;
  for (const auto& c : CONTENTS)
    if (!only_uncovered || c.uncovered) values[n++] = c.value;
  if (only_uncovered) std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  std::size_t pos = 0;
  auto take = [&](std::string_view piece) {
    if (sql.substr(pos, piece.size()) != piece) return false;
    pos += piece.size();
    return true;
  };
  if (!take("(")) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if ((i && !take(",")) || !take("'") || !take(values[i]) || !take("'")) return false;
  }
  return take(")") && pos == sql.size();
}
static_assert(same_list(CONTENT_SQL, false));
static_assert(same_list(UNCOVERED_SQL, true));

}  // namespace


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
  if (stored->state.racy) return false;
  return stored->fingerprint() == fingerprint_of(live);
}

}  // namespace kavri::bm25_index::row_state
