/*
 * Pins the value semantics of the search, candidate, memory, keyword and file records, and the
 * exact text that search rows render to. The first tests cover defaults, equality, hashing and
 * copying, where absent, empty and zero must stay distinct and a copy must share nothing with its
 * source. The later ones cover rendering: format_content joins headers and numbered body lines,
 * strip_line_numbers removes the numbers, and format_rerank_content yields text without numbers
 * under the file path. Small builders supply baseline records, so each test states only what
 * differs.
 */
#include "kavri/core/models/models.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace kavri::models {
namespace {

SearchResult row(std::string file_path = "src/a.py", std::string content = "x = 1") {
  return SearchResult(7, std::move(file_path), std::move(content), std::nullopt, std::nullopt, 3, 4, 0.5);
}

// ---- SearchResult --------------------------------------------------------------

TEST(SearchResult, RequiredFieldsOnlyLeaveEveryOtherFieldAtItsDefault) {
  SearchResult r = row();
  EXPECT_EQ(r.chunk_id, 7);
  EXPECT_EQ(r.file_path, "src/a.py");
  EXPECT_EQ(r.start_line, 3);
  EXPECT_EQ(r.end_line, 4);
  EXPECT_EQ(r.score, 0.5);
  for (double s : {r.vec_score, r.fts_score, r.rerank_score, r.rrf_score, r.prerank_score,
                   r.phase1_rrf_score, r.source_score}) {
    EXPECT_EQ(s, 0.0);
  }
  EXPECT_EQ(r.result_type, "chunk");
  EXPECT_FALSE(r.judged_by_header || r.hierarchy_applied || r.is_orphan_cache || r.bridge_admitted || r.is_web);
  EXPECT_FALSE(r.rerank_norm.has_value());  // absent, not 0.0
  EXPECT_FALSE(r.degrade_reasons.has_value());  // absent, not empty
  EXPECT_FALSE(r.title || r.header || r.dedup_scope || r.document_header || r.judge_context);
  EXPECT_FALSE(r.llm_relevance || r.path_score || r.fused_score || r.section_id || r.memory_evidence);
  EXPECT_FALSE(r.remote_meta || r.display_content || r.retrieve_anchor_lines || r.content_complete);
  EXPECT_FALSE(r.domain_scope_paths || r.retrieve_start_line || r.retrieve_end_line || r.truncation_reason);
}

TEST(SearchResult, NothingIsValidated) {
  // Negative lines, an end before the start and an infinite score are all kept as given. Code that
  // needs sensible ranges has to check them itself.
  SearchResult r(-1, "", "", std::string(""), std::nullopt, -5, -9, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.start_line, -5);
  EXPECT_TRUE(std::isinf(r.score));
  EXPECT_EQ(r.title, std::optional<std::string>(""));  // empty title is not absent
}

TEST(SearchResult, EqualityComparesEveryFieldAndAbsentDiffersFromEmpty) {
  SearchResult a = row();
  SearchResult b = row();
  EXPECT_EQ(a, b);

  // An empty list and an absent one are different values, so the rows become equal again only once
  // both hold the empty list.
  b.degrade_reasons = std::vector<std::string>{};
  EXPECT_NE(a, b);
  a.degrade_reasons = std::vector<std::string>{};
  EXPECT_EQ(a, b);

  // The last field too, so the comparison reaches the end of the record.
  b.truncation_reason = "max_chars";
  EXPECT_NE(a, b);
  // Each change is undone before the next, so every inequality rests on a single field.
  b.truncation_reason.reset();
  b.rerank_norm = 0.0;
  EXPECT_NE(a, b);
  b.rerank_norm.reset();
  b.memory_evidence = MemoryEvidenceMetadata("dialogue", "user", std::nullopt, "active", std::nullopt, {}, {});
  EXPECT_NE(a, b);
}

TEST(SearchResult, FloatsCompareAsDoublesAndNanIsUnequal) {
  SearchResult a = row();
  SearchResult b = row();
  // The two zeros differ in their bits but are equal as doubles, so a bytewise comparison would
  // fail here.
  a.fts_score = -0.0;
  b.fts_score = 0.0;
  EXPECT_EQ(a, b);
  a.vec_score = std::nan("");
  b.vec_score = a.vec_score;
  EXPECT_NE(a, b);
  // One NaN score makes a row unequal even to itself, so looking up such a row by equality cannot
  // find it.
  EXPECT_NE(a, a);
}

TEST(SearchResult, RemoteMetaComparesAsAMapRegardlessOfKeyOrder) {
  SearchResult a = row();
  SearchResult b = row();
  a.remote_meta = nlohmann::ordered_json{{"source", "notes"}, {"prior", 1}, {"nested", {{"x", 1}, {"y", {1, 2}}}}};
  // The same data with its keys reordered at both levels and some integers written as floats. The
  // built-in comparison of ordered_json heeds key order, so the record has to use its own.
  b.remote_meta = nlohmann::ordered_json{{"nested", {{"y", {1, 2}}, {"x", 1.0}}}, {"prior", 1.0}, {"source", "notes"}};
  EXPECT_EQ(a, b);

  b.remote_meta = nlohmann::ordered_json{{"nested", {{"y", {2, 1}}, {"x", 1}}}, {"prior", 1}, {"source", "notes"}};
  EXPECT_NE(a, b);  // lists keep their order
  // An empty object is neither the filled map nor, as the next check shows, an absent one.
  b.remote_meta = nlohmann::ordered_json::object();
  EXPECT_NE(a, b);
  b.remote_meta.reset();
  EXPECT_NE(a, b);
}

TEST(JsonEqual, FollowsPythonValueComparison) {
  using J = nlohmann::ordered_json;
  // Covers objects without regard to key order, arrays with regard to it, numbers across integer
  // and float, and kinds that must stay apart, such as true and 1, or an empty array and an empty
  // object.
  struct Case {
    J a, b;
    bool equal;
  };
  const Case cases[] = {
      {J{{"a", 1}, {"b", 2}}, J{{"b", 2}, {"a", 1}}, true},
      {J{{"a", 1}}, J{{"a", 1}, {"b", 2}}, false},
      {J{{"a", 1}}, J{{"b", 1}}, false},
      {J::array({1, 2}), J::array({2, 1}), false},
      {J(1), J(1.0), true},
      {J(true), J(1), false},
      {J(nullptr), J::object(), false},
      {J::array(), J::object(), false},
      {J(std::nan("")), J(std::nan("")), false},
      {J::array({J{{"k", "v"}, {"n", nullptr}}}), J::array({J{{"n", nullptr}, {"k", "v"}}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // The swapped call matters for {"a": 1} against {"a": 1, "b": 2}: walking only the keys of the
    // smaller object would find no difference.
    EXPECT_EQ(detail::json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(CopySearchResult, OverridesOnlyTheNamedFields) {
  // Fields set here but not touched by the override must come through unchanged, which tells a
  // copy from a row built anew with defaults.
  SearchResult original = row();
  original.rerank_score = 0.8;
  original.rerank_norm = 0.9;
  original.fts_score = 0.3;
  SearchResult copy = copy_search_result(original, [](SearchResult& r) {
    r.score = 0.25;
    r.rrf_score = 0.25;
    r.judged_by_header = true;  // named-only fields are overridable too
  });
  EXPECT_EQ(copy.score, 0.25);
  EXPECT_EQ(copy.rrf_score, 0.25);
  EXPECT_TRUE(copy.judged_by_header);
  EXPECT_EQ(copy.rerank_score, 0.8);
  EXPECT_EQ(copy.rerank_norm, 0.9);
  EXPECT_EQ(copy.fts_score, 0.3);
  // The override works on the copy, so the source keeps its 0.5, its 0.0 and its unset flag.
  EXPECT_EQ(original.score, 0.5);
  EXPECT_EQ(original.rrf_score, 0.0);
  EXPECT_FALSE(original.judged_by_header);
}

TEST(CopySearchResult, WithoutOverridesIsAnEqualDistinctRecord) {
  SearchResult original = row();
  original.degrade_reasons = std::vector<std::string>{"image_descriptions_missing"};
  original.remote_meta = nlohmann::ordered_json{{"source_prior", 0.4}};
  SearchResult copy = copy_search_result(original);
  EXPECT_EQ(copy, original);
  EXPECT_NE(&copy, &original);

  // Changes a plain field, a list and a nested JSON value of the copy. Storage shared between the
  // two rows would show up in the original.
  copy.start_line = 99;
  copy.degrade_reasons->push_back("late");
  (*copy.remote_meta)["source_prior"] = 0.0;
  EXPECT_EQ(original.start_line, 3);
  EXPECT_EQ(original.degrade_reasons, std::vector<std::string>{"image_descriptions_missing"});
  EXPECT_EQ((*original.remote_meta)["source_prior"], 0.4);
}

TEST(CopySearchResult, ReplacedListsDoNotAliasTheCallersList) {
  SearchResult original = row();
  std::vector<std::int64_t> anchors{5, 6};
  SearchResult copy = copy_search_result(original, [&](SearchResult& r) { r.retrieve_anchor_lines = anchors; });
  // The lambda captures the list by reference, but the assignment copies its elements, so the 7
  // added afterwards reaches only the caller's list.
  anchors.push_back(7);
  EXPECT_EQ(copy.retrieve_anchor_lines, (std::vector<std::int64_t>{5, 6}));
  EXPECT_FALSE(original.retrieve_anchor_lines.has_value());
}

// ---- Candidate, memory, keyword and file records -------------------------------

TEST(CandidateChunk, RequiredFieldsOnlyGiveEmptySequencesNotAbsentValues) {
  // The last two arguments are the lexical and path scores. Unlike in SearchResult, the reasons,
  // anchor lines and match terms here are plain sequences, so code must test them for emptiness,
  // not for absence.
  CandidateChunk c("a.md", "text", std::nullopt, std::nullopt, 1, 2, 0.7, 0.1);
  EXPECT_EQ(c.lexical_score, 0.7);
  EXPECT_EQ(c.path_score, 0.1);
  EXPECT_TRUE(c.degrade_reasons.empty());
  EXPECT_TRUE(c.retrieve_anchor_lines.empty());
  EXPECT_TRUE(c.retrieve_match_terms.empty());
  EXPECT_FALSE(c.is_orphan_cache);
  EXPECT_FALSE(c.judged_by_header);
  EXPECT_FALSE(c.web_meta.has_value());
  EXPECT_FALSE(c.remote_meta || c.memory_evidence || c.dedup_scope || c.source_kind);
}

TEST(CandidateChunk, CopyWithMakesANewValueAndComparesEveryField) {
  CandidateChunk c("https://e.org/p", "snippet", "L1: snippet", "Title", 1, 1, 0.4, 0.0);
  // copy_with applies the edit to a new value and returns it, which is why c still has no web
  // metadata afterwards.
  CandidateChunk web = copy_with(c, [](CandidateChunk& x) {
    x.web_meta = nlohmann::ordered_json{{"provider", "searxng"}, {"rank", 1}};
    x.retrieve_match_terms = {{1, {"snippet"}}};
  });
  EXPECT_FALSE(c.web_meta.has_value());
  EXPECT_NE(web, c);

  CandidateChunk same = copy_with(c, [](CandidateChunk& x) {
    // Keys in the other order, yet equal to web: the metadata is compared as a map, as in
    // SearchResult.
    x.web_meta = nlohmann::ordered_json{{"rank", 1}, {"provider", "searxng"}};
    x.retrieve_match_terms = {{1, {"snippet"}}};
  });
  EXPECT_EQ(web, same);
  // The same term filed under 2 instead of 1 makes the chunks differ.
  CandidateChunk other_terms = copy_with(same, [](CandidateChunk& x) { x.retrieve_match_terms = {{2, {"snippet"}}}; });
  EXPECT_NE(web, other_terms);
}

TEST(MemoryEvidenceMetadata, DefaultsAndHashing) {
  MemoryEvidenceMetadata m("dialogue", "assistant", "assistant", "active", "2024-05-01T10:00:00Z",
                           {"e1", "e2"}, {12});
  EXPECT_EQ(m.ranking_weight, 1.0);
  EXPECT_TRUE(m.anchor_char_offsets.empty());

  MemoryEvidenceMetadata same = m;
  EXPECT_EQ(same, m);
  // Equal values must hash alike or hashed containers would keep duplicates. The unequal value
  // below is not checked for a different hash, since collisions are allowed.
  EXPECT_EQ(std::hash<MemoryEvidenceMetadata>{}(same), std::hash<MemoryEvidenceMetadata>{}(m));
  MemoryEvidenceMetadata weighted = copy_with(m, [](MemoryEvidenceMetadata& x) { x.ranking_weight = 0.6; });
  EXPECT_NE(weighted, m);
  EXPECT_EQ(m.ranking_weight, 1.0);
}

// Keeps three fields in agreement: an item with a rank is "selected" and has no reason, and one
// without a rank is "dropped" with the reason "stopword".
KeywordTraceItem item(std::string text, std::optional<std::int64_t> rank) {
  return KeywordTraceItem(std::move(text), "term", {"pos"}, 0, rank ? "selected" : "dropped",
                          rank ? std::nullopt : std::optional<std::string>("stopword"), rank);
}

TEST(KeywordTraceItem, EqualItemsAreEqualAndHashAlike) {
  KeywordTraceItem a = item("auth", 1);
  KeywordTraceItem b = item("auth", 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<KeywordTraceItem>{}(a), std::hash<KeywordTraceItem>{}(b));
  EXPECT_NE(a, item("auth", 2));
  EXPECT_NE(a, item("auth", std::nullopt));

  // Three items go in and two remain, because a and b collapse. That needs the hash and the
  // equality to agree.
  std::unordered_set<KeywordTraceItem> seen{a, b, item("token", 2)};
  EXPECT_EQ(seen.size(), 2u);
}

TEST(KeywordSelectionTrace, RequiredFieldsOnlyTakeTheBaselineDefaults) {
  KeywordSelectionTrace t(std::string(QUERY_KEYWORD_TRACE_SCHEMA), std::string(QUERY_KEYWORD_REVISION), 5, 0, 1,
                          {item("auth", 1)}, {{"candidate_cap", 1}, {"stopword", 3}}, {item("the", std::nullopt)});
  // The constants passed in above are compared with literal text, so changing either identifier
  // fails here.
  EXPECT_EQ(t.schema, "kavri.query_keywords/1");
  EXPECT_EQ(t.revision, "query-keywords-v8");
  EXPECT_EQ(t.candidate_policy, "bounded_pos");
  EXPECT_EQ(t.nested_candidate_count, 0);
  EXPECT_EQ(t.literal_candidate_count, 0);
  EXPECT_EQ(t.literal_corruption_count, 0);
  EXPECT_FALSE(t.fallback_reason.has_value());

  KeywordSelectionTrace fell_back = copy_with(t, [](KeywordSelectionTrace& x) { x.fallback_reason = "embedding_error"; });
  EXPECT_NE(fell_back, t);
  // The empty edit yields an equal trace, whose hash must then be the same.
  EXPECT_EQ(std::hash<KeywordSelectionTrace>{}(copy_with(t, [](auto&) {})), std::hash<KeywordSelectionTrace>{}(t));
}

TEST(QueryKeywordSelection, ComparesKeywordsMapsAndTrace) {
  KeywordSelectionTrace t("kavri.query_keywords/1", "query-keywords-v8", 2, 2, 2, {}, {}, {});
  QueryKeywordSelection a({"auth", "token"}, {{"auth", 0.9}, {"token", 0.5}}, {{"auth", {0.1, 0.2}}}, t);
  // The scores are listed in the other order and the selections are still equal, whereas
  // reordering the keywords below makes them differ.
  QueryKeywordSelection b({"auth", "token"}, {{"token", 0.5}, {"auth", 0.9}}, {{"auth", {0.1, 0.2}}}, t);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, QueryKeywordSelection({"token", "auth"}, a.scores, a.embeddings, t));  // order is meaning
  EXPECT_NE(a, QueryKeywordSelection(a.keywords, a.scores, {{"auth", {0.1}}}, t));
  // The change lies inside the nested trace, so equality has to descend into it.
  EXPECT_NE(a, copy_with(a, [](QueryKeywordSelection& s) { s.trace.selected_count = 1; }));
}

TEST(FileInfoAndScopedDomainPart, CompareByValue) {
  FileInfo f("docs/a.md", 1700000000.5, 120, "markdown");
  FileInfo g = f;
  EXPECT_EQ(f, g);
  g.size = 121;  // mutable
  EXPECT_NE(f, g);

  ScopedDomainPart p("", "root context");
  EXPECT_EQ(p, ScopedDomainPart("", "root context"));
  EXPECT_NE(p, ScopedDomainPart("src", "root context"));
  // Hashes a second, separately built part, so the hash must depend on the contents and not on the
  // object.
  EXPECT_EQ(std::hash<ScopedDomainPart>{}(p), std::hash<ScopedDomainPart>{}(ScopedDomainPart("", "root context")));
}

TEST(KeywordConstants, HaveTheirValues) {
  EXPECT_EQ(QUERY_KEYWORD_CANDIDATE_CAP, 20);
  EXPECT_EQ(QUERY_KEYWORD_FINAL_CAP, 30);
  EXPECT_EQ(QUERY_KEYWORD_DROPPED_SAMPLE_CAP, 20);
  EXPECT_EQ(KEYWORD_TRACE_SELECTED_SAMPLE_CAP, 15);
  EXPECT_EQ(QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE, "bounded_pos");
}

// ---- Rendering -----------------------------------------------------------------

struct RenderCase {
  const char* name;
  std::optional<std::string> document_header;
  std::optional<std::string> header;
  // When this is absent or empty, content is rendered in its place.
  std::optional<std::string> display_content;
  std::string content;
  std::string expected;
};

// With no header text, the body is returned byte for byte, final newline included. Otherwise the
// body is trimmed and lines that repeat a header line are dropped. If the first numbered line left
// is one above the last header number, it follows directly; if not, "---" goes between. With
// header L10 and body L10, L11, the repeat goes and 11 follows 10, so there is no separator; with
// a body starting at L42 there is one.
TEST(FormatContent, RendersExactBytes) {
  const RenderCase cases[] = {
      {"no header: display body unchanged", std::nullopt, std::nullopt, "L10: a\nL11: b\n", "a\nb",
       "L10: a\nL11: b\n"},
      {"blank header: content when display is empty", " \t", "\n", "", "raw\n", "raw\n"},
      {"blank header: content when display is absent", std::nullopt, std::nullopt, std::nullopt, "raw", "raw"},
      {"header flows into the body", std::nullopt, "L10: class A:", "L10: class A:\nL11:     def f(self):",
       "", "L10: class A:\nL11:     def f(self):"},
      {"gap gets a separator", std::nullopt, "L10: class A:", "L42:     def g(self):\nL43:         pass", "",
       "L10: class A:\n---\nL42:     def g(self):\nL43:         pass"},
      {"zero padding does not hide a repeat", std::nullopt, "L010: class A:", "L010: class A:\nL011:     x = 1",
       "", "L010: class A:\nL011:     x = 1"},
      {"breadcrumbs remove nothing and always separate", std::nullopt, "Guide > Install",
       "L1: Guide > Install\nL2: run it", "", "Guide > Install\n---\nL1: Guide > Install\nL2: run it"},
      {"body that only repeats the header is the header", std::nullopt, "L3: def f():\nL4:     return 1",
       "L3: def f():\nL4:     return 1\n", "", "L3: def f():\nL4:     return 1"},
      {"cut line with a header number stays", std::nullopt, "L5: def long_function(a, b, c):",
       "L5: def long_function(a, ...\nL6:     pass", "",
       "L5: def long_function(a, b, c):\n---\nL5: def long_function(a, ...\nL6:     pass"},
      {"cut line whose text equals a header text goes", std::nullopt, "L5: x = compute(...)",
       "L5: x = compute(...)\nL6: y", "", "L5: x = compute(...)\nL6: y"},
      {"unnumbered body line repeating a header text goes", std::nullopt, "L2: class A:",
       "  class A:  \nL9: pass", "", "L2: class A:\n---\nL9: pass"},
      {"body line with the same text under another number goes", std::nullopt, "L2: }",
       "L7: }\nL8: next", "", "L2: }\n---\nL8: next"},
      {"document header comes first", "Card: payments", "L1: # Payments", "L1: # Payments\nL2: Refunds", "",
       "Card: payments\nL1: # Payments\nL2: Refunds"},
      {"document header alone separates", "Card: payments", std::nullopt, "L1: body", "",
       "Card: payments\n---\nL1: body"},
      {"surrounding white space of the body is removed", std::nullopt, "L1: a", "\n\nL1: a\n  L2: b  \n\n", "",
       "L1: a\n---\nL2: b"},
      {"every line boundary splits", std::nullopt, "L1: a\rL2: b", "L1: a\u2028L2: b\x0bL3: c", "",
       "L1: a\rL2: b\nL3: c"},
      {"the first numbered body line decides the flow", std::nullopt, "L4: head", "note\nL5: next", "",
       "L4: head\nnote\nL5: next"},
      {"empty prefix text is never a header text", std::nullopt, "L1:", "L2:\nL3: x", "", "L1:\nL2:\nL3: x"},
      {"huge numbers compare without overflow", std::nullopt, "L99999999999999999999999: a",
       "L100000000000000000000000: b", "", "L99999999999999999999999: a\nL100000000000000000000000: b"},
  };
  for (const RenderCase& c : cases) {
    SearchResult r = row("f.py", c.content);
    r.document_header = c.document_header;
    r.header = c.header;
    r.display_content = c.display_content;
    EXPECT_EQ(format_content(r), c.expected) << c.name;
  }
}

TEST(FormatContent, BlankHitRendersEmptyAndInvalidUtf8PassesThrough) {
  SearchResult blank = row("f.py", "");
  blank.header = "   ";
  EXPECT_EQ(format_content(blank), "");

  SearchResult bad = row("f.py", "");
  bad.header = "L1: \xff\xfe";
  // The first body line repeats the header's invalid bytes and is still recognised and dropped.
  // The second ends in a truncated sequence, which must come through unaltered.
  bad.display_content = "L1: \xff\xfe\nL2: \xc3";
  EXPECT_EQ(format_content(bad), "L1: \xff\xfe\nL2: \xc3");
}

// Drops each "L<number>:" prefix with at most one following space, and marks skipped lines with a
// single "...". Going from L2 to L5 adds a marker, while a repeat or a step backwards does not.
TEST(StripLineNumbers, ExactBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A "---" line turns into the marker, and a gap right after it adds no second one, so L1, "---",
  // L40 gives just one. Text without any numbered line is returned as it is, "---" included. Only
  // LF splits lines here, unlike in format_content, so a CR stays at the end of its line.
  const Case cases[] = {
      {"gap marks one skip", "L1: a\nL2: b\nL5: c", "a\nb\n...\nc"},
      {"separator and gap give one marker", "L1: a\n---\nL40: b", "a\n...\nb"},
      {"padded numbers", "L01: a\nL02: b\nL10: c", "a\nb\n...\nc"},
      {"no space after the colon", "L3:x = 1", "x = 1"},
      {"two spaces keep one", "L3:  x", " x"},
      {"repeat or step back adds no marker", "L5: a\nL5: b\nL2: c\nL3: d", "a\nb\nc\nd"},
      {"web snippet without numbers is unchanged", "Intro\n---\nMore\n", "Intro\n---\nMore\n"},
      {"existing marker is not doubled", "L1: a\n...\nL9: b\n...", "a\n...\nb\n..."},
      {"spaced separator counts", "L1: a\n  ---  \nL2: b", "a\n...\nb"},
      {"CR stays part of its line and final LF gives an empty line", "L1: a\r\nL2: b\n", "a\r\nb\n"},
      {"unnumbered lines pass unchanged", "Header\nL7: x\nplain", "Header\nx\nplain"},
      {"L without digits is not numbered", "L: a\nLx: b", "L: a\nLx: b"},
      {"prefix must start the line", " L1: a", " L1: a"},
      {"empty text", "", ""},
      {"huge gap", "L9: a\nL100000000000000000000: b", "a\n...\nb"},
      {"adjacent across a carry", "L99: a\nL100: b", "a\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::strip_line_numbers(c.in), c.out) << c.name;
  }
}

TEST(FormatRerankContent, PathJudgeContextAndStrippedContent) {
  SearchResult r = row("src/auth/middleware.py", "");
  r.header = "L10: class Auth:";
  r.display_content = "L42:     def check(self):\nL43:         return True";
  // The jump from 10 to 42 is a gap, so "..." stands between header and body once the numbers are
  // gone. Indentation after the first space is kept.
  EXPECT_EQ(format_rerank_content(r), "[src/auth/middleware.py]\nclass Auth:\n...\n    def check(self):\n        return True");

  r.judge_context = "# defines: Auth, check";
  // The judge context goes between the path line and the content, and is inserted as it stands.
  EXPECT_EQ(format_rerank_content(r),
            "[src/auth/middleware.py]\n# defines: Auth, check\nclass Auth:\n...\n    def check(self):\n        return True");

  // An empty path leaves out the bracketed line altogether, and without numbers the "---"
  // survives.
  SearchResult bare = row("", "plain web snippet\n---\nmore");
  EXPECT_EQ(format_rerank_content(bare), "plain web snippet\n---\nmore");
  // A present but empty context must act like an absent one and add no blank line.
  bare.judge_context = "";
  EXPECT_EQ(format_rerank_content(bare), "plain web snippet\n---\nmore");
}

TEST(FormatRerankContent, DoesNotChangeTheRow) {
  SearchResult r = row("a.py", "c");
  r.header = "L1: h";
  r.display_content = "L1: h\nL2: b";
  // The snapshot works because equality covers every field and the row holds no NaN, which would
  // make even an untouched row unequal.
  SearchResult before = r;
  format_rerank_content(r);
  format_content(r);
  EXPECT_EQ(r, before);
}

}  // namespace
}  // namespace kavri::models
