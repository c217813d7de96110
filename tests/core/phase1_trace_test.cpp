// The replay capture's records, its case capture and the trace files, over real
// temporary trees.
#include "kavri/core/phase1_trace.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace p1 = kavri::phase1_trace;
using Json = nlohmann::ordered_json;
using kavri::models::SearchResult;
using kavri::test_support::TempTree;

// Returns the message of the expected error type, or a marker when nothing was thrown, so one
// comparison covers both failure and success. Other exception types pass through and fail the
// calling test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const p1::Phase1TraceError& e) {
    return e.message();
  }
  return "<no Phase1TraceError>";
}

// Calls with equal arguments build rows with the same candidate id, which the duplicate and pool
// checks below rely on.
SearchResult row(const std::string& path, std::int64_t line, const std::string& content = "text") {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, line, line + 2, 0.5);
}

std::string bytes_of(const Json& v) { return p1::canonical_json_bytes(v); }

// The canonical form sorts keys, puts no spaces between tokens and keeps floats apart from
// integers, so 1.0 and 1 differ. Exponents are used for 1e-05 and 1e+16 but not for 0.0001 or
// 1e15, and negative zero keeps its sign. Control characters are escaped, while non-ASCII text,
// the slash and the 0x7f byte stay raw.
TEST(Phase1Encoding, CanonicalBytesAreFixed) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json{{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}}, "{\"a\":2,\"b\":1,\"\xc3\xa9\":3}"},
      {Json::array({1.0, 1, 1e-05, 1e16, 0.0001, 1e15, -0.0, 5e-324}),
       "[1.0,1,1e-05,1e+16,0.0001,1000000000000000.0,-0.0,5e-324]"},
      {Json("a\tb\x01/\x7f"), "\"a\\tb\\u0001/\x7f\""},
      {Json{{"x", nullptr}, {"y", true}}, "{\"x\":null,\"y\":true}"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(bytes_of(value), expected);
  // The form is a fixed point: written, read back and written again, the bytes stay.
  for (const auto& [value, expected] : cases) EXPECT_EQ(bytes_of(kavri::rt::json_text::loads(expected)), expected);

  // Values without a canonical form are refused instead of being replaced: NaN, infinity, a
  // surrogate encoded as UTF-8, and binary data.
  for (const Json& refused : {Json::array({std::nan("")}), Json{{"k", INFINITY}}, Json("\xed\xa0\x80"),
                              Json{{"k", Json::binary({})}}})
    EXPECT_TRUE(error_of([&] { p1::canonical_json_bytes(refused); }).starts_with("capture serialization failed: "));

  // The hash leaves out the capture_sha256 member, so a record can carry its own hash and still be
  // checked against it. Here the record hashes like {"a":1} alone.
  const Json record{{"a", 1}, {"capture_sha256", "x"}};
  EXPECT_EQ(p1::detail::payload_hash(record), p1::detail::payload_hash(Json{{"a", 1}}));
  EXPECT_EQ(p1::detail::payload_hash(record), p1::sha256_bytes("{\"a\":1}"));
}

// The check walks objects and arrays, and the error spells out the path to the key as it was
// written: the third element of "filters" gives [2], and "Gold" keeps its capital.
TEST(Phase1Encoding, ForbiddenKeysAreFoundAtAnyDepthCaseFolded) {
  EXPECT_EQ(error_of([] { p1::assert_no_forbidden_keys(Json{{"request", {{"filters", {1, 2, {{"Gold", 1}}}}}}}); }),
            "gold_contamination: forbidden key $.request.filters[2].Gold");
  for (const char* key : {"GOLD_FILES", "Answer", "qrels", "oracle"})
    EXPECT_NE(error_of([&] { p1::assert_no_forbidden_keys(Json{{"m", {{key, 0}}}}); }), "<no Phase1TraceError>") << key;
  // Only whole names match. A hyphen for the underscore, a missing separator or a plural is let
  // through.
  for (const char* key : {"gold-files", "goldfiles", "answers"})
    EXPECT_EQ(error_of([&] { p1::assert_no_forbidden_keys(Json{{key, {{"x", 1}}}}); }), "<no Phase1TraceError>");
}

