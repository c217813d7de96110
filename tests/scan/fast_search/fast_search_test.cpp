// The context store's match lines: filed at once, copied into their table only on
// a read, and still layered under the deferred context of the same path exactly as
// a table written at once would be.
#include "kavri/scan/fast_search/fast_search.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavri/scan/rg_status.h"
#include "kavri/rt/digest.h"

namespace {

namespace fsr = kavri::fast_search;
using kavri::fast_search::LineTable;
using kavri::fast_search::RgContextStore;
using kavri::fast_search::RgMatch;
using kavri::rg_process::RgEventOutcome;
using kavri::rg_process::RgEventType;
using Strings = std::vector<std::string>;

std::string context_event(const std::string& path, int line, const std::string& text) {
  return R"({"type":"context","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + text +
         R"(\n"},"line_number":)" + std::to_string(line) + "}}\n";
}

TEST(RgContextStore, MatchLinesReadBackInOrderUnderDeferredContext) {
  RgContextStore store;
  store.defer("/b", context_event("/b", 1, "ctx b1"));
  store.add_match_line("/a", 1, "a1");
  store.add_match_line("/a", 2, "");
  store.defer("/a", context_event("/a", 2, "ctx a2"));  // parsed over the match line
  store.add_match_line("/a", 1, "a1 again");           // a later line of the same number wins
  store.add_match_line("/c", 7, std::string(300000, 'c'));  // longer than an arena slot
  store.add_match_line("/a", 3, "a3");

  // Paths with a table first, in order of first appearance, then deferred-only ones.
  EXPECT_EQ(store.paths(), (std::vector<std::string>{"/a", "/c", "/b"}));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.contains("/c"));

  // match_lines hands out the live table with match lines in, deferred context not.
  EXPECT_EQ(store.match_lines("/a"), (LineTable{{1, "a1 again"}, {2, ""}, {3, "a3"}}));
  store.add_match_line("/a", 4, "a4");
  const LineTable* a = store.get("/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, (LineTable{{1, "a1 again"}, {2, "ctx a2"}, {3, "a3"}, {4, "a4"}}));
  EXPECT_EQ(store.get("/c")->at(7).size(), 300000u);
  EXPECT_EQ(*store.get("/b"), (LineTable{{1, "ctx b1"}}));

  // Erased lines stay gone when the path comes back; set replaces what was filed.
  store.add_match_line("/d", 1, "d1");
  EXPECT_TRUE(store.erase("/d"));
  EXPECT_FALSE(store.contains("/d"));
  store.add_match_line("/d", 2, "d2");
  EXPECT_EQ(*store.get("/d"), (LineTable{{2, "d2"}}));
  store.add_match_line("/e", 1, "e1");
  store.set("/e", {{9, "set"}});
  EXPECT_EQ(*store.get("/e"), (LineTable{{9, "set"}}));
  // Read once, /b has a table too, listed where its table was made: at its read.
  EXPECT_EQ(store.paths(), (std::vector<std::string>{"/a", "/c", "/b", "/d", "/e"}));
}

// ---- event parsing ----------------------------------------------------------------

RgEventOutcome parse(const std::string& json, std::vector<RgMatch>& matches, RgContextStore& ctx) {
  simdjson::dom::parser parser;
  const simdjson::dom::element event = parser.parse(json);
  return fsr::parse_rg_json_event(event, matches, ctx);
}

std::string json_text(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

struct Sub {
  std::string match_json;  // the "match" member's value
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// A match event as ripgrep writes it; lines_json is the "lines" member's value.
std::string match_event(const std::string& path, const std::string& lines_json, const std::vector<Sub>& subs,
                        const std::string& line_number = "7") {
  std::string s = R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":)" + lines_json +
                  R"(,"line_number":)" + line_number + R"(,"absolute_offset":0,"submatches":[)";
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i) s += ",";
    s += R"({"match":)" + subs[i].match_json + R"(,"start":)" + std::to_string(subs[i].start) + R"(,"end":)" +
         std::to_string(subs[i].end) + "}";
  }
  return s + "]}}";
}

std::string text_obj(const std::string& s) { return R"({"text":")" + json_text(s) + R"("})"; }

