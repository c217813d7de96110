/*
 * Turns text into the token streams that the index stores and puts query terms into the same form.
 * The ranked stream comes from tokens alone, while file_columns and fts_term share
 * replace_separators, so a stored run and a query term change in the same way and still match.
 * That replacement rests on fts_splits, which asks the linked SQLite once which characters its
 * tokenizer breaks on and keeps the answer for the process. Changing the replacement on one side
 * only would make non-ASCII keywords miss their manifests.
 */
#include "kavri/scan/skill_index/tokens.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/text/lexical_scoring.h"

namespace kavri::skill_index {

namespace {

using bm25_index::sqlite_backend::Connection;

constexpr std::string_view PROBE_ALIGNMENT_LOST = "unicode61 separator probe lost alignment";

std::atomic<std::size_t> probe_calls{0};

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The word character of the ranked stream: a letter, a number or the underscore.
// Combining marks are not word characters here, unlike ripgrep's.
bool is_stream_word_char(char32_t c) noexcept { return c == U'_' || rt::text::isalnum(c); }

bool is_cjk_point(char32_t c) {
  std::string one;
  rt::text::append_utf8(one, c);
  return rg_contract::is_cjk_text(one);
}

// The maximal runs of stream word characters of at least min_length code points.
std::vector<std::string> stream_words(std::string_view text, std::size_t min_length) {
  std::vector<std::string> out;
  std::string run;
  std::size_t length = 0;
  auto flush = [&] {
    // Length counts code points, not bytes: a lone accented letter takes two bytes in UTF-8 but
    // has length 1, so a minimum of 2 drops it.
    if (length >= min_length) out.push_back(run);
    run.clear();
    length = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = rt::text::next_cp(text, pos);
    if (is_stream_word_char(c)) {
      run.append(text.substr(start, pos - start));
      ++length;
    } else {
      flush();
    }
  }
  // A word that reaches the end of the text has no separator after it to trigger the flush.
  flush();
  return out;
}

const lexical_scoring::StopwordSet& stopwords() { return lexical_scoring::bm25_stopwords_for_language(std::nullopt); }

bool is_stopword(const std::string& token) { return stopwords().count(token) > 0; }

std::string replace_separators(std::string_view text) {
  const SeparatorClass& splits = fts_splits();
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = rt::text::next_cp(text, pos);
    // ASCII characters are copied without a lookup, so the spaces that join runs in the columns
    // survive the replacement.
    if (c >= 0x80 && splits.contains(c)) {
      rt::text::append_utf8(out, FTS_OPAQUE);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

SeparatorClass probe_run_characters() {
  std::vector<char32_t> run_chars;
  // Walking upwards yields the points in ascending order, which separator_class needs to merge
  // neighbours into ranges. Surrogates are left out because they have no UTF-8 form to put into a
  // probe document.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (rg_contract::is_word_char(c) || is_cjk_point(c)) run_chars.push_back(c);
  }
  return separator_class(tokenizer_separators(run_chars));
}

}  // namespace

namespace detail {
std::size_t separator_probe_count() noexcept { return probe_calls.load(); }
}  // namespace detail

bool SeparatorClass::contains(char32_t cp) const noexcept {
  // Finds the first range that starts after cp, so the range before it is the only one that can
  // hold cp. With ranges 5-8 and 12-14, cp 10 lands on 12-14, steps back to 5-8 and fails 10 <= 8.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t value, const std::pair<char32_t, char32_t>& r) { return value < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->second;
}

const Cjk& cjk() {
  static const Cjk patterns = [] {
    const std::string& cls = rg_contract::CJK_CLASS;
    // Negates the class by putting "[^" in place of its first character, so CJK_CLASS must stay a
    // single bracket class that begins with a plain "[".
    const std::string complement = "[^" + cls.substr(1);
    return Cjk{rt::re::compile(cls), rt::re::compile(cls + "|" + complement + "+"),
               rt::re::compile(complement + "{2,}|" + cls)};
  }();
  return patterns;
}

std::string tokens(std::string_view text) {
  const std::string lowered = rt::text::lower(text);
  const Cjk& patterns = cjk();
  std::vector<std::string> out;
  // The minimum of two applies to the whole word before it is split. A CJK character standing
  // alone is therefore dropped, while a run of two gives two tokens. In a mixed word or_word also
  // drops a single non-CJK character: two CJK characters followed by "x" give just the two.
  for (std::string& word : stream_words(lowered, 2)) {
    if (patterns.cjk_char.search(word)) {
      for (std::string& piece : patterns.or_word.findall(word)) {
        if (!is_stopword(piece)) out.push_back(std::move(piece));
      }
    } else if (!is_stopword(word)) {
      out.push_back(std::move(word));
    }
  }
  return rt::text::join(" ", out);
}

std::vector<char32_t> tokenizer_separators(const std::vector<char32_t>& points) {
  ++probe_calls;
  // Per batch start: the inside document (2s) and the leading document (2s + 1).
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> terms;
  {
    Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.execute("CREATE VIRTUAL TABLE probe USING fts5(t, tokenize = " + std::string(FILE_TOKENIZER) + ")");
    db.execute("CREATE VIRTUAL TABLE probe_terms USING fts5vocab(probe, instance)");
    auto insert = db.prepare("INSERT INTO probe(rowid, t) VALUES (?, ?)");
    // Each point P is written as "xPx" in one document and as "Px" in the other. The first shows
    // whether P splits a token, the second whether P is lost at the start of one.
    for (std::size_t s = 0; s < points.size(); s += SPLIT_PROBE_BATCH) {
      const std::size_t end = std::min(points.size(), s + SPLIT_PROBE_BATCH);
      std::string inside;
      std::string leading;
      for (std::size_t i = s; i < end; ++i) {
        if (i > s) {
          inside += ' ';
          leading += ' ';
        }
        inside += 'x';
        rt::text::append_utf8(inside, points[i]);
        inside += 'x';
        rt::text::append_utf8(leading, points[i]);
        leading += 'x';
      }
      // The batch start gives both documents their own ids: the batch at 4096 uses 8192 and 8193,
      // clear of the 0 and 1 of the first batch.
      const auto rowid = static_cast<std::int64_t>(2 * s);
      for (auto& [id, doc] : {std::pair{rowid, &inside}, std::pair{rowid + 1, &leading}}) {
        insert.reset();
        insert.bind({id, *doc});
        while (insert.step()) {
        }
      }
    }
    for (const auto& row : db.query("SELECT doc, offset, term FROM probe_terms")) {
      terms[row.integer("doc")].emplace_back(row.integer("offset"), row.text("term"));
    }
  }  // closing the database discards both tables, also when a step above failed
  // The vocabulary table does not promise text order, so the terms are sorted by token offset
  // before they are matched to points by position.
  for (auto& [doc, list] : terms) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  auto terms_of = [&](std::int64_t doc) -> std::vector<std::string> {
    std::vector<std::string> out;
    if (auto it = terms.find(doc); it != terms.end()) {
      for (auto& [offset, term] : it->second) out.push_back(term);
    }
    return out;
  };
  std::vector<char32_t> separators;
  for (std::size_t s = 0; s < points.size(); s += SPLIT_PROBE_BATCH) {
    const std::size_t end = std::min(points.size(), s + SPLIT_PROBE_BATCH);
    const auto rowid = static_cast<std::int64_t>(2 * s);
    const std::vector<std::string> inside = terms_of(rowid);
    const std::vector<std::string> leading = terms_of(rowid + 1);
    // "Px" gives exactly one token whether P is kept or skipped, so any other count means that
    // positions no longer correspond to points.
    if (leading.size() != end - s) throw rt::RuntimeError(std::string(PROBE_ALIGNMENT_LOST));
    std::size_t cursor = 0;
    for (std::size_t i = s; i < end; ++i) {
      if (cursor >= inside.size()) throw rt::RuntimeError(std::string(PROBE_ALIGNMENT_LOST));
      // A splitting point leaves the two tokens "x" and "x", a kept one a single longer token. For
      // a kept A and a splitting B the terms are "xAx", "x", "x", and the cursor moves 0, 1, 3.
      const bool splits = inside[cursor] == "x";
      cursor += splits ? 2 : 1;
      if (splits || leading[i - s] == "x") separators.push_back(points[i]);
    }
    if (cursor != inside.size()) throw rt::RuntimeError(std::string(PROBE_ALIGNMENT_LOST));
  }
  return separators;
}

SeparatorClass separator_class(const std::vector<char32_t>& separators) {
  SeparatorClass out;
  for (char32_t cp : separators) {
    // Points 0x300, 0x301 and 0x303 become the ranges 0x300-0x301 and 0x303-0x303. Unsorted input
    // would leave ranges that the binary search in contains cannot use.
    if (!out.ranges.empty() && cp == out.ranges.back().second + 1) {
      out.ranges.back().second = cp;
    } else {
      out.ranges.emplace_back(cp, cp);
    }
  }
  out.text = "[";
  for (const auto& [first, last] : out.ranges) {
    rt::text::append_utf8(out.text, first);
    if (last != first) {
      out.text += '-';
      rt::text::append_utf8(out.text, last);
    }
  }
  out.text += ']';
  return out;
}

const SeparatorClass& fts_splits() {
  // After the first build, callers take just the atomic load. The second check under the lock
  // keeps a thread that waited from probing again, and the pointer is published only after storage
  // is complete.
  static std::mutex mutex;
  static std::optional<SeparatorClass> storage;
  static std::atomic<const SeparatorClass*> built{nullptr};
  if (const SeparatorClass* cls = built.load(std::memory_order_acquire)) return *cls;
  std::lock_guard<std::mutex> lock(mutex);
  if (const SeparatorClass* cls = built.load(std::memory_order_acquire)) return *cls;
  storage.emplace(probe_run_characters());  // a throw leaves nothing built
  built.store(&*storage, std::memory_order_release);
  return *storage;
}

std::string fts_term(std::string_view term) {
  if (is_ascii(term)) return std::string(term);
  return replace_separators(term);
}

std::pair<std::string, std::string> file_columns(std::string_view text) {
  const std::string folded = rg_contract::fold(text);
  std::string w = rt::text::join(" ", rg_contract::word_runs(folded));
  std::string run_break(" ");
  rt::text::append_utf8(run_break, RUN_BREAK);
  run_break += ' ';
  std::string c;
  bool first_run = true;
  // Runs AB and C give "A B", the break token, then "C". The break keeps a phrase for "B C" from
  // matching across two separate runs.
  for (const std::string& run : rg_contract::cjk_runs(folded)) {
    if (!first_run) c += run_break;
    first_run = false;
    bool first_char = true;
    for (std::size_t pos = 0; pos < run.size();) {
      const std::size_t start = pos;
      rt::text::next_cp(run, pos);
      if (!first_char) c += ' ';
      first_char = false;
      c.append(run, start, pos - start);
    }
  }
  // Both columns are cut from the folded text, so if that is ASCII there is nothing to replace and
  // the probe is not started.
  if (!is_ascii(folded)) {
    w = replace_separators(w);
    c = replace_separators(c);
  }
  return {std::move(w), std::move(c)};
}

}  // namespace kavri::skill_index
