// The file description channel over real decoded lines, its identities and text
// snapshot, the request cache, and the per-root tree cache over real files.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "kavri/rank/fusion.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/search/local_search/file_desc/description_channel.h"
#include "kavri/search/local_search/search/fusion.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::local_search::file_desc {
namespace {

using models::CandidateChunk;
using Clock = rt::deadline::Deadline::clock;

// The end line is derived from the start, so two chunks with the same start also tie on their end
// unless a test changes end_line. The shared default content gives different files the same
// content, which the vote deduplication test relies on.
CandidateChunk chunk(const std::string& path, std::int64_t start, double lexical, std::string content = "body") {
  return CandidateChunk(path, std::move(content), std::nullopt, std::nullopt, start, start + 2, lexical, 0.0);
}

// A describer for these tests: .py and .js files outside vendor/ are described by
// their path words and the words of their text.
struct CountingDescriber {
  // The counter is held by shared pointer because get() hands it to a lambda that may outlive or
  // be copied away from this object. Every describer made by one instance adds to the same count,
  // so a test can compare the count before and after a pass.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  SourceDescriber get() const {
    auto counter = calls;
    return SourceDescriber{
        [](const std::string& rel, const Families& families) -> std::string {
          // The directory is judged before the language, so vendor/dep.py reports
          // excluded_directory although its suffix would be eligible.
          if (rel.rfind("vendor/", 0) == 0) return "excluded_directory";
          const bool py = rel.ends_with(".py");
          const bool js = rel.ends_with(".js");
          if ((py && std::find(families.begin(), families.end(), "python") != families.end()) ||
              (js && std::find(families.begin(), families.end(), "js") != families.end()))
            return "eligible";
          return "unsupported_language";
        },
        [counter](const std::string&, const std::string& text) {
          ++*counter;
          // Returning the text unchanged makes the description equal to the decoded snapshot, so
          // tests can predict both scores and lengths from the lines they supply.
          return text;
        }};
  }
};