TEST(RgEventParsing, SummaryAndIgnoredEvents) {
  struct Case {
    std::string json;
    RgEventType type;
    std::optional<std::int64_t> payload;
  };
  const std::vector<Case> cases = {
      {R"({"type":"summary","data":{"stats":{"searches":57}}})", RgEventType::summary, 57},
      {R"({"type":"summary","data":{"stats":{}}})", RgEventType::summary, 0},
      {R"({"type":"summary","data":[]})", RgEventType::summary, std::nullopt},
      {R"({"type":"summary","data":{"stats":{"searches":"57"}}})", RgEventType::summary, std::nullopt},
      {R"({"type":"begin","data":{"path":{"text":"/a"}}})", RgEventType::none, std::nullopt},
      {R"({"type":"end","data":{"path":{"text":"/a"}}})", RgEventType::none, std::nullopt},
      {R"({"data":{"path":{"text":"/a"}}})", RgEventType::none, std::nullopt},
      // A match whose path cannot be decoded records nothing and costs nothing.
      {R"({"type":"match","data":{"path":{"bytes":1},"lines":{"text":"x"},"line_number":1,"submatches":[]}})",
       RgEventType::none, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<RgMatch> matches;
    RgContextStore ctx;
    const auto outcome = parse(c.json, matches, ctx);
    EXPECT_EQ(outcome.type, c.type) << c.json;
    EXPECT_EQ(outcome.payload, c.payload) << c.json;
    EXPECT_TRUE(matches.empty()) << c.json;
    EXPECT_EQ(ctx.size(), 0u) << c.json;
  }
}

TEST(RgEventParsing, MalformedEventsThrowTheSkippableError) {
  std::vector<RgMatch> matches;
  RgContextStore ctx;
  for (const std::string& json : {match_event("/a", text_obj("x"), {}, "\"7\""),
                                  std::string(R"({"type":"match","data":{"path":{"text":"/a"},"lines":{"text":"x"}}})"),
                                  std::string(R"({"type":"match","data":{"path":{"text":"/a"},"lines":{"text":"x"},"line_number":1,"submatches":{}}})"),
                                  std::string(R"({"type":"match","data":{"path":{"text":"/a"},"lines":{"text":"x"},"line_number":1,"submatches":[1]}})"),
                                  std::string(R"({"type":"context","data":{"path":{"text":"/a"},"lines":{"text":"x"},"line_number":1.5}})"),
                                  std::string(R"({"type":"match"})"), std::string("[1]")}) {
    EXPECT_THROW(parse(json, matches, ctx), fsr::RgMalformedEvent) << json;
  }
  EXPECT_TRUE(matches.empty());
}

TEST(RgEventParsing, WorkUnitsAndSubmatchTexts) {
  for (const auto& [count, units] : std::vector<std::pair<int, std::int64_t>>{{0, 1}, {32, 1}, {33, 2}, {100, 69}}) {
    std::vector<Sub> subs(static_cast<std::size_t>(count), Sub{text_obj("x"), 0, 1});
    std::vector<RgMatch> matches;
    RgContextStore ctx;
    const auto outcome = parse(match_event("/a", text_obj("x\n"), subs), matches, ctx);
    EXPECT_EQ(outcome.type, RgEventType::match);
    EXPECT_EQ(outcome.payload, units) << count;
  }
  EXPECT_EQ(fsr::rg_event_work_units(40), 9);

  // Repeats dropped case-sensitively; a CR before the LF stays in the line.
  std::vector<RgMatch> matches;
  RgContextStore ctx;
  parse(match_event("/a", text_obj("Foo foo Foo\r\n"), {{text_obj("Foo"), 0, 3}, {text_obj("foo"), 4, 7},
                                                         {text_obj("Foo"), 8, 11}}),
        matches, ctx);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].submatches, (Strings{"Foo", "foo"}));
  EXPECT_EQ(matches[0].content, "Foo foo Foo\r");
  EXPECT_EQ(matches[0].line_size, std::nullopt);
  EXPECT_EQ(*ctx.get("/a"), (LineTable{{7, "Foo foo Foo\r"}}));
}

