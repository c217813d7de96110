// The channel pass: group a fusion pool by file, describe each file from the request's
// decoded lines, score the descriptions in one BM25 pool, emit one representative per
// ranked file. Cache entries are staged and committed only by a completed pass.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/file_desc/description_channel.h"
#include "kavri/search/local_search/file_desc/self_description.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/text/nlp/nlp.h"

namespace kavri::local_search::file_desc {

namespace {

using json = nlohmann::ordered_json;
using Clock = rt::deadline::Deadline::clock;

// An absent value becomes an explicit null, so its key stays in the payload.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Starts from a fresh channel, so records, scores and ranks gathered before the deadline are
// dropped and only the status and query digest remain.
FileDescriptionChannel deadline_channel(const std::string& masked_query_sha256) {
  FileDescriptionChannel out;
  out.status = "deadline";
  out.masked_query_sha256 = masked_query_sha256;
  return out;
}

}  // namespace

// Adapts the free functions to the describer's two callbacks. The reason is converted to text
// because the pass compares it with the string "eligible".
SourceDescriber linked_source_describer() {
  return SourceDescriber{
      [](const std::string& rel, const Families& families) {
        return std::string(to_string(eligibility_reason(rel, families)));
      },
      [](const std::string& rel, const std::string& text) { return describe_source_file(rel, text); }};
}

json FileDescriptionRecord::payload() const {
  return json{{"file_id", file_id},
              {"source_path", source_path},
              {"eligibility_reason", eligibility_reason},
              {"description", or_null(description)},
              {"prefix_sha256", or_null(prefix_sha256)},
              {"prefix_utf8_bytes", prefix_utf8_bytes},
              {"score", or_null(score)},
              {"rank", or_null(rank)},
              {"vote_rank", or_null(vote_rank)},
              {"representative_index", or_null(representative_index)},
              {"representative_file_path", or_null(representative_file_path)},
              {"representative_start_line", or_null(representative_start_line)},
              {"representative_end_line", or_null(representative_end_line)},
              {"representative_content_key", or_null(representative_content_key)},
              {"representative_lexical_score", or_null(representative_lexical_score)}};
}

// "complete" is false only for "deadline"; a pass that ended without a ranking, such as
// "all_zero", still counts as complete.
json FileDescriptionChannel::as_capture_payload() const {
  json rows = json::array();
  for (const auto& record : records) rows.push_back(record.payload());
  return json{{"status", status},
              {"complete", complete()},
              {"representation_version", representation_version},
              {"representative_version", representative_version},
              {"alpha", alpha},
              {"masked_query_sha256", or_null(masked_query_sha256)},
              {"description_set_sha256", or_null(description_set_sha256)},
              {"ranked_representative_indices", ranked_representative_indices},
              {"records", std::move(rows)}};
}

// Runs in order: mask and probe the query, group candidates by file, describe each file, score the
// descriptions together, then rank. Each early exit before finish leaves request_cache as it was,
// and so does an exception from the describer or the scorer.
FileDescriptionChannel build_file_description_channel(const SourceDescriber& describer, const std::string& query,
                                                      const std::filesystem::path& query_root,
                                                      const std::vector<models::CandidateChunk>& candidates,
                                                      const CachedLines& cached_lines,
                                                      DescriptionCache& request_cache,
                                                      const ChannelOptions& options) {
  if (!describer) throw rt::ValueError("file description channel needs a source describer");
  const auto now = [&] { return options.clock ? options.clock() : Clock::now(); };
  // A missing deadline, or one without a time point, never expires. Reaching the exact time
  // already counts as passed. The pass polls this between steps, so a step that is running is not
  // interrupted.
  const auto deadline_reached = [&] {
    if (!options.deadline) return false;
    const auto when = options.deadline->time_point();
    return when && now() >= *when;
  };

  // The masked text is what gets both hashed and scored, so the digest identifies the query that
  // BM25 really saw.
  const std::string masked_query = nlp::mask_issue_template_regions(query);
  const std::string masked_sha = rt::digest::sha256_hex(masked_query);
  if (deadline_reached()) return deadline_channel(masked_sha);

  // A query with no scoring term costs one two-document probe and examines no file.
  const auto probe = lexical_scoring::compute_bm25_scores(masked_query, {masked_query, std::string()});
  if (deadline_reached()) return deadline_channel(masked_sha);
  // The query was scored against itself, so if even that document gets no positive score, no
  // description could match it either.
  if (std::none_of(probe.begin(), probe.end(), [](double s) { return s > 0.0; })) {
    FileDescriptionChannel out;
    out.status = "query_no_terms";
    out.masked_query_sha256 = masked_sha;
    return out;
  }

  std::vector<FileDescriptionRecord> records;
  // The ordered map makes files come out by ascending file id whatever the pool order, while each
  // position list keeps pool order. Different spellings of a path that normalize to the same id
  // share one group.
  std::map<std::string, std::vector<std::size_t>> groups;  // ascending identity
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto id = canonical_relative_path(query_root, candidates[i].file_path)) {
      groups[*id].push_back(i);
    } else {
      // A candidate outside the root gets its own record, without description or representative,
      // so it shows up in the payload but never enters scoring. These records precede those of the
      // grouped files.
      FileDescriptionRecord outside;
      outside.file_id = candidates[i].file_path;
      outside.source_path = candidates[i].file_path;
      outside.eligibility_reason = "outside_root";
      records.push_back(std::move(outside));
    }
  }

  std::unordered_map<std::string, const Lines*> lines_by_path;
  for (const auto& [path, lines] : cached_lines) {
    // The first non-null pointer for a path wins. A later duplicate only fills an entry that is
    // still null, so an unread entry cannot hide lines that were read.
    auto [it, inserted] = lines_by_path.emplace(path, lines);
    if (!inserted && !it->second) it->second = lines;
  }
  // Returns null both for an unknown path and for one listed without lines; the caller treats the
  // two alike.
  const auto lines_of = [&](const std::string& path) -> const Lines* {
    const auto it = lines_by_path.find(path);
    return it == lines_by_path.end() ? nullptr : it->second;
  };

  const std::string root_id = canonical_root_id(query_root);
  // New descriptions collect here and reach request_cache only through finish, which keeps an
  // interrupted or throwing pass from leaving part of its work behind.
  DescriptionCache staged;
  for (const auto& [file_id, positions] : groups) {
    if (deadline_reached()) return deadline_channel(masked_sha);
    // The result is a position in candidates, not in positions, and is later published as it is in
    // ranked_representative_indices.
    const std::size_t rep = representative_index(positions, candidates);
    const auto& chunk = candidates[rep];
    FileDescriptionRecord record;
    record.file_id = file_id;
    record.source_path = chunk.file_path;
    // Provisional: the checks below overwrite it when the file has no lines, text or usable
    // description. The representative fields are filled first, so even rejected files report them.
    record.eligibility_reason = "eligible";
    record.representative_index = static_cast<std::int64_t>(rep);
    record.representative_file_path = chunk.file_path;
    record.representative_start_line = chunk.start_line;
    record.representative_end_line = chunk.end_line;
    record.representative_content_key = candidate_content_key(chunk);
    record.representative_lexical_score = chunk.lexical_score;

    const std::string reason = describer.eligibility_reason(file_id, options.families);
    if (reason != "eligible") {
      record.eligibility_reason = reason;
      records.push_back(std::move(record));
      continue;
    }
    // Lines may be stored under any spelling the candidates used, so each is tried in pool order
    // before the normalized file id.
    const Lines* lines = nullptr;
    for (std::size_t position : positions)
      if ((lines = lines_of(candidates[position].file_path))) break;
    if (!lines) lines = lines_of(file_id);
    if (!lines) {
      // A description cached earlier does not stand in for text the request lacks.
      record.eligibility_reason = "missing_cache";
      records.push_back(std::move(record));
      continue;
    }

    const DescriptionCacheKey key{root_id, file_id};
    // A hit is used without comparing it with the current lines, so the cache must not outlive the
    // request whose text it describes.
    if (const auto hit = request_cache.find(key); hit != request_cache.end()) {
      record.description = hit->second.description;
      record.prefix_sha256 = hit->second.prefix_sha256;
      record.prefix_utf8_bytes = hit->second.prefix_utf8_bytes;
    } else {
      TextSnapshot snapshot = decoded_lines_prefix(*lines);
      if (snapshot.text.empty()) {
        record.eligibility_reason = "empty_cached_text";
        record.prefix_sha256 = snapshot.sha256;
        records.push_back(std::move(record));
        continue;
      }
      std::string description = describer.describe(file_id, snapshot.text);
      // A blank description is recorded with its digest and size but never staged, which keeps the
      // cache's rule that descriptions are not blank.
      if (rt::text::strip(description).empty()) {
        record.eligibility_reason = "empty_description";
        record.prefix_sha256 = snapshot.sha256;
        record.prefix_utf8_bytes = snapshot.utf8_bytes;
        records.push_back(std::move(record));
        continue;
      }
      // The staged entry copies the description and digest before the record takes them by move;
      // swapping the order would stage moved-from strings.
      staged[key] = CachedFileDescription{description, snapshot.sha256, snapshot.utf8_bytes};
      record.description = std::move(description);
      record.prefix_sha256 = std::move(snapshot.sha256);
      record.prefix_utf8_bytes = snapshot.utf8_bytes;
    }
    records.push_back(std::move(record));
  }
  if (deadline_reached()) return deadline_channel(masked_sha);

  // Holds indexes into records, so scores and ranks can be written back in place. No record may be
  // added or removed from here on, or the indexes would point at the wrong files.
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].eligibility_reason == "eligible" && records[i].description) eligible.push_back(i);
  const std::string set_sha = description_set_hash(records);
  if (deadline_reached()) return deadline_channel(masked_sha);

  FileDescriptionChannel out;
  out.masked_query_sha256 = masked_sha;
  out.description_set_sha256 = set_sha;
  // The single exit that commits. The deadline is checked once more before the cache is touched,
  // then staged entries are added without replacing existing ones. It moves records and out away,
  // so the caller must return its result at once.
  const auto finish = [&](std::string status) -> FileDescriptionChannel {
    if (deadline_reached()) return deadline_channel(masked_sha);
    for (auto& [key, value] : staged) request_cache.emplace(key, std::move(value));
    out.status = std::move(status);
    out.records = std::move(records);
    return std::move(out);
  };

  // A single described file is never ranked.
  if (eligible.size() < 2) return finish("insufficient_descriptions");

  // Kept parallel to eligible: scores[n] belongs to records[eligible[n]], which is why a differing
  // score count is an error.
  std::vector<std::string> descriptions;
  descriptions.reserve(eligible.size());
  for (std::size_t i : eligible) descriptions.push_back(*records[i].description);
  const auto scores = lexical_scoring::compute_bm25_scores(masked_query, descriptions);
  if (deadline_reached()) return deadline_channel(masked_sha);
  if (scores.size() != eligible.size())
    throw rt::RuntimeError("file description scores do not align with the described files");
  for (std::size_t n = 0; n < eligible.size(); ++n) records[eligible[n]].score = scores[n];

  std::vector<std::size_t> positive;
  for (std::size_t i : eligible)
    if (records[i].score.value_or(0.0) > 0.0) positive.push_back(i);
  // Tested before equality, since scores of 0 and 0 are also equal and would otherwise be reported
  // as "all_equal".
  if (positive.empty()) return finish("all_zero");
  // Looks at the scores of all described files, not just the positive ones: 1.2 and 1.2 give no
  // order, while 0 and 1.2 do, and then only the second file is ranked.
  const auto [low, high] = std::minmax_element(scores.begin(), scores.end());
  if (*low == *high) return finish("all_equal");

  // Negating the two scores sorts them descending while the file id stays ascending. Equal
  // description scores are settled by the representative's lexical score, then by file id, which
  // is unique among these records, so the order does not depend on the pool.
  std::stable_sort(positive.begin(), positive.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = records[a];
    const auto& y = records[b];
    const auto key = [](const FileDescriptionRecord& r) {
      return std::tuple<double, double, const std::string&, std::int64_t, std::int64_t>(
          -r.score.value_or(0.0), -r.representative_lexical_score.value_or(0.0), r.file_id,
          r.representative_start_line.value_or(0), r.representative_end_line.value_or(0));
    };
    return key(x) < key(y);
  });
  std::set<std::string> seen;
  std::int64_t rank = 0;
  // Every positive file gets a rank, but only the first with a given content key gets a vote. If
  // the files ranked 1 and 2 have representatives with the same content, the vote ranks are 1,
  // none and 2 for ranks 1, 2 and 3.
  for (std::size_t i : positive) {
    auto& record = records[i];
    record.rank = ++rank;
    if (!record.representative_content_key || !record.representative_index) continue;
    if (!seen.insert(*record.representative_content_key).second) continue;
    out.ranked_representative_indices.push_back(*record.representative_index);
    // Taken after the push, so vote ranks start at 1 and match the representative's place in the
    // published list.
    record.vote_rank = static_cast<std::int64_t>(out.ranked_representative_indices.size());
  }
  return finish("ready");
}

}  // namespace kavri::local_search::file_desc
