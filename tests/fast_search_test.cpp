// The context store's match lines: filed at once, copied into their table only on
// a read, and still layered under the deferred context of the same path exactly as
// a table written at once would be.
#include "kavri/fast_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavri::fast_search::LineTable;
using kavri::fast_search::RgContextStore;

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
  // Read once, /b has a table too and takes its place of first appearance.
  EXPECT_EQ(store.paths(), (std::vector<std::string>{"/b", "/a", "/c", "/d", "/e"}));
}

}  // namespace