// No such directory needs to exist, since the paths are resolved by their text. /work/repo2 shares
// the root's characters but not its last component, so it is outside, and the root itself has no
// file identity. A path may climb with .. as long as the result stays below the root:
// /work/repo/src/../a.py gives a.py, while src/../../a.py gives nothing.
TEST(FileDescIdentity, PathsAreCanonicalizedLexicallyUnderTheRoot) {
  const std::filesystem::path root = "/work/repo";
  const struct {
    std::string path;
    std::optional<std::string> id;
  } cases[] = {
      {"/work/repo/src/a.py", "src/a.py"}, {"src/./a.py", "src/a.py"},     {"src//a.py/", "src/a.py"},
      {"/work/repo/src/../a.py", "a.py"},  {"/work/repo2/a.py", std::nullopt}, {"/work/repo", std::nullopt},
      {"/work", std::nullopt},             {"../a.py", std::nullopt},      {"src/../../a.py", std::nullopt},
      {"", std::nullopt},                  {".", std::nullopt},            {"//work/repo/a.py", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_relative_path(root, c.path), c.id) << c.path;
  // A root of / already ends in a separator, so the identity must start right after it: /etc/x
  // gives etc/x.
  EXPECT_EQ(canonical_relative_path("/", "/etc/x"), "etc/x");

  const std::string cwd = std::filesystem::current_path().generic_string();
  for (const std::string form : {"/work/repo/", "/work/repo/.", "/work/x/../repo"})
    EXPECT_EQ(canonical_root_id(form), "/work/repo") << form;
  // A relative root is made absolute against the working directory, and its trailing slash is
  // dropped like those above.
  EXPECT_EQ(canonical_root_id("repo/"), cwd + "/repo");
}

TEST(FileDescSnapshot, PrefixKeepsWholeCodePointsWithinTheBudget) {
  // The accented letter takes two bytes. After h one byte of the budget of 2 remains, so the
  // letter is left out entirely instead of being split, and whole turns false. A negative budget
  // acts like zero.
  EXPECT_EQ(append_utf8_prefix("h\xC3\xA9llo", 2).text, "h");
  EXPECT_FALSE(append_utf8_prefix("h\xC3\xA9llo", 2).whole);
  EXPECT_TRUE(append_utf8_prefix("", 0).whole);
  EXPECT_FALSE(append_utf8_prefix("a", 0).whole);
  EXPECT_EQ(append_utf8_prefix("a", -3).text, "");

  EXPECT_EQ(decoded_lines_prefix({std::string(1'000'000, 'x')}).text.size(), 65536u);
  std::string four;
  for (int i = 0; i < 20000; ++i) four += "\xF0\x9F\x98\x80";
  // The budget of 65536 bytes holds 16384 of the 20000 four-byte characters, with nothing left
  // over.
  EXPECT_EQ(decoded_lines_prefix({four}).utf8_bytes, 16384 * 4);

  const TextSnapshot three = decoded_lines_prefix({"a", "", "b"});
  EXPECT_EQ(three.text, "a\n\nb");
  // Lines are joined with one newline between neighbours: a, two newlines and b make 4 bytes. A
  // trailing empty line therefore still leaves its separator at the end of the text.
  EXPECT_EQ(three.utf8_bytes, 4);
  EXPECT_EQ(three.sha256, rt::digest::sha256_hex("a\n\nb"));
  EXPECT_EQ(decoded_lines_prefix({"a", ""}).text, "a\n");
  EXPECT_EQ(decoded_lines_prefix({}).sha256, rt::digest::sha256_hex(""));

  // Exactly the budget when joined stays whole; one byte more drops the last code point.
  const Lines exact = {std::string(30000, 'a'), std::string(35535, 'b')};
  EXPECT_EQ(decoded_lines_prefix(exact).utf8_bytes, 65536);
  Lines over = exact;
  over[1] += "\xC3\xA9";
  EXPECT_EQ(decoded_lines_prefix(over).text, decoded_lines_prefix(exact).text);
  // A separator is kept when one byte is left, even if nothing of the next line fits.
  EXPECT_EQ(decoded_lines_prefix({std::string(65535, 'a'), "b"}).text.back(), '\n');
}

TEST(FileDescSnapshot, ContentKeysRepresentativesAndSetDigest) {
  CandidateChunk plain = chunk("a.py", 1, 0.5);
  EXPECT_EQ(candidate_content_key(plain).size(), 16u);
  plain.dedup_scope = "";
  // A scope that is set but empty differs from an unset one: its hash is put in front of the
  // content hash, with a colon between them.
  EXPECT_EQ(candidate_content_key(plain), fusion::content_hash("") + ":" + fusion::content_hash("body"));

  // Ties on lexical score go to the earlier start, then the earlier end, then the path.
  std::vector<CandidateChunk> pool = {chunk("a.py", 9, 0.5), chunk("a.py", 3, 0.5), chunk("./a.py", 3, 0.5),
                                      chunk("a.py", 20, 0.9)};
  // Index 0 loses on its later start. Indexes 1 and 2 tie on score, start and end, so the raw
  // paths decide, and ./a.py sorts before a.py. The reversed list gives the same answer, so the
  // choice does not depend on the order of the candidates.
  EXPECT_EQ(representative_index({0, 1, 2}, pool), 2u);
  EXPECT_EQ(representative_index({2, 1, 0}, pool), 2u);
  EXPECT_EQ(representative_index({0, 1, 2, 3}, pool), 3u);
  // A later end loses before the paths are compared, so index 1 now wins although its path sorts
  // second.
  pool[2].end_line = 99;
  EXPECT_EQ(representative_index({0, 1, 2}, pool), 1u);

  const auto record = [](std::string id, std::optional<std::string> description, std::optional<std::string> sha) {
    FileDescriptionRecord r;
    r.file_id = r.source_path = std::move(id);
    r.eligibility_reason = description ? "eligible" : "missing_cache";
    r.description = std::move(description);
    r.prefix_sha256 = std::move(sha);
    return r;
  };
  const FileDescriptionRecord a = record("b.py", "x y", "d1");
  const FileDescriptionRecord b = record("a.py", "z", "d2");
  const FileDescriptionRecord bare = record("c.py", std::nullopt, std::nullopt);
  // Records without a description add nothing to the digest, which then covers just the
  // representation version. The same digest is expected below for an empty candidate list.
  EXPECT_EQ(description_set_hash({bare}), rt::digest::sha256_hex(FILE_DESC_REPRESENTATION_VERSION));
  // The digest must not depend on record order, or the same set of files would look different from
  // one request to the next.
  EXPECT_EQ(description_set_hash({a, b, bare}), description_set_hash({bare, b, a}));
  EXPECT_NE(description_set_hash({a, b}), description_set_hash({a}));
}

// GoogleTest builds a new fixture object for each test, so the cache and the describer's count
// start empty there but carry over between passes inside one test. The line members are fields
// because CachedLines holds pointers to them, and they must live as long as the maps that refer to
// them.
class ChannelTest : public ::testing::Test {
 protected:
  const std::filesystem::path root = "/repo";
  CountingDescriber describer;
  DescriptionCache cache;
  Lines parser_lines = {"parse config", "load path"};
  Lines cache_lines = {"lru cache"};
  Lines other_lines = {"render page"};

  FileDescriptionChannel run(const std::string& query, const std::vector<CandidateChunk>& candidates,
                             const CachedLines& lines, ChannelOptions options = {}) {
    return build_file_description_channel(describer.get(), query, root, candidates, lines, cache, options);
  }
};

TEST_F(ChannelTest, RanksDescribedFilesAndEmitsOneRepresentativeEach) {
  const std::vector<CandidateChunk> candidates = {
      chunk("/elsewhere/x.py", 1, 0.9),        chunk("src/parser.py", 1, 0.2, "one"),
      chunk("/repo/src/parser.py", 8, 0.7, "two"), chunk("lib/cache.py", 1, 0.3),
      chunk("vendor/dep.py", 1, 0.9),          chunk("notes.md", 1, 0.9),
      chunk("src/render.py", 1, 0.1),          chunk("gone.py", 1, 0.1),
      chunk("/elsewhere/x.py", 4, 0.9)};
  // The parser file's lines are found under its second chunk's path only.
  const CachedLines lines = {{"src/parser.py", nullptr}, {"/repo/src/parser.py", &parser_lines},
                             {"lib/cache.py", &cache_lines}, {"src/render.py", &other_lines}};
  // Nine candidates give eight records: the two parser chunks share one, while the two chunks
  // outside the root keep one each. Records are ordered by file_id, so their positions differ from
  // the candidates' positions.
  const FileDescriptionChannel channel = run("parse the config file", candidates, lines);
  ASSERT_EQ(channel.status, "ready");
  ASSERT_EQ(channel.records.size(), 8u);
  EXPECT_EQ(channel.records[0].eligibility_reason, "outside_root");
  EXPECT_EQ(channel.records[1].eligibility_reason, "outside_root");
  const auto& parser = channel.records[5];
  EXPECT_EQ(parser.file_id, "src/parser.py");
  // This is a position in the candidate list, not in the records. The chunk at index 2 wins over
  // the one at index 1 with a lexical score of 0.7 against 0.2.
  EXPECT_EQ(parser.representative_index, 2);
  EXPECT_EQ(parser.source_path, "/repo/src/parser.py");
  EXPECT_EQ(parser.rank, 1);
  EXPECT_EQ(parser.vote_rank, 1);
  std::vector<std::string> reasons;
  for (const auto& r : channel.records) reasons.push_back(r.file_id + "=" + r.eligibility_reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"/elsewhere/x.py=outside_root", "/elsewhere/x.py=outside_root",
                                                "gone.py=missing_cache", "lib/cache.py=eligible",
                                                "notes.md=unsupported_language", "src/parser.py=eligible",
                                                "src/render.py=eligible", "vendor/dep.py=excluded_directory"}));
  EXPECT_EQ(channel.ranked_representative_indices, (std::vector<std::int64_t>{2}));
  // A file that was scored but matched no query term has a score of 0.0 and no rank, which sets it
  // apart from a file that was not scored at all.
  EXPECT_EQ(channel.records[3].score, 0.0);
  EXPECT_FALSE(channel.records[3].rank);
  // The three files that were eligible and had lines are cached, even the two that scored 0.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.begin()->first.root_id, "/repo");

  // The replay payload: fixed keys, fifteen fields per record, absent values null.
  const auto payload = channel.as_capture_payload();
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "complete", "representation_version", "representative_version",
                                            "alpha", "masked_query_sha256", "description_set_sha256",
                                            "ranked_representative_indices", "records"}));
  EXPECT_EQ(payload["records"][0].size(), 15u);
  EXPECT_TRUE(payload["records"][0]["representative_index"].is_null());

  // A second pass with another query describes nothing again and keeps the records.
  const int before = *describer.calls;
  // The query affects scores but not descriptions, so the set digest stays equal. The vote moves
  // to candidate 6, the render file.
  const FileDescriptionChannel again = run("render a page", candidates, lines);
  EXPECT_EQ(*describer.calls, before);
  EXPECT_EQ(again.description_set_sha256, channel.description_set_sha256);
  EXPECT_EQ(again.ranked_representative_indices, (std::vector<std::int64_t>{6}));
}

