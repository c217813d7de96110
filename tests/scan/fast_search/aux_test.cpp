// The auxiliary lane over derived text: real stores with entries published by the
// conversion cache and sidecars written by the sidecar module, scanned by real rg.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::fast_search {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;
using test_support::read_all;
using test_support::write_file;

constexpr std::string_view CONTRACT = "c0ffee000001";

std::vector<std::string> paths_of(const std::vector<RgMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

class AuxLaneTest : public test_support::TempHomeTest {
 protected:
  AuxLaneTest() : TempHomeTest("kavri-aux") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    saved_reader_ = image_augment::sidecar::install_conversion_cache_reader();
    p_ = tmp_ + "/p";
    test_support::make_trusted_store(p_);
  }
  void TearDown() override {
    cc::install_sidecar_reader(saved_reader_);
    TempHomeTest::TearDown();
  }

  // A document whose converted text preparation published; returns the member.
  std::string document(const std::string& rel, std::string_view text) {
    const std::string src = p_ + "/" + rel;
    write_file(src, "%PDF bytes of " + rel);
    const cc::Entry entry = *cc::entry_for(src);
    cc::CacheMeta meta = cc::CacheMeta::expected(cc::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = rt::digest::sha256_hex(read_all(src));
    EXPECT_TRUE(cc::write_cache(src, std::string(text), entry, meta));
    EXPECT_TRUE(cc::has_fresh_text_cache(src)) << src;
    return entry.text();
  }
  // A Markdown file with a vision sidecar describing its image; returns the member.
  std::string described(const std::string& rel, std::string_view description) {
    return kavri::test_support::write_described_markdown(p_ + "/" + rel, CONTRACT, description);
  }
  // An edit after preparation: the derived text no longer describes the source.
  static void edit(const std::string& path, std::string_view appended) {
    write_file(path, read_all(path) + std::string(appended));
  }
  CacheGlobRgOptions options() const {
    CacheGlobRgOptions o;
    o.max_matches_per_file = 10;
    o.timeout_sec = 30;
    o.include_vision = true;
    o.vision_contract = std::string(CONTRACT);
    return o;
  }

  std::string p_;
  cc::SidecarReader saved_reader_;
};

TEST(AuxOwnerExtensions, TypeChoosesDocumentsAndVision) {
  const auto& all = cc::BINARY_CONVERTIBLE_EXTENSIONS();
  const std::set<std::string> every(all.begin(), all.end());
  struct Case {
    std::optional<std::string> file_type;
    bool include_vision;
    std::set<std::string> docs;
    bool vision;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, every, true}, {"", false, every, false}, {"PDF", true, {"pdf"}, false},
      {".pdf", false, {"pdf"}, false},   {"md", true, {}, true},     {"md", false, {}, false},
      {"py", true, {}, false},           {"csv", true, {}, false},
  };
  for (const auto& c : cases) {
    const AuxOwnerExtensions got = aux_owner_extensions(c.file_type, c.include_vision);
    EXPECT_EQ(got.doc_extensions, c.docs) << c.file_type.value_or("<none>");
    EXPECT_EQ(got.want_vision, c.vision) << c.file_type.value_or("<none>");
  }
}

