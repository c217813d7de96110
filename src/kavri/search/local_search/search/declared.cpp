// Declared document headers and sidecar titles as synthetic line-1 matches, the
// declared-header annotator, the declared-unit catalog and the per-term frequency
// merge.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---- declared headers ----

DocumentHeaders::DocumentHeaders(const HeaderMap& entries) {
  for (const auto& [path, header] : entries) entries_[path] = header;
}

void DocumentHeaders::set(const std::string& path, const std::string& header) {
  std::lock_guard lock(mu_);
  entries_[path] = header;
}

// Returns a copy made under the lock, so the caller's value stays valid when another thread
// replaces the header.
std::optional<std::string> DocumentHeaders::get(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (const auto* header = entries_.find(path)) return *header;
  return std::nullopt;
}

bool DocumentHeaders::contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return entries_.contains(path);
}

std::size_t DocumentHeaders::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// A snapshot: the caller can iterate it without holding the lock, and later calls to set do not
// show up in it.
HeaderMap DocumentHeaders::items() const {
  std::lock_guard lock(mu_);
  return HeaderMap(entries_.begin(), entries_.end());
}

std::unordered_map<std::string, std::string> DocumentHeaders::as_map() const {
  std::lock_guard lock(mu_);
  return std::unordered_map<std::string, std::string>(entries_.begin(), entries_.end());
}

// Wraps an annotator so that candidates are stamped with their declared header, and on request
// with a file identity, before the inner annotator sees them. The wrapper shares the header store
// instead of copying it, so headers set after this call are still found.
CandidateAnnotator declared_header_annotator(CandidateAnnotator annotator, std::shared_ptr<DocumentHeaders> headers,
                                             const fs::path& query_root, bool judged_by_header, bool file_identity) {
  // With nothing to stamp, the annotator is handed back as it came, even if it is empty.
  if (!headers && !file_identity) return annotator;
  // File identity alone was asked for. An empty store lets the lambda look up headers without a
  // null check.
  if (!headers) headers = std::make_shared<DocumentHeaders>();
  return [annotator = std::move(annotator), headers = std::move(headers), query_root, judged_by_header,
          file_identity](const CandidateChunk& candidate) -> std::optional<CandidateChunk> {
    // Headers are looked up by resolved full path, so the store's keys must have the same form; a
    // relative key would not be found here.
    const std::string key = paths::resolve_nonstrict(query_root / candidate.file_path).string();
    CandidateChunk stamped = candidate;
    if (file_identity) stamped.dedup_scope = key;
    if (auto header = headers->get(key)) {
      stamped.document_header = *header;
      stamped.judged_by_header = judged_by_header;
    }
    // The inner annotator has the last word: whatever it returns, including no candidate, is
    // passed on.
    if (annotator) return annotator(stamped);
    return stamped;
  };
}

// Re-keys headers from full paths to paths relative to the query root, with forward slashes. Under
// root /data/repo, /data/repo/a/b.md becomes a/b.md. No headers at all gives nullopt, whereas
// headers that all lie outside the root give an empty catalog.
std::optional<std::map<std::string, std::string>> declared_unit_catalog(
    const std::optional<types::HeaderMap>& document_headers, const fs::path& query_root) {
  if (!document_headers || document_headers->empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(query_root, ec), ec);
  if (ec) root = paths::resolve_nonstrict(query_root);
  std::map<std::string, std::string> catalog;
  for (const auto& [path, header] : *document_headers) {
    // Header paths are normalized as text, without touching the file system, so symbolic links in
    // them are not followed although the root itself was resolved.
    const fs::path declared = fs::path(path).lexically_normal();
    const fs::path relative = declared.lexically_relative(root);
    // An empty result means the two paths share no common base, for example one relative and one
    // absolute. A leading ".." means the file lies outside the root, as in ../other/c.md.
    if (relative.empty() || *relative.begin() == "..") continue;
    std::string key = relative.generic_string();
    catalog[key] = header;
  }
  return catalog;
}

