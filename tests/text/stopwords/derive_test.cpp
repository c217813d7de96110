// The corpus statistics of stopword induction over the real in-process segmenter:
// knee, shape test, chunking, span blanking, batched term counting and the funnel.
#include <gtest/gtest.h>

#include <deque>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::stopwords::detail {
namespace {

DocumentPull pull_of(std::vector<CorpusDocument> docs) {
  auto queue = std::make_shared<std::deque<CorpusDocument>>(docs.begin(), docs.end());
  return [queue]() -> std::optional<CorpusDocument> {
    if (queue->empty()) return std::nullopt;
    CorpusDocument d = std::move(queue->front());
    queue->pop_front();
    return d;
  };
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StopwordKneeTest, CutsAtTheEarliestTangentOfDistinctScores) {
  struct Case {
    std::vector<std::int64_t> scores;
    double slope;
    std::optional<std::int64_t> cutoff;
  };
  const std::vector<Case> cases = {
      {{100, 40, 30, 25, 24}, -1.0, 40},
      {{100, 40, 30, 25, 24}, -2.0, 40},
      {{24, 100, 40, 40, 30, 25, 24}, -1.0, 40},  // duplicates and input order do not matter
      {{100, 60, 20, 19, 18, 17, 16, 15, 14, 13}, -1.0, 20},
      {{100, 50}, -1.0, 100},  // an exact tie keeps the higher score
      {{100, 49}, -1.0, 49},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, -1.0, 10},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, -0.5, 1},
      {{27, 27, 27}, -1.0, 27},
      {{}, -1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores) + " slope " + std::to_string(c.slope));
    EXPECT_EQ(geometric_cutoff(c.scores, c.slope), c.cutoff);
  }
}

TEST(StopwordShapeTest, AllowsOnlyWordLikeTerms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},        {"a b", false},      {"a\u3000b", false}, {"a\u00a0b", false}, {"2024", false},
      {"\u00bd", false},  {"\u00b2", false},   {"\u2163", false},   {"\u4e09", false},   {"a/b", false},
      {"a\\b", false},    {"0xff", false},     {"0b101", false},    {"--", false},       {"...", false},
      {"well-known", true}, {"utf8", true},   {"1.5", true},       {"the", true},       {"的", true},
  };
  for (const auto& [term, allowed] : cases) EXPECT_EQ(candidate_is_allowed(term), allowed) << term;
}

TEST(StopwordChunkTest, CutsLongTextsAtLineFeedsWithinTheWindow) {
  const auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    std::string joined;
    for (std::string_view chunk : document_chunks(text)) {
      out.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(joined, text);  // contiguous and complete
    return out;
  };
  EXPECT_EQ(sizes(""), std::vector<std::size_t>{0});
  EXPECT_EQ(sizes(std::string(128000, 'a')), std::vector<std::size_t>{128000});
  EXPECT_EQ(sizes(std::string(128001, 'a')), (std::vector<std::size_t>{128000, 1}));
  EXPECT_EQ(sizes(std::string(300000, 'a')), (std::vector<std::size_t>{128000, 128000, 44000}));
  // The chunk keeps its last line feed; one at the window's very start is no cut point.
  EXPECT_EQ(sizes(std::string(100, 'a') + "\n" + std::string(200000, 'b')),
            (std::vector<std::size_t>{101, 128000, 72000}));
  EXPECT_EQ(sizes("\n" + std::string(128000, 'b')), (std::vector<std::size_t>{128000, 1}));
  // The limit counts code points: 128001 two-byte letters are 128000 + 1 characters.
  EXPECT_EQ(sizes(repeat("\u00e9", 128001)), (std::vector<std::size_t>{256000, 2}));
  EXPECT_EQ(sizes(repeat("\u00e9", 128000)), std::vector<std::size_t>{256000});
}

TEST(StopwordSpanTest, BlanksAddressesAndPathsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"see (https://example.com/a?b=1) now", "see ( ) now"},
      {"this and/or that", "this   that"},
      {"open C:\\Users\\me\\file.txt or C:\\boot.ini", "open   or C:\\boot.ini"},
      {"/a and README.md stay", "/a and README.md stay"},
      {"a/b/ stays slashed", " / stays slashed"},
      {"at src/main.c:12", "at  :12"},
      {"x/y", " "},
      {"\u00dfa/b and \u00e9.a/b", "\u00dfa/b and \u00e9.a/b"},  // never from after a letter or a dot
      {"word.a/b", " "},
      {"../lib/x.so and ./run/it", "  and  "},
      {"naïve/path", "naïve/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_nonlexical_spans(in), want) << in;
}

