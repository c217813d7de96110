// Bounded views of long match lines, the line bound of match records, and projected
// lines: decoding, logical term spans and the event-projection scope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/context.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace {

namespace fs = kavri::fast_search;
using fs::bounded_line_view;
using fs::ByteSpan;
using fs::LineSize;
using Strings = std::vector<std::string>;
using Spans = std::vector<ByteSpan>;

const std::string GAP = " \xE2\x80\xA6 ";
const std::string HAN = "\xE4\xB8\xAD";  // U+4E2D, three bytes

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A line of `size` dots, starting with "HEAD" so that the head cut is recognizable.
std::string dotted(std::size_t size) {
  std::string line(size, '.');
  line.replace(0, 4, "HEAD");
  return line;
}

void put(std::string& line, std::size_t at, std::string_view text) { line.replace(at, text.size(), text); }

fs::BoundedLineView located(std::string_view line, const Strings& terms) {
  return bounded_line_view(line, std::nullopt, terms);
}

TEST(BoundedLineView, LinesWithinTheByteBudgetStayWhole) {
  const std::vector<std::string> lines = {
      repeat("\xF0\x9F\x98\x80", 1024),  // 1024 characters of 4 bytes: 4096 bytes
      std::string(4096, 'a'),
      repeat("\xC3\xA9", 2048),
      "short a",
  };
  for (const auto& line : lines) {
    const auto plain = located(line, {"a"});
    EXPECT_EQ(plain.view, line);
    EXPECT_EQ(plain.line_size, std::nullopt);
    const Spans spans{{0, 1}};
    const auto with_spans = bounded_line_view(line, spans, Strings{"a"});
    EXPECT_EQ(with_spans.view, line);
    EXPECT_EQ(with_spans.line_size, std::nullopt);
  }
}

TEST(BoundedLineView, WithoutAHitThatFitsTheViewIsTheHeadOfTheLine) {
  auto view = located(std::string(4097, 'a'), {});
  EXPECT_EQ(view.view, std::string(4096, 'a'));
  EXPECT_EQ(view.line_size, (LineSize{4097, 4097}));

  // 1025 four-byte characters: the head holds the first 1024 whole.
  view = located(repeat("\xF0\x9F\x98\x80", 1025), {"zzz"});
  EXPECT_EQ(view.view, repeat("\xF0\x9F\x98\x80", 1024));
  EXPECT_EQ(view.line_size, (LineSize{1025, 4100}));

  // A span so wide that its window alone passes the budget.
  const std::string line = dotted(10000);
  const Spans wide{{5000, 8900}};
  view = bounded_line_view(line, wide, Strings{"w"});
  EXPECT_EQ(view.view, line.substr(0, 4096));
  EXPECT_EQ(view.line_size, (LineSize{10000, 10000}));
}

TEST(BoundedLineView, WindowsKeepTheMarginAroundHitsAndMergeWhenTheyMeet) {
  struct Case {
    std::string name;
    std::vector<std::size_t> hits;  // where "needle" is put in a line of 10000 bytes
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
  };
  const std::vector<Case> cases = {
      {"middle", {5000}, {{4872, 5134}}},
      {"line start", {0}, {{0, 134}}},
      {"line end", {9994}, {{9866, 10000}}},
      {"200 bytes apart overlap", {3000, 3200}, {{2872, 3334}}},
      {"touching windows merge", {3000, 3262}, {{2872, 3396}}},
      {"1000 bytes apart", {3000, 4000}, {{2872, 3134}, {3872, 4134}}},
  };
  for (const auto& c : cases) {
    std::string line = dotted(10000);
    Spans spans;
    for (auto at : c.hits) {
      put(line, at, "needle");
      spans.emplace_back(at, at + 6);
    }
    std::string expected;
    for (const auto& [start, end] : c.pieces) {
      if (!expected.empty()) expected += GAP;
      expected += line.substr(start, end - start);
    }
    const Strings terms(c.hits.size(), "needle");
    EXPECT_EQ(located(line, {"needle"}).view, expected) << c.name;
    EXPECT_EQ(bounded_line_view(line, spans, terms).view, expected) << c.name;
    EXPECT_EQ(located(line, {"needle"}).line_size, (LineSize{10000, 10000})) << c.name;
  }
}

