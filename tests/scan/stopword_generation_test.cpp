// Project stopword generation over real trees listed by the real rg, with a real
// derived store and the in-process segmenter.
#include "kavri/scan/stopword_generation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "test_files.h"

namespace kavri::stopword_generation {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::write_file;

// Gives each test a project folder of its own under the temporary home set up by the base fixture.
// The tests build a small tree in it with converted() and notes(), then run the generator on root_
// with default settings.
class StopwordGenerationTest : public test_support::TempHomeTest {
 protected:
  StopwordGenerationTest() : TempHomeTest("kavri-stopgen") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on to build paths from a tmp_ that may not be set.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/proj";
    fs::create_directories(root_);
  }
  // A document whose converted text preparation published.
  void converted(const std::string& rel, std::string_view text) {
    // The order matters: the store comes first, then the source file, because both the cache entry
    // and the digest below are taken from the source as it stands on disk.
    test_support::make_trusted_store(root_);
    const std::string src = root_ + "/" + rel;
    write_file(src, "%PDF bytes of " + rel);
    const conversion_cache::Entry entry = *conversion_cache::entry_for(src);
    conversion_cache::CacheMeta meta =
        conversion_cache::CacheMeta::expected(conversion_cache::ConversionFidelity::TEXT_ONLY);
    // The digest is taken from the bytes read back from the file, which ties the cached text to
    // exactly this source content.
    meta.source_sha256 = rt::digest::sha256_hex(read_all(src));
    // ASSERT_TRUE returns from this helper alone. A test that calls it keeps running, although it
    // is already marked as failed.
    ASSERT_TRUE(conversion_cache::write_cache(src, std::string(text), entry, meta));
  }
  // n notes that all share "shared" once, so it is the corpus's one even, frequent term.
  void notes(int n) {
    // Numbering from 10 keeps the names at two digits for up to 90 notes, so path order equals
    // creation order: 20 notes are n10.md to n29.md. Each "unique" term stands in one note only,
    // while "shared" stands once in every note.
    for (int i = 0; i < n; ++i) write_file(root_ + "/notes/n" + std::to_string(10 + i) + ".md", "shared unique" + std::to_string(i) + "\n");
  }
  std::string output() const { return root_ + "/.kavri/stopwords.txt"; }
  const config::Settings settings_{};
  std::string root_;
};

// Checks the listing first and the reading second, since a source can disappear between the two
// steps.
TEST_F(StopwordGenerationTest, CorpusIsWhatSearchReadsInPathOrder) {
  // Mixes a CRLF with a lone CR at the end. Both must come out as LF in the document text checked
  // below.
  write_file(root_ + "/b.md", "line one\r\nline two\r");
  write_file(root_ + "/B.md", "upper\n");
  write_file(root_ + "/data.csv", "a,b\n1,2\n");
  write_file(root_ + "/empty.txt", "");
  // The byte E9 is not valid UTF-8 here. The file still belongs to the corpus, with U+FFFD in
  // place of that byte.
  write_file(root_ + "/bad.txt", "caf\xe9\n");
  converted("docs/report.pdf", "converted words\n");
  // This PDF has no converted text in the store, so it must be absent from the listing, while
  // report.pdf is present.
  write_file(root_ + "/docs/stale.pdf", "%PDF without derived text");

  std::vector<detail::CorpusSource> sources = detail::corpus_sources(root_);
  std::vector<std::string> paths;
  for (const auto& s : sources) paths.push_back(s.relative_path);
  // Paths sort by byte value, not by locale: "B" (0x42) comes before "b" (0x62), and "b.md" before
  // "bad.txt" because "." (0x2E) is less than "a" (0x61).
  EXPECT_EQ(paths, (std::vector<std::string>{"B.md", "b.md", "bad.txt", "data.csv", "docs/report.pdf", "empty.txt"}));
  // A converted document keeps two paths: the original, by which it is named, and the cached text,
  // which is what gets read. For a plain file such as data.csv the second is the file itself.
  EXPECT_EQ(sources[4].source_path, root_ + "/docs/report.pdf");
  EXPECT_EQ(sources[4].representation_path, *conversion_cache::cache_path(root_ + "/docs/report.pdf"));
  EXPECT_EQ(sources[3].representation_path, root_ + "/data.csv");

  // A source that vanishes after listing is skipped with a warning, not counted.
  fs::remove(root_ + "/B.md");
  std::vector<std::string> warnings;
  // The sink writes into the local vector by reference, so the saved one must be put back before
  // this test ends. It is installed before the pull is created, so warnings from creation and from
  // reading are both caught.
  const rt::log::Sink saved = rt::log::set_sink([&](const rt::log::Record&, std::string_view line) {
    warnings.emplace_back(line);
  });
  std::vector<stopwords::CorpusDocument> docs;
  const stopwords::DocumentPull pull = detail::corpus_documents(sources);
  while (auto doc = pull()) docs.push_back(std::move(*doc));
  rt::log::set_sink(saved);
  // Six sources were listed and one was removed, so every later index moves down by one: docs[3]
  // is the former sources[4].
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(docs[0].relative_path, "b.md");
  EXPECT_EQ(docs[0].text, "line one\nline two\n");
  EXPECT_EQ(docs[1].text, "caf\ufffd\n");
  EXPECT_EQ(docs[3].relative_path, "docs/report.pdf");
  EXPECT_EQ(docs[3].text, "converted words\n");
  EXPECT_EQ(docs[4].text, "");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the text up to the colon is compared, because the reason that follows is not fixed by
  // this test.
  EXPECT_NE(warnings[0].find("Cannot read stopword corpus document " + root_ + "/B.md: "), std::string::npos)
      << warnings[0];
}