// Combines counts by maximum, not by sum, so a document seen by both sources is not counted twice.
// Base {a: 3} with extra {a: 5, b: -1} gives {a: 5, b: 0}. Base terms keep their order and new
// ones follow.
NamedList<std::int64_t> merge_doc_freqs(const NamedList<std::int64_t>& base, const NamedList<std::int64_t>& extra) {
  NamedList<std::int64_t> merged = base;
  for (const auto& [term, count] : extra) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == term; });
    if (it == merged.end()) {
      merged.emplace_back(term, std::max<std::int64_t>(0, count));
    } else {
      it->second = std::max(it->second, count);
    }
  }
  return merged;
}

// ---- the title sidecar ----

namespace {

const rt::log::Logger& sidecar_logger() { return lexical::logger(); }

// A safe relative path: trimmed, "\" as "/", no leading "/", no ".." part; empty
// and "." parts dropped. Empty when the key is refused.
std::string safe_rel_path(const std::string& key) {
  std::string text = rt::text::strip(key);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/') return {};
  std::string out;
  std::size_t start = 0;
  // The bound includes text.size() so that the last part is handled; after it, start is one past
  // the size and the loop ends. "./docs//a.md" comes out as "docs/a.md".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // One ".." refuses the whole key, even where it would stay inside the root, as in "a/../b.md".
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A string value is the title itself. In an object, title, name and heading are tried in that
// order, and one that is blank or not a string falls through to the next: {"title": " ", "name":
// "Guide"} gives "Guide". Other value types give an empty title, which the loader skips.
std::string title_from_value(const ordered_json& value) {
  if (value.is_string()) return rt::text::strip(value.get<std::string>());
  if (value.is_object()) {
    for (const char* key : {"title", "name", "heading"}) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_string()) continue;
      std::string title = rt::text::strip(it->get<std::string>());
      if (!title.empty()) return title;
    }
  }
  return {};
}

// The normalized extension of a file-type filter, or none.
std::optional<std::string> normalized_file_type_ext(const std::optional<std::string>& file_type) {
  if (!file_type) return std::nullopt;
  std::string ext = rt::text::lower(rt::text::strip(*file_type));
  if (ext.empty()) return std::nullopt;
  // The dot is optional in the filter, so "PDF" and ".pdf" both become ".pdf".
  if (ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

// Whether the path's name, leading dots skipped, ends in the filter's extension.
bool path_matches_file_type(const std::string& file_path, const std::optional<std::string>& file_type) {
  const auto ext = normalized_file_type_ext(file_type);
  if (!ext) return true;
  std::string name = fs::path(file_path).filename().string();
  // Leading dots do not start an extension: ".gitignore" is reduced to "gitignore", has no dot
  // left and fails the filter. Since the last dot decides, "x.tar.gz" matches "gz" but not
  // "tar.gz".
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return rt::text::lower(name.substr(dot)) == *ext;
}

// Counts runs of ASCII letters and digits, so "foo-bar v2" has 3. Other bytes act as separators,
// which means a query written wholly in a non-Latin script counts as 0 and passes the length
// limit.
std::size_t ascii_query_terms(const std::string& query) {
  std::size_t count = 0;
  bool in_term = false;
  for (unsigned char c : query) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum && !in_term) ++count;
    in_term = alnum;
  }
  return count;
}

void add_count(NamedList<std::int64_t>& counts, const std::string& term) {
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == term; });
  if (it == counts.end()) {
    counts.emplace_back(term, 1);
  } else {
    ++it->second;
  }
}

// Replaces the matches of a known plan in place and appends a new plan, so the list keeps
// first-seen order and has one entry per name.
void set_plan_matches(NamedList<std::vector<RgMatch>>& map, const std::string& name, std::vector<RgMatch> matches) {
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == name; });
  if (it == map.end()) {
    map.emplace_back(name, std::move(matches));
  } else {
    it->second = std::move(matches);
  }
}

// Shaped like a scan hit so that it can travel with real matches; the extractor field marks it as
// metadata. Both the sidecar titles and the declared headers are built here, with the matched
// terms as submatches.
RgMatch title_match(const std::string& path, const std::string& title, std::vector<std::string> submatches) {
  RgMatch match;
  match.path = path;
  match.line_number = 1;
  match.content = "Title: " + title;
  match.submatches = std::move(submatches);
  match.extractor = std::string(SOURCE_METADATA_EXTRACTOR);
  return match;
}

}  // namespace