TEST_F(ChannelTest, StatusesWithoutARanking) {
  const std::vector<CandidateChunk> two = {chunk("a.py", 1, 0.5), chunk("b.py", 1, 0.5)};
  const Lines same = {"alpha beta"};
  const CachedLines both = {{"a.py", &same}, {"b.py", &same}};

  // The heading and the placeholder answer leave no search terms. The pass ends before it builds
  // records or calls the describer, as the zero count shows.
  const auto no_terms = run("### Checklist\n_No response_", two, both);
  EXPECT_EQ(no_terms.status, "query_no_terms");
  EXPECT_TRUE(no_terms.records.empty());
  EXPECT_EQ(*describer.calls, 0);

  const auto empty = run("alpha", {}, {});
  EXPECT_EQ(empty.status, "insufficient_descriptions");
  EXPECT_EQ(empty.description_set_sha256, rt::digest::sha256_hex(FILE_DESC_REPRESENTATION_VERSION));

  // One description is not enough to rank against, so the record keeps its description but gets no
  // score.
  const auto single = run("alpha", {two[0]}, both);
  EXPECT_EQ(single.status, "insufficient_descriptions");
  EXPECT_EQ(single.records.at(0).description, "alpha beta");
  EXPECT_FALSE(single.records.at(0).score);
  EXPECT_EQ(cache.size(), 1u);  // committed all the same

  const auto equal = run("alpha", two, both);
  // Both files score above zero but equally, so the channel cannot prefer one and casts no votes.
  // A query that matches neither file is told apart as all_zero.
  EXPECT_EQ(equal.status, "all_equal");
  EXPECT_TRUE(equal.records.at(0).score && equal.records.at(1).score);
  EXPECT_TRUE(equal.ranked_representative_indices.empty());
  EXPECT_EQ(run("gamma", two, both).status, "all_zero");

  // Two ranked files with the same representative content: one vote.
  const Lines other = {"alpha"};
  // Both chunks carry the default content, so their content keys are equal although the described
  // lines differ. Both files are ranked, but just one representative is passed on, so that the
  // same content does not vote twice.
  const auto deduped =
      run("beta alpha", {chunk("c.py", 1, 0.5), chunk("d.py", 1, 0.5)}, {{"c.py", &same}, {"d.py", &other}});
  ASSERT_EQ(deduped.status, "ready");
  EXPECT_TRUE(deduped.records[0].rank && deduped.records[1].rank);
  EXPECT_EQ(deduped.ranked_representative_indices.size(), 1u);

  // Empty text and a blank description are reported and never cached.
  const Lines nothing = {};
  const auto blank = run("alpha", {chunk("blank.py", 1, 0.1), chunk("none.py", 1, 0.1)},
                         {{"blank.py", &nothing}, {"none.py", &nothing}});
  // No lines at all give empty text, reported with the digest of the empty string. The single
  // space below is one byte of text, so it gets past this check and is reported for its blank
  // description instead.
  EXPECT_EQ(blank.records.at(0).eligibility_reason, "empty_cached_text");
  EXPECT_EQ(blank.records.at(0).prefix_sha256, rt::digest::sha256_hex(""));
  const Lines space = {" "};
  const auto blank_description = run("alpha", {chunk("blank.py", 1, 0.1)}, {{"blank.py", &space}});
  EXPECT_EQ(blank_description.records.at(0).eligibility_reason, "empty_description");
  EXPECT_EQ(blank_description.records.at(0).prefix_utf8_bytes, 1);
  EXPECT_EQ(cache.size(), 4u);  // a.py to d.py, nothing blank

  // Lines found under the file's identity when its candidates' paths have none; a
  // cached description never stands in for lines the request lacks.
  const auto fallback = run("alpha", {chunk("/repo/e.py", 1, 0.1), chunk("a.py", 1, 0.1)},
                            {{"/repo/e.py", nullptr}, {"e.py", &same}});
  EXPECT_EQ(fallback.records.at(0).eligibility_reason, "missing_cache");  // a.py
  EXPECT_EQ(fallback.records.at(1).description, "alpha beta");           // e.py
}