TEST_F(AuxLaneTest, JoinFormServesOnlyFreshMembersAndCountsStaleHits) {
  const std::string a = document("docs/a.pdf", "intro\nthe needle is here\noutro\n");
  const std::string b = document("docs/b.pdf", "another needle\n");
  const std::string quiet = document("docs/quiet.pdf", "nothing to see\n");
  const std::string n = described("notes/n.md", "a needle in the picture");
  const std::string s = described("notes/s.md", "a needle, described before the edit");
  edit(p_ + "/docs/b.pdf", " edited");
  edit(p_ + "/notes/s.md", "more text\n");
  write_file(p_ + "/docs/plain.txt", "needle in a plain file is the main lane's\n");

  rg_sidecar::DerivedCoverageCapture capture;
  {
    auto scope = rg_sidecar::aux_sidecar_universe_scope();
    CacheGlobRgOptions o = options();
    o.context_lines = 1;
    rg_status::RipgrepSearchStatus status;
    o.status = &status;
    const auto result = run_cache_glob_rg({"needle"}, {p_}, o);
    std::vector<std::string> hit = paths_of(result.matches);
    std::sort(hit.begin(), hit.end());
    EXPECT_EQ(hit, (std::vector<std::string>{a, n}));
    // Context only of the kept members, whole.
    std::vector<std::string> ctx = result.context->paths();
    std::sort(ctx.begin(), ctx.end());
    EXPECT_TRUE(std::includes(hit.begin(), hit.end(), ctx.begin(), ctx.end()));
    const LineTable* around = result.context->get(a);
    ASSERT_NE(around, nullptr);
    EXPECT_EQ(around->count(1) + around->count(3), 2u);

    const auto summary = rg_sidecar::derived_coverage_summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->stale_matched, 2);  // augmentation on: the sidecar counts as stale too
    EXPECT_EQ(summary->stale_needs_augmentation, 0);
    EXPECT_EQ(summary->unprepared, 0);
    EXPECT_EQ(summary->examples, (std::vector<std::string>{p_ + "/docs/b.pdf", p_ + "/notes/s.md"}));
    (void)quiet;
  }

  // A type the lane does not read: no listing, no scan (there is no rg to run).
  ::setenv("PATH", (tmp_ + "/no-bin").c_str(), 1);
  CacheGlobRgOptions py = options();
  py.file_type = "py";
  const auto none = run_cache_glob_rg({"needle"}, {p_}, py);
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.files_searched, 0);
}

TEST_F(AuxLaneTest, AugmentationOffCountsUnrefreshableSidecarsApart) {
  document("docs/b.pdf", "needle\n");
  described("notes/s.md", "needle");
  described("notes/t.md", "needle");
  edit(p_ + "/docs/b.pdf", " edited");
  edit(p_ + "/notes/s.md", "an edit\n");  // new size: only a new augmentation helps
  // Same bytes under a new stat: preparation re-stamps it without a model.
  const struct timespec times[2] = {{1400000000, 0}, {1400000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p_ + "/notes/t.md").c_str(), times, 0), 0);

  auto scope = rg_sidecar::aux_sidecar_universe_scope(false);
  const auto result = run_cache_glob_rg({"needle"}, {p_}, options());
  EXPECT_TRUE(result.matches.empty());
  const auto summary = *rg_sidecar::derived_coverage_summary();
  EXPECT_EQ(summary.stale_matched, 2);  // b.pdf and the re-stampable t.md
  EXPECT_EQ(summary.stale_needs_augmentation, 1);
  EXPECT_EQ(summary.examples,
            (std::vector<std::string>{p_ + "/docs/b.pdf", p_ + "/notes/t.md", p_ + "/notes/s.md"}));
}

TEST_F(AuxLaneTest, OutsideASearchStaleOwnersAreLoggedOncePerProcess) {
  document("docs/c.pdf", "needle\n");
  document("docs/a.pdf", "needle\n");
  document("docs/b.pdf", "needle\n");
  for (const char* rel : {"docs/c.pdf", "docs/a.pdf", "docs/b.pdf"}) edit(p_ + "/" + rel, "!");

  auto warnings = [&] {
    rt::log::CaptureSink capture;
    EXPECT_TRUE(run_cache_glob_rg({"needle"}, {p_}, options()).matches.empty());
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.message.rfind("Skipped matches", 0) == 0) out.push_back(r.message);
    }
    return out;
  };
  const std::string tail =
      " stale derived file(s) (image descriptions or converted text older than their source or the current "
      "format), e.g. ";
  EXPECT_EQ(warnings(), std::vector<std::string>{"Skipped matches in 3" + tail + p_ +
                                                 "/docs/a.pdf; run `kavri prepare <path>` to refresh them"});
  EXPECT_TRUE(warnings().empty());
  document("docs/d.pdf", "needle\n");
  edit(p_ + "/docs/d.pdf", "!");
  EXPECT_EQ(warnings(), std::vector<std::string>{"Skipped matches in 1" + tail + p_ +
                                                 "/docs/d.pdf; run `kavri prepare <path>` to refresh them"});
}