// Follows one list through its life: first written, then resolved, then protected from a plain
// rerun, a dry run and an ineligible forced run, and at last replaced by an eligible forced run.
TEST_F(StopwordGenerationTest, WritesAResolvableListAndGuardsTheExistingOne) {
  // Exactly the default minimum, as min_docs=20 in the header checked below shows. With 19 notes
  // the corpus is not eligible.
  notes(20);
  const GenerationReport report = generate_stopwords(root_, &settings_);
  EXPECT_TRUE(report.eligible);
  EXPECT_TRUE(report.written);
  EXPECT_EQ(report.root, fs::path(root_));
  EXPECT_EQ(report.document_count, 20);
  EXPECT_EQ(report.derived_terms, std::vector<std::string>{"shared"});
  EXPECT_EQ(report.term_count, 1);
  EXPECT_EQ(report.options, stopwords::GenerationOptions{});
  const auto& n = report.candidate_counts;
  // The counts form a partition: each observed candidate is either selected or rejected for one
  // reason, so nothing is counted twice or lost.
  EXPECT_EQ(n.observed, n.shape_rejected + n.cf_rejected + n.df_rejected + n.entropy_rejected + n.cutoff_rejected +
                            n.cap_rejected + n.selected);
  const std::string written = read_all(output());
  EXPECT_TRUE(written.starts_with("# kavri-stopwords-v1\n# algorithm=tdf-knee-v1 min_docs=20 "));
  EXPECT_NE(written.find("# corpus_fingerprint=" + report.corpus_fingerprint + "\n"), std::string::npos);
  EXPECT_TRUE(written.ends_with("# derived_count=1 total_count=1\nshared\n"));

  // The next search resolves the project's own list.
  const stopwords::ResolvedStopwords resolved = stopwords::resolve_stopwords(root_ + "/notes", &settings_);
  EXPECT_EQ(resolved.source, "project");
  EXPECT_EQ(resolved.terms, stopwords::TermSet{"shared"});
  EXPECT_EQ(resolved.digest, report.digest);

  // An existing list is replaced only on request; a dry run or an ineligible forced
  // run leaves it as it was.
  write_file(output(), "kept\n");
  try {
    generate_stopwords(root_, &settings_);
    ADD_FAILURE() << "no error";
  } catch (const rt::FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), output() + " already exists; pass --force to replace it");
  }
  // A dry run does not fail on the existing file, even without force, and still derives the same
  // terms and fingerprint as the real run.
  const GenerationReport dry = generate_stopwords(root_, &settings_, std::nullopt, /*dry_run=*/true);
  EXPECT_FALSE(dry.written);
  EXPECT_EQ(dry.derived_terms, report.derived_terms);
  EXPECT_EQ(dry.corpus_fingerprint, report.corpus_fingerprint);
  // The minimum of 21 is one more than the 20 notes. Force permits replacing a file, but it does
  // not make a small corpus eligible.
  const GenerationReport weak = generate_stopwords(root_, &settings_, stopwords::GenerationOptions{.min_documents = 21},
                                                   false, /*force=*/true);
  EXPECT_FALSE(weak.eligible);
  EXPECT_FALSE(weak.written);
  // Still 20 although the list file now exists under the root, so the generator's own output is
  // not part of its corpus.
  EXPECT_EQ(weak.document_count, 20);
  EXPECT_EQ(weak.corpus_fingerprint, report.corpus_fingerprint);  // same documents, either route
  EXPECT_TRUE(weak.derived_terms.empty());
  // An ineligible run has no cutoff at all, which is different from a cutoff of zero.
  EXPECT_FALSE(weak.cutoff_score);
  EXPECT_EQ(weak.candidate_counts, stopwords::CandidateCounts{});
  EXPECT_EQ(weak.digest, rt::digest::sha256_hex(""));
  EXPECT_EQ(read_all(output()), "kept\n");
  const GenerationReport forced = generate_stopwords(root_, &settings_, std::nullopt, false, /*force=*/true);
  EXPECT_TRUE(forced.written);
  // The new file equals the first one byte for byte, so the output must hold nothing that changes
  // between runs, such as a time.
  EXPECT_EQ(read_all(output()), written);
}