// Two occurrences of one term compete while a wide span of another term leaves room
// for one window only: the better-bounded occurrence is shown, the earlier on a tie.
TEST(BoundedLineView, EachTermIsShownFirstAtItsBestBoundedOccurrence) {
  struct Case {
    std::string early;  // text around "foo" at byte 1000
    std::string late;   // text around "foo" at byte 6000
    bool early_wins;
  };
  const std::vector<Case> cases = {
      {"xfoox", ".foo.", false},           // inside a word vs whole word
      {"xfoo.", ".foox", false},           // right-bounded only vs left-bounded only
      {".foox", "xfoo.", true},
      {HAN + "foo.", ".foo.", false},      // a non-ASCII neighbour is no boundary
      {".foo\xC3\xA9", ".foo.", false},
      {"_foo.", "-foo.", false},           // the underscore is a word byte
      {".foo.", ".foo.", true},            // equal grades: the earlier stays
      {"9foo9", "xfoox", true},
  };
  for (const auto& c : cases) {
    std::string line = dotted(12000);
    put(line, 940, "EARLY");
    put(line, 1000, c.early);
    put(line, 5940, "LATE");
    put(line, 6000, c.late);
    const auto early = static_cast<std::int64_t>(1000 + c.early.find("foo"));
    const auto late = static_cast<std::int64_t>(6000 + c.late.find("foo"));
    const Spans spans{{early, early + 3}, {late, late + 3}, {8000, 11500}};
    const auto view = bounded_line_view(line, spans, Strings{"foo", "Foo", "wide"}).view;
    EXPECT_EQ(view.find("EARLY") != std::string::npos, c.early_wins) << c.early << " / " << c.late;
    EXPECT_EQ(view.find("LATE") != std::string::npos, !c.early_wins) << c.early << " / " << c.late;
  }
}

TEST(BoundedLineView, LocatingIgnoresTheCaseOfAsciiLettersOnly) {
  std::string line = dotted(10000);
  put(line, 5000, "\xC3\x9C" "ber");  // "Über"
  const std::string window = line.substr(4872, 5005 + 128 - 4872);
  EXPECT_EQ(located(line, {"\xC3\x9C" "BER"}).view, window);
  EXPECT_EQ(located(line, {"\xC3\xBC" "ber"}).view, line.substr(0, 4096));  // "über" is not located

  // Case variants of one term locate the same occurrence.
  put(line, 2000, "Foo");
  EXPECT_EQ(located(line, {"FOO", "foo", "fOO"}).view, line.substr(1872, 2003 + 128 - 1872));
}

TEST(BoundedLineView, TheLocateCapIsSharedByAllTerms) {
  const std::string line = repeat("a.", 5000) + "zzz";
  EXPECT_EQ(located(line, {"a", "zzz"}).view.find("zzz"), std::string::npos);
  EXPECT_NE(located(line, {"zzz", "a"}).view.find("zzz"), std::string::npos);
}

TEST(BoundedLineView, WhenTheBudgetRunsOutTheTermsEarliestInTheLineKeepTheirWindows) {
  std::string line = dotted(12000);
  Strings terms;
  for (int i = 19; i >= 0; --i) {  // term order is not line order
    char term[16];
    std::snprintf(term, sizeof term, "t%02d", i);
    put(line, 200 + 500 * static_cast<std::size_t>(i), term);
    terms.push_back(term);
  }
  // Each window holds 3 + 2 * 128 bytes: fifteen fit in 4096.
  const auto view = located(line, terms).view;
  for (int i = 0; i < 20; ++i) {
    char term[16];
    std::snprintf(term, sizeof term, "t%02d", i);
    EXPECT_EQ(view.find(term) != std::string::npos, i < 15) << term;
  }
}

TEST(BoundedLineView, AWindowEdgeInsideACharacterDropsThatCharacter) {
  const std::string line = repeat(HAN, 1000) + "X" + repeat(HAN, 1000);
  const auto view = located(line, {"x"});
  EXPECT_EQ(view.view, repeat(HAN, 42) + "X" + repeat(HAN, 42));
  EXPECT_TRUE(kavri::rt::text::is_valid_utf8(view.view));
  EXPECT_EQ(view.line_size, (LineSize{2001, 6001}));
}

TEST(BoundedLineView, SpansAndTermsPairByPosition) {
  std::string line = dotted(10000);
  put(line, 1000, "foo");
  put(line, 4990, "SECOND");
  put(line, 8990, "THIRD");
  // Spans without a term still get windows after every term's best one.
  const Spans three{{1000, 1003}, {5000, 5003}, {9000, 9003}};
  auto view = bounded_line_view(line, three, Strings{"foo"}).view;
  EXPECT_EQ(view, line.substr(872, 259) + GAP + line.substr(4872, 259) + GAP + line.substr(8872, 259));

  // Terms beyond the last span are ignored; offsets past the line are held to it.
  const Spans one{{1000, 1003}};
  EXPECT_EQ(bounded_line_view(line, one, Strings{"foo", "bar", "baz"}).view, line.substr(872, 259));
  const Spans outside{{20000, 20010}};
  EXPECT_EQ(bounded_line_view(line, outside, Strings{"x"}).view, line.substr(9872));
}