TEST(Phase1Encoding, PathsAreMadeCorpusRelative) {
  TempTree tree("p1-paths");
  const std::string root = tree.root().string();
  tree.write("src/a.py", "x");
  TempTree outside("p1-out");
  outside.write("secret.py", "x");
  // The link lies inside the corpus by name but points to a file outside it.
  fs::create_symlink(outside.path("secret.py"), tree.path("link.py"));
  // Relative paths lose "." parts and doubled slashes but keep "..". Empty text and the root
  // itself become ".", a URL is left alone, and an absolute path under the root becomes relative
  // even when the file does not exist.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"./src//a.py", "src/a.py"}, {"a/../b.py", "a/../b.py"},       {"", "."},
      {root, "."},                 {root + "/src/./a.py", "src/a.py"}, {"https://x.org/a", "https://x.org/a"},
      {root + "/new/file.c", "new/file.c"}};
  // Candidates and stage files go through different functions, which must agree on every case here
  // so that their paths can be compared.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(p1::detail::relative_candidate_path(in, fs::path(root)), out) << in;
    EXPECT_EQ(p1::detail::stage_file_path(in, root), out) << in;
  }
  EXPECT_EQ(p1::detail::relative_candidate_path("https://x.org/a", std::nullopt), "https://x.org/a");
  // Without a root there is nothing to make the path relative to, so it is refused rather than
  // stored as absolute.
  EXPECT_EQ(error_of([&] { p1::detail::relative_candidate_path(root + "/a", std::nullopt); }),
            "capture path is absolute but no corpus root was declared");
  // The link target decides, not the spelling: a comparison of path text alone would accept
  // link.py.
  EXPECT_EQ(error_of([&] { p1::detail::relative_candidate_path(tree.path("link.py"), fs::path(root)); }),
            "capture path escapes corpus root: " + tree.path("link.py"));
  EXPECT_EQ(error_of([&] { p1::detail::stage_file_path("/etc/passwd", root); }),
            "capture stage path escapes root: /etc/passwd");
}

// Title and scores may change without changing the id, whereas content, line range, header and
// scope each change it. Rows from different rankings can thus be matched by id even though their
// scores differ.
TEST(Phase1Encoding, CandidateIdsNameTheEvidenceNotTheScores) {
  const SearchResult base = row("src/a.py", 3, "def f():");
  auto id = [](const SearchResult& r, std::optional<fs::path> root = std::nullopt) {
    return p1::stable_candidate_id(r, p1::detail::relative_candidate_path(r.file_path, root), root);
  };
  SearchResult scored = base;
  scored.title = "T";
  scored.score = 9.0;
  scored.fts_score = 4.0;
  EXPECT_EQ(id(scored), id(base));
  // An empty source_kind gives the same id as the value that row leaves there. The same does not
  // hold for dedup_scope, where setting empty text changes the id, as the loop below shows.
  SearchResult empty_kind = base;
  empty_kind.source_kind = "";
  EXPECT_EQ(id(empty_kind), id(base));
  for (auto edit : std::vector<std::function<void(SearchResult&)>>{
           [](SearchResult& r) { r.content += " "; }, [](SearchResult& r) { r.end_line += 1; },
           [](SearchResult& r) { r.header = "h"; }, [](SearchResult& r) { r.dedup_scope = ""; }}) {
    SearchResult changed = base;
    edit(changed);
    EXPECT_NE(id(changed), id(base));
  }
  // An absolute scope under the corpus enters the id in its relative form.
  SearchResult here = base, there = base;
  // Under the root /corpus/one the scope /corpus/one/src counts as "src" and gives the same id as
  // the relative spelling. A scope outside the root stays distinct.
  here.dedup_scope = "/corpus/one/src";
  there.dedup_scope = "/elsewhere/src";
  SearchResult relative_scope = base;
  relative_scope.dedup_scope = "src";
  EXPECT_EQ(id(here, fs::path("/corpus/one")), id(relative_scope, fs::path("/corpus/one")));
  EXPECT_NE(id(there, fs::path("/corpus/one")), id(relative_scope, fs::path("/corpus/one")));

  auto language = [](std::string_view s) -> std::optional<std::string> {
    if (s == ".py") return "python";
    return std::nullopt;
  };
  EXPECT_EQ(p1::detail::serialize_candidate(row("a.PY", 1), std::nullopt, language).at("language"), "python");
  // A name with no dot, a leading dot only or a trailing dot has no extension to look up, and an
  // unknown extension gives null as well.
  for (const char* path : {"Makefile", ".py", "a.txt", "a."})
    EXPECT_TRUE(p1::detail::serialize_candidate(row(path, 1), std::nullopt, language).at("language").is_null());

  // The rank state must not repeat an identity field; loading a case refuses a representative
  // whose rank state does.
  const Json state = p1::detail::serialize_rank_state(base);
  for (const auto& field : p1::RESULT_IDENTITY_FIELDS()) EXPECT_FALSE(state.contains(field)) << field;
  EXPECT_EQ(state.size(), 63u);  // every SearchResult field but the six identity fields
  EXPECT_TRUE(state.at("rerank_norm").is_null());
  // A row with memory evidence still gets an id, but its rank state cannot be written as canonical
  // JSON, so the problem shows up when the capture is encoded.
  SearchResult memory = base;
  memory.memory_evidence.emplace("dialogue", "user", std::nullopt, "active", std::nullopt,
                                 std::vector<std::string>{}, std::vector<std::int64_t>{});
  EXPECT_NO_THROW(id(memory));
  EXPECT_TRUE(error_of([&] { p1::canonical_json_bytes(p1::detail::serialize_rank_state(memory)); })
                  .starts_with("capture serialization failed: "));
}