TEST(StopwordTermFrequencyTest, CountsEveryDocumentInOrderAcrossChunksAndBatches) {
  const config::Settings settings;  // the in-process segmenter
  std::vector<CorpusDocument> docs;
  for (int i = 0; i < 33; ++i) docs.push_back({"doc" + std::to_string(i) + ".txt", "The cat sat. THE cat.\n"});
  docs.push_back({"empty.txt", ""});
  docs.push_back({"long.txt", repeat("word ", 60000)});  // three chunks over two batches
  docs.push_back({"url.txt", "see https://x.org/y here\r\n"});
  DocumentTermFrequencyStream stream(pull_of(docs), &settings);
  std::vector<DocumentTermFrequencies> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(items[i].relative_path, docs[i].relative_path);
    EXPECT_EQ(items[i].content_digest, rt::digest::sha256(docs[i].text));
  }
  EXPECT_EQ(items[0].counts.at("the"), 2);
  EXPECT_EQ(items[0].counts.at("cat"), 2);
  EXPECT_FALSE(items[0].counts.contains(" "));  // whitespace tokens key to nothing
  EXPECT_TRUE(items[33].counts.empty());
  EXPECT_EQ(items[34].counts.at("word"), 60000);
  EXPECT_EQ(items[34].counts.size(), 1u);
  EXPECT_FALSE(items[35].counts.contains("x"));  // the address is blanked before segmentation
  EXPECT_EQ(items[35].counts.at("see"), 1);
}

// A segmenter that records the size of every batch it is given and cuts at spaces;
// it answers one list short when asked to.
class RecordingSegmenter final : public segmentation::SegmentationProvider {
 public:
  RecordingSegmenter(std::vector<std::vector<std::size_t>>& batches, bool short_answer)
      : batches_(batches), short_answer_(short_answer) {}
  const std::string& provider_id() const override { return id_; }
  std::vector<std::string> cut(std::string_view text) const override {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
      if (c == ' ') {
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) out.push_back(word);
    return out;
  }
  std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts) const override {
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::string>> out;
    for (const std::string& t : texts) {
      sizes.push_back(t.size());
      out.push_back(cut(t));
    }
    batches_.push_back(std::move(sizes));
    if (short_answer_) out.pop_back();
    return out;
  }
  std::vector<std::string> extract_tags(std::string_view, int) const override { return {}; }
  std::vector<segmentation::TagPair> tag(std::string_view) const override { return {}; }
  void ensure_loaded() const override {}
  std::vector<std::vector<segmentation::TagPair>> tag_batch(const std::vector<std::string>&) const override { return {}; }
  std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>&, int) const override {
    return {};
  }

 private:
  std::vector<std::vector<std::size_t>>& batches_;
  bool short_answer_;
  std::string id_ = "recording";
};

class StopwordBatchTest : public ::testing::Test {
 protected:
  void install(bool short_answer = false) {
    segmentation::detail::invalidate_ltp_provider_cache();
    segmentation::detail::set_remote_route(segmentation::detail::RemoteRoute{
        [] { return true; },
        [this, short_answer] { return std::make_shared<const RecordingSegmenter>(batches_, short_answer); }});
    settings_.nlp_backend = "ltp";
  }
  void TearDown() override {
    segmentation::detail::set_remote_route(std::nullopt);
    segmentation::detail::invalidate_ltp_provider_cache();
  }
  std::vector<std::vector<std::size_t>> batches_;
  config::Settings settings_;
};

TEST_F(StopwordBatchTest, BatchesHoldAtMost32ChunksAnd256000Characters) {
  install();
  std::vector<CorpusDocument> docs;
  for (int i = 0; i < 33; ++i) docs.push_back({"d" + std::to_string(i), "ab"});
  docs.push_back({"long", repeat("word ", 60000)});
  DocumentTermFrequencyStream stream(pull_of(docs), &settings_);
  // The first 32 documents complete only once the 33rd's chunk no longer fits.
  ASSERT_TRUE(stream.next());
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0], std::vector<std::size_t>(32, 2));
  std::size_t items = 1;
  while (auto item = stream.next()) {
    ++items;
    if (item->relative_path == "long") {
      EXPECT_EQ(item->counts.at("word"), 60000);
    }
  }
  EXPECT_EQ(items, 34u);
  // 2 + 128000 fit; the second 128000 would pass 256000, so it starts the next batch
  // with the 44000 that follow it.
  ASSERT_EQ(batches_.size(), 3u);
  EXPECT_EQ(batches_[1], (std::vector<std::size_t>{2, 128000}));
  EXPECT_EQ(batches_[2], (std::vector<std::size_t>{128000, 44000}));

  // Exactly 256000 characters fit in one batch.
  batches_.clear();
  DocumentTermFrequencyStream exact(pull_of({{"a", repeat("word ", 51200)}}), &settings_);
  while (exact.next()) {
  }
  EXPECT_EQ(batches_, (std::vector<std::vector<std::size_t>>{{128000, 128000}}));
}

