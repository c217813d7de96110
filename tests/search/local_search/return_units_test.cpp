#include "kavri/search/local_search/return_units.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

namespace kavri::local_search::return_units {
namespace {

namespace ts = kavri::test_support;

SearchResult row(const std::string& path, std::int64_t start, std::int64_t end, const std::string& content = "w") {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, start, end, 0.5);
}

std::vector<std::string> refs(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.file_path + ":" + std::to_string(r.start_line) + "-" + std::to_string(r.end_line));
  return out;
}

// Lines 1-2 prose, 3-12 a closed block of ten lines, 13 prose, 14-16 a second
// block, 17 prose, 18-20 an unclosed block running to the end of the file.
const std::string kGuide =
    "# Guide\nintro\n```sql\nselect 1;\nselect 2;\nselect 3;\nselect 4;\nselect 5;\nselect 6;\nselect 7;\n"
    "select 8;\n```\nbetween\n~~~\nsecond\n~~~\nafter\n```\nopen one\nopen two\n";

class ReturnUnits : public ::testing::Test {
 protected:
  ts::TempTree tree_;
  std::vector<SearchResult> widen(const std::vector<SearchResult>& rows, std::int64_t max_bytes = 1 << 20,
                                  const std::string& search_path = "") const {
    return materialize_fenced_return_units(rows, search_path.empty() ? tree_.root().string() : search_path, true,
                                           max_bytes);
  }
};

TEST_F(ReturnUnits, ClosedBlockIsReturnedWholeAndTheWindowStaysTheEvidence) {
  tree_.write("docs/guide.md", kGuide);
  auto with_range = row("docs/guide.md", 5, 6);
  with_range.retrieve_start_line = 4;
  with_range.retrieve_end_line = 7;
  const auto out = widen({row("docs/guide.md", 5, 6), row("docs/guide.md", 15, 15), with_range,
                          row("docs/guide.md", 13, 13, "between")});
  // The third row shares the first block and is dropped; the prose row is untouched.
  ASSERT_EQ(refs(out), (std::vector<std::string>{"docs/guide.md:3-12", "docs/guide.md:14-16", "docs/guide.md:13-13"}));
  EXPECT_EQ(out[0].content, "```sql\nselect 1;\nselect 2;\nselect 3;\nselect 4;\nselect 5;\nselect 6;\nselect 7;\n"
                            "select 8;\n```");
  EXPECT_EQ(out[0].display_content->substr(0, 14), "L03: ```sql\nL0");
  EXPECT_EQ(out[0].retrieve_start_line, 5);
  EXPECT_EQ(out[0].retrieve_end_line, 6);
  EXPECT_EQ(out[0].content_scope, "fenced_block");
  EXPECT_EQ(out[0].content_complete, true);
  EXPECT_FALSE(out[0].truncation_reason);
  EXPECT_EQ(out[1].content, "~~~\nsecond\n~~~");
  EXPECT_EQ(out[2].content, "between");
  EXPECT_FALSE(out[2].content_scope);

  // A carried retrieve range decides (and stays) when it is given.
  const auto kept = widen({with_range});
  EXPECT_EQ(kept[0].retrieve_start_line, 4);
  EXPECT_EQ(kept[0].retrieve_end_line, 7);
}

TEST_F(ReturnUnits, UnclosedAndOversizedBlocksWidenTheRangeButKeepTheContent) {
  tree_.write("guide.MD", kGuide);  // the suffix test ignores case
  const auto open = widen({row("guide.MD", 19, 19, "open one"), row("guide.MD", 20, 20)});
  ASSERT_EQ(refs(open), (std::vector<std::string>{"guide.MD:18-20"}));  // the second row shared the claimed block
  EXPECT_EQ(open[0].content, "open one");
  EXPECT_EQ(open[0].content_complete, false);
  EXPECT_EQ(open[0].truncation_reason, "unclosed_fence");

  // The byte limit counts UTF-8 bytes: a block of exactly 65536 bytes is whole,
  // one more byte is too large. "é" is two bytes.
  const auto block_of = [](std::size_t bytes) {
    const std::size_t body = bytes - 8;  // "```\n" + "\n```"
    std::string text((body % 2) ? "x" : "");
    for (std::size_t i = 0; i < body / 2; ++i) text += "\xc3\xa9";
    return "```\n" + text + "\n```\n";
  };
  for (const auto& [bytes, complete] : std::vector<std::pair<std::size_t, bool>>{{65536, true}, {65537, false}}) {
    tree_.write("big.md", block_of(bytes));
    const auto out = widen({row("big.md", 2, 2, "window")});
    ASSERT_EQ(refs(out), (std::vector<std::string>{"big.md:1-3"})) << bytes;
    EXPECT_EQ(out[0].content_complete, complete) << bytes;
    EXPECT_EQ(out[0].content.size(), complete ? bytes : 6u) << bytes;
    EXPECT_EQ(out[0].truncation_reason, complete ? std::nullopt : std::optional<std::string>("fence_too_large"));
  }
}