TEST(Phase1Records, StageChunksAndSignals) {
  // The path is cleaned, the text is replaced by its hash, the score is dropped and the incoming
  // chunk_id is not taken over but computed anew.
  const Json chunk = p1::detail::serialize_stage_chunk(
      Json{{"file_path", "./a.py"}, {"content", "x"}, {"score", 1}, {"chunk_id", "old"}}, ".");
  // The expected value borrows the computed chunk_id, so this line checks the other members and
  // that no further key is present. The id itself is checked by the lines that follow.
  EXPECT_EQ(bytes_of(chunk), bytes_of(Json{{"file_path", "a.py"},
                                           {"content_sha256", p1::sha256_bytes("x")},
                                           {"chunk_id", chunk.at("chunk_id")}}));
  EXPECT_NE(chunk.at("chunk_id"), "old");
  const Json ranked = p1::detail::serialize_stage_chunk(
      Json{{"file_path", "a.py"}, {"content", "x"}, {"rank", 3}, {"source_kind", nullptr}}, ".");
  // Neither a rank nor a null source_kind enters the id, so the same chunk keeps it from stage to
  // stage.
  EXPECT_EQ(ranked.at("chunk_id"), chunk.at("chunk_id"));
  // When the caller supplies a content hash, it is kept as given and the text stays beside it; the
  // text is dropped only when the hash is computed from it.
  const Json both = p1::detail::serialize_stage_chunk(Json{{"file_path", "a.py"}, {"content", "x"}, {"content_sha256", "h"}}, ".");
  EXPECT_EQ(both.at("content"), "x");
  EXPECT_EQ(both.at("content_sha256"), "h");
  // A missing, an empty and a non-text file_path are all refused with the same message.
  for (const Json& bad : {Json{{"content", "x"}}, Json{{"file_path", ""}}, Json{{"file_path", 3}}})
    EXPECT_EQ(error_of([&] { p1::detail::serialize_stage_chunk(bad, "."); }), "capture stage chunk requires file_path");

  // Both mappings are given out of key order. They are written as lists of pairs because the
  // canonical form sorts object keys, which would lose the order 7, 2 and "rerank", "bm25".
  p1::SignalsSnapshot signals;
  signals.rerank_scores = {{7, 0.5}, {2, 1.0}};
  signals.weights = {{"rerank", 0.6}, {"bm25", 1.0}};
  const Json record = p1::detail::serialize_signals(signals);
  EXPECT_EQ(bytes_of(record.at("rerank_scores")), "[[7,0.5],[2,1.0]]");
  EXPECT_EQ(bytes_of(record.at("weights")), "[[\"rerank\",0.6],[\"bm25\",1.0]]");
  EXPECT_EQ(error_of([] { p1::detail::plain_mapping(Json::array(), "file description record"); }),
            "capture serialization failed: file description record must be a mapping");
  // Scores are written as floats, so the integer 2 comes out as 2.0.
  EXPECT_EQ(bytes_of(*p1::detail::ordered_scores(p1::OrderedScores{{"b", 2}, {"a", 1}}).begin()), "[\"b\",2.0]");
}

// One directory serves as both trace root and corpus root. The trace and case ids are fixed, so
// captures built from unchanged options write to the same case file.
p1::CaptureOptions options_under(const fs::path& root) {
  p1::CaptureOptions o;
  o.trace_root = root;
  o.trace_id = "run-1";
  o.case_id = "case-1";
  o.query = "where";
  o.request = Json{{"mode", "fast"}};
  o.corpus_root = root;
  return o;
}

