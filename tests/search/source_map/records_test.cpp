// The JSON form of source map pages, and the navigation line boundaries.
#include <gtest/gtest.h>

#include "kavri/rt/json_text.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::source_map {
namespace {

using Json = nlohmann::ordered_json;

// The expected strings below lean on this writer's layout, a space after each comma and colon, and
// on ordered_json, which keeps keys in the order they were inserted.
std::string dumps(const Json& value) { return rt::json_text::dumps_default(value); }

SourceMapNode node(std::string id, std::string kind, std::string path, double score = 0.0) {
  SourceMapNode n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  // The title copies the path before the next line moves it. In the other order it would be taken
  // from a moved-from string.
  n.title = path;
  n.path = std::move(path);
  n.score = score;
  return n;
}

TEST(SourceMapRecords, NodeKeysAppearOnlyWhenSet) {
  SourceMapNode bare = node("dir:.", "dir", ".");
  bare.summary = "";  // an empty summary is left out like an absent one
  EXPECT_EQ(dumps(bare.to_dict()),
            R"({"id": "dir:.", "kind": "dir", "path": ".", "title": ".", "score": 0.0, )"
            R"("hit_count": 0, "children_count": 0, "actions": []})");

  // The score has six decimals on purpose: 0.123456 must come out as 0.1235 in the expected text.
  SourceMapNode section = node("section:docs/guide.md#L12-L40", "section", "docs/guide.md", 0.123456);
  section.title = "Install";
  section.start_line = 12;
  section.end_line = 40;
  section.summary = "heading level 2";
  section.hit_count = 1;
  section.actions = {"read_file(path='docs/guide.md')"};
  section.reasons = {"match:install"};
  // The j delimiter is needed because the action text holds a closing parenthesis followed by a
  // quote, which would end a plain R"( literal early.
  EXPECT_EQ(dumps(section.to_dict()),
            R"j({"id": "section:docs/guide.md#L12-L40", "kind": "section", "path": "docs/guide.md", )j"
            R"j("title": "Install", "score": 0.1235, "hit_count": 1, "children_count": 0, )j"
            R"j("actions": ["read_file(path='docs/guide.md')"], "start_line": 12, "end_line": 40, )j"
            R"j("summary": "heading level 2", "reasons": ["match:install"]})j");

  // A start line alone is written alone.
  SourceMapNode start_only = node("x", "file", "x");
  start_only.start_line = 3;
  EXPECT_TRUE(start_only.to_dict().contains("start_line"));
  EXPECT_FALSE(start_only.to_dict().contains("end_line"));
  // Scores round the exact binary value to 4 decimals, ties to even, and stay floats.
  for (const auto& [score, written] : std::vector<std::pair<double, double>>{
           {2.00005, 2.0}, {0.00005, 0.0001}, {1.23445, 1.2345}, {2.5e-5, 0.0}, {3.0, 3.0}, {-0.33335, -0.3333}}) {
    // Neither 2.00005 nor 0.00005 has an exact binary form, so the side of the half on which the
    // stored double falls decides: the first drops to 2.0, the second rises to 0.0001.
    const Json dict = node("x", "file", "x", score).to_dict();
    EXPECT_EQ(dict["score"].get<double>(), written) << score;
    // Reading a JSON integer as double would also satisfy the comparison above, so the stored type
    // is checked apart. A score of 3.0 must not turn into 3.
    EXPECT_TRUE(dict["score"].is_number_float());
  }
}

TEST(SourceMapRecords, ResultAlwaysHoldsAllFourteenKeysInOrder) {
  // With just root and path set, the expected text also pins the defaults, such as a budget of 80
  // nodes, depth 3 and 20000 files. Unset next_cursor and node_id are written as null, whereas a
  // node leaves its unset optional keys out.
  SourceMapResult first;
  first.root = "/srv/repo";
  first.path = ".";
  EXPECT_EQ(dumps(first.to_dict()),
            R"({"schema_version": 1, "complete": true, "next_cursor": null, "fingerprint": "", )"
            R"("root": "/srv/repo", "query": "", "path": ".", "node_id": null, )"
            R"("budget": {"max_nodes": 80, "max_depth": 3, "max_files_scanned": 20000}, "nodes": [], )"
            R"("scanned_files": 0, "total_candidates": 0, "truncated": false, "diagnostics": []})");

  SourceMapResult later = first;  // a page is a changed copy
  later.node_id = "dir:src";
  later.budget = {.max_nodes = 2, .max_depth = 1, .max_files_scanned = 10};
  later.nodes = {node("file:src/a.py", "file", "src/a.py", 1.0)};
  later.scanned_files = 1;
  later.total_candidates = 5;
  later.truncated = true;
  later.complete = false;
  later.next_cursor = "c1";
  later.fingerprint = "f";
  later.diagnostics = {"node budget reached"};
  const Json dict = later.to_dict();
  std::vector<std::string> keys;
  // Iteration follows insertion order, so comparing this list checks the order of the keys as well
  // as their presence.
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "complete", "next_cursor", "fingerprint", "root",
                                            "query", "path", "node_id", "budget", "nodes", "scanned_files",
                                            "total_candidates", "truncated", "diagnostics"}));
  EXPECT_EQ(dict["next_cursor"], "c1");
  EXPECT_EQ(dict["node_id"], "dir:src");
  EXPECT_EQ(dict["complete"], false);
  EXPECT_EQ(dumps(dict["budget"]), R"({"max_nodes": 2, "max_depth": 1, "max_files_scanned": 10})");
  EXPECT_EQ(dict["nodes"][0]["id"], "file:src/a.py");
  EXPECT_EQ(dict["diagnostics"], Json::array({"node budget reached"}));
  EXPECT_EQ(first.node_id, std::nullopt);  // the copy left the original alone
}

TEST(NavigationLines, EveryBoundaryEndsALine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A terminator closes a line but opens none after it, so "a\n" is one line and "a\n\n" two. LF
  // CR counts as two ends, unlike CR LF, and \x1f is no boundary. The hex escapes sit in separate
  // literals because a following b, c, d or e would be read as another hex digit.
  const std::vector<Case> cases{
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", {"a", "b", "c", "d\x1f" "e"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"tail\f", {"tail"}},
      {"x\u2028\u2028", {"x", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_navigation_lines(c.text), c.lines) << c.text;

  // Kept terminators give the text back, CR LF as one line end.
  const std::string mixed = "one\r\ntwo\rthree\u2028four\fend";
  // Passing true keeps each terminator on its line. The last piece, "end", has none and is still
  // returned.
  const auto kept = split_navigation_lines(mixed, true);
  EXPECT_EQ(kept, (std::vector<std::string>{"one\r\n", "two\r", "three\u2028", "four\f", "end"}));
  std::string joined;
  for (const auto& line : kept) joined += line;
  EXPECT_EQ(joined, mixed);
}

}  // namespace
}  // namespace kavri::source_map
