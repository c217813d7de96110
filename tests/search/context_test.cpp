/*
 * Checks the setup around a search and the data put on its results. A path is resolved to an
 * absolute query path and a configuration root, and the request gets its own copy of the
 * configuration. Result rows are then completed in place with intent, ids, project fields and
 * context previews. The last part builds recency contexts from an injected arm, so that policy
 * resolutions can be counted, and merges the diagnostics of several roots into one fixed set of
 * keys.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/core/index_context.h"
#include "kavri/search/context.h"
#include "test_files.h"

namespace kavri::search {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

SearchResult row(std::string path) {
  return SearchResult(-1, std::move(path), "alpha", std::nullopt, std::nullopt, 1, 2, 1.0);
}

// Runs the body with the current directory set to `dir`.
struct ChangeDir {
  // The initializer saves the old directory before the body changes it. The current directory
  // belongs to the whole process, so no other thread may rely on it meanwhile.
  explicit ChangeDir(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~ChangeDir() { fs::current_path(old); }
  fs::path old;
};

TEST(IndexContext, EveryPathIsTheWholeTreeWithoutAnIndex) {
  TempTree tree;
  // Declared after the tree, so the old directory is restored before the tree object is destroyed.
  ChangeDir cwd(tree.root());
  const index_context::IndexContext here = index_context::resolve_index_context(".");
  EXPECT_EQ(here, (index_context::IndexContext{tree.root().string(), std::nullopt, ".", "all", "none"}));

  const char* home = std::getenv("HOME");
  // Building a path from a null pointer is undefined, so the test stops here when HOME is not set.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(index_context::resolve_index_context("~/x").query_path_abs,
            (fs::weakly_canonical(fs::path(home)) / "x").string());
  // Absent paths and ".." still resolve; links are followed where they exist.
  fs::create_directories(tree.path("real/sub"));
  fs::create_directory_symlink(tree.path("real"), tree.path("link"));
  // link leads to real, sub and .. cancel out, and the absent missing/y is kept as written, giving
  // real/missing/y.
  EXPECT_EQ(index_context::resolve_index_context("link/sub/../missing/y").query_path_abs, tree.path("real/missing/y"));
}

TEST(SearchContext, ConfigRootIsTheNearestProjectLayerElseThePathsDirectory) {
  TempTree tree;
  tree.write("proj/.kavri/.env", "KAVRI_X=1\n");
  tree.write("proj/a/b/file.md", "alpha\n");
  tree.write("plain/doc.md", "alpha\n");
  // proj has a .kavri folder, so the paths below it lead back to proj, even the one that does not
  // exist. plain has none, so a file gives its parent directory and a directory gives itself.
  const struct {
    std::string path;
    std::string root;
  } cases[] = {
      {tree.path("proj/a/b"), tree.path("proj")},
      {tree.path("proj/a/b/file.md"), tree.path("proj")},
      {tree.path("proj/a/missing"), tree.path("proj")},
      {tree.path("plain/doc.md"), tree.path("plain")},
      {tree.path("plain"), tree.path("plain")},
  };
  for (const auto& c : cases) {
    const SearchContext ctx = resolve_search_context(c.path, nullptr);
    EXPECT_EQ(ctx.config_root, c.root) << c.path;
    // Finding the root does not alter the query path, which stays the path that was asked for.
    EXPECT_EQ(ctx.index_context.query_path_abs, c.path);
  }
}

TEST(SearchContext, TheRequestOwnsItsConfiguration) {
  TempTree tree;
  config::Config caller = config::load_config(tree.root());
  caller.search.code_mode = true;
  auto [owned, root] = resolve_search_config(tree.root().string(), &caller);
  EXPECT_TRUE(owned.search.code_mode);
  // Both a plain flag and a set are changed, so a copy that still shared either with the caller
  // would show up.
  owned.search.code_mode = false;
  owned.search.cli_explicit.insert("code_mode");
  EXPECT_TRUE(caller.search.code_mode);
  EXPECT_TRUE(caller.search.cli_explicit.empty());
  EXPECT_EQ(root, tree.root().string());
  const auto [fresh, fresh_root] = resolve_search_config(tree.root().string(), nullptr);
  // Without a caller's configuration the result matches the one loaded for that root.
  EXPECT_EQ(fresh.search.code_mode, config::load_config(tree.root()).search.code_mode);
}

TEST(ResultMetadata, IntentThenFallbackIdsAndProvenanceInPlace) {
  std::vector<SearchResult> rows{row("a.md"), row("b.md")};
  rows[1].docid = "keep";
  rows[1].intent_used = "old";
  apply_intent_metadata(rows, std::string("   "));
  EXPECT_EQ(rows[1].intent_used, "old");  // a blank intent clears nothing
  // The intent is trimmed before it is stored, and unlike the blank one it replaces the old value.
  // The return value refers to the caller's own vector, so it is valid only as long as rows is.
  std::vector<SearchResult>& same = finalize_results(rows, std::string("  find the setup  "),
                                                     std::string("/p/proj"), std::string("proj"));
  EXPECT_EQ(&same, &rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file_path, "a.md");
  for (const SearchResult& r : rows) {
    EXPECT_EQ(r.intent_used, "find the setup");
    EXPECT_EQ(r.project_path, "/p/proj");
    EXPECT_EQ(r.project_name, "proj");
  }
  // A fallback id is derived from the path only where docid is unset.
  EXPECT_EQ(rows[0].docid, fallback_docid("a.md"));
  EXPECT_EQ(rows[1].docid, "keep");

  std::vector<SearchResult> none;
  EXPECT_TRUE(finalize_results(none, std::nullopt).empty());
}

TEST(ResultMetadata, ProjectContextPreviewForLocalRowsOnly) {
  TempTree tree;
  const std::string file = tree.write("proj/notes.md", "alpha\n");
  std::vector<SearchResult> rows{row("notes.md"), row("https://example.test/page")};
  rows[1].is_web = true;
  std::vector<std::string> asked;
  // Records each target, so the test sees which rows asked for a preview as well as what they got.
  const ProjectContextLoader loader = [&](const std::string& target, std::size_t max_chars) {
    asked.push_back(target);
    EXPECT_EQ(max_chars, 400u);
    return std::optional<ProjectContextPreview>(ProjectContextPreview{"ctx", {"a", "b"}});
  };
  // A project path naming a file anchors relative rows at its directory.
  attach_result_metadata(rows, file, std::string("proj"), loader);
  // The row resolves to proj/notes.md and not to proj/notes.md/notes.md. The single entry also
  // shows that the loader is not called for the web row.
  EXPECT_EQ(asked, std::vector<std::string>{tree.path("proj/notes.md")});
  EXPECT_EQ(rows[0].domain_context_preview, "ctx");
  EXPECT_TRUE(rows[0].hierarchy_applied);
  EXPECT_FALSE(rows[1].domain_context_preview.has_value());
}

// ---- recency request context -----------------------------------------------------------

RecencyArm scripted_arm(int* resolved) {
  RecencyArm arm;
  // The counter is captured as a pointer and must outlive the arm. The resolution depends on
  // multi_path, so a policy reveals which surface it was resolved for.
  arm.resolve_policy = [resolved](const std::optional<ResolvedEnv>&, const RecencySurface& surface) {
    ++*resolved;
    RecencyPolicy policy;
    policy.resolution = surface.multi_path ? "observe" : "apply";
    policy.arm = "document_mtime";
    policy.reason = "configured";
    return policy;
  };
  arm.effective_protocol = [](const std::optional<ResolvedEnv>&) { return Json{{"revision", "local-recency-v1"}}; };
  return arm;
}

TEST(RecencyContext, ExplicitContextWinsAndFreshContextsOwnTheirEvent) {
  int resolved = 0;
  const RecencyArm arm = scripted_arm(&resolved);
  NewRecencyContextArgs args;
  args.mode = "normal";
  args.multi_path = true;
  args.deadline_s = 12.5;
  const RecencyRequestContext a = new_recency_context(args, arm);
  const RecencyRequestContext b = new_recency_context(args, arm);
  EXPECT_EQ(resolved, 2);
  EXPECT_EQ(a.policy.resolution, "observe");
  ASSERT_FALSE(a.deadline.is_none());
  // The deadline is an absolute point on the clock, 12.5 s after its epoch, and not 12.5 s from
  // now.
  EXPECT_NEAR(std::chrono::duration<double>(a.deadline.time_point()->time_since_epoch()).count(), 12.5, 1e-6);
  EXPECT_EQ(a.protocol, (Json{{"revision", "local-recency-v1"}}));
  // Each context has its own event, so cancelling one does not signal the other.
  EXPECT_NE(a.cancel_event, b.cancel_event);

  args.explicit_context = a;
  // With multi_path off, the arm would resolve to "apply". The policy staying at "observe" shows
  // that these arguments do not override an explicit context.
  args.mode = "ultra";
  args.multi_path = false;
  const RecencyRequestContext c = new_recency_context(args, arm);
  EXPECT_EQ(resolved, 2);  // nothing resolved for an explicit context
  EXPECT_EQ(c.policy, a.policy);
  EXPECT_EQ(c.cancel_event, a.cancel_event);

  // The child gets a disabled policy with the given reason but shares the parent's cancel event
  // and start time, so cancelling the parent reaches it too.
  const RecencyRequestContext child = disabled_child_context(a, "multi_path_child_not_evaluated", arm);
  EXPECT_EQ(child.policy.resolution, "disabled");
  EXPECT_EQ(child.policy.reason, "multi_path_child_not_evaluated");
  EXPECT_EQ(child.cancel_event, a.cancel_event);
  EXPECT_EQ(child.request_started_at, a.request_started_at);

  // Without the arm the policy is disabled and says why.
  args.explicit_context.reset();
  // The explicit context had to be reset first, or it would have won over the empty arm.
  EXPECT_EQ(new_recency_context(args, RecencyArm{}).policy,
            (RecencyPolicy{"disabled", "none", "local-recency-v1", "recency_arm_unavailable"}));
}

TEST(RecencyDiagnostics, BaseHasTheTwentyThreeKeysInOrder) {
  RecencyRequestContext ctx;
  ctx.policy = RecencyPolicy{"observe", "code_git", "local-recency-v1", "configured"};
  // With no roots to merge, the result is the bare policy record.
  const Json base = merge_recency_diagnostics(ctx, {});
  EXPECT_EQ(base, policy_recency_diagnostics(ctx));
  ASSERT_EQ(base.size(), 23u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : base.items()) keys.push_back(k);
  EXPECT_EQ(keys, RECENCY_DIAGNOSTIC_KEY_ORDER());
  EXPECT_EQ(base["arm"], "code_git");
  EXPECT_TRUE(base["resolver_ms"].is_number_float());
  EXPECT_TRUE(base["failure_reason"].is_null());
  EXPECT_EQ(base["moved_count"], 0);
  // The trace list holds the same keys in sorted order, so a key added to one list has to be added
  // to the other.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, RECENCY_TRACE_KEYS());
}

TEST(RecencyDiagnostics, MergeSumsCountersAndKeepsThePolicyIdentity) {
  RecencyRequestContext ctx;
  ctx.policy = RecencyPolicy{"observe", "document_mtime", "local-recency-v1", "configured"};
  const std::string long_reason(100, 'x');
  // Each odd value tests one rule: a boolean counter, a counter absent from the second root, a
  // null and an empty failure reason, and an arm and revision that differ from the policy.
  const std::vector<Json> roots{
      Json{{"candidate_count", 3}, {"resolver_ms", 1.25}, {"cache_hits", true}, {"moved_count", 5},
           {"subprocess_count", 1}, {"failure_reason", nullptr}, {"arm", "code_git"}, {"revision", "other"}},
      Json{{"candidate_count", 4}, {"resolver_ms", 2}, {"cache_hits", 1}, {"subprocess_count", 2},
           {"failure_reason", ""}},
      Json{{"candidate_count", 0}, {"resolver_ms", 0.0001}, {"cache_hits", 1}, {"moved_count", 1},
           {"subprocess_count", 3}, {"failure_reason", long_reason}},
  };
  const Json merged = merge_recency_diagnostics(ctx, roots);
  EXPECT_EQ(merged["candidate_count"], 7);
  EXPECT_TRUE(merged["candidate_count"].is_number_integer());
  EXPECT_DOUBLE_EQ(merged["resolver_ms"].get<double>(), 3.25);  // 3.2501 rounded to 3 decimals
  EXPECT_EQ(merged["cache_hits"], 0);   // a boolean spoils the sum
  EXPECT_EQ(merged["moved_count"], 0);  // so does a missing key
  // 1 + 2 + 3: this counter is a number in all three roots, so it is summed.
  EXPECT_EQ(merged["subprocess_count"], 6);
  // Null and empty reasons are passed over. The one real reason is cut from 100 to 80 characters,
  // and its presence turns the overall reason into arm_failure.
  EXPECT_EQ(merged["failure_reason"], std::string(80, 'x'));
  EXPECT_EQ(merged["reason"], "arm_failure");
  // The first root says code_git and other, but these identity fields come from the context's
  // policy.
  EXPECT_EQ(merged["arm"], "document_mtime");
  EXPECT_EQ(merged["revision"], "local-recency-v1");

  // A sum of integers stays an integer, whereas the floats above gave a float. With no failure the
  // policy's own reason remains.
  const Json ints = merge_recency_diagnostics(ctx, {Json{{"resolver_ms", 1}}, Json{{"resolver_ms", 2}}});
  EXPECT_EQ(ints["resolver_ms"], 3);
  EXPECT_TRUE(ints["resolver_ms"].is_number_integer());
  EXPECT_EQ(ints["reason"], "configured");
  EXPECT_TRUE(ints["failure_reason"].is_null());
}

}  // namespace
}  // namespace kavri::search