TEST(Phase1Capture, StageObservationsAreBoundedPerStageAndPerCase) {
  TempTree tree("p1-stage");
  p1::Phase1CaseCapture capture(options_under(tree.root()));
  p1::StageObservationInput in;
  in.stage = "acquire";
  in.files = {"a.py", "./b.py"};
  in.chunks = {Json{{"file_path", "b.py"}}, Json{{"file_path", "c.py"}}};
  capture.capture_stage(in);
  // The file list joins the files given with the paths of the chunks, cleaned and without repeats:
  // "a.py", then "./b.py" as "b.py", then only "c.py" from the chunks, which makes three.
  Json first = capture.payload().at("stage_observations").at(0);
  EXPECT_EQ(first.at("files"), Json::array({"a.py", "b.py", "c.py"}));
  EXPECT_EQ(first.at("file_count"), 3);
  EXPECT_EQ(first.at("root"), ".");
  EXPECT_TRUE(first.at("complete").get<bool>());

  // Each edit works on a fresh copy of the valid input, so exactly one rule is broken at a time.
  for (auto edit : std::vector<std::function<void(p1::StageObservationInput&)>>{
           [](auto& o) { o.round_id = -1; }, [](auto& o) { o.stage.clear(); }})
  {
    p1::StageObservationInput bad = in;
    edit(bad);
    EXPECT_EQ(error_of([&] { capture.capture_stage(bad); }), "capture stage requires a stage and a non-negative round");
  }
  p1::StageObservationInput gold = in;
  gold.metadata = Json{{"Gold", 1}};
  // Metadata is checked as a document of its own, so the reported path starts at $ and not at the
  // stage.
  EXPECT_EQ(error_of([&] { capture.capture_stage(gold); }), "gold_contamination: forbidden key $.Gold");

  p1::StageObservationInput many;
  many.stage = "wide";
  // The loop runs one past the limit. Of 50001 files the first 50000 are kept, file_count still
  // gives the full number, and complete turns false to show that the list was cut.
  for (int i = 0; i <= p1::STAGE_FILE_LIMIT; ++i) many.files.push_back("f" + std::to_string(i));
  capture.capture_stage(many);
  Json wide = capture.payload().at("stage_observations").at(1);
  EXPECT_EQ(wide.at("files").size(), 50000u);
  EXPECT_EQ(wide.at("file_count"), 50001);
  EXPECT_FALSE(wide.at("complete").get<bool>());
  EXPECT_EQ(capture.payload().at("stage_observations").size(), 2u);  // the failing calls stored nothing

  // The case budget: with 10 members left, 8 files and 5 chunks keep 8 and 2; the
  // next stage keeps nothing but its counts.
  p1::Phase1CaseCapture budget(options_under(tree.root()));
  // Fills the case budget up to 10 below its limit, in stages that each stay within the per-stage
  // limit. The names within a stage must differ, since repeats would be merged and use less budget
  // than is counted here.
  std::int64_t used = 0;
  while (used < p1::CASE_STAGE_MEMBER_LIMIT - 10) {
    p1::StageObservationInput filler;
    filler.stage = "filler";
    const std::int64_t n = std::min<std::int64_t>(p1::STAGE_FILE_LIMIT, p1::CASE_STAGE_MEMBER_LIMIT - 10 - used);
    for (std::int64_t i = 0; i < n; ++i) filler.files.push_back("f" + std::to_string(used + i));
    budget.capture_stage(filler);
    used += n;
  }
  p1::StageObservationInput last;
  last.stage = "late";
  for (int i = 0; i < 8; ++i) last.files.push_back("g" + std::to_string(i));
  // All chunks name g0, which is already listed, so they add no file; the differing start lines
  // keep them apart. Files use the budget first: 10 - 8 leaves room for 2 chunks.
  for (int i = 0; i < 5; ++i) last.chunks.push_back(Json{{"file_path", "g0"}, {"start_line", i}});
  budget.capture_stage(last);
  // The same input again, now with nothing left: the lists come out empty while the counts still
  // say 8 and 5.
  budget.capture_stage(last);
  const Json observations = budget.payload().at("stage_observations");
  const Json& late = observations.at(observations.size() - 2);
  EXPECT_EQ(late.at("files").size(), 8u);
  EXPECT_EQ(late.at("chunks").size(), 2u);
  EXPECT_FALSE(late.at("complete").get<bool>());
  const Json& after = observations.back();
  EXPECT_EQ(after.at("files").size() + after.at("chunks").size(), 0u);
  EXPECT_EQ(after.at("file_count"), 8);
  EXPECT_EQ(after.at("chunk_count"), 5);

  // Metadata at exactly the per-stage limit is kept; one byte more becomes the marker.
  const std::string filler(p1::STAGE_METADATA_BYTES_LIMIT - std::string("{\"m\":\"\"}").size(), 'x');
  p1::StageObservationInput meta;
  meta.stage = "meta";
  meta.metadata = Json{{"m", filler}};
  // A new capture, so that the two stages land at index 0 and 1 and start with an unused budget.
  p1::Phase1CaseCapture fresh(options_under(tree.root()));
  fresh.capture_stage(meta);
  meta.metadata = Json{{"m", filler + "x"}};
  fresh.capture_stage(meta);
  const Json stored = fresh.payload().at("stage_observations");
  EXPECT_EQ(stored.at(0).at("metadata").at("m").get<std::string>().size(), filler.size());
  // Oversized metadata is replaced whole by a marker, not cut, and the marker records the encoded
  // size: the limit of 1048576 plus 1.
  EXPECT_EQ(bytes_of(stored.at(1).at("metadata")), "{\"capture_error\":\"metadata_too_large\",\"original_bytes\":1048577}");
  EXPECT_FALSE(stored.at(1).at("complete").get<bool>());
}

// A pool of three rows and a ranking over it.
p1::FusionPassInput small_pass() {
  // The rankings are built from copies of the pool rows, so every id they mention is found in the
  // pool, and there is one BM25 score for each row.
  p1::FusionPassInput pass;
  pass.query = "q";
  pass.chunk_results = {row("a.py", 1), row("b.py", 1), row("c.py", 1)};
  pass.signals.bm25_scores = {1.0, 2.0, 3.0};
  pass.ranking.prefused = pass.chunk_results;
  pass.ranking.head = {pass.chunk_results[0]};
  pass.ranking.plan_ranked_lists = {pass.chunk_results};
  // Deliberately not in alphabetical order, so that sorting on the way out would be noticed.
  pass.doc_freqs = {{{"b", 2}, {"a", 1}}};
  return pass;
}

