/*
 * Runs whole queries through extract_query_keywords and checks the keywords, scores and trace that
 * come back. A lone URL and a simple "a|b" query take shortcuts; other queries go through
 * literals, candidates, stopwords and caps, and then an optional rerank by embeddings. A scripted
 * client stands in for the embedding service, so the rerank and its fallbacks run without a
 * network. The trace counters matter as much as the keywords, since they tell at which stage a
 * candidate was lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::nlp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Passes no intent, settings or clients, so tests using this helper see the order that comes from
// the candidates alone. Stopwords travel in the options as a pointer, so the set must outlive the
// call.
models::QueryKeywordSelection extract(std::string_view query, ExtractOptions options = {}) {
  return extract_query_keywords(query, std::nullopt, nullptr, nullptr, options);
}

// A reason that never occurred isn't listed in the trace, so it reads as 0 here.
std::int64_t dropped_count(const models::QueryKeywordSelection& sel, std::string_view reason) {
  for (const auto& [r, n] : sel.trace.dropped_counts) {
    if (r == reason) return n;
  }
  return 0;
}

TEST(ExtractQueryKeywords, UrlShortcut) {
  // The URL is returned even with a maximum of 0, and its "|" doesn't split it, so this shortcut
  // has to win over both the cap and the "|" split.
  const auto sel = extract("  https://example.com/a?b=1|2  ", {.max_keywords = 0});
  EXPECT_THAT(sel.keywords, ElementsAre("https://example.com/a?b=1|2"));
  EXPECT_THAT(sel.scores, ElementsAre(Pair("https://example.com/a?b=1|2", 1.0)));
  // The scheme is matched in lower case only, and any further word makes the query an ordinary
  // one.
  EXPECT_EQ(detail::query_is_standalone_url("HTTPS://example.com"), std::nullopt);
  EXPECT_EQ(detail::query_is_standalone_url("https://example.com docs"), std::nullopt);
}

TEST(ExtractQueryKeywords, OrProbeShortcut) {
  const auto sel = extract("foo|bar|baz");
  EXPECT_THAT(sel.keywords, ElementsAre("foo", "bar", "baz"));
  EXPECT_THAT(sel.scores, IsEmpty());
  EXPECT_THAT(extract("foo | bar").keywords, ElementsAre("foo", "bar"));
  // Duplicates are found regardless of case, and the first spelling is kept.
  EXPECT_THAT(extract("Foo|foo").keywords, ElementsAre("Foo"));
  EXPECT_THAT(detail::split_simple_or_query("node.js|deno-x"), testing::Optional(ElementsAre("node.js", "deno-x")));
  // Each of these must fall through to full extraction: a space inside a part, an empty part, a
  // bracket or star, a full-width space, or no bar at all. Spaces directly around the bar are
  // fine, as "foo | bar" above shows.
  for (const char* main_road : {"foo bar|baz", "a||b", "|a", "a|", "foo(|bar", "a|b*", "a|b\u3000c", "plain"}) {
    EXPECT_EQ(detail::split_simple_or_query(main_road), std::nullopt) << main_road;
  }
  // The cap applies to this shortcut too: three parts with room for two leave one counted under
  // "final_cap".
  const auto capped = extract("a|b|c", {.max_keywords = 2});
  EXPECT_THAT(capped.keywords, ElementsAre("a", "b"));
  EXPECT_THAT(capped.trace.dropped_counts, ElementsAre(Pair("final_cap", 1)));
}

TEST(ExtractQueryKeywords, MixedQueryPhrasesAndWords) {
  const auto sel = extract("Redis cluster timeout");
  EXPECT_THAT(sel.keywords, ElementsAre("Redis cluster timeout", "Redis", "cluster", "timeout"));
  // One phrase and its three words make the four candidates.
  EXPECT_EQ(sel.trace.generated_count, 4);
  EXPECT_EQ(sel.trace.selected_count, 4);
  EXPECT_EQ(sel.trace.selected[0].kind, "max_phrase");
  EXPECT_FALSE(sel.trace.fallback_reason);
  // Word boundaries in Chinese depend on the segmenter, so only the absence of the particle 的 is
  // pinned, not the exact keywords.
  const auto zh = extract("向量数据库的索引构建");
  EXPECT_THAT(zh.keywords, Not(IsEmpty()));
  EXPECT_THAT(zh.keywords, Not(Contains("的")));
}

TEST(ExtractQueryKeywords, LiteralsArePinnedInSpanOrder) {
  const auto sel = extract("see src/app.py for \"connection pool\" and `max_conn` timeout");
  // Stops the test here if there are too few keywords, as the next check reads the first three
  // through iterators.
  ASSERT_GE(sel.keywords.size(), 3u);
  // The quoted and backticked literals lead, although the path stands first in the query.
  EXPECT_THAT(std::vector(sel.keywords.begin(), sel.keywords.begin() + 3),
              ElementsAre("connection pool", "max_conn", "src/app.py"));
  EXPECT_THAT(sel.keywords, Contains("timeout"));
  // A literal is kept in one piece: the path must not also yield its parts as words.
  EXPECT_THAT(sel.keywords, Not(Contains("src")));
  EXPECT_EQ(sel.trace.literal_candidate_count, 3);
  EXPECT_EQ(sel.trace.literal_corruption_count, 0);
  // Lookup boilerplate beside a literal is no keyword.
  const auto lookup = extract("please find the docs for parse_config");
  EXPECT_EQ(lookup.keywords.front(), "parse_config");
  EXPECT_THAT(lookup.keywords, Not(Contains("docs")));
  EXPECT_THAT(extract("`a_b` and `a_b`").keywords, ElementsAre("a_b"));
}

TEST(ExtractQueryKeywords, LiteralLengthLimit) {
  // The limit is 200 characters inclusive. At 201 the quoted text is dropped altogether and
  // doesn't return as an ordinary word either.
  const std::string long_text(201, 'x');
  const auto too_long = extract("timeout \"" + long_text + "\"");
  EXPECT_THAT(too_long.keywords, ElementsAre("timeout"));
  const std::string limit(200, 'x');
  EXPECT_THAT(extract("timeout \"" + limit + "\"").keywords, ElementsAre(limit, "timeout"));
}

TEST(ExtractQueryKeywords, CodeModeReducesLiterals) {
  // In code mode the bare version is dropped and the package loses its "@2.0.1" suffix, leaving
  // "foo-bar" in front. Without that mode both literals stay as written.
  const std::string q = "upgrade \"10.4.1\" breaks foo-bar@2.0.1 timeout";
  const auto code = extract(q, {.code_mode = true});
  EXPECT_EQ(code.keywords.front(), "foo-bar");
  EXPECT_THAT(code.keywords, Not(Contains("10.4.1")));
  const auto prose = extract(q);
  EXPECT_THAT(std::vector(prose.keywords.begin(), prose.keywords.begin() + 2), ElementsAre("10.4.1", "foo-bar@2.0.1"));
}

TEST(ExtractQueryKeywords, StopwordCleanupKeepsSomething) {
  // The set holds lower-case words, yet "Redis" is matched, so the comparison ignores case.
  const StopwordSet stop = {"redis", "cluster"};
  const auto sel = extract("Redis cluster timeout", {.stopwords = &stop});
  EXPECT_THAT(sel.keywords, ElementsAre("timeout"));
  EXPECT_EQ(dropped_count(sel, "stopword"), 1);
  // If the stopwords would remove everything, the full phrase is kept, so a query with content
  // never ends up without keywords for this reason.
  const StopwordSet all = {"redis", "cluster", "timeout"};
  EXPECT_THAT(extract("Redis cluster timeout", {.stopwords = &all}).keywords, ElementsAre("Redis cluster timeout"));
}

TEST(ExtractQueryKeywords, LimitsAndEmptyQueries) {
  const auto empty = extract("   ");
  EXPECT_THAT(empty.keywords, IsEmpty());
  EXPECT_EQ(empty.trace.generated_count, 0);
  // A negative maximum acts like 0: all four candidates are generated, then counted as cut by the
  // final cap.
  const auto none = extract("Redis cluster timeout", {.max_keywords = -3});
  EXPECT_THAT(none.keywords, IsEmpty());
  EXPECT_EQ(dropped_count(none, "final_cap"), 4);
  // The particle between the words keeps them from joining into phrases, leaving 30 single words.
  // By default ten fall to the candidate cap and 15 of the other 20 are returned. With a maximum
  // of 99 all 30 come back, so the candidate cap must grow with the requested maximum.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "w" + std::to_string(i) + " 的 ";
  const auto capped = extract(many);
  EXPECT_EQ(capped.keywords.size(), 15u);
  EXPECT_EQ(dropped_count(capped, "candidate_cap"), 10);
  EXPECT_EQ(extract(many, {.max_keywords = 99}).keywords.size(), 30u);
}

// The embeddings route of a configured bundle: the query and "timeout" point one
// way and every other text the other, so the rerank moves "timeout" first.
class ScriptedClients : public clients::Clients {
 public:
  // Good returns one vector per text, WrongCount returns one too few, and Fail throws.
  enum class Mode { Good, WrongCount, Fail };
  explicit ScriptedClients(Mode mode)
      : Clients(std::make_shared<const config::Settings>(settings_with_embedding())), mode_(mode) {}
  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                           bool, bool) override {
    // Counted before the throw, so a failed request still shows up in calls.
    ++calls;
    if (mode_ == Mode::Fail) throw rt::RuntimeError("embedding endpoint down");
    std::vector<clients::Vector> out;
    // "timeout" must match exactly, so the phrase "Redis cluster timeout" gets the opposite
    // vector. The query gets the first one only if it contains "why". The two vectors are at right
    // angles, giving a cosine of 1 or 0 and no ties between the two groups.
    for (const auto& t : texts) out.push_back(t == "timeout" || t.find("why") != std::string::npos ? clients::Vector{1.0, 0.0} : clients::Vector{0.0, 1.0});
    if (mode_ == Mode::WrongCount) out.pop_back();
    return out;
  }
  int calls = 0;

 private:
  // Static because it runs while the base class is being constructed, before this object's own
  // members exist. Setting the URL is what turns the embedding route on; nothing connects to it,
  // as embed_texts is overridden.
  static config::Settings settings_with_embedding() {
    config::Settings s;
    s.embedding_url = "http://127.0.0.1:9/v1";
    return s;
  }
  Mode mode_;
};

TEST(ExtractQueryKeywords, RerankSuccessReordersAndKeepsVectors) {
  ScriptedClients clients(ScriptedClients::Mode::Good);
  const auto sel = extract_query_keywords("why Redis cluster timeout", std::nullopt, nullptr, &clients);
  EXPECT_GT(clients.calls, 0);
  EXPECT_FALSE(sel.trace.fallback_reason);
  // Counts the candidates, one phrase and three words. The query's own vector is returned under
  // "__query__" but isn't included.
  EXPECT_EQ(sel.trace.embedded_count, 4);
  EXPECT_THAT(sel.embeddings, Contains(Pair("__query__", ElementsAre(1.0, 0.0))));
  EXPECT_THAT(sel.embeddings, Contains(Pair("timeout", ElementsAre(1.0, 0.0))));
  EXPECT_THAT(sel.scores, Contains(Pair("timeout", testing::Gt(0.9))));
  // A keyword that isn't found gets the position keywords.size(), which is behind all the others.
  const auto pos = [&](const std::string& k) { return std::find(sel.keywords.begin(), sel.keywords.end(), k) - sel.keywords.begin(); };
  EXPECT_LT(pos("timeout"), pos("Redis"));
  // Phrases still come first.
  EXPECT_EQ(sel.keywords.front(), "Redis cluster timeout");
}

TEST(ExtractQueryKeywords, RerankFallbacksKeepTheCandidateOrder) {
  // One vector too few makes the whole answer unusable, since texts and vectors are paired by
  // position. None is kept, and the candidates stay in their first order.
  ScriptedClients invalid(ScriptedClients::Mode::WrongCount);
  const auto bad = extract_query_keywords("Redis cluster timeout", std::nullopt, nullptr, &invalid);
  EXPECT_EQ(bad.trace.fallback_reason, "embedding_invalid");
  EXPECT_THAT(bad.keywords, ElementsAre("Redis cluster timeout", "Redis", "cluster", "timeout"));
  // Scores are keyed by the lower-case form, unlike the keywords, which keep the query's spelling.
  EXPECT_THAT(bad.scores, Contains(Pair("redis", 1.0)));
  EXPECT_EQ(bad.trace.embedded_count, 0);
  EXPECT_THAT(bad.embeddings, IsEmpty());

  // The exception must not reach the caller. It ends up as a fallback reason, distinct from the
  // one for a malformed answer.
  ScriptedClients down(ScriptedClients::Mode::Fail);
  const auto failed = extract_query_keywords("Redis cluster timeout", std::nullopt, nullptr, &down);
  EXPECT_EQ(failed.trace.fallback_reason, "embedding_error");
  EXPECT_THAT(failed.keywords, ElementsAre("Redis cluster timeout", "Redis", "cluster", "timeout"));

  // A blank intent makes the rerank skip: no scores, no fallback.
  ScriptedClients good(ScriptedClients::Mode::Good);
  const auto blank = extract_query_keywords("Redis cluster timeout", "   ", nullptr, &good);
  EXPECT_FALSE(blank.trace.fallback_reason);
  EXPECT_THAT(blank.scores, IsEmpty());
  // Without an embedding endpoint the route is never asked.
  config::Settings plain;
  // This client has an embedding URL of its own, so zero calls proves that the settings passed in
  // take precedence. The counter is needed because a throw would be absorbed as a fallback and go
  // unnoticed.
  ScriptedClients unused(ScriptedClients::Mode::Fail);
  extract_query_keywords("Redis cluster timeout", std::nullopt, &plain, &unused);
  EXPECT_EQ(unused.calls, 0);
}

}  // namespace
}  // namespace kavri::nlp
