// The window candidates of one match group: a lazy stream that loads the group's
// file, finds the semantic windows around its hits and turns each window into a
// scored, display-ready CandidateChunk when the consumer pulls.
#include <algorithm>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search::detail {
namespace {

namespace sw = semantic_window;

// Construction just stores the context and matches. The first pull loads the file and finds the
// windows, later pulls build chunks one at a time, and the stream ends for good when the windows
// run out, the deadline passes or the start fails.
class GroupWindowStream {
 public:
  GroupWindowStream(std::shared_ptr<const BuildContext> ctx, std::vector<RgMatch> file_matches)
      : ctx_(std::move(ctx)), matches_(std::move(file_matches)) {}

  std::optional<CandidateChunk> next() {
    if (done_) return std::nullopt;
    if (!started_) {
      started_ = true;
      if (!start()) {
        finish();
        return std::nullopt;
      }
    }
    while (next_window_ < windows_.size()) {
      // The deadline is checked between windows, so one already being built is finished. Breaking
      // out leads to finish(), and the remaining windows are given up.
      if (ctx_->deadline.expired()) break;
      // The index moves on before the build, so a window that yields no chunk is passed over and
      // the loop tries the next one in the same pull.
      const sw::Window window = windows_[next_window_++];
      if (auto chunk = build_window(window)) return chunk;
    }
    finish();
    return std::nullopt;
  }