TEST(Phase1Capture, FusionPassesAreSelfContainedAndChecked) {
  TempTree tree("p1-pass");
  p1::Phase1CaseCapture capture(options_under(tree.root()));
  capture.capture_pass(small_pass());
  p1::FusionPassInput duplicate = small_pass();
  // Same path, line and content as the first row, hence the same id. Ids must be unique because
  // rankings refer to rows by id alone.
  duplicate.chunk_results.push_back(row("a.py", 1));
  EXPECT_EQ(error_of([&] { capture.capture_pass(duplicate); }), "capture contains duplicate stable candidate ids");
  p1::FusionPassInput stray = small_pass();
  stray.ranking.head = {row("z.py", 1)};
  EXPECT_EQ(error_of([&] { capture.capture_pass(stray); }),
            "capture ranking references a candidate outside the post-precap pool");
  p1::FusionPassInput short_variant = small_pass();
  // Two scores for a pool of three rows. Scores are matched to rows by position, so the lengths
  // must agree.
  short_variant.lexical_signal_variant = Json{{"arm", "combo"}, {"bm25_scores", {1.0, 2.0}}};
  EXPECT_EQ(error_of([&] { capture.capture_pass(short_variant); }), "capture lexical variant BM25 vector length mismatch");
  // The text has three characters, as many as there are rows, so a length check alone would accept
  // it; the type has to be checked too.
  short_variant.lexical_signal_variant = Json{{"bm25_scores", "123"}};
  EXPECT_EQ(error_of([&] { capture.capture_pass(short_variant); }),
            "capture serialization failed: lexical variant BM25 scores");
  p1::FusionPassInput text_variant = small_pass();
  // Plain text is accepted as a short form that names just the arm.
  text_variant.lexical_signal_variant = "combo_bm25q";
  capture.capture_pass(text_variant);
  p1::FusionPassInput third = small_pass();
  third.role = "feedback";
  capture.capture_pass(third);

  // Only three passes are stored: the four refused calls left nothing behind and used up no pass
  // number, so the second success is p001.
  const Json passes = capture.payload().at("fusion_passes");
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[0].at("pass_id"), "p000");
  // Without a role the first pass is "initial" and a later one "additional"; a role that is given
  // is kept.
  EXPECT_EQ(passes[0].at("role"), "initial");
  EXPECT_EQ(passes[1].at("pass_id"), "p001");
  EXPECT_EQ(passes[1].at("role"), "additional");
  EXPECT_EQ(passes[2].at("role"), "feedback");
  // Without a variant the record is still filled in, as the "control" arm with null scores, and
  // the base hash ties it to the BM25 scores of the pass.
  const Json variant = passes[0].at("lexical_signal_variant");
  EXPECT_EQ(variant.at("arm"), "control");
  EXPECT_TRUE(variant.at("bm25_scores").is_null());
  EXPECT_EQ(variant.at("code_mode"), false);
  EXPECT_EQ(variant.at("base_bm25_sha256"), p1::sha256_bytes("[1.0,2.0,3.0]"));
  EXPECT_EQ(passes[1].at("lexical_signal_variant").at("arm"), "combo_bm25q");
  EXPECT_EQ(bytes_of(passes[0].at("kw_doc_freqs")), "[[\"b\",2],[\"a\",1]]");
  EXPECT_TRUE(passes[0].at("policy").at("tail_eligible_groups").is_null());
  EXPECT_FALSE(passes[0].contains("file_descriptions"));
  // Rankings store candidate ids, not copies of the rows, so a pass can be read only together with
  // its candidates list.
  EXPECT_EQ(passes[0].at("observed").at("head").at(0), passes[0].at("candidates").at(0).at("candidate_id"));
  // Each pass carries a hash of its own in addition to the one over the whole case.
  EXPECT_EQ(passes[0].at("capture_sha256"), p1::detail::payload_hash(passes[0]));
}

