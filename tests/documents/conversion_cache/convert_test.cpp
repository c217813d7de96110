// Conversion of one source, re-stamping and orphan revival, on real stores made by
// the derived store (marker, registry, machine key) in temporary directories, with a
// scripted format core standing in for the document converters.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "config/process_env_guard.h"
#include "kavri/config/file_types.h"
#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "test_files.h"

namespace kavri::conversion_cache {
namespace {

namespace fs = std::filesystem;
using file_parser::ParseOutcome;
using file_parser::ParseStaging;
using test_support::read_all;
using test_support::write_file;

constexpr auto TEXT_ONLY = ConversionFidelity::TEXT_ONLY;
constexpr auto IMAGE_PRESERVING = ConversionFidelity::IMAGE_PRESERVING;

// The path is examined with lstat, so a symlink reports its own inode. Tests compare the number
// before and after an operation: an equal inode shows the file was kept in place, while a
// replacement by rename brings a new one.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Sets access and modification time to the same whole second. The kernel moves the change time to
// now as a side effect, so a captured fingerprint differs in more than the mtime. A fatal
// assertion here returns from this helper and does not stop the calling test.
void set_mtime(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The same bytes under a new inode, as a restore or a checkout writes them.
void rewrite_in_place_of(const std::string& path, std::string_view bytes) {
  // The new file is written beside the old one while the old one still exists, so the two cannot
  // share an inode. Writing straight to the path could keep the old inode.
  write_file(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Searching backwards from position 0 can match at the start of the message alone, so this is a
// prefix test. Callers can leave off the variable tail, such as a system error text.
bool logged(const rt::log::CaptureSink& capture, const std::string& prefix) {
  for (const auto& r : capture.records())
    if (r.message.rfind(prefix, 0) == 0) return true;
  return false;
}

// Directory names below `dir` that begin with `prefix`.
std::vector<std::string> names_with_prefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload a directory that does not exist yields no entries instead of an
  // exception, so a missing images directory counts as holding no names.
  for (const auto& d : fs::directory_iterator(dir, ec)) {
    const std::string name = d.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

ConvertOptions opts(ConversionFidelity fidelity, bool rebuild = false) {
  ConvertOptions o;
  o.fidelity = fidelity;
  o.rebuild = rebuild;
  return o;
}

// What the scripted format core answers, and what it saw.
struct ScriptedParse {
  ParseStatus status = ParseStatus::COMPLETE;
  std::string markdown = "# Report\n\nQuarterly numbers.\n";
  std::vector<std::string> issues;
  // Must stay empty for a text-only conversion, which gets no staging to write into.
  std::vector<std::string> images;  // written into the staging and referenced
  // Called after the staging is recorded and before the parse result is built, so a test can
  // change the source, the key or the store midway through a conversion.
  std::function<void()> during;     // runs inside the parse, without any lock
  // Called right after during, so files left by that hook are already on disk when the exception
  // leaves the parse.
  std::function<void()> raise;      // a parser defect
  int calls = 0;
  // Copy of what the latest call received; it stays readable after the conversion has ended.
  std::optional<ParseStaging> staging;
};

// Each test gets its own home, configuration directory, store and source. The real conversion code
// runs against them, and only the format core is replaced by parse_.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "kavri-conv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symlinks in the temporary directory's own path, so the paths built from it below
    // contain none. Symlinked levels are refused in several tests and must come only from the test
    // itself.
    tmp_ = fs::canonical(tmpl).string();
    ::setenv("HOME", (tmp_ + "/home").c_str(), 1);
    fs::create_directories(tmp_ + "/home");
    // Read before the override below so that TearDown can put the former directory back.
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    image_augment::sidecar::install_conversion_cache_reader();
    root_ = tmp_ + "/proj";
    fs::create_directories(root_);
    ASSERT_EQ(derived_store::create_store(root_).state, derived_store::StoreState::AVAILABLE);
    // The docs level makes the entry .kavri/derived/docs/report.pdf, which lets tests check that
    // intermediate directories are cleaned up or refused as well.
    src_ = root_ + "/docs/report.pdf";
    write_file(src_, "%PDF-1.7 quarterly report");
    // The installed function holds a pointer to this fixture. TearDown has to put the saved core
    // back before the fixture is destroyed, or a later parse would call into a dead object.
    saved_core_ = file_parser::install_format_core(
        [this](const std::string& path, const std::string&, ConversionFidelity, const std::optional<ParseStaging>& s) {
          return scripted(path, s);
        });
  }
  void TearDown() override {
    file_parser::install_format_core(saved_core_);
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    // Passing an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Fixed order: count the call, record the staging, run during, run raise, then build the result.
  // A failed status returns an empty body and creates no images.
  ParseOutcome scripted(const std::string&, const std::optional<ParseStaging>& s) {
    ++parse_.calls;
    parse_.staging = s;
    if (parse_.during) parse_.during();
    if (parse_.raise) parse_.raise();
    if (parse_.status == ParseStatus::FAILED) return ParseOutcome{ParseStatus::FAILED, "", parse_.issues};
    std::string md = parse_.markdown;
    for (const std::string& name : parse_.images) {
      write_file(s->image_dir + "/" + name, "PNG bytes");
      // The bytes go to the staging directory but the link names the final generation. A file
      // written to images/.staging-G/fig-1.png is referenced as images/G/fig-1.png, so the body
      // needs no rewriting once the staging becomes G.
      md += "\n![figure](" + s->image_ref_dir + "/" + name + ")\n";
    }
    return ParseOutcome{parse_.status, md, parse_.issues};
  }

  // Derived from the source path on every call, whether or not the entry exists on disk, so it
  // also serves the checks that no directory was left behind.
  Entry entry() const {
    auto e = entry_for(src_);
    EXPECT_TRUE(e.has_value());
    return *e;
  }

  // Reads the record from disk each time, so call it after the step under test. If it cannot be
  // read, the failure is recorded and an empty record is returned so that the test can go on.
  CacheMeta stored_meta() const {
    auto m = detail::read_meta_file(entry().meta());
    EXPECT_TRUE(m.has_value());
    return m.value_or(CacheMeta{});
  }

  // With default options the request is image-preserving, allows reuse and has no expected source
  // fingerprint.
  ConversionOutcome convert(ConvertOptions options = {}) { return convert_file(src_, std::nullopt, options); }

  config::test_support::ProcessEnvGuard env_;
  std::string tmp_;
  std::string root_;
  std::string src_;
  fs::path saved_config_dir_;
  file_parser::FormatCore saved_core_;
  ScriptedParse parse_;
};

// ---- decisions before anything is touched ----------------------------------------

TEST_F(ConvertTest, RefusesWhatItCannotConvertBeforeTouchingTheStore) {
  write_file(root_ + "/data.csv", "a,b\n1,2\n");
  write_file(root_ + "/notes.md", "# notes\n");
  write_file(root_ + "/blob.bin", "xx");
  write_file(root_ + "/target.pdf", "%PDF");
  // The target is a regular PDF inside the store, so the refusal of the link can come only from
  // its being a link.
  fs::create_symlink(root_ + "/target.pdf", root_ + "/link.pdf");
  fs::create_directories(root_ + "/folder.pdf");
  write_file(tmp_ + "/outside/loose.pdf", "%PDF");
  struct Case {
    std::string path;
    std::optional<std::string> type;
    std::string issue;
  };
  // The csv file is refused both when its type is detected and when it is named by the caller. An
  // empty type means detection, and blob.bin has no known suffix to detect. The last path is a
  // readable PDF outside the project root, so there the missing store is what stops it.
  const std::vector<Case> cases = {
      {root_ + "/data.csv", std::nullopt, "not_convertible"},
      {root_ + "/data.csv", "csv", "not_convertible"},
      {root_ + "/notes.md", std::nullopt, "not_convertible"},
      {root_ + "/blob.bin", std::nullopt, "not_convertible"},
      {root_ + "/blob.bin", "", "not_convertible"},
      {root_ + "/link.pdf", std::nullopt, "source_unreadable"},
      {root_ + "/folder.pdf", std::nullopt, "source_unreadable"},
      {root_ + "/missing.pdf", std::nullopt, "source_unreadable"},
      {tmp_ + "/outside/loose.pdf", std::nullopt, "store_unavailable"},
  };
  for (const Case& c : cases) {
    const ConversionOutcome out = convert_file(c.path, c.type);
    EXPECT_EQ(out.state, ConversionState::FAILED) << c.path;
    EXPECT_EQ(out.issues, std::vector<std::string>{c.issue}) << c.path;
    // No parse status at all, as distinct from FAILED, tells the caller that the parser was never
    // reached.
    EXPECT_EQ(out.parse_status, std::nullopt) << c.path;
    EXPECT_FALSE(out.usable()) << c.path;
  }
  EXPECT_EQ(parse_.calls, 0);
  for (const auto& d : fs::directory_iterator(root_ + "/.kavri/derived"))
    EXPECT_FALSE(d.is_directory()) << d.path();  // no entry was made
  // The value 7 is no valid fidelity. It is treated as a programming error and thrown, not
  // returned as a failed outcome.
  EXPECT_THROW(convert_file(src_, std::nullopt, opts(static_cast<ConversionFidelity>(7))), rt::TypeError);
}

TEST_F(ConvertTest, SourceChangedSincePlanIsAConflictThatCreatesNothing) {
  const auto planned = SourceFingerprint::capture(src_);
  ASSERT_TRUE(planned);
  // The bytes stay the same, yet the moved times are enough for a conflict: the plan is compared
  // by fingerprint, not by content.
  set_mtime(src_, 1700000000);
  ConvertOptions options;
  options.expected_source = planned;
  const ConversionOutcome out = convert(options);
  EXPECT_EQ(out.state, ConversionState::CONFLICT);
  EXPECT_EQ(out.issues, std::vector<std::string>{"source_changed_since_plan"});
  EXPECT_FALSE(fs::exists(entry().dir()));
  EXPECT_EQ(parse_.calls, 0);
}

TEST_F(ConvertTest, EntryPathBeyondTheNameLimitIsReported) {
  // The entry directory is the source path below ".kavri/derived", 15 bytes longer:
  // a source just under PATH_MAX gives an entry path beyond it.
  const std::size_t source_length = PATH_MAX - 10;
  // Each round adds 201 bytes, a slash and a 200 byte name. The loop ends once at most 250 bytes
  // remain for the file name, which keeps that name below the usual limit of 255 for one
  // component.
  std::string dir = root_;
  while (dir.size() + 1 + 250 < source_length) dir += "/" + std::string(200, 'd');
  // The subtractions leave room for the slash and the four bytes of the suffix, so the total is
  // exactly source_length.
  const std::string long_src = dir + "/" + std::string(source_length - dir.size() - 1 - 4, 'n') + ".pdf";
  ASSERT_LT(long_src.size(), static_cast<std::size_t>(PATH_MAX));
  fs::create_directories(dir);
  write_file(long_src, "%PDF");
  rt::log::CaptureSink capture;
  const ConversionOutcome out = convert_file(long_src);
  EXPECT_EQ(out.state, ConversionState::FAILED);
  EXPECT_EQ(out.issues, std::vector<std::string>{"path_too_long"});
  EXPECT_TRUE(logged(capture, "Cannot create the entry directory of " + long_src + ": "));
  EXPECT_EQ(parse_.calls, 0);
  // Even the first level of the deep directory chain must be absent, so a failure partway down
  // leaves no empty parents in the store.
  EXPECT_FALSE(fs::exists(root_ + "/.kavri/derived/" + std::string(200, 'd')));
}

// ---- publish and reuse ----------------------------------------------------------------

TEST_F(ConvertTest, PublishesOnceThenReusesWithoutParsing) {
  const ConversionOutcome first = convert_file(src_, "");  // empty type: detected
  ASSERT_EQ(first.state, ConversionState::PUBLISHED);
  EXPECT_TRUE(first.usable());
  EXPECT_EQ(first.parse_status, ParseStatus::COMPLETE);
  EXPECT_EQ(first.markdown, parse_.markdown);
  EXPECT_TRUE(first.issues.empty());

  const Entry e = entry();
  EXPECT_EQ(read_all(e.text()), parse_.markdown);
  const CacheMeta meta = stored_meta();
  EXPECT_EQ(meta.fidelity, IMAGE_PRESERVING);
  // The source digest covers the raw bytes of the document, while the body digest below covers the
  // published markdown.
  EXPECT_EQ(meta.source_sha256, rt::digest::sha256_hex("%PDF-1.7 quarterly report"));
  EXPECT_EQ(meta.body_sha256, rt::digest::sha256_hex(parse_.markdown));
  EXPECT_TRUE(meta_vouched(e, meta));
  EXPECT_TRUE(SourceFingerprint::capture(src_)->matches_meta(meta));
  // A document without images publishes no generation and leaves no images/.
  EXPECT_EQ(meta.image_generation, "");
  EXPECT_FALSE(fs::exists(e.images()));

  const ConversionOutcome again = convert();
  EXPECT_EQ(again.state, ConversionState::REUSED);
  EXPECT_EQ(again.markdown, parse_.markdown);
  EXPECT_EQ(again.parse_status, ParseStatus::COMPLETE);
  EXPECT_TRUE(again.issues.empty());
  // An image-preserving generation also serves a text-only request.
  EXPECT_EQ(convert(opts(TEXT_ONLY)).state, ConversionState::REUSED);
  // Still one call after three conversions: both reuses were answered from the stored generation.
  EXPECT_EQ(parse_.calls, 1);

  // A rebuild parses again even though the generation is current.
  parse_.markdown = "# Report\n\nRevised numbers.\n";
  // The changed markdown makes the second parse visible in the cache; with the same text a skipped
  // publication would look alike.
  const ConversionOutcome rebuilt = convert(opts(IMAGE_PRESERVING, true));
  EXPECT_EQ(rebuilt.state, ConversionState::PUBLISHED);
  EXPECT_EQ(parse_.calls, 2);
  EXPECT_EQ(read_cache(src_), parse_.markdown);
}

TEST_F(ConvertTest, TextOnlyGenerationDoesNotServeAnImagePreservingRequest) {
  ASSERT_EQ(convert(opts(TEXT_ONLY)).state, ConversionState::PUBLISHED);
  EXPECT_EQ(parse_.staging, std::nullopt);  // text-only: nothing staged
  EXPECT_EQ(convert(opts(TEXT_ONLY)).state, ConversionState::REUSED);
  EXPECT_EQ(parse_.calls, 1);
  // The source has not changed, so the lower fidelity of the stored generation is what forces this
  // second parse.
  EXPECT_EQ(convert(opts(IMAGE_PRESERVING)).state, ConversionState::PUBLISHED);
  EXPECT_EQ(parse_.calls, 2);
  EXPECT_EQ(stored_meta().fidelity, IMAGE_PRESERVING);
}

TEST_F(ConvertTest, ImagesArePublishedAsOneGenerationWithTheBody) {
  parse_.images = {"fig-1.png", "fig-2.png"};
  const ConversionOutcome out = convert();
  ASSERT_EQ(out.state, ConversionState::PUBLISHED);
  ASSERT_TRUE(parse_.staging);
  const Entry e = entry();
  const CacheMeta meta = stored_meta();
  ASSERT_TRUE(detail::valid_generation_name(meta.image_generation)) << meta.image_generation;
  // The parse wrote into a private staging directory and referenced the generation
  // relative to the entry directory.
  EXPECT_EQ(parse_.staging->image_dir, e.images() + "/.staging-" + meta.image_generation);
  EXPECT_EQ(parse_.staging->image_ref_dir, "images/" + meta.image_generation);
  EXPECT_NE(out.markdown->find("](images/" + meta.image_generation + "/fig-1.png)"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(e.images() + "/" + meta.image_generation + "/fig-2.png"));
  EXPECT_TRUE(names_with_prefix(e.images(), ".staging-").empty());
  EXPECT_TRUE(is_cache_fresh(src_));

  // Each rebuild publishes a new generation; the cleanup keeps the selected one and
  // one for rollback.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(convert(opts(IMAGE_PRESERVING, true)).state, ConversionState::PUBLISHED);
  // Four generations have been published by now, one above and three in the loop, and two remain.
  const std::vector<std::string> generations = names_with_prefix(e.images(), "g-");
  EXPECT_EQ(generations.size(), 2u);
  // The count alone would also hold if the cleanup had removed the generation that the current
  // body points to, so its presence is checked separately.
  EXPECT_NE(std::find(generations.begin(), generations.end(), stored_meta().image_generation), generations.end());
  EXPECT_TRUE(names_with_prefix(e.images(), ".staging-").empty());
}

TEST_F(ConvertTest, BodyWithLoneCarriageReturnsIsPublishedAsItsReadersSeeIt) {
  // Holds a lone carriage return and a CRLF pair. Both become a single newline in the returned
  // body and in the stored file.
  parse_.markdown = "line one\rline two\r\nline three\n";
  const ConversionOutcome out = convert();
  ASSERT_EQ(out.state, ConversionState::PUBLISHED);
  EXPECT_EQ(out.markdown, "line one\nline two\nline three\n");
  EXPECT_EQ(read_all(entry().text()), "line one\nline two\nline three\n");
  // The recorded digest has to be taken over the normalised text. A digest of the parser's raw
  // text would not match the file, and the reuse below could not be verified.
  EXPECT_TRUE(body_matches_meta(entry(), stored_meta()));
  const ConversionOutcome again = convert();
  EXPECT_EQ(again.state, ConversionState::REUSED);
  EXPECT_EQ(again.markdown, out.markdown);
  EXPECT_EQ(parse_.calls, 1);
}

// ---- failures and lost races ----------------------------------------------------------

TEST_F(ConvertTest, FailedParseKeepsNothingOfANewEntry) {
  parse_.status = ParseStatus::FAILED;
  parse_.issues = {"encrypted"};
  rt::log::CaptureSink capture;
  const ConversionOutcome out = convert();
  EXPECT_EQ(out.state, ConversionState::FAILED);
  EXPECT_EQ(out.parse_status, ParseStatus::FAILED);
  EXPECT_EQ(out.markdown, std::nullopt);
  EXPECT_EQ(out.issues, std::vector<std::string>{"encrypted"});
  EXPECT_TRUE(logged(capture, "Parse failed for " + src_ + " (encrypted)"));
  EXPECT_FALSE(fs::exists(entry().dir()));
  // The docs level was created for this entry too, so it has to go along with the entry directory.
  EXPECT_FALSE(fs::exists(root_ + "/.kavri/derived/docs"));
}

TEST_F(ConvertTest, WithoutAFormatCoreTheParseFailsTruthfully) {
  // Removes the scripted core for this test. The outcome is still an ordinary failed parse with an
  // issue, not an exception.
  file_parser::install_format_core(nullptr);
  const ConversionOutcome out = convert();
  EXPECT_EQ(out.state, ConversionState::FAILED);
  EXPECT_EQ(out.parse_status, ParseStatus::FAILED);
  EXPECT_EQ(out.issues, std::vector<std::string>{"missing_dependency"});
  EXPECT_FALSE(fs::exists(entry().dir()));
}

TEST_F(ConvertTest, ParserDefectPropagatesAfterTheStagingIsRemoved) {
  parse_.images = {"fig.png"};
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  const std::string body = read_all(entry().text());
  parse_.raise = [] { throw rt::TypeError("parser defect"); };
  // Runs before raise, so a half-written image lies in the staging when the exception passes
  // through. The conversion has to remove it while letting the exception out.
  parse_.during = [this] { write_file(parse_.staging->image_dir + "/half.png", "x"); };
  EXPECT_THROW(convert(opts(IMAGE_PRESERVING, true)), rt::TypeError);
  EXPECT_TRUE(names_with_prefix(entry().images(), ".staging-").empty());
  EXPECT_EQ(read_cache(src_), body);

  // A parse result that breaks the outcome contract is a defect too.
  parse_.raise = nullptr;
  parse_.during = nullptr;
  // A listed image would append a figure link to the body, which would then no longer be blank and
  // would not trigger the error expected below.
  parse_.images.clear();
  // Whitespace alone together with a COMPLETE status. This is thrown as a ValueError, not returned
  // as a failed parse, and the cached body stays as it was.
  parse_.markdown = "  \n";
  EXPECT_THROW(convert(opts(IMAGE_PRESERVING, true)), rt::ValueError);
  EXPECT_EQ(read_cache(src_), body);
}

TEST_F(ConvertTest, SourceEditedDuringTheParseIsAConflictAndTheOldGenerationStays) {
  parse_.images = {"fig.png"};
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  const Entry e = entry();
  const std::string body = read_all(e.text());
  // The raw bytes are kept so that the later comparison also catches a record rewritten with equal
  // meaning.
  const std::string meta = read_all(e.meta());
  parse_.markdown = "# Report\n\nHalf-read numbers.\n";
  // The edit lands after the conversion has begun and before it publishes, so the parsed text can
  // no longer be tied to the bytes now at the path.
  parse_.during = [this] { write_file(src_, "%PDF-1.7 quarterly report, edited"); };
  rt::log::CaptureSink capture;
  const ConversionOutcome out = convert(opts(IMAGE_PRESERVING, true));
  EXPECT_EQ(out.state, ConversionState::CONFLICT);
  // The parse itself succeeded. The state says that publication was refused, and the two fields
  // are reported independently.
  EXPECT_EQ(out.parse_status, ParseStatus::COMPLETE);
  EXPECT_EQ(out.issues, std::vector<std::string>{"publication_conflict"});
  EXPECT_FALSE(out.usable());
  EXPECT_TRUE(logged(capture, "Source changed during conversion: " + src_));
  EXPECT_EQ(read_all(e.text()), body);
  EXPECT_EQ(read_all(e.meta()), meta);
  EXPECT_TRUE(names_with_prefix(e.images(), ".staging-").empty());
  // One generation is left, the one from the first conversion; the images of the refused parse
  // were not promoted.
  EXPECT_EQ(names_with_prefix(e.images(), "g-").size(), 1u);
}

TEST_F(ConvertTest, ConcurrentPublisherWinsAndOtherFailuresAreReportedAsSuch) {
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  const Entry e = entry();

  // Another publisher commits while this parse runs: its generation stays.
  parse_.during = [this, &e] {
    // The competing record names the current source digest and the same fidelity, so it is a valid
    // publication in its own right. The write can succeed here because no lock is held during the
    // parse.
    CacheMeta other = CacheMeta::expected(IMAGE_PRESERVING);
    other.source_sha256 = *source_sha256(src_);
    ASSERT_TRUE(write_cache(src_, "the other publisher's body\n", e, other));
  };
  const ConversionOutcome lost = convert(opts(IMAGE_PRESERVING, true));
  EXPECT_EQ(lost.state, ConversionState::CONFLICT);
  // Only the issue and state separate losing a race from the broken publication below:
  // publication_conflict with CONFLICT here, publication_failed with FAILED there.
  EXPECT_EQ(lost.issues, std::vector<std::string>{"publication_conflict"});
  EXPECT_EQ(read_cache(src_), "the other publisher's body\n");

  // A publication that fails with nobody else involved (no usable machine key, so
  // no vouch) is a failure, and the previous generation is intact.
  parse_.during = [this] { ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0644); };
  const ConversionOutcome broken = convert(opts(IMAGE_PRESERVING, true));
  ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0600);
  EXPECT_EQ(broken.state, ConversionState::FAILED);
  EXPECT_EQ(broken.issues, std::vector<std::string>{"publication_failed"});
  EXPECT_EQ(read_cache(src_), "the other publisher's body\n");

  // The owning store stops being trusted while the parse runs: nothing is published
  // into the entry this call started from.
  parse_.during = [this] { derived_store::forget_root(derived_store::probe_store(root_)->store_id, root_); };
  const ConversionOutcome moved = convert(opts(IMAGE_PRESERVING, true));
  EXPECT_EQ(moved.state, ConversionState::CONFLICT);
  EXPECT_EQ(moved.issues, std::vector<std::string>{"publication_conflict"});
  // Uses the entry resolved at the start and reads the file directly, so the check does not depend
  // on the store still being registered.
  EXPECT_EQ(read_all(e.text()), "the other publisher's body\n");
}

TEST_F(ConvertTest, RefusedFirstPublicationLeavesNoEntryDirectory) {
  // The result of chmod is ignored, so on a missing key it would change nothing. The key would
  // then be made later with usable permissions and the publication would succeed.
  parse_.during = [this] { ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0644); };
  // The key is made by the first vouch; make it exist before the parse breaks it.
  derived_store::entry_vouch("", "");
  const ConversionOutcome out = convert();
  ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0600);
  EXPECT_EQ(out.state, ConversionState::FAILED);
  EXPECT_EQ(out.issues, std::vector<std::string>{"publication_failed"});
  EXPECT_FALSE(fs::exists(entry().dir()));
}

TEST_F(ConvertTest, PartialParseNeverReplacesACompleteGeneration) {
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  // Kept before the script changes, as parse_.markdown is about to hold the cut text.
  const std::string complete_body = parse_.markdown;
  parse_.status = ParseStatus::PARTIAL;
  parse_.markdown = "# Report\n\n(cut)\n";
  parse_.issues = {"page_limit", "image_limit"};
  const ConversionOutcome kept = convert(opts(IMAGE_PRESERVING, true));
  // Although a rebuild was asked for and a parse ran, the caller gets the older complete body with
  // its own status. The state is therefore REUSED and the parse status COMPLETE.
  EXPECT_EQ(kept.state, ConversionState::REUSED);
  EXPECT_EQ(kept.parse_status, ParseStatus::COMPLETE);
  EXPECT_EQ(kept.markdown, complete_body);
  // The parser's issues come back sorted, image_limit before page_limit, with the reason for
  // keeping the old generation added.
  EXPECT_EQ(kept.issues, (std::vector<std::string>{"image_limit", "page_limit", "partial_not_published"}));
  EXPECT_EQ(read_cache(src_), complete_body);

  // Without a complete generation of the same fidelity the partial one is published.
  ASSERT_EQ(convert(opts(TEXT_ONLY, true)).state, ConversionState::PUBLISHED);
  // The complete generation was image-preserving and this request text-only, so it did not protect
  // itself against the partial result.
  EXPECT_EQ(stored_meta().parse_status, ParseStatus::PARTIAL);
  // A partial generation serves later requests of its fidelity without a new parse, and its status
  // is passed on.
  const ConversionOutcome reused = convert(opts(TEXT_ONLY));
  EXPECT_EQ(reused.state, ConversionState::REUSED);
  EXPECT_EQ(reused.parse_status, ParseStatus::PARTIAL);
}

// ---- re-stamping and revival through the conversion -----------------------------------------

TEST_F(ConvertTest, TouchedSourceIsRestampedAndReusedWithoutAParse) {
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  const Entry e = entry();
  const CacheMeta before = stored_meta();
  const ino_t body_inode = inode_of(e.text());
  set_mtime(src_, 1700000000);

  const ConversionOutcome out = convert();
  EXPECT_EQ(out.state, ConversionState::REUSED);
  EXPECT_EQ(parse_.calls, 1);
  const CacheMeta after = stored_meta();
  EXPECT_TRUE(SourceFingerprint::capture(src_)->matches_meta(after));
  // The record holds nanoseconds. The LL suffix forces 64-bit arithmetic: 1700000000 times
  // 1000000000 is 1.7e18, which fits there but not in 32 bits.
  EXPECT_EQ(after.source_mtime_ns, 1700000000LL * 1000000000);
  // Puts the old fingerprint back into the new record. If the result equals the record from
  // before, the fingerprint was the only difference.
  CacheMeta unchanged = stamped(after, SourceFingerprint::recorded_in(before));
  EXPECT_EQ(unchanged, before);  // only the fingerprint moved
  EXPECT_EQ(inode_of(e.text()), body_inode);

  // Changed bytes are never re-stamped: the document is parsed again.
  write_file(src_, "%PDF-1.7 quarterly report, edited");
  EXPECT_EQ(convert().state, ConversionState::PUBLISHED);
  EXPECT_EQ(parse_.calls, 2);
}

TEST_F(ConvertTest, OrphanComingBackIsRevivedOrReplaced) {
  ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  const Entry e = entry();
  const ino_t body_inode = inode_of(e.text());

  // Same bytes under a new inode: the mark goes, the entry is reused in place.
  write_file(e.orphaned(), "1700000000");
  // The mark alone would not show much: the new inode also makes the stored fingerprint stale, so
  // revival has to compare the bytes.
  rewrite_in_place_of(src_, "%PDF-1.7 quarterly report");
  EXPECT_EQ(convert().state, ConversionState::REUSED);
  EXPECT_EQ(parse_.calls, 1);
  EXPECT_FALSE(fs::exists(e.orphaned()));
  EXPECT_EQ(inode_of(e.text()), body_inode);

  // Different bytes: reparsed, and the publication clears the mark.
  write_file(e.orphaned(), "1700000000");
  rewrite_in_place_of(src_, "%PDF-1.7 another report");
  EXPECT_EQ(convert().state, ConversionState::PUBLISHED);
  EXPECT_EQ(parse_.calls, 2);
  EXPECT_FALSE(fs::exists(e.orphaned()));
}

// ---- re-stamping and revival directly ------------------------------------------------------

class RestampTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    ASSERT_EQ(convert().state, ConversionState::PUBLISHED);
  }
  // Captured anew on each call, so it has to be taken after the source was changed.
  SourceFingerprint live() const { return *SourceFingerprint::capture(src_); }
  // Rewrites meta.json as this machine would, with `change` applied first.
  void rewrite_meta(const std::function<void(CacheMeta&)>& change) {
    CacheMeta m = stored_meta();
    change(m);
    // Held until the helper returns, so the record is replaced under the source's lock and the
    // lock is free again for the function under test.
    const SourceArtifactLock lock = source_artifact_lock(src_);
    ASSERT_TRUE(write_cache_meta(entry(), m));
  }
};