// The fake clock moves on one second at each reading, so ticks_allowed sets roughly how many
// readings a pass gets before its deadline. Stepping it from 0 to 8 stops the pass at successive
// checks, and 50 lets it finish. Each turn begins with an empty cache, since entries left from the
// turn before would hide a partial commit.
TEST_F(ChannelTest, ADeadlineNeverPublishesOrCachesAPartialPass) {
  const std::vector<CandidateChunk> candidates = {chunk("a.py", 1, 0.5), chunk("b.py", 1, 0.5)};
  const CachedLines lines = {{"a.py", &parser_lines}, {"b.py", &cache_lines}};
  const auto start = Clock::now();
  bool described_then_dropped = false;
  for (int ticks_allowed : {0, 1, 2, 3, 4, 5, 6, 7, 8, 50}) {
    cache.clear();
    const int calls_before = *describer.calls;
    auto ticks = std::make_shared<int>(0);
    ChannelOptions options;
    options.deadline = rt::deadline::Deadline::at(start + std::chrono::seconds(ticks_allowed));
    options.clock = [ticks, start] { return start + std::chrono::seconds((*ticks)++); };
    const auto channel = run("parse config", candidates, lines, options);
    if (channel.status == "deadline") {
      EXPECT_TRUE(cache.empty()) << ticks_allowed;
      EXPECT_TRUE(channel.records.empty());
      EXPECT_FALSE(channel.complete());
      // A dropped pass has no set digest to report, so the payload holds null, while the query
      // digest below is still filled in.
      EXPECT_EQ(channel.as_capture_payload()["description_set_sha256"], nullptr);
      EXPECT_EQ(channel.masked_query_sha256, rt::digest::sha256_hex("parse config"));
      // Shows that at least one deadline fell after the describer had run. Without this, an empty
      // cache could just mean that no work had been started.
      if (*describer.calls > calls_before) described_then_dropped = true;
    } else {
      EXPECT_EQ(channel.status, "ready") << ticks_allowed;
      EXPECT_EQ(cache.size(), 2u);
    }
  }
  EXPECT_TRUE(described_then_dropped);
  EXPECT_EQ(cache.size(), 2u);  // the last, unhurried pass committed
}