TEST(Phase1Capture, FileDescriptionWeightsBindToOneExtraList) {
  const p1::FusionPassInput pass = small_pass();
  std::set<std::string> known;
  for (const auto& r : pass.chunk_results)
    known.insert(p1::stable_candidate_id(r, r.file_path));
  // Calls the serializer directly with the same pool and known ids each time, so only the fields
  // and the extra lists vary between cases.
  auto describe = [&](Json fields, std::vector<std::pair<p1::Rows, double>> lists) {
    p1::RankingSnapshot ranking;
    ranking.extra_rank_lists = std::move(lists);
    p1::FileDescriptionCaptureValue value;
    value.fields = std::move(fields);
    return p1::detail::serialize_file_descriptions(value, pass.chunk_results, known, std::nullopt, &ranking);
  };
  // In the order of the indices 2 and 0 below: c.py, then a.py.
  const p1::Rows reps = {pass.chunk_results[2], pass.chunk_results[0]};
  const Json base{{"alpha", 0.1}, {"effective_plan_weight_sum", 2.0}, {"ranked_representative_indices", {2, 0}},
                  {"records", Json::array({{{"file_path", "a.py"}, {"description", "d"}}})}};
  // The expected weight is alpha times the plan weight sum, 0.1 * 2.0 = 0.2. The second list has
  // the right rows but weight 0.5 and the third has weight 0.2 but another row, so only the first
  // matches on both and the choice is clear.
  const Json record = describe(base, {{reps, 0.2}, {reps, 0.5}, {{pass.chunk_results[1]}, 0.2}});
  EXPECT_DOUBLE_EQ(record.at("effective_extra_weight").get<double>(), 0.2);
  EXPECT_EQ(record.at("records").at(0).at("description_sha256"), p1::sha256_bytes("d"));
  EXPECT_EQ(record.at("capture_records_sha256"), p1::sha256_bytes(bytes_of(record.at("records"))));
  // The fields declare no description_set_sha256, so the hash computed over the records is used
  // for it.
  EXPECT_EQ(record.at("description_set_sha256"), record.at("capture_records_sha256"));
  EXPECT_EQ(record.at("representatives").size(), 2u);
  EXPECT_EQ(record.at("status"), "present");

  auto with = [&](Json changes) {
    Json f = base;
    for (const auto& [k, v] : changes.items()) f[k] = v;
    return f;
  };
  // Two lists fit, so neither can be chosen. A weight given as null is an error, although leaving
  // the key out means it is derived. A weight of 0.3 contradicts 0.1 * 2.0 even though a list
  // carries it. Index 3 lies past a pool of three, whose last index is 2. A declared weight needs
  // representatives even when it is 0.0. Forbidden keys are searched for inside the records as
  // well.
  const std::vector<std::tuple<Json, std::vector<std::pair<p1::Rows, double>>, std::string>> failing{
      {base, {{reps, 0.2}, {reps, 0.2}}, "capture file description extra list is missing or ambiguous"},
      {with({{"effective_extra_weight", nullptr}}), {{reps, 0.2}}, "capture file description missing positive extra weight"},
      {with({{"effective_extra_weight", 0.3}}), {{reps, 0.3}}, "capture file description alpha/weight mismatch"},
      {with({{"ranked_representative_indices", {3}}}), {}, "capture file description representative index is out of range"},
      {with({{"alpha", -0.1}}), {}, "capture file description alpha must be finite and non-negative"},
      {with({{"records", "text"}}), {}, "capture serialization failed: file description records"},
      {with({{"ranked_representative_indices", nullptr}, {"effective_extra_weight", 0.0}}), {},
       "capture file description extra weight has no representatives"},
      {with({{"records", Json::array({{{"gold", 1}}})}}), {{reps, 0.2}}, "gold_contamination: forbidden key $.records[0].gold"},
  };
  for (const auto& [fields, lists, message] : failing) EXPECT_EQ(error_of([&] { describe(fields, lists); }), message);
  // No plan weight sum and nothing declared: exactly one list must hold the representatives.
  Json unknown_sum = base;
  // Without the sum no weight can be computed, so the rows alone pick the list and its weight of
  // 0.7 is taken as it is. A second list with the same rows is then ambiguous, whatever its
  // weight.
  unknown_sum.erase("effective_plan_weight_sum");
  EXPECT_DOUBLE_EQ(describe(unknown_sum, {{reps, 0.7}}).at("effective_extra_weight").get<double>(), 0.7);
  EXPECT_EQ(error_of([&] { describe(unknown_sum, {{reps, 0.7}, {reps, 0.1}}); }),
            "capture file description extra list is missing or ambiguous");
}