TEST_F(AuxLaneTest, ExplicitMembersAreMappedToOwnersAndAdmittedByTheScope) {
  const std::string a = document("docs/a.pdf", "two words here\ntwo alone\nwords alone\n");
  const std::string skip = document("skip/s.pdf", "two words\n");
  const std::string gone = document("docs/gone.pdf", "two words\n");
  const std::string plain = p_ + "/docs/plain.txt";
  write_file(plain, "two words\n");
  fs::remove(p_ + "/docs/gone.pdf");

  CacheGlobRgOptions o = options();
  o.explicit_file_targets = true;
  o.filter_scope_targets = std::vector<std::string>{p_};
  o.path_filters = std::vector<rg_scope::PathFilter>{{"glob", "!**/skip/**"}};
  auto scope = rg_sidecar::aux_sidecar_universe_scope();
  // One keyword holding a blank is one literal; a member named twice is scanned once.
  auto result = run_cache_glob_rg({"two words"}, {a, plain, skip, a, gone}, o);
  EXPECT_EQ(paths_of(result.matches), std::vector<std::string>{a});
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].line_number, 1);

  // Without a scope every member with an owner is scanned; a hit whose owner was
  // deleted is dropped without a report, and so is one in a member that is no longer
  // its owner's entry (an inner store took the owner over).
  const std::string moved = document("inner/i.pdf", "two words\n");
  test_support::make_trusted_store(p_ + "/inner");
  ASSERT_EQ(moved, p_ + "/.kavri/derived/inner/i.pdf/text.md");
  o.filter_scope_targets.reset();
  result = run_cache_glob_rg({"two words"}, {gone, skip, moved, plain}, o);
  EXPECT_EQ(paths_of(result.matches), std::vector<std::string>{skip});
  EXPECT_EQ(rg_sidecar::derived_coverage_summary(), std::nullopt);
}

TEST_F(AuxLaneTest, ContractFilterRunsAfterStaleJudgement) {
  const std::string a = document("docs/a.pdf", "pineedle\nneedle\n");
  const std::string b = document("docs/b.pdf", "pineedle only\n");
  edit(p_ + "/docs/b.pdf", "!");

  auto scope = rg_sidecar::aux_sidecar_universe_scope();
  CacheGlobRgOptions o = options();
  o.filter_keyword_contract = true;
  const auto result = run_cache_glob_rg({"needle"}, {p_}, o);
  ASSERT_EQ(result.matches.size(), 1u);  // "pineedle" has no word start at "needle"
  EXPECT_EQ(result.matches[0].path, a);
  EXPECT_EQ(result.matches[0].line_number, 2);
  // The stale owner was judged on its raw hit, which the contract would reject.
  EXPECT_EQ(rg_sidecar::derived_coverage_summary()->examples, std::vector<std::string>{p_ + "/docs/b.pdf"});
  (void)b;
}

TEST_F(AuxLaneTest, VanishedJoinMembersAreNotScanned) {
  const std::string a = document("docs/a.pdf", "needle\n");
  auto scope = rg_sidecar::aux_sidecar_universe_scope();
  // The first call memoizes the join; the member then disappears.
  EXPECT_EQ(run_cache_glob_rg({"needle"}, {p_}, options()).matches.size(), 1u);
  fs::remove(a);
  ::setenv("PATH", (tmp_ + "/no-bin").c_str(), 1);  // no scan may start
  const auto result = run_cache_glob_rg({"needle"}, {p_}, options());
  EXPECT_TRUE(result.matches.empty());
  EXPECT_EQ(result.files_searched, 0);
}

}  // namespace
}  // namespace kavri::fast_search