TEST(ApplyRgLineBound, OnlyMatchesWithTermsAndNoViewYetAreCut) {
  struct Case {
    std::string name;
    std::string content;
    Strings submatches;
    std::optional<LineSize> line_size;
    bool cut;
  };
  std::string five_thousand = repeat("\xC3\xA9", 2000) + ".foo" + std::string(996, '.');  // 3000 chars, 5000 bytes
  const std::vector<Case> cases = {
      {"no terms, no cut", std::string(100000, 'x'), {}, std::nullopt, false},
      {"1024 characters of any script", repeat("\xF0\x9F\x98\x80", 1024), {"x"}, std::nullopt, false},
      {"2000 ASCII bytes", std::string(2000, 'x'), {"x"}, std::nullopt, false},
      {"5000 bytes", five_thousand, {"foo"}, std::nullopt, true},
      {"already a view", std::string(100000, 'x'), {"x"}, LineSize{1, 1}, false},
  };
  for (const auto& c : cases) {
    fs::RgMatch match;
    match.path = "/a";
    match.line_number = 1;
    match.content = c.content;
    match.submatches = c.submatches;
    match.line_size = c.line_size;
    fs::apply_rg_line_bound(match);
    if (!c.cut) {
      EXPECT_EQ(match.content, c.content) << c.name;
      EXPECT_EQ(match.line_size, c.line_size) << c.name;
      continue;
    }
    EXPECT_EQ(match.line_size, (LineSize{3000, 5000})) << c.name;
    EXPECT_EQ(match.content, bounded_line_view(c.content, std::nullopt, c.submatches).view) << c.name;
    EXPECT_LE(match.content.size(), 4096u) << c.name;
    EXPECT_NE(match.content.find("foo"), std::string::npos) << c.name;
  }
}

TEST(LogicalTermSpans, KeywordsAreFoundAgainUnderTheMatchContract) {
  struct Case {
    Strings keywords;
    std::string line;
    Strings matched;
    Spans spans;
    Strings span_terms;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {{"config"}, "reconfigure config", {"config"}, {{12, 18}}, {"config"}, 1},
      {{"config"}, "installed_service_config", {}, {}, {}, 0},
      {{"config"}, "configuration", {"config"}, {{0, 6}}, {"config"}, 1},
      {{"foo-bar"}, "xfoo-bar", {"foo-bar"}, {{1, 8}}, {"foo-bar"}, 1},
      {{"Foo"}, "FOO foo", {"Foo"}, {{0, 3}, {4, 7}}, {"Foo", "Foo"}, 2},
      {{"foo"}, "\xC3\xA9 foo", {"foo"}, {{3, 6}}, {"foo"}, 1},
      {{"foo"}, "\xC3\xA9" "foo foo", {"foo"}, {{6, 9}}, {"foo"}, 1},  // é is a word character
      {{"a-a"}, "a-a-a", {"a-a"}, {{0, 3}}, {"a-a"}, 1},
      {{"learning", "machine"}, "machine learning", {"learning", "machine"}, {{8, 16}, {0, 7}},
       {"learning", "machine"}, 2},
      {{"", "  ", "foo", "foo"}, "foo", {"foo"}, {{0, 3}}, {"foo"}, 1},
      {{"  Foo \t Bar "}, "FOO BAR", {"Foo Bar"}, {{0, 7}}, {"Foo Bar"}, 1},
      {{"stra\xC3\x9F" "e"}, "STRASSE stra\xC3\x9F" "e", {"stra\xC3\x9F" "e"}, {{8, 15}}, {"stra\xC3\x9F" "e"}, 1},
      {{"\xC4\xB0stanbul"}, "\xC4\xB0STANBUL x", {"\xC4\xB0stanbul"}, {{0, 9}}, {"\xC4\xB0stanbul"}, 1},
      {{"\xCE\xA3\xCE\xB1"}, "x \xCF\x83\xCE\x91 y", {"\xCE\xA3\xCE\xB1"}, {{2, 6}}, {"\xCE\xA3\xCE\xB1"}, 1},
  };
  for (const auto& c : cases) {
    const auto got = fs::logical_term_spans(c.line, c.keywords);
    EXPECT_EQ(got.matched_terms, c.matched) << c.line;
    EXPECT_EQ(got.spans, c.spans) << c.line;
    EXPECT_EQ(got.span_terms, c.span_terms) << c.line;
    EXPECT_EQ(got.occurrence_count, c.count) << c.line;
  }
}