TEST_F(RestampTest, RestampsOnlyProvenUnchangedBytesOfTrustedEntries) {
  const Entry e = entry();
  // Gives the augmentation fields values other than their defaults. Otherwise the final comparison
  // could not show that re-stamping preserves them.
  rewrite_meta([](CacheMeta& m) {
    m.augmentation_contract = "contract-1";
    m.augmentation_refs_hash = "refs";
    m.augmentation_image_count = 3;
  });
  const CacheMeta before = stored_meta();
  const std::string body = read_all(e.text());

  // Current fingerprint: nothing to do.
  EXPECT_FALSE(refresh_source_fingerprint(src_, live()));

  // An edit that keeps the size: not re-stamped, meta.json untouched.
  write_file(src_, "%PDF-1.7 QUARTERLY report");
  set_mtime(src_, 1500000000);
  const std::string meta_bytes = read_all(e.meta());
  EXPECT_FALSE(refresh_source_fingerprint(src_, live()));
  EXPECT_EQ(read_all(e.meta()), meta_bytes);

  // The same bytes again with new times: re-stamped, nothing else changes.
  write_file(src_, "%PDF-1.7 quarterly report");
  set_mtime(src_, 1600000000);
  EXPECT_TRUE(refresh_source_fingerprint(src_, live()));
  const CacheMeta after = stored_meta();
  EXPECT_TRUE(live().matches_meta(after));
  EXPECT_EQ(stamped(after, SourceFingerprint::recorded_in(before)), before);
  EXPECT_EQ(read_all(e.text()), body);
}

