// The title sidecar of a project (.kavri/source_metadata.json) as the loader reads
// it, and the title channel that turns its titles into line-1 matches per plan.
// Real files on disk; the scope listing is a real rg run.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/log.h"
#include "kavri/search/local_search/search/search.h"
#include "test_files.h"

namespace kavri::local_search::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Titles = NamedList<std::string>;

NoIndexQueryPlan plan(std::string name, std::vector<std::string> keywords) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  return p;
}

template <class V>
const V* find_named(const NamedList<V>& list, const std::string& name) {
  for (const auto& [key, value] : list) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::vector<std::string> paths_of(const std::vector<RgMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

std::size_t sidecar_warnings(const rt::log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& line : sink.lines()) n += line.find("Ignoring invalid source metadata sidecar: ") != std::string::npos;
  return n;
}

TEST(SourceMetadataSidecarTest, EntriesBecomeSafePathsWithTheirTitles) {
  test_support::TempTree tree{"kavri-sidecar"};
  for (const char* rel : {"docs/a.md", "docs/b.md", "docs/c.md", "docs/d.md", "...", "..x/e.md", "C:/f.md"}) {
    tree.write(rel, "x\n");
  }
  fs::create_directories(tree.path("docs/dir"));
  tree.write(".kavri/source_metadata.json", R"({"files": {
      " ./docs//a.md ": "  Alpha  ",
      "docs\\b.md": {"title": "   ", "name": "Bravo", "heading": "no"},
      "docs/c.md": {"title": 5, "heading": "Charlie"},
      "docs/d.md": {"title": ""},
      "docs/a.md": "Alpha again",
      "...": "dots", "..x/e.md": "dotted", "C:/f.md": "drive",
      "../secret.md": "up", "/etc/passwd": "abs", "docs/../x.md": "climb", ".": "here", "": "empty",
      "docs/missing.md": "gone", "docs/dir": "directory", "docs/b.md/": [1], "docs/c.md//": 7
  }, "docs/b.md": "ignored beside files"})");
  rt::log::CaptureSink sink;
  // A later entry for the same path replaces the title in the first entry's place.
  EXPECT_EQ(load_source_metadata_titles(tree.root()),
            (Titles{{"docs/a.md", "Alpha again"}, {"docs/b.md", "Bravo"}, {"docs/c.md", "Charlie"},
                    {"...", "dots"}, {"..x/e.md", "dotted"}, {"C:/f.md", "drive"}}));

  // Without "files" the top level holds the entries; "files" that is no object is one more entry.
  tree.write(".kavri/source_metadata.json", R"({"docs/a.md": "Alpha", "files": ["docs/b.md"]})");
  EXPECT_EQ(load_source_metadata_titles(tree.root()), (Titles{{"docs/a.md", "Alpha"}}));
  tree.write(".kavri/source_metadata.json", R"({"files": []})");
  EXPECT_TRUE(load_source_metadata_titles(tree.root()).empty());
  tree.write(".kavri/source_metadata.json", R"([{"docs/a.md": "Alpha"}])");
  EXPECT_TRUE(load_source_metadata_titles(tree.root()).empty());
  EXPECT_EQ(sidecar_warnings(sink), 0u);
}