// Separates two outcomes: too few documents gives a normal report with no file, while bad options
// or a bad root throw.
TEST_F(StopwordGenerationTest, ShortCorporaAndBadArgumentsWriteNothing) {
  notes(19);
  const GenerationReport report = generate_stopwords(root_, &settings_);
  EXPECT_FALSE(report.eligible);
  EXPECT_FALSE(report.written);
  EXPECT_EQ(report.document_count, 19);
  EXPECT_TRUE(report.candidates.empty());
  EXPECT_EQ(report.term_count, 0);
  EXPECT_FALSE(fs::exists(output()));

  // An existing folder without documents is not an error. It yields a report with a count of zero.
  fs::create_directories(tmp_ + "/void");
  const GenerationReport empty = generate_stopwords(tmp_ + "/void", &settings_);
  EXPECT_EQ(empty.document_count, 0);
  EXPECT_EQ(empty.corpus_fingerprint, rt::digest::sha256_hex(""));

  // Bad options are reported before an existing file is.
  write_file(output(), "kept\n");
  // Each row changes one field and leaves the others at their defaults, so the message can come
  // from that check alone. NaN needs its own row because it compares false with everything: a test
  // for below 0 or above 1 would let it through.
  const std::vector<std::pair<stopwords::GenerationOptions, std::string>> bad = {
      {{.min_documents = 1}, "min_documents must be at least 2"},
      {{.min_collection_frequency = 0}, "min_collection_frequency must be at least 1"},
      {{.min_document_frequency = 1}, "min_document_frequency must be at least 2"},
      {{.min_entropy = 1.01}, "min_entropy must be between 0 and 1"},
      {{.min_entropy = std::nan("")}, "min_entropy must be between 0 and 1"},
      {{.cutoff_slope = 0.0}, "cutoff_slope must be negative"},
      {{.max_derived = -1}, "max_derived must not be negative"},
  };
  for (const auto& [options, message] : bad) {
    try {
      // The list file exists and force is not given, so a FileExistsError here would mean that the
      // options were checked too late.
      generate_stopwords(root_, &settings_, options);
      ADD_FAILURE() << message;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(generate_stopwords(root_ + "/missing", &settings_), rt::FileNotFoundError);
  try {
    generate_stopwords(root_ + "/notes/n10.md", &settings_);
    ADD_FAILURE() << "no error";
  } catch (const rt::NotADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), root_ + "/notes/n10.md");
  }
  // After all the failed calls above, the existing list is still unchanged.
  EXPECT_EQ(read_all(output()), "kept\n");
}

}  // namespace
}  // namespace kavri::stopword_generation