TEST_F(RestampTest, RefusesRecordsWithoutProof) {
  const Entry e = entry();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string warning;  // empty: refused silently
  };
  const std::vector<Case> cases = {
      {"no source digest", [&] { rewrite_meta([](CacheMeta& m) { m.source_sha256.clear(); }); }, ""},
      {"outdated parser contract", [&] { rewrite_meta([](CacheMeta& m) { m.parser_contract_version = 4; }); }, ""},
      {"not vouched by this machine",
       [&] {
         // Replaces the vouch and writes the payload directly. Going through write_cache_meta
         // would produce a record as this machine writes it, and the case would test nothing.
         CacheMeta m = stored_meta();
         m.vouch = std::string(64, '0');
         write_file(e.meta(), detail::meta_payload(m));
       },
       "Not re-stamping " + src_ + ": this machine did not write its entry"},
      {"body edited after publication", [&] { write_file(e.text(), "# Report\n\nForged.\n"); },
       "Not re-stamping " + src_ + ": its derived body no longer matches its digest"},
  };
  const std::string pristine_body = read_all(e.text());
  const std::string pristine_meta = read_all(e.meta());
  for (const Case& c : cases) {
    // Body and record are restored before each case, so one spoiled file cannot cause the refusal
    // expected from the next.
    write_file(e.text(), pristine_body);
    write_file(e.meta(), pristine_meta);
    c.spoil();
    // Makes the live fingerprint differ from the recorded one; otherwise the function would return
    // false simply for having nothing to do. The name length varies the time per case, for example
    // 1600000016 for the 16 characters of the first name.
    set_mtime(src_, 1600000000 + static_cast<long>(c.name.size()));
    // Read after the record was spoiled, so the comparison shows that the refusal itself wrote
    // nothing.
    const std::string meta_bytes = read_all(e.meta());
    rt::log::CaptureSink capture;
    EXPECT_FALSE(refresh_source_fingerprint(src_, live())) << c.name;
    EXPECT_EQ(read_all(e.meta()), meta_bytes) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(logged(capture, c.warning)) << c.name;
    }
  }
}

