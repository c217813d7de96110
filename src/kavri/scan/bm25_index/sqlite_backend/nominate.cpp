// Batched file nomination: the store's answer to a search. Every read of one call
// runs in one deferred read transaction, so the build state, the membership of the
// named paths, the universe counts and the candidates agree with each other while
// another process commits. The answer is whole or absent: a real ripgrep pass
// verifies every candidate, so extra candidates are harmless, a missing one is not.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::sqlite_backend {

namespace {

using Clock = std::chrono::steady_clock;
using types::NominationBudgetExceeded;
using types::NominationClause;
using types::NominationResult;

// The deadline is polled once per this many SQLite virtual machine instructions; a larger value
// lets a statement overrun its deadline further, a smaller one reads the clock more often.
constexpr int PROGRESS_INSTRUCTIONS = 1000;
// Shared by the always-nominated branch and the full-text branches, so that the parts of the UNION
// ALL line up column for column. The alias f has to match the one handed to scope_sql.
constexpr std::string_view CANDIDATE_COLUMNS =
    "f.path AS path, f.nul_offset AS nul_offset, f.read_error AS read_error, f.size AS size, "
    "f.always_nominate AS always_nominate";

// Turns a term into a quoted full-text string, doubling inner quotes: a"b becomes "a""b". Without
// the quotes, a term such as AND or one with punctuation would be parsed as query syntax.
std::string fts_string(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Builds the list for an IN clause: 3 gives ?,?,? and 0 gives an empty string.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// ripgrep searches a path named on its command line through binary content, while
// its directory walk stops a file at the read buffer holding the first NUL, a
// boundary nobody else can reproduce; such a row declines the whole request.
void refuse_binary_verification(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    if (r.is_null("nul_offset")) continue;
    throw IndexUnavailable(fmt::format("{} carries binary content at byte {}; rg verifies explicit paths past it, "
                                       "unlike a directory walk",
                                       r.text("path"), r.integer("nul_offset")));
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One scope's filter and bindings, kept between the counting pass and the candidate pass. All
// scopes are counted before candidates are read, because the ratio budget depends on the total.
struct ScopedQuery {
  std::string where;
  Params params;
  std::int64_t universe_count = 0;
};

}  // namespace

std::vector<NominationResult> SqliteBm25Backend::nominate_files_many(const std::vector<NominationClause>& clauses,
                                                                     const std::vector<types::ScanScope>& scopes,
                                                                     const std::vector<std::string>& required_paths) {
  return nominate_files_many(clauses, scopes, required_paths, NominateLimits{});
}

std::vector<NominationResult> SqliteBm25Backend::nominate_files_many(const std::vector<NominationClause>& clauses,
                                                                     const std::vector<types::ScanScope>& scopes,
                                                                     const std::vector<std::string>& required_paths,
                                                                     const NominateLimits& limits) {
  // Step 1: arguments and clauses, before any store access or timing.
  if (limits.max_candidates && *limits.max_candidates < 0)
    throw IndexUnavailable("max_candidates must be a non-negative integer or None");
  if (limits.max_candidate_ratio) {
    const double r = *limits.max_candidate_ratio;
    // NaN would pass both range comparisons, so finiteness is tested first.
    if (!std::isfinite(r) || r < 0.0 || r > 1.0)
      throw IndexUnavailable("max_candidate_ratio must be a finite number between 0 and 1");
  }
  if (limits.timeout_sec && (!std::isfinite(*limits.timeout_sec) || *limits.timeout_sec < 0.0))
    throw IndexUnavailable("timeout_sec must be a finite non-negative number or None");

  std::vector<std::string> tri_clauses;
  std::vector<std::string> cjk_clauses;
  for (const auto& clause : clauses) {
    if (clause.terms.empty()) throw IndexUnavailable("nomination clause has no necessary terms");
    std::vector<std::string>* group = nullptr;
    if (clause.facet == "tri") group = &tri_clauses;
    else if (clause.facet == "cjk") group = &cjk_clauses;
    else throw IndexUnavailable("unknown nomination facet: " + clause.facet);
    std::vector<std::string> quoted;
    quoted.reserve(clause.terms.size());
    for (const auto& t : clause.terms) quoted.push_back(fts_string(t));
    // A clause with the terms abc and bcd becomes ("abc" AND "bcd"). The parentheses keep it one
    // unit when the clauses of a facet are later joined with OR.
    group->push_back("(" + rt::text::join(" AND ", quoted) + ")");
  }
  const std::pair<std::string_view, const std::vector<std::string>*> facets[] = {{"file_tri", &tri_clauses},
                                                                                 {"file_cjk", &cjk_clauses}};

  // Step 2: clocks.
  CostMap* const cost = limits.cost;
  Clock::time_point started{};
  if (cost) started = Clock::now();
  double materialize_ms = 0.0;
  std::int64_t candidate_bytes = 0;
  std::int64_t always_nominate_count = 0;
  std::optional<Clock::time_point> deadline;
  // A timeout of 0 sets a deadline that has already passed at the first check, so the call throws
  // before BEGIN.
  if (limits.timeout_sec) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*limits.timeout_sec));
  }
  // Set by check_timeout and by the progress handler. The handler can only interrupt the running
  // statement, which surfaces as an SqliteError; this flag lets the catch block tell a timeout
  // from a store failure.
  bool timed_out = false;
  auto check_timeout = [&] {
    if (deadline && Clock::now() >= *deadline) {
      timed_out = true;
      throw IndexUnavailable("nomination query timed out");
    }
  };

  // Removes the progress handler before rolling back, since an expired deadline could otherwise
  // interrupt the ROLLBACK too. The transaction test covers failures that come before BEGIN or
  // after SQLite has already ended the transaction.
  auto rollback = [&]() noexcept {
    if (deadline) {
      try {
        conn_.set_progress_handler(0, {});
      } catch (...) {
      }
    }
    if (conn_.in_transaction()) {
      try {
        conn_.execute("ROLLBACK");
      } catch (...) {
        // The failure that brought us here is the one worth reporting.
      }
    }
  };
  // Runs on success and on failure, so the caller's cost map is filled even when the call throws.
  // The handler must be gone by then because it refers to timed_out, a local of this call.
  auto finish = [&]() noexcept {
    if (cost) {
      (*cost)["store_query_ms"] = rt::pyfmt::py_round(ms_since(started), 3);
      (*cost)["materialize_ms"] = rt::pyfmt::py_round(materialize_ms, 3);
      (*cost)["candidate_bytes_lower_bound"] = candidate_bytes;
      (*cost)["always_nominate_count_lower_bound"] = always_nominate_count;
    }
    if (deadline) {
      try {
        conn_.set_progress_handler(0, {});
      } catch (...) {
      }
    }
  };

  std::vector<NominationResult> results;
  try {
    try {
      // Step 3: the snapshot.
      if (deadline) {
        conn_.set_progress_handler(PROGRESS_INSTRUCTIONS, [&timed_out, d = *deadline] {
          if (Clock::now() >= d) {
            timed_out = true;
            return true;
          }
          return false;
        });
      }
      check_timeout();
      conn_.execute("BEGIN");
      // BEGIN alone takes no snapshot; this first read does. The build state is therefore judged
      // on the same data that the counts and candidates come from.
      std::vector<Row> state_rows = conn_.query("SELECT value FROM meta WHERE key = 'build_state'");
      // A missing row reads as an empty text, which is not complete and is reported as
      // "unfinished".
      const std::string state = state_rows.empty() ? std::string() : state_rows.front().text("value");
      if (state != BUILD_COMPLETE) {
        throw IndexUnavailable(fmt::format(
            "bm25 store at {} is {}; the last build did not complete \u2014 run `kavri index build`",
            db_path_.string(), state.empty() ? std::string("unfinished") : state));
      }

      if (!required_paths.empty()) {
        Params bound(required_paths.begin(), required_paths.end());
        std::vector<Row> present = conn_.query(
            "SELECT path, nul_offset FROM files WHERE path IN (" + placeholders(required_paths.size()) + ")", bound);
        // Compared as sets, because IN returns one row for a path that was named twice, and
        // comparing counts would then report a missing file.
        std::set<std::string> found;
        for (const auto& r : present) found.insert(r.text("path"));
        std::set<std::string> missing;
        for (const auto& p : required_paths)
          if (!found.count(p)) missing.insert(p);
        if (!missing.empty()) {
          // At most three paths are shown, in byte order since the set is sorted; with five
          // missing, the first three appear.
          std::vector<std::string> shown;
          for (const auto& p : missing) {
            if (shown.size() == 3) break;
            shown.push_back(rt::pyfmt::py_repr(p));
          }
          throw IndexUnavailable("explicit target(s) absent from nomination universe: [" +
                                 rt::text::join(", ", shown) + "]");
        }
        // Covers every named path, including those the terms would not have nominated.
        refuse_binary_verification(present);
      }

      std::vector<ScopedQuery> scoped;
      std::int64_t total_universe_count = 0;
      for (const auto& scope : scopes) {
        auto [where, params] = scope_sql(scope, "f", required_paths);
        std::vector<Row> counted = conn_.query("SELECT COUNT(*) AS n FROM files f WHERE " + where, params);
        const std::int64_t n = counted.empty() ? 0 : counted.front().integer("n");
        // A sum over scopes, not a count of distinct files: a file inside two scopes counts twice.
        total_universe_count += n;
        scoped.push_back({std::move(where), std::move(params), n});
      }

      std::optional<std::int64_t> candidate_budget = limits.max_candidates;
      std::string budget_reason = candidate_budget ? "candidate_budget" : "";
      if (limits.max_candidate_ratio) {
        const auto ratio_budget = static_cast<std::int64_t>(
            std::floor(static_cast<double>(total_universe_count) * *limits.max_candidate_ratio));
        // The smaller budget wins and a tie goes to the ratio. With 250 files, a ratio of 0.1 and
        // max_candidates of 100, the budget is 25 and the reason is "candidate_ratio". It is
        // shared by all scopes together.
        if (!candidate_budget || ratio_budget <= *candidate_budget) {
          candidate_budget = ratio_budget;
          budget_reason = "candidate_ratio";
        }
      }
      std::int64_t candidate_count = 0;

      // Step 4: the candidates of each scope, one statement per scope.
      for (const auto& q : scoped) {
        check_timeout();
        // An empty scope still gets an empty result, so that results[i] keeps answering scopes[i].
        if (q.universe_count == 0) {
          results.emplace_back();
          continue;
        }
        std::vector<std::string> sources;
        Params params;
        // Rows whose postings do not cover the file are taken whatever the terms are; leaving this
        // branch out would lose files that may match. With no clauses it is the only source.
        sources.push_back(fmt::format("SELECT {} FROM files f WHERE {} AND f.always_nominate = 1", CANDIDATE_COLUMNS,
                                      q.where));
        params.insert(params.end(), q.params.begin(), q.params.end());
        for (const auto& [table, group] : facets) {
          if (group->empty()) continue;
          sources.push_back(fmt::format("SELECT {1} FROM {0} JOIN files f ON f.file_id = {0}.rowid WHERE {0} MATCH ? "
                                        "AND {2}",
                                        table, CANDIDATE_COLUMNS, q.where));
          // Bindings follow the order of the question marks: the MATCH text first, then the
          // scope's own parameters again, because each branch repeats the filter.
          params.emplace_back(rt::text::join(" OR ", *group));
          params.insert(params.end(), q.params.begin(), q.params.end());
        }
        // A file can come from several branches. DISTINCT folds those rows into one, which keeps
        // the file from being charged to the budget more than once.
        std::string sql = "SELECT DISTINCT path, nul_offset, read_error, size, always_nominate FROM (" +
                          rt::text::join(" UNION ALL ", sources) + ")";
        std::int64_t remaining = 0;
        if (candidate_budget) {
          // With a budget of 25 and 20 already used, 5 remain and the limit is 6: a sixth row
          // proves the overflow without reading the rest. This cannot go negative, as an earlier
          // scope over budget has already thrown.
          remaining = *candidate_budget - candidate_count;
          sql += " LIMIT ?";
          params.emplace_back(remaining + 1);
        }
        std::vector<Row> rows = conn_.query(sql, params);
        std::int64_t scope_bytes = 0;
        std::int64_t scope_always = 0;
        for (const auto& r : rows) {
          scope_bytes += r.integer("size");
          if (r.integer("always_nominate") == 1) ++scope_always;
        }
        // Added before the budget check, so the cost figures include the rows of a scope that
        // overflows. The LIMIT may have cut those rows short, hence lower bounds.
        candidate_bytes += scope_bytes;
        always_nominate_count += scope_always;
        const auto read = static_cast<std::int64_t>(rows.size());
        if (candidate_budget && read > remaining) {
          throw NominationBudgetExceeded(budget_reason, *candidate_budget, candidate_count + read,
                                         total_universe_count);
        }
        // Comes after the budget check, so a scope that is both over budget and holding binary
        // rows reports the budget.
        refuse_binary_verification(rows);

        Clock::time_point materialize_start{};
        if (cost) materialize_start = Clock::now();
        NominationResult result;
        result.paths.reserve(rows.size());
        for (const auto& r : rows) {
          result.paths.push_back(r.text("path"));
          // The path stays in paths as well; read_errors is a subset of it.
          if (r.integer("read_error") == 1) result.read_errors.push_back(result.paths.back());
        }
        // Byte order of UTF-8 is code-point order.
        std::sort(result.paths.begin(), result.paths.end());
        std::sort(result.read_errors.begin(), result.read_errors.end());
        candidate_count += read;
        result.universe_count = q.universe_count;
        result.candidate_bytes = scope_bytes;
        result.always_nominate_count = scope_always;
        results.push_back(std::move(result));
        if (cost) materialize_ms += ms_since(materialize_start);
      }

      // Step 5: exits.
      check_timeout();
      // The check just before this refuses an answer that was finished after the deadline but
      // between two handler calls.
      conn_.execute("COMMIT");
    } catch (const SqliteError& e) {
      auto cause = std::current_exception();
      rollback();
      if (timed_out) throw IndexUnavailable("nomination query timed out", cause);
      throw store_failure(e, cause);
    } catch (...) {
      // Refusals and budget overruns pass through unchanged once the transaction is closed; only
      // SqliteError is translated.
      rollback();
      throw;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return results;
}

}  // namespace kavri::bm25_index::sqlite_backend
