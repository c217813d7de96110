/*
 * Turns text into search terms and finds out whether the FTS5 tokenizer keeps a given term.
 * fts_keeps asks a process-wide memo first and on a miss runs a probe against a throwaway
 * in-memory database, then stores the answer. The memo has its own mutex and the probe counter is
 * atomic, but no lock is held during a probe, so two threads may probe the same term at once.
 */
#include "kavri/scan/bm25_index/analyzer.h"

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::analyzer {

namespace {

constexpr std::size_t MEMO_CAPACITY = 4096;

// Least-recently-used map from term to answer. Splicing moves a list node without invalidating
// iterators, so those in index_ stay good.
class KeepsMemo {
 public:
  // Empty means not known, as opposed to a stored false. A hit moves the entry to the front.
  std::optional<bool> get(const std::string& term) {
    std::lock_guard lock(mu_);
    auto it = index_.find(term);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& term, bool value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(term);
    // Happens when another thread stored the same term between this caller's get and put.
    if (it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(term, value);
    index_.emplace(term, order_.begin());
    if (order_.size() > MEMO_CAPACITY) {
      // The index entry goes first, because its key is read from the node that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, bool>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, bool>>::iterator> index_;
};

KeepsMemo& memo() {
  static KeepsMemo m;
  return m;
}

std::atomic<std::size_t> probes{0};

// Indexes the term as the only row, then searches for it as a phrase; no match means the tokenizer
// left nothing to find.
bool probe(const std::string& term) {
  ++probes;
  using sqlite_backend::Connection;
  // The Connection closes the database on every path, failures included.
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
  db.execute("CREATE VIRTUAL TABLE t USING fts5(g, tokenize=\"" + std::string(CJK_TOKENIZER) + "\")");
  db.execute("INSERT INTO t(g) VALUES (?)", {term});
  std::string phrase = "\"";
  for (char c : term) {
    // Doubling a quote keeps it inside the FTS5 string: a"b is sent as "a""b".
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  auto rows = db.query("SELECT count(*) FROM t WHERE t MATCH ?", {phrase});
  return !rows.empty() && rows.front().integer(rows.front().names().front()) != 0;
}

}  // namespace

std::string term_text(std::string_view text) {
  std::string out;
  for (const auto& run : rg_contract::word_runs(rg_contract::fold(text))) {
    if (!out.empty()) out += ' ';
    out += run;
  }
  return out;
}

// Each run gives its single characters, then its adjacent pairs: ABC yields A, B, C, AB, BC. Pairs
// never span two runs, and repeats keep their first position.
std::vector<std::string> cjk_nomination_terms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string term) {
    if (seen.insert(term).second) out.push_back(std::move(term));
  };
  for (const auto& run : rg_contract::cjk_runs(text)) {
    const std::u32string cps = rt::text::to_u32(run);
    for (char32_t c : cps) add(rt::text::from_u32(std::u32string_view(&c, 1)));
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) add(rt::text::from_u32(std::u32string_view(cps).substr(i, 2)));
  }
  return out;
}

bool fts_keeps(std::string_view term) {
  const std::string key(term);
  if (auto hit = memo().get(key)) return *hit;
  // If the probe throws, nothing is stored and the next call tries again.
  bool kept = probe(key);
  memo().put(key, kept);
  return kept;
}

namespace detail {
std::size_t fts_probe_count() noexcept { return probes.load(); }
// Leaves the probe count as it is, so compare counts by difference.
void clear_fts_memo() noexcept { memo().clear(); }
}  // namespace detail

}  // namespace kavri::bm25_index::analyzer
