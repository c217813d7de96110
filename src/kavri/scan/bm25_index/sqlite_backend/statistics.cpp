// Term statistics and index statistics: the two read-only reports of the store.
// Term statistics read one snapshot (a deferred transaction), so the population,
// the blind spots and every count agree while another process commits; they never
// claim live freshness, only what the completed build stored.
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::sqlite_backend {

namespace {

namespace fs = std::filesystem;

// Counts distinct keys after folding, so a longer request with repeats can still pass. The error
// text in term_keys spells the number out and has to change with it.
constexpr std::size_t MAX_TERM_KEYS = 256;
// How many SQLite virtual-machine steps pass between deadline checks: a larger value lets a query
// overrun further, a smaller one reads the clock more often.
constexpr int PROGRESS_INSTRUCTIONS = 1000;

// The steady clock has no fixed epoch, so its readings compare only with deadlines taken from the
// same clock.
double monotonic_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// The distinct trimmed, folded keys in request order, checked before any statement.
std::vector<std::string> term_keys(const std::vector<std::string>& terms, bool prefix) {
  // An empty request is valid and yields no keys; the caller then still reports the population
  // figures.
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& term : terms) {
    std::string key = rg_contract::fold(rt::text::strip(term));
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  // The key must equal its only word run, so surrounding punctuation or a second word is refused,
  // as is a term that strips to nothing.
  auto one_word = [](const std::string& key) {
    if (key.empty()) return false;
    const std::vector<std::string> runs = rg_contract::word_runs(key);
    return runs.size() == 1 && runs.front() == key;
  };
  bool valid = keys.size() <= MAX_TERM_KEYS;
  for (std::size_t i = 0; valid && i < keys.size(); ++i) valid = one_word(keys[i]);
  if (!valid) throw rt::ValueError("term statistics require at most 256 complete word tokens");
  if (prefix) {
    for (const auto& key : keys)
      if (!rg_contract::is_word_keyword(key)) throw rt::ValueError("prefix statistics require ASCII word keywords");
  }
  return keys;
}

// The key with its last character one code higher: [key, bound) holds exactly the
// stored terms that begin with an ASCII key, in byte order.
std::string prefix_upper_bound(const std::string& key) {
  // For example "ab" gives "ac", and "z" gives "{". The key must be non-empty ASCII, which
  // term_keys has checked by then; back() on an empty string is undefined.
  std::string bound = key;
  bound.back() = static_cast<char>(bound.back() + 1);
  return bound;
}

// The error_code overloads keep a missing or vanished file from throwing; it counts as 0 bytes, as
// does anything that is not a regular file.
std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return 0;
  const std::uintmax_t size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

types::TermStatistics SqliteBm25Backend::term_statistics(const std::vector<std::string>& terms,
                                                         const std::optional<types::ScanScope>& scope,
                                                         const TermStatisticsOptions& options) {
  const std::vector<std::string> keys = term_keys(terms, options.prefix);
  // The alias "f" must match the one given to files in each query below that embeds this
  // condition.
  const auto [where, scope_params] = scope_sql(scope ? *scope : types::ScanScope{}, "f");

  const std::optional<double> deadline = options.deadline_s;
  if (deadline && monotonic_seconds() >= *deadline) throw IndexUnavailable("term statistics deadline exhausted");
  // Runs on success and on failure, and may run twice for one error: once the transaction is
  // closed, a repeat only clears the handler again. The handler has to go because the connection
  // outlives this call, and a passed deadline would interrupt later statements.
  auto clean_up = [&]() noexcept {
    if (conn_.in_transaction()) {
      try {
        conn_.execute("ROLLBACK");
      } catch (...) {
        // The failure that brought us here is the one worth reporting.
      }
    }
    if (deadline) {
      try {
        conn_.set_progress_handler(0, {});
      } catch (...) {
      }
    }
  };

  types::TermStatistics out;
  try {
    try {
      if (deadline)
        conn_.set_progress_handler(PROGRESS_INSTRUCTIONS, [d = *deadline] { return monotonic_seconds() >= d; });
      // A plain BEGIN takes no snapshot yet; the first read does. The build state is therefore
      // checked inside the transaction, against the same snapshot that is counted.
      conn_.execute("BEGIN");
      check_schema();
      if (meta("build_state") != std::optional<std::string>(BUILD_COMPLETE))
        throw IndexUnavailable("bm25 build is incomplete; rebuild required");

      // Binary rows are left out of both figures. SUM over no rows is NULL, hence the COALESCE for
      // an empty scope.
      const std::optional<Row> population = fetch_row(
          "SELECT COUNT(*) AS n, COALESCE(SUM(NOT (f.content = 'tokenized' AND f.nul_offset IS NULL)), 0) AS missing "
          "FROM files f WHERE " + where + " AND f.content != 'binary'",
          scope_params);
      out.documents = population ? population->integer("n") : 0;
      out.unavailable_documents = population ? population->integer("missing") : 0;
      out.unreadable_paths = unreadable_paths();
      out.complete = out.unavailable_documents == 0 && out.unreadable_paths.empty();

      // Uses the same coverage test as the population query, so a document counted as unavailable
      // adds nothing to TF or DF.
      const std::string counted_rows =
          "FROM term_instances t JOIN files f ON f.file_id = t.doc WHERE " + where +
          " AND f.content = 'tokenized' AND f.nul_offset IS NULL";
      std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
      if (!keys.empty() && !options.prefix) {
        // Scope parameters go first because the scope condition precedes the term placeholders in
        // the SQL text.
        Params params = scope_params;
        params.insert(params.end(), keys.begin(), keys.end());
        for (const auto& r : fetch_rows("SELECT t.term, COUNT(*) AS tf, COUNT(DISTINCT t.doc) AS df " + counted_rows +
                                            " AND t.term IN (" + placeholders(keys.size()) + ") GROUP BY t.term",
                                        params))
          counts[r.text("term")] = {r.integer("tf"), r.integer("df")};
      } else if (!keys.empty()) {
        const std::string sql =
            "SELECT COUNT(*) AS tf, COUNT(DISTINCT t.doc) AS df " + counted_rows + " AND t.term >= ? AND t.term < ?";
        // One query per key, since prefixes may overlap: a stored "index" counts for both "in" and
        // "ind". DISTINCT counts a document once however many matching terms it holds.
        for (const auto& key : keys) {
          Params params = scope_params;
          params.emplace_back(key);
          params.emplace_back(prefix_upper_bound(key));
          if (const std::optional<Row> r = fetch_row(sql, params)) counts[key] = {r->integer("tf"), r->integer("df")};
        }
      }

      const auto n = static_cast<double>(out.documents);
      for (const auto& key : keys) {
        types::TermFrequency entry;
        entry.term = key;
        // A term without postings forms no group in the exact query; it keeps the entry's initial
        // counts and is still returned.
        if (const auto it = counts.find(key); it != counts.end()) std::tie(entry.tf, entry.df) = it->second;
        if (out.complete) {
          const auto df = static_cast<double>(entry.df);
          // With 10 documents and a DF of 2 this is ln(1 + 8.5 / 2.5), about 1.48. The added 1
          // keeps the result positive even when every document holds the term.
          entry.idf = out.documents == 0 ? 0.0 : std::log1p((n - df + 0.5) / (df + 0.5));
        }
        out.terms.push_back(std::move(entry));
      }
      conn_.execute("COMMIT");
    } catch (const SqliteError& e) {
      // Only direct conn_ calls such as BEGIN and COMMIT arrive here; fetch_row, fetch_rows and
      // meta already convert their errors, which go to the outer handler.
      auto cause = std::current_exception();
      clean_up();
      throw store_failure(e, cause);
    }
  } catch (...) {
    clean_up();
    throw;
  }
  clean_up();
  return out;
}

types::IndexStats SqliteBm25Backend::stats() {
  types::IndexStats out;
  out.root = root_;
  out.backend = std::string(name);
  if (const std::optional<Row> r = fetch_row(
          "SELECT COUNT(*) AS files, COALESCE(SUM(size),0) AS bytes, COALESCE(SUM(read_error),0) AS errors "
          "FROM files")) {
    out.files = r->integer("files");
    out.bytes_indexed = r->integer("bytes");
    out.read_errors = r->integer("errors");
  }
  if (const std::optional<std::string> built_at = meta("built_at"); built_at && !built_at->empty()) {
    // from_chars skips no leading whitespace, so the text is stripped first. The end check refuses
    // trailing characters such as "12x", and a value of only whitespace is refused too.
    const std::string text = rt::text::strip(*built_at);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
      throw IndexUnavailable(fmt::format("bm25 store at {} records an unreadable built_at {}", db_path_.string(),
                                         *built_at));
    out.built_at = value;
  }
  out.store_bytes = file_size_or_zero(db_path_);
  for (const char* suffix : {"-wal", "-shm"}) out.store_bytes += file_size_or_zero(db_path_.string() + suffix);
  // An unset build_state compares unequal and so reads as not complete.
  out.build_complete = meta("build_state") == std::optional<std::string>(BUILD_COMPLETE);
  return out;
}

}  // namespace kavri::bm25_index::sqlite_backend