TEST_F(RestampTest, RevivesADocumentEntryOnlyForTheSameBytes) {
  const Entry e = entry();
  const ino_t body_inode = inode_of(e.text());
  EXPECT_FALSE(revive_orphan(src_, live()));  // no mark

  // Edited owner: the mark stays.
  write_file(e.orphaned(), "1700000000");
  rewrite_in_place_of(src_, "%PDF-1.7 something else entirely");
  EXPECT_FALSE(revive_orphan(src_, live()));
  EXPECT_TRUE(fs::exists(e.orphaned()));

  // Same bytes under a new inode; the mark a dangling link.
  fs::remove(e.orphaned());
  // The mark counts by its presence as a directory entry, whatever it points to, so a link without
  // a target must work like a regular file.
  fs::create_symlink(tmp_ + "/nowhere", e.orphaned());
  rewrite_in_place_of(src_, "%PDF-1.7 quarterly report");
  EXPECT_TRUE(revive_orphan(src_, live()));
  // A plain exists call follows the link and would report false even with the dangling mark still
  // there. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(e.orphaned())));
  EXPECT_TRUE(live().matches_meta(stored_meta()));
  EXPECT_EQ(inode_of(e.text()), body_inode);
  EXPECT_TRUE(is_cache_fresh(src_));
}