// Reads the sidecar into path and title pairs. A missing file yields an empty list silently, while
// an unreadable or malformed one also logs a warning, so a bad sidecar costs the titles but does
// not fail the search.
NamedList<std::string> load_source_metadata_titles(const fs::path& query_root) {
  const fs::path sidecar = query_root / ".kavri" / "source_metadata.json";
  std::optional<std::string> bytes;
  try {
    bytes = rt::fsio::read_file_if_exists(sidecar);
  } catch (const rt::Error&) {
    sidecar_logger().warning("Ignoring invalid source metadata sidecar: {}", sidecar.string());
    return {};
  }
  if (!bytes) return {};
  ordered_json document;
  // The shared JSON reader skips a leading byte order mark; the sidecar is plain
  // UTF-8, so a mark there is a malformed document like any other stray byte.
  if (rt::text::strict_utf8_error(*bytes) || rt::text::startswith(*bytes, "\xEF\xBB\xBF")) {
    sidecar_logger().warning("Ignoring invalid source metadata sidecar: {}", sidecar.string());
    return {};
  }
  try {
    document = rt::json_text::loads(*bytes);
  } catch (const rt::Error&) {
    sidecar_logger().warning("Ignoring invalid source metadata sidecar: {}", sidecar.string());
    return {};
  }
  if (!document.is_object()) return {};
  // Accepts both layouts: a map nested under "files", or the whole document as the map. This is a
  // reference into document, which must therefore outlive the loop below.
  const ordered_json& entries =
      document.contains("files") && document["files"].is_object() ? document["files"] : document;

  NamedList<std::string> titles;
  for (const auto& [key, value] : entries.items()) {
    const std::string rel = safe_rel_path(key);
    const std::string title = title_from_value(value);
    if (rel.empty() || title.empty()) continue;
    std::error_code ec;
    // Entries for files that no longer exist are dropped; a failed file check counts as not
    // existing.
    if (!fs::is_regular_file(query_root / rel, ec)) continue;
    // Different keys can clean up to one path, such as "a.md" and "./a.md". The later title then
    // replaces the earlier one.
    auto it = std::find_if(titles.begin(), titles.end(), [&](const auto& entry) { return entry.first == rel; });
    if (it == titles.end()) {
      titles.emplace_back(rel, title);
    } else {
      it->second = title;
    }
  }
  return titles;
}