TEST(FileDescArm, ResolvesTheExperimentVariable) {
  const struct {
    std::optional<std::string> value;
    std::string arm;
  } cases[] = {{std::nullopt, "fusion"}, {"", "off"}, {"   ", "off"}, {" OFF ", "off"}, {"\tFusion ", "fusion"}};
  // An unset variable selects fusion, but one that is set to nothing or to blanks selects off.
  // Other values are trimmed and lowercased before they are compared.
  for (const auto& c : cases) {
    testing::ScopedEnv env(std::string(FILE_DESC_ARM_ENV), c.value);
    EXPECT_EQ(search::resolve_file_description_arm(), c.arm);
  }
  testing::ScopedEnv env(std::string(FILE_DESC_ARM_ENV), " Maybe ");
  try {
    search::resolve_file_description_arm();
    ADD_FAILURE() << "no error";
  } catch (const rt::ValueError& e) {
    // The message quotes the value after trimming and lowercasing, so " Maybe " appears as
    // 'maybe'.
    EXPECT_STREQ(e.what(), "KAVRI_EXPERIMENT_FILE_DESC_ARM must be one of off|fusion, got 'maybe'");
  }
}

TEST(FileDescSeam, TheFusionBuilderCarriesTheChannelAndFillsTheRequestCache) {
  // An empty describer yields an empty builder, so a caller can test the builder itself to see
  // whether the channel is available.
  EXPECT_FALSE(search::file_description_channel_builder(SourceDescriber{}));
  CountingDescriber describer;
  const auto builder = search::file_description_channel_builder(describer.get());
  ASSERT_TRUE(builder);
  const Lines a = {"parse config"};
  const Lines b = {"render page"};
  search::FileDescriptionCache cache;
  const auto channel = builder("parse config", "/repo", {chunk("a.py", 1, 0.5), chunk("b.py", 1, 0.5)},
                               {{"a.py", &a}, {"b.py", &b}}, cache, std::nullopt);
  EXPECT_EQ(channel.status, "ready");
  // Just a.py matches the query, so its candidate index 0 is the one vote, while both descriptions
  // still go into the request cache.
  EXPECT_EQ(channel.ranked_representative_indices, (std::vector<std::int64_t>{0}));
  ASSERT_EQ(channel.records.size(), 2u);
  EXPECT_EQ(channel.records[0].fields["file_id"], "a.py");
  EXPECT_EQ(channel.records[0].prefix_utf8_bytes, static_cast<std::int64_t>(a[0].size()));
  EXPECT_EQ(cache.size(), 2u);
  // A deadline already passed returns at once.
  const auto late = builder("parse config", "/repo", {chunk("c.py", 1, 0.5)}, {}, cache,
                            rt::deadline::Deadline::after(-1.0));
  EXPECT_EQ(late.status, "deadline");
}

