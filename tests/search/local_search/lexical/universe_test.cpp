/*
 * Checks how document counts for a whole root are obtained from a nomination source, with a
 * recording fake in its place. The scope object makes a nomination current, so each test holds it
 * in a local while calling universe_lexical_stats. That function cleans the keywords and hands
 * them to the source with a callback, which the source uses to ask which matched files contain a
 * key.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using Strings = std::vector<std::string>;
using rg_nomination::CandidateNomination;
using rg_nomination::NominationLexicalStats;

// An index that knows "known" and asks ripgrep's verified files for every other key.
class RecordingSource : public rg_nomination::NominationSource {
 public:
  // A target other than this root, or no root at all, makes the source decline with nullopt.
  std::optional<std::string> covered = "/root";
  // Asking again checks that the callback gives the same answer for a repeated key.
  bool ask_twice = true;
  bool withdraw = false;
  int calls = 0;
  Strings asked;
  // Holds one set per key passed to the callback, in asking order; "known" adds none.
  std::vector<std::set<std::string>> answers;

  rg_nomination::NominationRankings nominate(const Strings&) override { return {}; }
  std::optional<NominationLexicalStats> lexical_stats(
      const std::string& target, const Strings& keys,
      const std::function<std::set<std::string>(const std::string&)>& observed) override {
    // Counted before any exit, so declined and failed requests count too.
    ++calls;
    asked = keys;
    if (withdraw) throw rg_nomination::NominationWithdrawn("root withdrawn", target);
    if (!covered || target != *covered) return std::nullopt;
    NominationLexicalStats stats;
    stats.universe = 500;
    for (const std::string& key : keys) {
      if (key == "known") {
        stats.doc_freqs[key] = 123;
        continue;
      }
      answers.push_back(observed(key));
      if (ask_twice) {
        EXPECT_EQ(observed(key), answers.back());
      }
      stats.doc_freqs[key] = static_cast<std::int64_t>(answers.back().size());
    }
    stats.population = 130;
    return stats;
  }
  std::set<std::string> withdrawn() override { return {}; }
};

RgMatch match(std::string path, std::string content) {
  RgMatch m;
  m.path = std::move(path);
  m.content = std::move(content);
  return m;
}

CandidateNomination nomination_with(std::shared_ptr<rg_nomination::NominationSource> source) {
  CandidateNomination n;
  n.paths = {"/root/a.txt"};
  n.roots = {"/root"};
  n.source = std::move(source);
  return n;
}

TEST(UniverseLexicalStats, AbsentWithoutNominationSourceOrKeywords) {
  EXPECT_FALSE(universe_lexical_stats("/root", {"x"}, {}).has_value());
  {
    // The inner block ends this scope before the next nomination is set up.
    auto scope = rg_nomination::candidate_nomination_scope(nomination_with(nullptr));
    EXPECT_FALSE(universe_lexical_stats("/root", {"x"}, {}).has_value());
  }
  auto source = std::make_shared<RecordingSource>();
  auto scope = rg_nomination::candidate_nomination_scope(nomination_with(source));
  EXPECT_FALSE(universe_lexical_stats("/root", {}, {}).has_value());
  // An empty keyword list returns before the source is asked.
  EXPECT_EQ(source->calls, 0);
  source->covered = std::nullopt;
  EXPECT_FALSE(universe_lexical_stats("/root/sub", {"x"}, {}).has_value());
  // Here the source was asked and declined, which also yields no value.
  EXPECT_EQ(source->calls, 1);
}

TEST(UniverseLexicalStats, AsksDistinctKeysAndAnswersObservedFilesByTheContract) {
  auto source = std::make_shared<RecordingSource>();
  auto scope = rg_nomination::candidate_nomination_scope(nomination_with(source));
  std::vector<RgMatch> matches = {match("/root/a.txt", "the Config Loader"), match("/root/b.txt", "my_config"),
                                  match("/root/c.txt", "config loader again")};
  auto stats = universe_lexical_stats("/root", {"Config  loader", "config loader", "   ", "known", "config"}, matches);
  ASSERT_TRUE(stats.has_value());
  // The first two spellings fold to one key, the blank one vanishes, and first appearance sets the
  // order.
  EXPECT_EQ(source->asked, (Strings{"config loader", "known", "config"}));
  // "known" is answered from the index, so only the other two keys reach the callback.
  ASSERT_EQ(source->answers.size(), 2u);
  // The phrase is found whatever its case; b.txt lacks "loader".
  EXPECT_EQ(source->answers[0], (std::set<std::string>{"/root/a.txt", "/root/c.txt"}));
  // "config" only inside "my_config" is no hit.
  EXPECT_EQ(source->answers[1], (std::set<std::string>{"/root/a.txt", "/root/c.txt"}));
  EXPECT_EQ(stats->doc_freqs.at("known"), 123);
  EXPECT_EQ(stats->universe, 500);
}

TEST(UniverseLexicalStats, SourceFailurePropagates) {
  auto source = std::make_shared<RecordingSource>();
  source->withdraw = true;
  auto scope = rg_nomination::candidate_nomination_scope(nomination_with(source));
  // A withdrawn root must reach the caller as an exception, not look like absent stats.
  EXPECT_THROW(universe_lexical_stats("/root", {"x"}, {}), rg_nomination::NominationWithdrawn);
}

}  // namespace
}  // namespace kavri::local_search::lexical