 private:
  // Steps up to the windows; false when the stream produces nothing.
  bool start() {
    if (matches_.empty()) return false;
    match_path_ = matches_.front().path;
    // The path is recorded before the load, so a file that fails to load still counts as
    // attempted.
    if (ctx_->attempted_file_sink != nullptr) ctx_->attempted_file_sink->insert(match_path_);
    std::optional<LoadedFile> loaded = load_group_file(*ctx_, matches_, match_path_);
    if (!loaded) return false;
    entry_ = loaded->entry;
    read_path_ = loaded->read_path;
    if (ctx_->deadline.expired()) return false;
    const Lines& lines = entry_->lines;

    for (const RgMatch& match : matches_) {
      if (match.line_number > 0) hit_lines_.push_back(static_cast<int>(match.line_number));
    }
    // Sorting has to come before std::unique, which removes only adjacent repeats. build_window
    // later runs binary searches on this list, so it must stay in ascending order.
    std::sort(hit_lines_.begin(), hit_lines_.end());
    hit_lines_.erase(std::unique(hit_lines_.begin(), hit_lines_.end()), hit_lines_.end());
    hit_lines_ = prefer_markdown_body_hits(lines, entry_->semantic_file, hit_lines_);

    for (const RgMatch& match : matches_) {
      if (match.line_number <= 0) continue;
      // Terms are merged into the entry's map without repeats, on top of terms already recorded
      // there. The copy into `hit_terms_by_line_` must follow this loop, or this group's terms
      // would be missing from its snippets and cache keys.
      std::vector<std::string>& terms = entry_->file_hit_terms[static_cast<int>(match.line_number)];
      for (const std::string& term : match.submatches) {
        if (!term.empty() && std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
      }
    }
    for (const auto& [line, terms] : entry_->file_hit_terms) hit_terms_by_line_.emplace(line, terms);

    // The per-file caches are picked by match path and created on first use. Their pointers stay
    // null when the context has no such cache.
    if (ctx_->hit_window_cache != nullptr) hit_window_map_ = &(*ctx_->hit_window_cache)[match_path_];
    sw::WindowSearchOptions search;
    search.fallback_window = ctx_->window_lines;
    search.prepared = &entry_->semantic_file;
    search.cluster_hint_lines = &hit_lines_;
    search.limits = ctx_->limits;
    search.hit_window_cache = hit_window_map_;
    windows_ = sw::find_semantic_windows(lines, hit_lines_, match_path_, search);
    if (ctx_->deadline.expired()) return false;

    if (ctx_->outline_cache != nullptr) outline_map_ = &(*ctx_->outline_cache)[match_path_];
    if (ctx_->header_cache != nullptr) header_map_ = &(*ctx_->header_cache)[match_path_];

    // This must run before the lines below, since the degrade reasons, extractor, cache alias and
    // path score are all read from `meta_`.
    settle_display_meta();
    degrade_reasons_ = visual_degrade_reasons(ctx_->visual_query, meta_.visual_state);
    if (meta_.source_kind == "image_description") {
      extractor_ = "kavri_vision";
    } else if (meta_.source_kind == "derived_text") {
      extractor_ = "kavri_convert";
    } else {
      extractor_ = matches_.front().extractor;
    }
    // The loaded file is also stored under its display key, so a lookup by that key finds it
    // without another load. An entry already under that key is left alone.
    if (ctx_->file_cache != nullptr) {
      const std::string display_key = line_space_key(meta_.display_path, meta_.source_kind);
      if (display_key != match_path_ && ctx_->file_cache->count(display_key) == 0) {
        auto stored = ctx_->file_cache->find(match_path_);
        if (stored != ctx_->file_cache->end()) (*ctx_->file_cache)[display_key] = stored->second;
      }
    }
    path_score_ = shared::path_overlap_score(meta_.display_path, ctx_->keywords);
    return true;
  }

  // The result depends on the match path, the absolute path and the path actually read, so all
  // three form the cache key. A cached result skips the classification below.
  void settle_display_meta() {
    const std::string file_abs = entry_->file_abs.string();
    DisplayMetaCacheKey key{match_path_, file_abs, read_path_};
    if (ctx_->display_meta_cache != nullptr) {
      if (auto it = ctx_->display_meta_cache->find(key); it != ctx_->display_meta_cache->end()) {
        meta_ = it->second;
        return;
      }
    }
    auto [display, orphan] =
        paths::normalize_display_path(entry_->file_abs, ctx_->query_abs, ctx_->query_is_file, match_path_);
    meta_.display_path = std::move(display);
    meta_.is_orphan = orphan;
    // The order matters: a vision sidecar is settled first, so it is labelled an image description
    // even if its read path would also pass the derived-markdown test.
    if (conversion_cache::is_vision_sidecar(file_abs)) {
      meta_.source_kind = "image_description";
      meta_.text_owner = std::nullopt;
      meta_.visual_state = "available";
      meta_.line_semantics = "derived";
    } else if (conversion_cache::is_derived_markdown(read_path_)) {
      meta_.source_kind = "derived_text";
      meta_.text_owner = "derived";
      // Visual descriptions found in the derived lines settle the state as available. Otherwise
      // the state comes from the original document's path, not from the cached markdown.
      meta_.visual_state = derived_lines_have_visual_descriptions(entry_->lines)
                               ? std::string("available")
                               : visual_state(conversion_cache::original_path_from_cache(read_path_));
      meta_.line_semantics = "derived";
    } else {
      meta_.source_kind = "raw_text";
      meta_.text_owner = "raw";
      meta_.visual_state = visual_state(file_abs);
      meta_.line_semantics = "physical";
    }
    if (ctx_->display_meta_cache != nullptr) ctx_->display_meta_cache->emplace(std::move(key), meta_);
  }

  // Returns nothing for a window without hits, with blank content or, in match-order mode, with a
  // line range already produced. next() treats these alike and moves on.
  std::optional<CandidateChunk> build_window(sw::Window window) {
    const Lines& lines = entry_->lines;
    // Both window ends are inclusive. With hits 3, 8, 15 and 20 and a window of 5 to 15, the range
    // starts at 8 and stops before 20, giving 8 and 15.
    auto first = std::lower_bound(hit_lines_.begin(), hit_lines_.end(), window.first);
    auto past = std::upper_bound(hit_lines_.begin(), hit_lines_.end(), window.second);
    // Past this point `window_hits` has at least one line, which the front() call for the header
    // relies on.
    if (first >= past) return std::nullopt;
    const std::vector<int> window_hits(first, past);

    // The terms belong to the snippet key because rendering takes them as input: the same window
    // with other terms must not reuse this snippet. A hit without recorded terms is kept as
    // nullopt.
    HitTermsKey terms_key;
    for (int hit : window_hits) {
      auto it = hit_terms_by_line_.find(hit);
      terms_key.emplace_back(hit, it == hit_terms_by_line_.end()
                                      ? std::nullopt
                                      : std::optional<std::vector<std::string>>(it->second));
    }
    SnippetCacheKey key{match_path_, window.first, window.second, window_hits, terms_key};
    const SnippetCacheEntry* cached = nullptr;
    if (ctx_->snippet_cache != nullptr) {
      if (auto it = ctx_->snippet_cache->find(key); it != ctx_->snippet_cache->end()) cached = &it->second;
    }
    SnippetCacheEntry rendered;
    if (cached != nullptr) {
      rendered = *cached;
    } else {
      sw::SnippetOptions options;
      options.fallback_window = ctx_->window_lines;
      options.prepared = &entry_->semantic_file;
      options.limits = ctx_->limits;
      options.hit_window_cache = hit_window_map_;
      options.outline_cache = outline_map_;
      options.hit_terms_by_line = &hit_terms_by_line_;
      rendered.snippet = sw::render_candidate_snippet(lines, window_hits, match_path_, window, options);
      sw::HeaderOptions header_options;
      header_options.prepared = &entry_->semantic_file;
      header_options.outline_cache = outline_map_;
      header_options.header_cache = header_map_;
      rendered.header = sw::extract_structural_header(lines, window_hits.front(), match_path_, header_options);
      // The fallback header is set before the entry is cached, so a later cache hit returns it as
      // well.
      if (!rendered.header || rendered.header->empty()) rendered.header = source_metadata_header_from_matches(matches_);
      if (ctx_->snippet_cache != nullptr) ctx_->snippet_cache->emplace(key, rendered);
    }
    std::string content = rt::text::strip(rendered.snippet.raw_content);
    if (content.empty()) return std::nullopt;

    const double hits = static_cast<double>(window_hits.size());
    const double span = static_cast<double>(std::max(1, rendered.snippet.selected_line_count));
    const double coverage = ctx_->coverage_weights ? nlp::weighted_keyword_coverage(content, *ctx_->coverage_weights)
                                                   : keyword_coverage(content, ctx_->keywords);
    const double density = hits / span;
    // Coverage weighs most, hits saturate at 4 and density at one hit per four lines. With
    // coverage 0.5, 2 hits and 10 selected lines, the score is 0.30 + 0.15 + 0.08 = 0.53.
    const double lexical_score = std::min(
        1.0, 0.6 * coverage + 0.3 * std::min(1.0, hits / 4.0) + 0.1 * std::min(1.0, density * 4.0));

    // Different windows can render to the same primary lines, and in this mode just the first of
    // them becomes a chunk.
    if (ctx_->preserve_match_order) {
      auto produced_key = std::make_tuple(meta_.display_path, rendered.snippet.primary_start_line,
                                          rendered.snippet.primary_end_line);
      if (!produced_.insert(std::move(produced_key)).second) return std::nullopt;
    }

    CandidateChunk chunk(meta_.display_path, std::move(content), rendered.snippet.display_content, rendered.header,
                         rendered.snippet.primary_start_line, rendered.snippet.primary_end_line, lexical_score,
                         path_score_);
    chunk.is_orphan_cache = meta_.is_orphan;
    chunk.source_kind = meta_.source_kind;
    chunk.extractor = extractor_;
    chunk.text_owner = meta_.text_owner;
    chunk.visual_state = meta_.visual_state;
    chunk.line_semantics = meta_.line_semantics;
    chunk.degrade_reasons = degrade_reasons_;
    // Both lists get one item per hit, with an empty term list where none were recorded, so they
    // stay in step.
    for (const auto& [line, terms] : terms_key) {
      chunk.retrieve_anchor_lines.push_back(line);
      chunk.retrieve_match_terms.emplace_back(line, terms.value_or(std::vector<std::string>{}));
    }
    return chunk;
  }

  // Lets go of everything but what the shared caches hold.
  void finish() {
    done_ = true;
    entry_.reset();
    windows_.clear();
    hit_terms_by_line_.clear();
  }

  std::shared_ptr<const BuildContext> ctx_;
  std::vector<RgMatch> matches_;
  bool started_ = false;
  bool done_ = false;
  std::string match_path_;
  // Holds the file's contents between pulls, because later windows are rendered from its lines.
  FileCacheValue entry_;
  std::string read_path_;
  std::vector<int> hit_lines_;
  sw::HitTermsByLine hit_terms_by_line_;
  std::vector<sw::Window> windows_;
  std::size_t next_window_ = 0;
  sw::HitWindowCache* hit_window_map_ = nullptr;
  sw::OutlineCache* outline_map_ = nullptr;
  sw::HeaderCache* header_map_ = nullptr;
  DisplayMetaCacheEntry meta_;
  std::string extractor_;
  std::vector<std::string> degrade_reasons_;
  double path_score_ = 0.0;
  std::set<std::tuple<std::string, int, int>> produced_;
};

}  // namespace

// Nothing is loaded until the returned callable is first called. Its copies share one stream
// object, so a pull through one advances them all.
CandidateStream iter_candidate_group(std::shared_ptr<const BuildContext> ctx, std::vector<RgMatch> file_matches) {
  auto stream = std::make_shared<GroupWindowStream>(std::move(ctx), std::move(file_matches));
  return [stream]() { return stream->next(); };
}

}  // namespace kavri::local_search::search::detail