TEST_F(ReturnUnits, RowsThatMatchNoSingleBlockOrAreNotLocalMarkdownPassThrough) {
  tree_.write("guide.md", kGuide);
  tree_.write("notes.txt", kGuide);
  const auto unchanged = [&](const SearchResult& r) {
    const auto out = widen({r});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], r) << r.file_path << ":" << r.start_line << "-" << r.end_line;
  };
  unchanged(row("guide.md", 11, 14));  // spans two blocks
  unchanged(row("guide.md", 10, 13));  // starts inside, ends after
  unchanged(row("guide.md", 0, 4));
  unchanged(row("guide.md", 19, 21));  // past the last line
  unchanged(row("notes.txt", 5, 5));
  unchanged(row("../outside.md", 5, 5));
  auto anchored = row("guide.md", 5, 5);
  anchored.retrieve_anchor_lines = std::vector<std::int64_t>{5, 15};  // anchors in two blocks decide alone
  unchanged(anchored);
  for (int kind = 0; kind < 5; ++kind) {
    auto r = row("guide.md", 5, 5);
    if (kind == 0) r.is_web = true;
    if (kind == 1) r.remote_source_kind = "wiki";
    if (kind == 2) r.is_orphan_cache = true;
    if (kind == 3) r.line_semantics = "virtual";
    if (kind == 4) r.result_type = "file";
    unchanged(r);
  }
  // Anchors outside the file are ignored; the range then decides.
  auto stray = row("guide.md", 5, 5);
  stray.retrieve_anchor_lines = std::vector<std::int64_t>{0, 99};
  EXPECT_EQ(refs(widen({stray})), (std::vector<std::string>{"guide.md:3-12"}));

  // Not a declared encoding, or over the size limit: the file is not read at all.
  tree_.write("latin.md", "```\ncaf\xe9\n```\n");
  unchanged(row("latin.md", 2, 2));
  const auto big = materialize_fenced_return_units({row("guide.md", 5, 5)}, tree_.root().string(), true, 10);
  EXPECT_EQ(big[0].start_line, 5);

  // Disabled: the same rows as a new list.
  const std::vector<SearchResult> rows = {row("guide.md", 5, 5), row("guide.md", 6, 6)};
  EXPECT_EQ(materialize_fenced_return_units(rows, tree_.root().string(), false, 1 << 20), rows);
}

TEST_F(ReturnUnits, FileTargetScopesToItsDirectoryAndInlineDataKeepsLineNumbers) {
  const std::string payload(300, 'A');
  tree_.write("docs/img.md", "intro\n```html\n<img src=\"data:image/png;base64," + payload + "\">\nend\n```\n");
  const auto out = widen({row("img.md", 4, 4)}, 1 << 20, tree_.path("docs/img.md"));
  ASSERT_EQ(refs(out), (std::vector<std::string>{"img.md:2-5"}));
  EXPECT_EQ(out[0].content.find(payload), std::string::npos);
  EXPECT_NE(out[0].content.find("inline image omitted"), std::string::npos);
  EXPECT_NE(out[0].display_content->find("L4: end"), std::string::npos);
}

// Through the real program: a project that opts in through its environment gets the
// whole block on its page; by default the page keeps its bounded window.
TEST(ReturnUnitsProgram, OptedInSearchPublishesTheWholeFencedBlock) {
  ts::TempTree tree;
  std::string doc = "# Migrations\n\nRun this statement to extend the ledger:\n\n```sql\n";
  for (int i = 0; i < 40; ++i) doc += "-- step " + std::to_string(i) + " of the migration\n";
  doc += "ALTER TABLE ledger ADD COLUMN audit_stamp TEXT;\n";
  for (int i = 0; i < 40; ++i) doc += "-- trailing note " + std::to_string(i) + "\n";
  doc += "```\n\nDone.\n";
  tree.write("repo/docs/migrate.md", doc);
  tree.write("other/notes/migrate.md", doc);
  tree.write("home/.keep", "");
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(tree.path("home"));
  const auto search = [&](bool opt_in, std::vector<std::string> roots = {}) {
    auto run_env = env;
    if (opt_in) run_env.push_back("KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS=1");
    std::vector<std::string> args = {"search", "--mode", "fast", "--json", "audit_stamp"};
    if (roots.empty()) roots = {tree.path("repo")};
    args.insert(args.end(), roots.begin(), roots.end());
    const auto r = ts::run_kavri(args, std::nullopt, std::chrono::seconds(60), run_env);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out).at("results");
  };
  const auto plain = search(false);
  ASSERT_FALSE(plain.empty());
  EXPECT_FALSE(plain[0].contains("content_scope"));

  const auto widened = search(true);
  ASSERT_EQ(widened.size(), 1u) << widened.dump();  // every window of the block folds into one unit
  EXPECT_EQ(widened[0]["ref"], "docs/migrate.md:5-87");
  EXPECT_EQ(widened[0]["content_scope"], "fenced_block");
  EXPECT_EQ(widened[0]["content_complete"], true);
  EXPECT_TRUE(widened[0].contains("retrieve_range"));

  // Over several roots the merged page widens each root's rows.
  const auto merged = search(true, {tree.path("repo"), tree.path("other")});
  ASSERT_EQ(merged.size(), 2u) << merged.dump();
  for (const auto& row : merged) {
    EXPECT_EQ(row["content_complete"], true) << row.dump();
    EXPECT_TRUE(row["ref"].get<std::string>().ends_with("migrate.md:5-87")) << row.dump();
  }
}

}  // namespace
}  // namespace kavri::local_search::return_units
