// What a fixed-string search does with a projection whose physical lines do not all
// decode to a keyword: real rg over a tree where files ending in ".enc" hold each
// logical line as "L:" + its ROT13 form, and any other line is not decodable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::fast_search {
namespace {

using rg_projection::RgProjectedQuery;
using test_support::write_file;

std::string rot13(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

class PrefixedRot13 : public rg_projection::RgTextProjection {
 public:
  // Replaces the compiled patterns, to play a projection that matches too much.
  std::optional<std::vector<std::string>> patterns;
  std::vector<std::string> contract_filtered;

  bool applies_to(const std::string& path) const override { return path.ends_with(".enc"); }
  RgProjectedQuery compile(const std::vector<std::string>& keywords) const override {
    RgProjectedQuery query;
    for (const auto& k : keywords) query.patterns.push_back(rot13(k));
    if (patterns) query.patterns = *patterns;
    query.decode_line = [](std::string_view line) {
      if (!line.starts_with("L:")) throw std::runtime_error("not an encoded row");
      return rot13(line.substr(2));
    };
    query.contract_filtered_literals = contract_filtered;
    return query;
  }
};

class ProjectionFailuresTest : public test_support::TempHomeTest {
 protected:
  ProjectionFailuresTest() : TempHomeTest("kavri-projf") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/r";
    write_file(root_ + "/a.txt", "hello plain\n");
  }
  void encoded(const std::string& rel, std::initializer_list<std::string_view> physical) {
    std::string text;
    for (auto line : physical) (text += line) += '\n';
    write_file(root_ + "/" + rel, text);
  }
  static std::string row(std::string_view logical) { return "L:" + rot13(logical); }
  ProjectedSearchOptions options(rg_status::RipgrepSearchStatus* status) const {
    ProjectedSearchOptions o;
    o.max_matches_per_file = 10;
    o.timeout_sec = 30;
    o.context_lines = 1;
    o.status = status;
    return o;
  }

  std::string root_;
  std::shared_ptr<PrefixedRot13> projection_ = std::make_shared<PrefixedRot13>();
};

TEST_F(ProjectionFailuresTest, AnUndecodableMatchLineReportsTheFileUnreadableAndKeepsOtherEvidence) {
  encoded("x.enc", {row("hello encoded"), "uryyb raw bytes", row("after")});
  const auto scope = rg_projection::rg_projection_scope(projection_);
  rg_status::RipgrepSearchStatus status;
  const auto result = ripgrep_projected_search({"hello"}, root_, options(&status));
  ASSERT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(result.matches[0].path, root_ + "/a.txt");
  EXPECT_EQ(result.matches[1].content, "hello encoded");
  EXPECT_EQ(status.unreadable_paths(), std::vector<std::string>{root_ + "/x.enc"});
  // The undecodable line is missing from the context; its decodable neighbours are not.
  const LineTable* ctx = result.context->get(root_ + "/x.enc");
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->contains(2));

  // Without a status the loss is a ripgrep execution failure naming the path.
  try {
    ripgrep_projected_search({"hello"}, root_, options(nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const rg_status::RipgrepExecutionError& e) {
    EXPECT_EQ(e.label(), "projected rg");
    EXPECT_EQ(e.stderr_text(), "rg: " + root_ + "/x.enc: unreadable (os error 5)");
    EXPECT_EQ(e.target_count(), 2);
    EXPECT_EQ(e.keyword_count(), 1);
  }
}

TEST_F(ProjectionFailuresTest, AHitWithoutALogicalKeywordFailsUnlessAFilteredLiteralExplainsIt) {
  encoded("y.enc", {row("xhello xhello")});
  projection_->patterns = std::vector<std::string>{rot13("xhello")};
  const auto scope = rg_projection::rg_projection_scope(projection_);
  rg_status::RipgrepSearchStatus status;
  try {
    ripgrep_projected_search({"hello"}, root_, options(&status));
    ADD_FAILURE() << "no failure";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "rg text projection matched a physical line with no logical keyword (search incomplete)");
  }

  // "hello" is a word keyword, so the contract finds no span in "xhello"; listed as
  // filtered, the event is charged for its two genuine occurrences (one unit, as any
  // event within the submatch allowance) and the line is left out of the matches.
  projection_->contract_filtered = {"hello"};
  rg_status::RipgrepSearchStatus charged;
  const auto result = ripgrep_projected_search({"hello"}, root_, options(&charged));
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].path, root_ + "/a.txt");
  EXPECT_EQ(charged.work_units(), 1 + 1);  // a.txt, then the filtered hit
  EXPECT_TRUE(charged.unreadable_paths().empty());
}

}  // namespace
}  // namespace kavri::fast_search