TEST(SourceMetadataSidecarTest, UnreadableOrMalformedSidecarsWarnAndGiveNothing) {
  test_support::TempTree tree{"kavri-sidecar-bad"};
  tree.write("docs/a.md", "x\n");
  {
    rt::log::CaptureSink sink;
    EXPECT_TRUE(load_source_metadata_titles(tree.root()).empty());  // no sidecar: the ordinary case
    EXPECT_EQ(sidecar_warnings(sink), 0u);
  }
  const std::string valid = R"({"docs/a.md": "Alpha"})";
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"truncated", "{"},
      {"byte order mark", "\xEF\xBB\xBF" + valid},
      {"invalid utf-8", R"({"docs/a.md": "Al)" + std::string("\xFF") + R"(pha"})"},
  };
  for (const auto& [name, bytes] : broken) {
    tree.write(".kavri/source_metadata.json", bytes);
    rt::log::CaptureSink sink;
    EXPECT_TRUE(load_source_metadata_titles(tree.root()).empty()) << name;
    ASSERT_EQ(sink.lines().size(), 1u) << name;
    EXPECT_EQ(sidecar_warnings(sink), 1u) << name;
    EXPECT_NE(sink.lines()[0].find(tree.path(".kavri/source_metadata.json")), std::string::npos) << name;
  }
  fs::remove(tree.path(".kavri/source_metadata.json"));
  fs::create_directories(tree.path(".kavri/source_metadata.json"));
  rt::log::CaptureSink sink;
  EXPECT_TRUE(load_source_metadata_titles(tree.root()).empty());
  EXPECT_EQ(sidecar_warnings(sink), 1u);
}

// The files member of a sidecar: titles "Note N <extra>" over notes/nN.md (created).
ordered_json note_titles(const test_support::TempTree& tree, int count, const std::function<std::string(int)>& extra) {
  ordered_json files = ordered_json::object();
  for (int i = 0; i < count; ++i) {
    const std::string rel = "notes/n" + std::to_string(1000 + i) + ".md";
    tree.write(rel, "body\n");
    files[rel] = "Note " + std::to_string(i) + " " + extra(i);
  }
  return files;
}

void write_sidecar(const test_support::TempTree& tree, const ordered_json& files) {
  tree.write(".kavri/source_metadata.json", ordered_json{{"files", files}}.dump());
}