class TreeCacheTest : public ::testing::Test {
 protected:
  // The tree cache outlives a single test, so it is cleared on both sides. Otherwise the expected
  // root and call counts would depend on which tests ran before.
  void SetUp() override { detail::clear_tree_cache(); }
  void TearDown() override { detail::clear_tree_cache(); }
  test_support::TempTree tree;
  CountingDescriber describer;
  const Families python{"python"};
};

TEST_F(TreeCacheTest, ReadsEachFileOnceUntilItsStatusChanges) {
  tree.write("src/parse.py", "parse config values");
  tree.write("src/render.py", "render html page");
  tree.write("src/skip.js", "parse parse parse");
  tree.write("big.py", std::string(100000, 'x'));
  const std::vector<std::string> rels = {"src/parse.py", "missing.py", "src/skip.js", "src/render.py", "big.py"};
  const TreeDescriptions first = tree_descriptions(describer.get(), tree.root(), rels, python);
  // Results keep the order of the requested paths. missing.py does not exist and skip.js is not in
  // the requested families, so both are passed over without an error, and three describer calls
  // remain.
  EXPECT_EQ(first.paths, (std::vector<std::string>{"src/parse.py", "src/render.py", "big.py"}));
  EXPECT_EQ(first.descriptions.back().size(), 65536u);
  EXPECT_EQ(*describer.calls, 3);

  // Through a symbolic link to the root: the same root map, nothing read again.
  const std::filesystem::path link = tree.root().parent_path() / (tree.root().filename().string() + "-link");
  std::filesystem::create_directory_symlink(tree.root(), link);
  tree_descriptions(describer.get(), link, rels, python);
  std::filesystem::remove(link);
  EXPECT_EQ(*describer.calls, 3);
  EXPECT_EQ(detail::tree_cache_roots(), 1u);

  // A new modification time is a new entry.
  const std::string parse = tree.path("src/parse.py");
  // A fixed modification time changes the file's status without waiting for the clock to move on.
  // The content stays the same, so the extra call comes from the status alone.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(parse.c_str(), times), 0);
  tree_descriptions(describer.get(), tree.root(), {"src/parse.py"}, python);
  EXPECT_EQ(*describer.calls, 4);

  // Equal scores are ordered by path; files scoring 0 are left out.
  tree.write("src/again.py", "parse config values");
  const std::vector<std::string> ranked_rels = {"src/parse.py", "src/render.py", "src/again.py"};
  // again.py and parse.py hold the same text and tie, so the path order puts again.py first
  // although it was requested last. render.py matches no term, which leaves two results under a
  // limit of 3.
  const auto ranked = rank_files_by_description(describer.get(), "parse values", tree.root(), ranked_rels, python, 3);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].first, "src/again.py");
  EXPECT_EQ(ranked[1].first, "src/parse.py");
  EXPECT_GT(ranked[1].second, 0.0);
  EXPECT_EQ(rank_files_by_description(describer.get(), "parse", tree.root(), ranked_rels, python, 1).size(), 1u);
  EXPECT_TRUE(rank_files_by_description(describer.get(), "parse", tree.root(), ranked_rels, python, 0).empty());
  // A query without terms returns nothing, just like a limit of zero.
  EXPECT_TRUE(rank_files_by_description(describer.get(), "  ", tree.root(), ranked_rels, python, 5).empty());
}

TEST_F(TreeCacheTest, ANinthRootClearsTheOthers) {
  std::vector<std::unique_ptr<test_support::TempTree>> roots;
  for (int i = 0; i < 9; ++i) {
    roots.push_back(std::make_unique<test_support::TempTree>());
    roots.back()->write("a.py", "alpha");
    tree_descriptions(describer.get(), roots.back()->root(), {"a.py"}, python);
    // The cache holds up to eight roots. Adding the ninth empties it first and then stores the new
    // root, so the count goes from 8 to 1 rather than staying at 8.
    EXPECT_EQ(detail::tree_cache_roots(), i < 8 ? static_cast<std::size_t>(i + 1) : 1u);
  }
  EXPECT_EQ(*describer.calls, 9);
  tree_descriptions(describer.get(), roots[0]->root(), {"a.py"}, python);
  // The first root was dropped along with the others, so its file is described again and the count
  // rises from 9 to 10.
  EXPECT_EQ(*describer.calls, 10);
  // A root that does not exist still gets a key; its paths are skipped.
  EXPECT_TRUE(tree_descriptions(describer.get(), "/nonexistent/kavri-root", {"a.py"}, python).paths.empty());
}

}  // namespace
}  // namespace kavri::local_search::file_desc