TEST_F(StopwordBatchTest, ASegmenterAnsweringShortIsAnError) {
  install(/*short_answer=*/true);
  DocumentTermFrequencyStream stream(pull_of({{"a", "x"}, {"b", "y"}}), &settings_);
  EXPECT_THROW(stream.next(), rt::ValueError);
}

TEST(StopwordDerivationTest, FunnelRanksFiltersAndCapsCandidates) {
  const config::Settings settings;
  // Twenty documents; "even" 3 times in three of them, "skew" 10, 1 and 1 times,
  // "pair" twice in one document only, "trio" across two documents, "common" in all.
  std::vector<CorpusDocument> docs;
  for (int i = 0; i < 20; ++i) {
    std::string text = "common ";
    if (i < 3) text += "even even even ";
    if (i == 0) text += repeat("skew ", 10);
    if (i == 1 || i == 2) text += "skew ";
    if (i == 3) text += "pair pair ";
    if (i == 4) text += "trio trio ";
    if (i == 5) text += "trio ";
    text += "2024";
    docs.push_back({"d" + std::to_string(100 + i), text});
  }
  GenerationOptions options;
  const Derivation d = derive_terms(pull_of(docs), &settings, options);
  EXPECT_EQ(d.document_count, 20);
  EXPECT_EQ(d.corpus_fingerprint, fingerprint_documents(pull_of(docs)).second);
  const CandidateCounts& n = d.counts;
  EXPECT_EQ(n.observed, 6);
  EXPECT_EQ(n.shape_rejected, 1);    // 2024
  EXPECT_EQ(n.cf_rejected, 1);       // pair: cf 2
  EXPECT_EQ(n.df_rejected, 1);       // trio: cf 3, df 2
  EXPECT_EQ(n.entropy_rejected, 1);  // skew: about 0.5153
  EXPECT_EQ(n.observed, n.shape_rejected + n.cf_rejected + n.df_rejected + n.entropy_rejected + n.cutoff_rejected +
                            n.cap_rejected + n.selected);
  // common scores 400 and even 27: two distinct scores, the knee at slope -1 is 27.
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[0], (DerivedCandidate{"common", 20, 20, 1.0, 1.0, 400}));
  EXPECT_EQ(d.candidates[1].term, "even");
  EXPECT_DOUBLE_EQ(d.candidates[1].normalized_entropy, 1.0);
  EXPECT_DOUBLE_EQ(d.candidates[1].df_ratio, 0.15);
  EXPECT_EQ(d.candidates[1].score, 27);
  EXPECT_EQ(d.cutoff_score, 27);
  EXPECT_EQ(n.selected, 2);

  // A steeper tangent keeps only the head and counts the rest below the knee.
  options.cutoff_slope = -3.0;
  const Derivation steep = derive_terms(pull_of(docs), &settings, options);
  ASSERT_EQ(steep.candidates.size(), 1u);
  EXPECT_EQ(steep.cutoff_score, 400);
  EXPECT_EQ(steep.counts.cutoff_rejected, 1);

  // A cap on a tie keeps the terms earliest in code-point order.
  std::vector<CorpusDocument> tied;
  for (int i = 0; i < 3; ++i) tied.push_back({"t" + std::to_string(i), "cc aa bb"});
  options = GenerationOptions{.min_documents = 3, .max_derived = 2};
  const Derivation capped = derive_terms(pull_of(tied), &settings, options);
  ASSERT_EQ(capped.candidates.size(), 2u);
  EXPECT_EQ(capped.candidates[0].term, "aa");
  EXPECT_EQ(capped.candidates[1].term, "bb");
  EXPECT_EQ(capped.counts.cap_rejected, 1);

  // Below the minimum: every document is still counted and fingerprinted, nothing ranked.
  options.min_documents = 4;
  const Derivation small = derive_terms(pull_of(tied), &settings, options);
  EXPECT_EQ(small.document_count, 3);
  EXPECT_EQ(small.counts, CandidateCounts{});
  EXPECT_TRUE(small.candidates.empty());
  EXPECT_FALSE(small.cutoff_score);
  EXPECT_EQ(small.corpus_fingerprint, fingerprint_documents(pull_of(tied)).second);
}

TEST(StopwordDerivationTest, FingerprintCoversPathsAndTexts) {
  EXPECT_EQ(fingerprint_documents(pull_of({})), std::make_pair(std::int64_t{0}, rt::digest::sha256_hex("")));
  const std::string a = rt::digest::sha256("x");
  EXPECT_EQ(fingerprint_documents(pull_of({{"a.md", "x"}})).second,
            rt::digest::sha256_hex(std::string("a.md") + '\0' + a));
}

}  // namespace
}  // namespace kavri::stopwords::detail