// Matches each plan's keywords against the sidecar titles, weighs hits by keyword position and
// keeps the best titles per plan. Terms of the kept matches feed doc_freqs, and meta records what
// was done or why the step was skipped.
SourceMetadataMatches source_metadata_title_matches(const std::vector<NoIndexQueryPlan>& plans,
                                                    const std::string& query, const fs::path& query_root,
                                                    const TitleScope& scope) {
  SourceMetadataMatches out;
  const std::size_t query_terms = ascii_query_terms(query);
  // Checked before the sidecar is read, so an overlong query costs no file access.
  if (query_terms > SOURCE_METADATA_MAX_QUERY_TERMS) {
    out.meta = ordered_json{{"enabled", true},
                            {"skip_reason", "query_too_long"},
                            {"query_terms", query_terms},
                            {"max_query_terms", SOURCE_METADATA_MAX_QUERY_TERMS},
                            {"matches", 0}};
    return out;
  }
  NamedList<std::string> titles = load_source_metadata_titles(query_root);
  out.meta = ordered_json{{"enabled", true},
                          {"sidecar", (query_root / ".kavri" / "source_metadata.json").string()},
                          {"title_count", titles.size()},
                          {"matches", 0}};
  if (titles.empty()) return out;

  // With a search path, titles are limited to files that a ripgrep listing with the same filters
  // can see. Without one, the file type is still checked per title further down.
  if (scope.search_path) {
    rg_listing::ListRipgrepFilesOptions options;
    options.file_type = scope.file_type;
    options.path_filters = scope.path_filters;
    options.include_patterns = scope.include_patterns;
    options.timeout_sec = std::max(0.0, scope.timeout_sec);
    std::set<std::string> visible;
    for (const auto& listed : rg_listing::list_ripgrep_files(*scope.search_path, options)) {
      // Both sides of the comparison are resolved to full paths, since the listing and the sidecar
      // may spell the same file differently.
      visible.insert(paths::resolve_nonstrict(fs::path(rt::fsio::expand_user(listed))).string());
    }
    NamedList<std::string> in_scope;
    for (const auto& entry : titles) {
      if (visible.count(paths::resolve_nonstrict(query_root / entry.first).string())) in_scope.push_back(entry);
    }
    titles = std::move(in_scope);
    out.meta["scope_visible_files"] = visible.size();
    out.meta["title_count_in_scope"] = titles.size();
    if (titles.empty()) return out;
  }

  std::vector<std::string> lowered_titles;
  lowered_titles.reserve(titles.size());
  for (const auto& entry : titles) lowered_titles.push_back(rt::text::lower(entry.second));
  // A keyword found in more titles than this is too common to tell files apart. The limit follows
  // the titles left after scoping and is truncated to a whole number. With a floor of 3 and a
  // ratio of 0.2, say, 50 titles allow 10 and 10 titles allow 3.
  const std::int64_t max_title_df = std::max<std::int64_t>(
      SOURCE_METADATA_TITLE_MAX_DOC_FREQ_FLOOR,
      static_cast<std::int64_t>(static_cast<double>(titles.size()) * SOURCE_METADATA_TITLE_MAX_DOC_FREQ_RATIO));

  ordered_json plan_counts = ordered_json::object();
  std::int64_t total = 0;
  for (const auto& plan : plans) {
    const std::vector<std::string> keywords = fast_search::normalize_rg_keywords(plan.keywords);
    if (keywords.empty()) continue;
    std::vector<std::string> lowered_keywords;
    std::vector<std::int64_t> title_df;
    for (const auto& keyword : keywords) {
      lowered_keywords.push_back(rt::text::lower(keyword));
      std::int64_t df = 0;
      if (!keyword.empty()) {
        for (const auto& title : lowered_titles) df += nlp::kw_matches_text(lowered_keywords.back(), title) ? 1 : 0;
      }
      // Pushed for empty keywords too, because title_df, lowered_keywords and keywords are read
      // with the same index below.
      title_df.push_back(df);
    }

    struct Scored {
      double score;
      std::string rel;
      RgMatch match;
    };
    std::vector<Scored> scored;
    for (std::size_t t = 0; t < titles.size(); ++t) {
      if (!path_matches_file_type(titles[t].first, scope.file_type)) continue;
      std::vector<std::string> matched;
      for (std::size_t k = 0; k < keywords.size(); ++k) {
        if (keywords[k].empty() || title_df[k] > max_title_df) continue;
        if (nlp::kw_matches_text(lowered_keywords[k], lowered_titles[t])) matched.push_back(keywords[k]);
      }
      if (matched.empty()) continue;
      std::vector<std::string> unique = nlp::dedupe_keywords(matched);
      double score = 0.0;
      for (const auto& term : unique) {
        const auto pos = std::find(keywords.begin(), keywords.end(), term) - keywords.begin();
        // Earlier keywords weigh more: position 0 adds 1.0 and position 2 adds 1 / 1.3, about
        // 0.77. A title that matches both scores about 1.77.
        score += 1.0 / (1.0 + 0.15 * static_cast<double>(pos));
      }
      scored.push_back({score, titles[t].first, title_match(titles[t].first, titles[t].second, std::move(unique))});
    }
    if (scored.empty()) continue;
    // Equal scores are ordered by path, so the cut below keeps the same titles on every run with
    // the same input.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.rel < b.rel;
    });
    if (scored.size() > SOURCE_METADATA_TITLE_MATCH_LIMIT_PER_PLAN) {
      scored.resize(SOURCE_METADATA_TITLE_MATCH_LIMIT_PER_PLAN);
    }
    std::vector<RgMatch> kept;
    for (auto& entry : scored) {
      // Runs after the cut, so titles that were dropped do not raise any term's count. A title
      // kept by two plans is counted once for each.
      for (const auto& term : entry.match.submatches) {
        const std::string key = rt::text::lower(rt::text::strip(term));
        if (!key.empty()) add_count(out.doc_freqs, key);
      }
      kept.push_back(std::move(entry.match));
    }
    plan_counts[plan.name] = kept.size();
    set_plan_matches(out.matches, plan.name, std::move(kept));
  }
  // Summed from the stored lists, not during the loop, because a repeated plan name replaces its
  // earlier matches and would otherwise be counted twice.
  for (const auto& [name, matches] : out.matches) total += static_cast<std::int64_t>(matches.size());
  out.meta["matches"] = total;
  out.meta["plans"] = std::move(plan_counts);
  return out;
}