// A long line keeps the bounded view, built from ripgrep's offsets when they are
// trustworthy and from the terms otherwise; the context map holds the same view.
TEST(RgEventParsing, LongLinesKeepTheirBoundedView) {
  // "Foo" at 3000, 6003 and 9006; "zap" (no submatch) at 500.
  std::string line = std::string(500, 'a') + "zap" + std::string(2497, 'a') + "Foo" + std::string(3000, 'b') + "Foo" +
                     std::string(3000, 'c') + "Foo" + std::string(3000, 'd');
  const std::vector<fsr::ByteSpan> spans{{3000, 3003}, {6003, 6006}, {9006, 9009}};
  const Strings span_terms{"Foo", "Foo", "Foo"};
  const auto with_spans = fsr::bounded_line_view(line, spans, span_terms);
  // Offsets that point at "zap": the view follows the offsets it is given.
  const std::vector<fsr::ByteSpan> odd{{500, 503}};
  const auto at_zap = fsr::bounded_line_view(line, odd, Strings{"Foo"});
  ASSERT_NE(at_zap.view, with_spans.view);
  const auto located = fsr::bounded_line_view(line, std::nullopt, Strings{"Foo"});

  struct Case {
    std::string name;
    std::string lines_json;
    std::vector<Sub> subs;
    std::string expected_view;
  };
  const std::vector<Case> cases = {
      {"offsets", text_obj(line + "\n"), {{text_obj("Foo"), 3000, 3003}, {text_obj("Foo"), 6003, 6006},
                                          {text_obj("Foo"), 9006, 9009}}, with_spans.view},
      {"offsets taken as given", text_obj(line + "\n"), {{text_obj("Foo"), 500, 503}}, at_zap.view},
      {"undecodable submatch", text_obj(line + "\n"), {{text_obj("Foo"), 500, 503}, {"{}", 0, 3}}, located.view},
  };
  for (const Case& c : cases) {
    std::vector<RgMatch> matches;
    RgContextStore ctx;
    const auto outcome = parse(match_event("/a", c.lines_json, c.subs), matches, ctx);
    ASSERT_EQ(matches.size(), 1u) << c.name;
    EXPECT_EQ(outcome.payload, 1) << c.name;
    EXPECT_EQ(matches[0].submatches, Strings{"Foo"}) << c.name;
    EXPECT_EQ(matches[0].content, c.expected_view) << c.name;
    EXPECT_EQ(matches[0].line_size, (fsr::LineSize{12009, 12009})) << c.name;
    EXPECT_EQ(ctx.get("/a")->at(7), c.expected_view) << c.name;
  }

  // A line as Base64 is decoded with replacement; its offsets count raw bytes, so the
  // terms are located in the text instead.
  std::vector<RgMatch> matches;
  RgContextStore ctx;
  const std::string raw = "\xFF" + line.substr(1);
  const std::string decoded = "\xEF\xBF\xBD" + line.substr(1);
  const std::string b64 = kavri::rt::digest::b64encode(raw + "\n");
  parse(match_event("/a", R"({"bytes":")" + b64 + R"("})", {{text_obj("Foo"), 500, 503}}), matches, ctx);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].submatches, Strings{"Foo"});
  EXPECT_EQ(matches[0].content, fsr::bounded_line_view(decoded, std::nullopt, Strings{"Foo"}).view);
}

// A path given as Base64 is the raw name of a file that is not UTF-8: match and
// context events keep those bytes, so both name the file that can be opened.
TEST(RgEventParsing, APathGivenAsBytesKeepsItsRawName) {
  const std::string name = "/t/caf\xe9/\xff.txt";
  const std::string path_json = R"({"bytes":")" + kavri::rt::digest::b64encode(name) + R"("})";
  std::vector<RgMatch> matches;
  RgContextStore ctx;
  parse(R"({"type":"match","data":{"path":)" + path_json +
            R"(,"lines":{"text":"a hit\n"},"line_number":3,"absolute_offset":0,"submatches":[]}})",
        matches, ctx);
  parse(R"({"type":"context","data":{"path":)" + path_json + R"(,"lines":{"text":"before\n"},"line_number":2}})",
        matches, ctx);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].path, name);
  EXPECT_EQ(*ctx.get(name), (LineTable{{2, "before"}, {3, "a hit"}}));
  // Bytes that are not Base64 name no file: the event records nothing.
  const auto outcome = parse(
      R"({"type":"match","data":{"path":{"bytes":"@@"},"lines":{"text":"x"},"line_number":1,"submatches":[]}})",
      matches, ctx);
  EXPECT_EQ(outcome.type, RgEventType::none);
  EXPECT_EQ(matches.size(), 1u);
}