TEST_F(RestampTest, NeverRevivesThroughASymlinkedLevel) {
  const Entry e = entry();
  write_file(e.orphaned(), "1700000000");
  // The bytes match the record, so the revival would be due if the path did not lead through a
  // link.
  rewrite_in_place_of(src_, "%PDF-1.7 quarterly report");
  const std::string docs = root_ + "/.kavri/derived/docs";
  fs::rename(docs, docs + "-real");
  // The entry can still be reached under its usual path, now through the link. Refusing keeps
  // writes and removals from following it elsewhere.
  fs::create_directory_symlink(docs + "-real", docs);
  EXPECT_FALSE(revive_orphan(src_, live()));
  // Checked through the real directory, which shows that the mark was left in place.
  EXPECT_TRUE(fs::exists(docs + "-real/report.pdf/orphaned"));
}

TEST_F(RestampTest, RevivesANativeMarkdownEntryOnlyFromItsOwnPrivateSidecar) {
  const std::string md = root_ + "/notes/guide.md";
  write_file(md, "# Guide\n\n![shot](shot.png)\n");
  const Entry e = *entry_for(md);
  // Nothing was converted for a markdown source, so no publication has created this directory yet.
  // The sidecar takes the place of meta.json as proof of which bytes the entry belongs to.
  e.ensure_dir();
  image_augment::sidecar::VisionSidecar sidecar;
  sidecar.md_name = "guide.md";
  sidecar.augmentation_contract = "contract-1";
  sidecar.source_sha256 = *source_sha256(md);
  // Taken before the source is replaced below. The sidecar thus records the old inode and times,
  // while its digest still matches the new file.
  const SourceFingerprint old_fp = *SourceFingerprint::capture(md);
  sidecar.source_size = old_fp.size;
  sidecar.source_mtime_ns = old_fp.mtime_ns;
  sidecar.source_ctime_ns = old_fp.ctime_ns;
  sidecar.source_device = old_fp.device;
  sidecar.source_inode = old_fp.inode;
  ASSERT_TRUE(image_augment::sidecar::write_sidecar_atomic(e.vision(), sidecar));
  write_file(e.orphaned(), "1700000000");
  rewrite_in_place_of(md, "# Guide\n\n![shot](shot.png)\n");
  const SourceFingerprint now = *SourceFingerprint::capture(md);

  ::chmod(e.vision().c_str(), 0644);  // readable by others: not this system's form
  // The content of the sidecar is already right at this point, so the permissions are the sole
  // reason for the refusal. The same call succeeds once the mode is 0600.
  EXPECT_FALSE(revive_orphan(md, now));
  EXPECT_TRUE(fs::exists(e.orphaned()));

  ::chmod(e.vision().c_str(), 0600);
  EXPECT_TRUE(revive_orphan(md, now));
  EXPECT_FALSE(fs::exists(e.orphaned()));
  // The sidecar was written with the fingerprint of the replaced file, yet it has to count as
  // fresh for the new one after the revival.
  EXPECT_TRUE(has_fresh_vision_sidecar(md, std::string("contract-1")));
}

// ---- the file type of a path ------------------------------------------------------------

TEST(DetectFileType, ByTheLowerCasedSuffixOfTheLastComponent) {
  // Case is ignored and only the last suffix counts, so archive.tar.gz is judged by .gz and has no
  // type. A leading dot starts a hidden name, not a suffix, a dot in a directory name is not
  // considered, and a trailing dot gives nothing to match.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"notes/Plan.MD", "markdown"}, {"data.tsv", "csv"},        {"config.json", "text"},
      {"/a/b/report.PDF", "pdf"},    {"archive.tar.gz", std::nullopt}, {".md", std::nullopt},
      {"dir.pdf/README", std::nullopt}, {"app.cjs", std::nullopt}, {"trailing.", std::nullopt},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(config::detect_file_type(path), type) << path;
}

}  // namespace
}  // namespace kavri::conversion_cache