// ---- the source's metadata pass ----

SourceMetadataMatches LocalFsSource::source_metadata_matches(const std::vector<NoIndexQueryPlan>& plans,
                                                             const std::string& query, const fs::path& query_root,
                                                             std::optional<double> timeout_sec) {
  // Picks one of three routes: nothing when an admission service is present, declared headers when
  // there are some, and otherwise the title sidecar.
  SourceMetadataMatches out;
  // With an admission service, declared fields reach ranking through file admission.
  if (document_admission) {
    out.meta = ordered_json{{"enabled", false}, {"source", "admitted_files_only"}};
    return out;
  }
  const double configured = static_cast<double>(config.search.noindex_rg_timeout_sec);
  // Declared headers win over the sidecar and are used even when the sidecar setting is off, as
  // that setting is read further down.
  if (document_headers && !document_headers->empty()) {
    const std::set<std::string> visible = visible_scope_files(timeout_sec ? *timeout_sec : configured);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [key, header] : document_headers->items()) {
      if (header.empty()) continue;
      // Headers outside the visible scope are removed before scoring, so they do not affect the
      // BM25 statistics of the others.
      if (visible.count(paths::resolve_nonstrict(fs::path(key)).string())) headers.emplace_back(key, header);
    }
    std::vector<std::string> texts;
    texts.reserve(headers.size());
    for (const auto& entry : headers) texts.push_back(entry.second);
    // scores[i] belongs to headers[i]; the two must stay in step. With no texts the scorer is not
    // called.
    const std::vector<double> scores = texts.empty() ? std::vector<double>{} : lexical_scoring::compute_bm25_scores(query, texts);
    const auto query_tokens = lexical_scoring::bm25_tokenize(query);
    const std::set<std::string> terms(query_tokens.begin(), query_tokens.end());
    std::vector<RgMatch> matches;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      // Written as a negation so that a NaN score is skipped as well.
      if (!(scores[i] > 0.0)) continue;
      // The set gives each term once per header, so the counts added below are numbers of
      // documents, not of occurrences.
      std::set<std::string> matched;
      for (const auto& token : lexical_scoring::bm25_tokenize(headers[i].second)) {
        if (terms.count(token)) matched.insert(token);
      }
      std::vector<std::string> sorted(matched.begin(), matched.end());
      for (const auto& term : sorted) add_count(out.doc_freqs, term);
      matches.push_back(title_match(headers[i].first, headers[i].second, std::move(sorted)));
    }
    // Taken before the move below, which would leave matches without a dependable size.
    const std::int64_t count = static_cast<std::int64_t>(matches.size());
    const bool has_primary =
        std::any_of(plans.begin(), plans.end(), [](const NoIndexQueryPlan& plan) { return plan.name == "nlp"; });
    // These matches are filed under the "nlp" plan. Without such a plan they are not returned,
    // though doc_freqs and the reported count still include them.
    if (has_primary && !matches.empty()) out.matches.emplace_back("nlp", std::move(matches));
    out.meta = ordered_json{{"enabled", true}, {"source", "declared_document_headers"}, {"matches", count}};
    return out;
  }
  if (!config.search.noindex_source_metadata_enabled) {
    out.meta = ordered_json{{"enabled", false}};
    return out;
  }
  // A caller's timeout replaces the configured one, and a negative value becomes 0, which the next
  // check reports as a spent budget.
  const double budget = timeout_sec ? std::max(0.0, *timeout_sec) : configured;
  if (budget <= 0.0) {
    out.meta = ordered_json{{"enabled", true}, {"skip_reason", "acquisition_budget_exhausted"}};
    return out;
  }
  TitleScope scope;
  scope.file_type = file_type;
  scope.search_path = rg_path;
  scope.path_filters = path_filters;
  scope.include_patterns = include_patterns;
  scope.timeout_sec = budget;
  return source_metadata_title_matches(plans, query, query_root, scope);
}

}  // namespace kavri::local_search::search