TEST(RgEventParsing, ContextLinesAndTheLazyStore) {
  std::vector<RgMatch> matches;
  RgContextStore ctx;
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";
  parse(context_event("/c", 1, std::string(5000, 'a')), matches, ctx);
  parse(context_event("/c", 2, wide), matches, ctx);
  EXPECT_EQ(*ctx.get("/c"), (LineTable{{1, std::string(4096, 'a')}, {2, wide}}));

  // A match in a file with deferred context leaves that context unparsed.
  ctx.defer("/m", context_event("/m", 6, "before"));
  parse(match_event("/m", text_obj("hit\n"), {{text_obj("hit"), 0, 3}}), matches, ctx);
  EXPECT_EQ(ctx.match_lines("/m"), (LineTable{{7, "hit"}}));
  EXPECT_EQ(*ctx.get("/m"), (LineTable{{6, "before"}, {7, "hit"}}));
}

TEST(RgEventParsing, ProjectedLines) {
  // Physical rows are the logical text behind a "~"; anything else is not decodable.
  fsr::RgEventProjection projection;
  projection.decode_line = [](std::string_view physical) -> std::optional<std::string> {
    if (!physical.starts_with("~")) return std::nullopt;
    return std::string(physical.substr(1));
  };
  projection.keywords = {"Alpha", "beta"};
  projection.contract_filtered_literals = {"\xC2\xB5m"};  // MICRO SIGN folds to GREEK MU
  const auto scope = fsr::RG_EVENT_PROJECTION.set(projection);

  std::vector<RgMatch> matches;
  RgContextStore ctx;
  auto outcome = parse(match_event("/p", text_obj("~an alpha and BETA\n"), {{text_obj("x"), 0, 1}}), matches, ctx);
  EXPECT_EQ(outcome.type, RgEventType::match);
  EXPECT_EQ(outcome.payload, 1);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].content, "an alpha and BETA");
  EXPECT_EQ(matches[0].submatches, (Strings{"Alpha", "beta"}));
  EXPECT_TRUE(matches[0].projected);

  // Undecodable: nothing appended, nothing written; a context line is just dropped.
  outcome = parse(match_event("/q", text_obj("raw alpha\n"), {{text_obj("alpha"), 4, 9}}), matches, ctx);
  EXPECT_EQ(outcome.type, RgEventType::undecodable);
  EXPECT_EQ(matches.size(), 1u);
  EXPECT_FALSE(ctx.contains("/q"));
  parse(context_event("/p", 2, "raw"), matches, ctx);
  parse(context_event("/p", 3, "~kept"), matches, ctx);
  EXPECT_EQ(*ctx.get("/p"), (LineTable{{3, "kept"}, {7, "an alpha and BETA"}}));

  // No logical keyword, but two folded occurrences of a contract-filtered literal.
  outcome = parse(match_event("/p", text_obj("~5 \xC2\xB5m or 3 \xCE\x9CM\n"), {{text_obj("x"), 0, 1}}, "9"), matches,
                  ctx);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(outcome.payload, 1);
  EXPECT_TRUE(matches[1].submatches.empty());
  EXPECT_TRUE(matches[1].projected);
  // Neither: the scan cannot be trusted, and this is no skippable event.
  try {
    parse(match_event("/p", text_obj("~nothing here\n"), {{text_obj("x"), 0, 1}}), matches, ctx);
    FAIL() << "expected a failure";
  } catch (const fsr::RgMalformedEvent&) {
    FAIL() << "must not be skippable";
  } catch (const kavri::rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "rg text projection matched a physical line with no logical keyword (search incomplete)");
  }
}

// The runner's fast road and its general road charge the same units for one line
// with 40 submatches; the long line goes the general road.
TEST(RgEventParsing, RealRipgrepChargesSubmatchesBeyond32) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-fs-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  std::string short_line;
  for (int i = 0; i < 40; ++i) short_line += "x ";
  const std::string long_line = short_line + std::string(5000, 'y');
  const std::string file = (root / "f.txt").string();
  std::ofstream(file) << short_line << "\n" << long_line << "\n";
  kavri::rg_status::RipgrepSearchStatus status;
  kavri::rg_process::RunRgOptions options;
  options.status = &status;
  const auto result =
      fsr::run_rg({"rg", "--no-config", "--json", "-F", "-e", "x", "--", file}, "main rg", 1, 1, 30.0, options);
  ASSERT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(status.work_units(), 9 + 9);
  EXPECT_EQ(result.matches[0].line_size, std::nullopt);
  EXPECT_EQ(result.matches[1].line_size, (fsr::LineSize{5080, 5080}));
  std::filesystem::remove_all(root);
}

}  // namespace