// The capture is reachable as the current one while the body runs and is written when the body
// returns. If the body throws or the final check refuses the record, no case file appears and the
// current capture is cleared all the same.
TEST(Phase1Trace, ScopePublishesOnceAndOnlyOnSuccess) {
  TempTree tree("p1-scope");
  fs::path written;
  p1::capture_phase1_case(options_under(tree.root()), [&](p1::Phase1CaseCapture& capture) {
    EXPECT_EQ(p1::current_phase1_capture().get(), &capture);
    // A nested scope fails; the outer one still writes at its end.
    EXPECT_EQ(error_of([&] { p1::Phase1CaseScope inner(std::make_shared<p1::Phase1CaseCapture>(options_under(tree.root()))); }),
              "nested phase1 capture sessions are not supported");
    capture.capture_pass(small_pass());
    written = capture.case_path();
  });
  EXPECT_EQ(p1::current_phase1_capture(), nullptr);
  // The file name is the hash of the case id, so an id may hold characters that a file name could
  // not.
  EXPECT_EQ(written, tree.root() / "cases" / (p1::sha256_bytes("case-1") + ".json.gz"));
  ASSERT_TRUE(fs::is_regular_file(written));
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = kavri::rt::fsio::read_file(written);
  // The length is passed explicitly because the literal holds zero bytes. In this gzip header the
  // flags and the modification time are zero, so neither a file name nor the clock can change the
  // output.
  EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // The same record twice gives the same bytes.
  p1::Phase1CaseCapture again(options_under(tree.root()));
  again.capture_pass(small_pass());
  again.write();
  // The second write goes to the same path and must give identical bytes, which is what allows a
  // case to be identified by its hash.
  EXPECT_EQ(kavri::rt::fsio::read_file(written), first);

  p1::CaptureOptions failing = options_under(tree.root());
  failing.case_id = "case-2";
  EXPECT_THROW(p1::capture_phase1_case(failing, [](p1::Phase1CaseCapture&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The request is part of the record, so a forbidden key there is refused even though the body
  // does nothing.
  failing.request = Json{{"qrels", Json::array()}};
  EXPECT_EQ(error_of([&] { p1::capture_phase1_case(failing, [](p1::Phase1CaseCapture&) {}); }),
            "gold_contamination: forbidden key $.request.qrels");
  EXPECT_FALSE(fs::exists(tree.root() / "cases" / (p1::sha256_bytes("case-2") + ".json.gz")));
  EXPECT_EQ(p1::current_phase1_capture(), nullptr);
  // No dot-named file may be left beside the finished cases, also after the failed scopes above.
  for (const auto& entry : fs::directory_iterator(tree.root() / "cases"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(Phase1Trace, FinalizeAndLoadPassEveryGate) {
  TempTree tree("p1-trace");
  const fs::path root = tree.root();
  // Captured in the order b, a and finalized in that order too, while the loaded trace lists "a"
  // first.
  for (const char* id : {"b", "a"}) {
    p1::CaptureOptions o = options_under(root);
    o.case_id = id;
    p1::capture_phase1_case(o, [](p1::Phase1CaseCapture& c) { c.capture_pass(small_pass()); });
  }
  EXPECT_EQ(error_of([&] { p1::finalize_phase1_trace(root, "run-1", {"a", "a"}, Json::object(), Json::object()); }),
            "capture_incomplete: duplicate expected case ids");
  EXPECT_EQ(error_of([&] { p1::finalize_phase1_trace(root, "run-1", {"a", "c"}, Json::object(), Json::object()); }),
            "capture_incomplete: missing case c");
  // The case file exists but was recorded under run-1, so it cannot be claimed by another trace
  // id.
  EXPECT_EQ(error_of([&] { p1::finalize_phase1_trace(root, "run-2", {"a"}, Json::object(), Json::object()); }),
            "capture_hash_mismatch: case identity a");
  // The refused calls above must not leave a manifest behind, so loading still finds none.
  EXPECT_EQ(error_of([&] { p1::load_phase1_trace(root); }), "capture_incomplete: manifest is missing or unreadable");

  const fs::path manifest_path = p1::finalize_phase1_trace(root, "run-1", {"b", "a"}, Json{{"v", 1}}, Json::object());
  // Kept so that the manifest can be put back after the tampering below.
  const std::string manifest_bytes = kavri::rt::fsio::read_file(manifest_path);
  const p1::LoadedTrace loaded = p1::load_phase1_trace(root);
  ASSERT_EQ(loaded.cases.size(), 2u);
  EXPECT_EQ(loaded.cases[0].at("case_id"), "a");
  EXPECT_EQ(loaded.manifest.at("capture_implementation_version"), "phase1-capture-v14");
  EXPECT_EQ(p1::canonical_json_bytes(loaded.manifest), manifest_bytes);

  // Tampered manifests, each refused before any case is read.
  auto manifest_with = [&](const std::function<void(Json&)>& edit) {
    Json m = loaded.manifest;
    edit(m);
    kavri::test_support::write_file(manifest_path.string(), p1::canonical_json_bytes(m));
    return error_of([&] { p1::load_phase1_trace(root); });
  };
  EXPECT_EQ(manifest_with([](Json& m) { m["capture_implementation_version"] = "phase1-capture-v12"; }),
            "unsupported_schema: capture implementation version");
  EXPECT_EQ(manifest_with([](Json& m) { m["state"] = "partial"; }), "capture_incomplete: manifest state is not complete");
  // The capture fingerprint covers the product fingerprint, so changing one without recomputing
  // the other is noticed.
  EXPECT_EQ(manifest_with([](Json& m) { m["product_fingerprint"]["v"] = 2; }),
            "capture_hash_mismatch: capture fingerprint");
  // payload_sha256 covers the whole case list, so a changed entry fails before any case file is
  // opened.
  EXPECT_EQ(manifest_with([](Json& m) { m["cases"][0]["bytes"] = 1; }), "capture_hash_mismatch: manifest payload");
  // Recomputes both hashes after the edit so that the path check is reached; otherwise the payload
  // hash would fail first. The order matters, since the fingerprint includes the new
  // payload_sha256.
  auto with_path = [&](const std::string& path) {
    return manifest_with([&](Json& m) {
      m["cases"][0]["path"] = path;
      m["payload_sha256"] = p1::sha256_bytes(p1::canonical_json_bytes(m["cases"]));
      m["capture_fingerprint_sha256"] = p1::sha256_bytes(p1::canonical_json_bytes(
          Json{{"capture_implementation_version", m["capture_implementation_version"]},
               {"corpus_fingerprint", m["corpus_fingerprint"]},
               {"payload_sha256", m["payload_sha256"]},
               {"product_fingerprint", m["product_fingerprint"]}}));
    });
  };
  // Absolute paths and paths with ".." are refused by their form, without looking at what they
  // point to.
  EXPECT_EQ(with_path("/etc/passwd"), "capture_hash_mismatch: unsafe case path");
  EXPECT_EQ(with_path("cases/../x"), "capture_hash_mismatch: unsafe case path");
  const std::string b_path = loaded.manifest.at("cases").at(1).at("path");
  // The path is well formed and names an existing case file, but the entry describes the bytes of
  // "a", so the file for "b" does not match it.
  EXPECT_EQ(with_path(b_path), "capture_hash_mismatch: " + b_path);
  kavri::test_support::write_file(manifest_path.string(), manifest_bytes);

  // A case file replaced by other bytes no longer matches its reference.
  const fs::path a_file = root / loaded.manifest.at("cases").at(0).at("path").get<std::string>();
  const std::string a_bytes = kavri::rt::fsio::read_file(a_file);
  p1::CaptureOptions other = options_under(root);
  other.case_id = "a";
  other.query = "another";
  // With trace id and case id unchanged this replaces the file of case "a" by a valid record of
  // another query, while the manifest still describes the old bytes.
  p1::capture_phase1_case(other, [](p1::Phase1CaseCapture&) {});
  EXPECT_EQ(error_of([&] { p1::load_phase1_trace(root); }),
            "capture_hash_mismatch: " + loaded.manifest.at("cases").at(0).at("path").get<std::string>());
  // Putting the original bytes back makes the trace load again, so the refusal depended on the
  // content of the file alone.
  kavri::test_support::write_file(a_file.string(), a_bytes);
  EXPECT_NO_THROW(p1::load_phase1_trace(root));
}

TEST(Phase1Trace, CaseGatesRefuseDamagedFiles) {
  TempTree tree("p1-gates");
  p1::Phase1CaseCapture capture(options_under(tree.root()));
  capture.capture_pass(small_pass());
  p1::StageObservationInput in;
  in.stage = "acquire";
  // Gives the case one stage observation, which is removed, nulled and altered below.
  capture.capture_stage(in);
  const Json good = capture.payload();
  const std::string where = "case.json.gz";
  // Encodes and compresses the payload properly, so that a refusal comes from its content and not
  // from a broken container.
  auto gate = [&](const Json& payload) {
    return error_of([&] { p1::detail::check_case_bytes(p1::deterministic_gzip(p1::canonical_json_bytes(payload)), where); });
  };
  // Works on a copy and computes the hash again, so an edit gets past the hash check and meets the
  // rule under test.
  auto resealed = [](Json payload) {
    payload["capture_sha256"] = p1::detail::payload_hash(payload);
    return payload;
  };
  EXPECT_EQ(gate(good), "<no Phase1TraceError>");
  const std::string gz = p1::deterministic_gzip(p1::canonical_json_bytes(good));
  // No gzip at all, a stream cut in half, bytes that are not UTF-8 and text that is not complete
  // JSON all give the same error as an unreadable case.
  for (const std::string& damaged : {std::string("not gzip"), gz.substr(0, gz.size() / 2),
                                     p1::deterministic_gzip("\xff{}"), p1::deterministic_gzip("{")})
    EXPECT_EQ(error_of([&] { p1::detail::check_case_bytes(damaged, where); }),
              "capture_hash_mismatch: unreadable case " + where);

  Json changed = good;
  changed["query"]["text"] = "other";
  // Not resealed on purpose: the stored hash no longer fits the edited query.
  EXPECT_EQ(gate(changed), "capture_hash_mismatch: " + where);
  Json schema = good;
  schema["schema"] = "kavri.phase1-replay-case/2";
  EXPECT_EQ(gate(resealed(schema)), "unsupported_schema: " + where);
  Json no_passes = good;
  no_passes.erase("fusion_passes");
  EXPECT_EQ(gate(resealed(no_passes)), "capture_incomplete: fusion_passes missing in " + where);
  Json pass = good;
  pass["fusion_passes"][0]["query"] = "other";
  // The case hash is valid again but the one inside the pass is not, so the inner hash is verified
  // separately and the message names the pass.
  EXPECT_EQ(gate(resealed(pass)), "capture_hash_mismatch: fusion pass in " + where);
  Json no_stages = good;
  no_stages.erase("stage_observations");
  // A case without the stage_observations key is accepted, but one that has the key must hold a
  // proper value, so null is refused.
  EXPECT_EQ(gate(resealed(no_stages)), "<no Phase1TraceError>");
  Json null_stages = good;
  null_stages["stage_observations"] = nullptr;
  EXPECT_EQ(gate(resealed(null_stages)), "capture_incomplete: stage_observations malformed in " + where);
  Json stage = good;
  stage["stage_observations"][0]["plan"] = "x";
  EXPECT_EQ(gate(resealed(stage)), "capture_hash_mismatch: stage observation in " + where);

  // File descriptions: a representative whose rank state holds an identity field.
  Json described = good;
  Json& d = described["fusion_passes"][0]["file_descriptions"];
  // The record list is empty and its hash is the one for "[]", so the records are consistent and
  // the check goes on to the representative, whose rank state holds file_path.
  d = Json{{"schema", p1::FILE_DESCRIPTION_CAPTURE_SCHEMA}, {"records", Json::array()},
           {"capture_records_sha256", p1::sha256_bytes("[]")},
           {"representatives", Json::array({{{"rank_state", {{"file_path", "a"}}},
                                             {"non_description_quality_sha256", ""}}})}};
  // The pass is sealed first and the case after it, because the hash of the case covers the hash
  // stored in the pass.
  described["fusion_passes"][0] = resealed(described["fusion_passes"][0]);
  EXPECT_EQ(gate(resealed(described)), "unsupported_schema: representative identity override in " + where);
}

}  // namespace