TEST(LogicalTermSpans, TheSpanLimitKeepsEachTermsFirstSpanAndTheCountStaysExact) {
  std::string line = repeat("x ", 5000) + "y y y";
  const auto got = fs::logical_term_spans(line, Strings{"x", "y"});
  EXPECT_EQ(got.occurrence_count, 5003);
  ASSERT_EQ(got.spans.size(), 4097u);
  EXPECT_EQ(std::count(got.span_terms.begin(), got.span_terms.end(), "x"), 4096);
  EXPECT_EQ(got.span_terms.back(), "y");
  EXPECT_EQ(got.spans.back(), (ByteSpan{10000, 10001}));
  EXPECT_EQ(got.matched_terms, (Strings{"x", "y"}));
}

TEST(DecodeProjectedRgLine, AFailingDecoderGivesNoneWithADebugRecord) {
  const auto saved = kavri::rt::log::level();
  kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
  kavri::rt::log::CaptureSink capture;
  const fs::ProjectedLineDecoder decoder = [](std::string_view physical) -> std::string {
    if (physical.starts_with("{")) return std::string(physical.substr(1));
    throw kavri::rt::ValueError("not a row");
  };
  EXPECT_EQ(fs::decode_projected_rg_line(decoder, "{logical"), "logical");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(fs::decode_projected_rg_line(decoder, "garbage"), std::nullopt);
  EXPECT_EQ(fs::decode_projected_rg_line(fs::ProjectedLineDecoder{}, "x"), std::nullopt);
  kavri::rt::log::set_level(saved);

  // An interrupt met while decoding is no damage to the line: it goes on up.
  const fs::ProjectedLineDecoder interrupted = [](std::string_view) -> std::string {
    throw kavri::rt::KeyboardInterrupt();
  };
  EXPECT_THROW(fs::decode_projected_rg_line(interrupted, "x"), kavri::rt::KeyboardInterrupt);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, kavri::rt::log::Level::DEBUG);
  EXPECT_EQ(records[0].name, "kavri.fast_search");
  EXPECT_EQ(records[0].message, "rg text projection could not decode a physical line\nValueError: not a row");
}

kavri::rg_projection::RgProjectedQuery query_with(std::string prefix, Strings literals) {
  kavri::rg_projection::RgProjectedQuery query;
  query.patterns = {"p"};
  query.decode_line = [prefix](std::string_view physical) -> std::string {
    if (physical == "bad") throw std::runtime_error("undecodable");
    return prefix + std::string(physical);
  };
  query.contract_filtered_literals = std::move(literals);
  return query;
}

TEST(RgEventProjectionScope, ScopesNestRestoreOnErrorAndTravelWithCopiedContexts) {
  ASSERT_EQ(fs::RG_EVENT_PROJECTION.get_ptr(), nullptr);
  {
    const auto outer = fs::rg_event_projection_scope(query_with("outer:", {"stra\xC3\x9F" "e"}), {"kw"});
    auto active = fs::RG_EVENT_PROJECTION.get_ptr();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->keywords, Strings{"kw"});
    EXPECT_EQ(active->contract_filtered_literals, Strings{"stra\xC3\x9F" "e"});
    EXPECT_EQ(active->decode_line("x"), "outer:x");
    EXPECT_EQ(active->decode_line("bad"), std::nullopt);  // the scope's decoder never throws

    {
      const auto inner = fs::rg_event_projection_scope(query_with("inner:", {}), {"a", "b"});
      EXPECT_EQ(fs::RG_EVENT_PROJECTION.get_ptr()->decode_line("x"), "inner:x");
    }
    EXPECT_EQ(fs::RG_EVENT_PROJECTION.get_ptr()->decode_line("x"), "outer:x");

    EXPECT_THROW(
        {
          const auto failing = fs::rg_event_projection_scope(query_with("failing:", {}), {});
          throw std::runtime_error("scan failed");
        },
        std::runtime_error);
    EXPECT_EQ(fs::RG_EVENT_PROJECTION.get_ptr()->decode_line("x"), "outer:x");

    // Work handed to another thread in a copy of this context sees the projection;
    // what it binds there stays there.
    const auto context = kavri::rt::context::current();
    std::optional<std::string> seen;
    std::thread worker([&] {
      kavri::rt::context::run_with_context(context, [&] {
        seen = fs::RG_EVENT_PROJECTION.get_ptr()->decode_line("w");
        const auto mine = fs::rg_event_projection_scope(query_with("worker:", {}), {});
      });
    });
    worker.join();
    EXPECT_EQ(seen, "outer:w");
    EXPECT_EQ(fs::RG_EVENT_PROJECTION.get_ptr()->decode_line("x"), "outer:x");
  }
  EXPECT_EQ(fs::RG_EVENT_PROJECTION.get_ptr(), nullptr);
}

}  // namespace