TEST(SourceMetadataTitleMatchesTest, ScoresCapsAndOrdersTitlesPerPlan) {
  test_support::TempTree tree{"kavri-titles"};
  // 1000 titles: the document-frequency cap is 24, so "common", in 30 titles,
  // matches none of them while the plan's other keywords still match.
  write_sidecar(tree, note_titles(tree, 1000, [](int i) {
    std::string extra;
    if (i < 30) extra += " common";
    if (i < 20) extra += " alpha";
    if (i % 2 == 0 && i < 10) extra += " beta";
    if (i >= 500 && i < 523) extra += " runtime gamma";
    return extra;
  }));
  TitleScope no_scope;
  const auto out = source_metadata_title_matches(
      {plan("nlp", {"alpha", "Alpha", "beta", "common"}), plan("hyde", {"run", "gamma"}), plan("empty", {"", "  "})},
      "alpha beta", tree.root(), no_scope);

  const auto* nlp = find_named(out.matches, "nlp");
  ASSERT_NE(nlp, nullptr);
  ASSERT_EQ(nlp->size(), 20u);
  // alpha + beta (1 + 1/1.15 after the case duplicate is folded away) first, by path.
  EXPECT_EQ(paths_of(*nlp)[0], "notes/n1000.md");
  EXPECT_EQ(paths_of(*nlp)[4], "notes/n1008.md");
  EXPECT_EQ(paths_of(*nlp)[5], "notes/n1001.md");
  EXPECT_EQ(nlp->front().submatches, (std::vector<std::string>{"alpha", "beta"}));  // never "common"
  EXPECT_EQ(nlp->front().content, "Title: Note 0  common alpha beta");
  EXPECT_EQ(nlp->front().line_number, 1);
  EXPECT_EQ(nlp->front().extractor, "source_metadata");
  EXPECT_EQ(nlp->back().submatches, (std::vector<std::string>{"alpha"}));

  // "run" is no word of "runtime"; "gamma" matches the 23 titles that hold it.
  const auto* hyde = find_named(out.matches, "hyde");
  ASSERT_NE(hyde, nullptr);
  EXPECT_EQ(hyde->size(), 23u);
  EXPECT_EQ(hyde->front().submatches, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(find_named(out.matches, "empty"), nullptr);

  EXPECT_EQ(out.doc_freqs, (NamedList<std::int64_t>{{"alpha", 20}, {"beta", 5}, {"gamma", 23}}));
  EXPECT_EQ(out.meta.dump(), ordered_json({{"enabled", true},
                                           {"sidecar", tree.path(".kavri/source_metadata.json")},
                                           {"title_count", 1000},
                                           {"matches", 43},
                                           {"plans", {{"nlp", 20}, {"hyde", 23}}}})
                                 .dump());
}

TEST(SourceMetadataTitleMatchesTest, KeepsTheBestHundredTwentyAndFiltersByScopeAndFileType) {
  test_support::TempTree tree{"kavri-titles-scope"};
  // 130 note titles, one of k0..k5 each (at most 22 titles per keyword), and every
  // one holds "note", far above the cap of 24.
  ordered_json files = note_titles(tree, 130, [](int i) { return "k" + std::to_string(i % 6); });
  tree.write("src/main.go", "package main\n");
  tree.write(".ignore", "hidden/\n");
  tree.write("hidden/h.md", "x\n");
  files["src/main.go"] = "note k0 entry point";
  files["hidden/h.md"] = "k0 hidden";
  write_sidecar(tree, files);
  const std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"note", "k0", "k1", "k2", "k3", "k4", "k5"})};

  TitleScope scope;
  scope.search_path = tree.root().string();
  scope.timeout_sec = 30.0;
  const auto out = source_metadata_title_matches(plans, "k0", tree.root(), scope);
  const auto* nlp = find_named(out.matches, "nlp");
  ASSERT_NE(nlp, nullptr);
  ASSERT_EQ(nlp->size(), 120u);
  const std::vector<std::string> kept = paths_of(*nlp);
  // Equal scores in path order; the k5 titles score lowest and the last 11 of them by path fall off.
  EXPECT_EQ(kept[0], "notes/n1000.md");
  EXPECT_EQ(kept[1], "notes/n1006.md");
  EXPECT_EQ(kept[22], "src/main.go");
  EXPECT_EQ(nlp->at(22).submatches, (std::vector<std::string>{"k0"}));
  EXPECT_EQ(kept.back(), "notes/n1059.md");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "notes/n1065.md"), 0);
  EXPECT_EQ(out.meta["title_count"], 132);
  EXPECT_EQ(out.meta["title_count_in_scope"], 131);  // rg's ignore rules hide hidden/h.md
  EXPECT_GE(out.meta["scope_visible_files"].get<std::int64_t>(), 131);

  // A file type leaves the notes out, yet their titles still count toward the cap:
  // "note" stays too common to match the Go file's title. (With a scope, the
  // listing itself would already hold only Go files.)
  TitleScope go_only;
  go_only.file_type = "go";
  const auto go = source_metadata_title_matches(plans, "k0", tree.root(), go_only);
  ASSERT_NE(find_named(go.matches, "nlp"), nullptr);
  EXPECT_EQ(paths_of(*find_named(go.matches, "nlp")), (std::vector<std::string>{"src/main.go"}));
  EXPECT_EQ(find_named(go.matches, "nlp")->front().submatches, (std::vector<std::string>{"k0"}));

  // 24 ASCII terms go on ("route42.yaml" is two); 25 skip the channel before the sidecar is read.
  std::string query = "route42.yaml";
  for (int i = 0; i < 22; ++i) query += " w";
  EXPECT_FALSE(source_metadata_title_matches({plan("nlp", {"delta"})}, query, tree.root(), {}).meta.contains("skip_reason"));
  query += " w";
  EXPECT_EQ(source_metadata_title_matches({plan("nlp", {"delta"})}, query, tree.root(), {}).meta.dump(),
            R"({"enabled":true,"skip_reason":"query_too_long","query_terms":25,"max_query_terms":24,"matches":0})");
}

}  // namespace
}  // namespace kavri::local_search::search
