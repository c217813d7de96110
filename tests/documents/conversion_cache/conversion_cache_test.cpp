/*
 * Checks the life of text derived from a source document: where its entry lies, how body and
 * metadata are published, when they count as fresh, and which paths are recognised as artifacts.
 * File tests share a fixture with one store at a temporary project root. A fixed resolver maps a
 * source to its Entry, which is passed on to the freshness checks because the default resolver
 * finds no store. Tests publish an entry, then disturb one piece at a time. Sidecar tests also
 * need a reader, installed in setup and cleared in teardown. Recognition tests work on path
 * strings, apart from one that runs rg.
 */
#include "kavri/documents/conversion_cache/conversion_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "test_files.h"

namespace kavri::conversion_cache {
namespace {

namespace fs = std::filesystem;
using file_parser::PARSER_CONTRACT_VERSION;

// Stores exist at the listed roots; roots marked unavailable have a marker but no
// usable store. The store probe is a later part of the derived store; this stands in
// for its answer about which directories hold which stores.
class FixedStores : public StoreResolver {
 public:
  // The order of the list does not matter, since the lookup takes the longest matching root. Tests
  // add roots and switch them off while they run.
  std::vector<std::pair<std::string, bool>> roots;  // (root, available)
  std::optional<Store> owning_store(const std::string& path) override {
    const std::pair<std::string, bool>* best = nullptr;
    for (const auto& r : roots) {
      // The added slash keeps a root /p from claiming /px/a.pdf, which merely begins with the same
      // letters.
      const bool at_or_above = path == r.first || path.rfind(r.first + "/", 0) == 0;
      if (at_or_above && (best == nullptr || r.first.size() > best->first.size())) best = &r;
    }
    // Availability is looked at after the search, so an unavailable root hides an available one
    // above it. With /p available and /p/docs not, /p/docs/a.pdf has no store while /p/x.pdf still
    // belongs to /p.
    if (best == nullptr || !best->second) return std::nullopt;
    return Store{best->first};
  }
};

using test_support::read_all;
using test_support::write_file;

// Gives each test a project at tmp_/p with an available store, and a user config directory of its
// own at tmp_/home/.kavrirc, where the store key and the lock files end up.
class ConversionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-cc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved so that expected paths can be compared as text and no link above the project
    // disturbs the link checks.
    tmp_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    project_ = tmp_ + "/p";
    // The derived directory has to exist before entries are made below it; .kavri is then narrowed
    // to owner-only whatever the umask gave it.
    fs::create_directories(project_ + "/.kavri/derived");
    ::chmod((project_ + "/.kavri").c_str(), 0700);
    stores_.roots = {{project_, true}};
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    // Runs after each test here, also those that installed no reader, so that a reader set by the
    // sidecar tests does not outlive them.
    install_sidecar_reader(nullptr);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Meant for sources that an available store covers: the expectation records a failure but does
  // not stop the dereference that follows it.
  Entry entry_of(const std::string& source) {
    auto e = entry_for(source, &stores_);
    EXPECT_TRUE(e.has_value()) << source;
    return *e;
  }

  // Publishes `body` for `source` the way publication does: body first, then the
  // metadata with the body digest and the fingerprint captured now.
  Entry publish(const std::string& source, std::string_view body, CacheMeta meta = CacheMeta{}) {
    // The source must already exist, because its bytes and stat are read below. What the caller
    // sets in meta, such as an image generation, is kept, while the digests and the fingerprint
    // are overwritten.
    const Entry e = entry_of(source);
    e.ensure_dir();
    write_file(e.text(), body);
    const auto fp = SourceFingerprint::capture(source);
    EXPECT_TRUE(fp.has_value());
    meta.body_sha256 = rt::digest::sha256_hex(body);
    meta.source_sha256 = rt::digest::sha256_hex(read_all(source));
    meta.source_size = fp->size;
    meta.source_mtime_ns = fp->mtime_ns;
    meta.source_ctime_ns = fp->ctime_ns;
    meta.source_device = fp->device;
    meta.source_inode = fp->inode;
    // The vouch is not filled in here: write_cache_meta works it out from the two digests.
    EXPECT_TRUE(write_cache_meta(e, meta));
    return e;
  }

  // Re-stamps only the fingerprint, as preparation does for unchanged bytes.
  void restamp(const Entry& e) {
    // Starts from the record on disk, so digests, versions and image generation stay as published
    // and the five stat fields alone are renewed. The metadata must be readable at this point.
    CacheMeta meta = *detail::read_meta_file(e.meta());
    const auto fp = SourceFingerprint::capture(e.source);
    meta.source_size = fp->size;
    meta.source_mtime_ns = fp->mtime_ns;
    meta.source_ctime_ns = fp->ctime_ns;
    meta.source_device = fp->device;
    meta.source_inode = fp->inode;
    // A failed ASSERT leaves this helper, not the test that called it; the freshness check after
    // the call then fails in the test itself.
    ASSERT_TRUE(write_cache_meta(e, meta));
  }

  // Sets an exact modification time, 123 ns past the given second, so that tests know the value to
  // expect and need not wait for the clock to move. The kernel sets the change time to the present
  // on such a call, so that field moves too.
  static void bump_mtime(const std::string& path, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string tmp_;
  std::string project_;
  FixedStores stores_;
  fs::path saved_config_dir_;
};

// ---- modes and records ----------------------------------------------------------

TEST(ConversionModes, TiersAndFidelities) {
  // Mode names fold into two tiers and a tier maps to itself. Anything else comes back unchanged.
  // Names are compared exactly, so "Fast" and " fast" are not taken for "fast".
  const std::vector<std::pair<std::string, std::string>> tiers{
      {"fast", "text"},      {"text-only", "text"},          {"normal", "images"}, {"ultra", "images"},
      {"noindex", "images"}, {"image-preserving", "images"}, {"Fast", "Fast"},     {"", ""},
      {"text", "text"},      {"images", "images"},           {" fast", " fast"}};
  for (const auto& [mode, tier] : tiers) EXPECT_EQ(detail::conversion_mode_tier(mode), tier) << mode;

  EXPECT_EQ(conversion_fidelity_for_mode("text"), ConversionFidelity::TEXT_ONLY);
  EXPECT_EQ(conversion_fidelity_for_mode("fast"), ConversionFidelity::TEXT_ONLY);
  EXPECT_EQ(conversion_fidelity_for_mode("images"), ConversionFidelity::IMAGE_PRESERVING);
  EXPECT_EQ(conversion_fidelity_for_mode("noindex"), ConversionFidelity::IMAGE_PRESERVING);
  // Where the tier lookup passes an unknown name through, the fidelity lookup throws and quotes
  // the name, even when it is empty.
  for (const std::string mode : {"Fast", "", "pdf"}) {
    try {
      conversion_fidelity_for_mode(mode);
      ADD_FAILURE() << mode;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported conversion mode: '" + mode + "'");
    }
  }
}

TEST(CacheMetaMatches, FidelityAndVersionsOnly) {
  const CacheMeta images = CacheMeta::expected(ConversionFidelity::IMAGE_PRESERVING);
  const CacheMeta text = CacheMeta::expected(ConversionFidelity::TEXT_ONLY);
  EXPECT_TRUE(images.matches(text));   // a stronger body serves a weaker request
  EXPECT_FALSE(text.matches(images));  // not the other way round
  EXPECT_TRUE(images.matches(images));
  EXPECT_TRUE(text.matches(text));

  // A different cache version or parser contract on the stored side defeats the match even for the
  // weaker text request, which the same record served above.
  CacheMeta old = images;
  old.cache_version = 4;
  EXPECT_FALSE(old.matches(text));
  EXPECT_FALSE(old.matches(images));
  CacheMeta other_parser = images;
  other_parser.parser_contract_version = PARSER_CONTRACT_VERSION + 1;
  EXPECT_FALSE(other_parser.matches(text));

  // None of the fields set here take part in the match, so the record still matches in both
  // directions. Whether the source or body has changed must be decided by other checks.
  CacheMeta different = text;
  different.parse_status = ParseStatus::PARTIAL;
  different.source_size = 10;
  different.source_inode = 3;
  different.body_sha256 = std::string(64, 'a');
  different.source_sha256 = std::string(64, 'b');
  different.image_generation = "g-000000000000000000000000";
  different.augmentation_contract = "abc";
  different.augmentation_refs_hash = "x";
  different.augmentation_image_count = 2;
  different.vouch = "v";
  EXPECT_TRUE(different.matches(text));
  EXPECT_TRUE(text.matches(different));
  // The exact JSON text checked further down has the same sixteen keys, so a new field means
  // changing both places.
  EXPECT_EQ(CacheMeta::field_names().size(), 16u);
}

TEST(ConversionOutcomeUsable, OnlyPresentTextOfPublishedOrReused) {
  // Usable text needs both a good state and a body that is present. An empty string counts as
  // present, so an empty published document is usable, while nullopt is not, whatever the state.
  const std::vector<std::tuple<ConversionState, std::optional<std::string>, bool>> cases{
      {ConversionState::PUBLISHED, "", true},      {ConversionState::REUSED, "body", true},
      {ConversionState::REUSED, std::nullopt, false}, {ConversionState::CONFLICT, "body", false},
      {ConversionState::FAILED, "body", false},    {ConversionState::PUBLISHED, std::nullopt, false}};
  for (const auto& [state, markdown, usable] : cases) {
    ConversionOutcome o;
    o.state = state;
    o.markdown = markdown;
    EXPECT_EQ(o.usable(), usable) << value(state);
  }
}

TEST_F(ConversionCacheTest, CaptureTakesOnlyRegularFilesWithoutFollowingLinks) {
  const std::string file = project_ + "/a.pdf";
  write_file(file, "12345");
  bump_mtime(file, 1700000000);
  const auto fp = SourceFingerprint::capture(file);
  ASSERT_TRUE(fp.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(fp->size, 5);
  // Seconds are scaled to nanoseconds before the 123 is added, giving 1700000000000000123. The LL
  // keeps the product in 64 bits.
  EXPECT_EQ(fp->mtime_ns, 1700000000LL * 1000000000 + 123);
  // The change time cannot be set by a caller, so the expected value is read back from the file.
  EXPECT_EQ(fp->ctime_ns, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(fp->device, static_cast<std::int64_t>(st.st_dev));
  EXPECT_EQ(fp->inode, static_cast<std::int64_t>(st.st_ino));

  fs::create_symlink(file, project_ + "/link.pdf");
  // The fifo has no writer, so a capture that opened it for reading in blocking mode would hang
  // here.
  ASSERT_EQ(::mkfifo((project_ + "/fifo").c_str(), 0600), 0);
  // The last path runs through a regular file and fails with ENOTDIR, not ENOENT. It must give
  // nullopt just like a missing file.
  for (const std::string& p : {project_ + "/missing.pdf", project_, project_ + "/link.pdf", project_ + "/fifo",
                               file + "/below"})
    EXPECT_EQ(SourceFingerprint::capture(p), std::nullopt) << p;

  const CacheMeta unstamped;
  // An unstamped record holds -1 in all five fields. No file has a negative size, so such a record
  // cannot match a real capture.
  EXPECT_EQ(SourceFingerprint::recorded_in(unstamped), (SourceFingerprint{-1, -1, -1, -1, -1}));
  EXPECT_FALSE(fp->matches_meta(unstamped));
  CacheMeta stamped;
  stamped.source_size = fp->size;
  stamped.source_mtime_ns = fp->mtime_ns;
  stamped.source_ctime_ns = fp->ctime_ns + 1;  // same bytes after a metadata change
  stamped.source_device = fp->device;
  stamped.source_inode = fp->inode;
  EXPECT_FALSE(fp->matches_meta(stamped));
  stamped.source_ctime_ns = fp->ctime_ns;
  EXPECT_TRUE(fp->matches_meta(stamped));
}

// ---- metadata file ----------------------------------------------------------------

TEST_F(ConversionCacheTest, MetaWritesExactBytesAndReadsBack) {
  const Entry e = entry_of(project_ + "/docs/r\xc3\xa9port.pdf");
  CacheMeta meta = CacheMeta::expected(ConversionFidelity::TEXT_ONLY);
  meta.parse_status = ParseStatus::PARTIAL;
  meta.source_size = 12;
  // Both times are larger than 2^53, so passing them through a double would alter the last digits
  // and fail the exact comparison below.
  meta.source_mtime_ns = 1700000000123456789;
  meta.source_ctime_ns = 1700000000987654321;
  meta.source_device = 2049;
  meta.source_inode = 77;
  meta.body_sha256 = std::string(64, 'a');
  meta.source_sha256 = std::string(64, 'b');
  meta.image_generation = "g-0123456789abcdef01234567";
  meta.augmentation_contract = "c\xc3\xa9";
  meta.augmentation_image_count = 3;
  meta.vouch = "handed in, never trusted";
  ASSERT_TRUE(write_cache_meta(e, meta));  // creates the entry directory on the way

  // The expected vouch comes from the digests in the record; the text assigned to meta.vouch above
  // must not reach the file. This call reads the key that the write has already used, so the two
  // results agree.
  const std::string vouch = derived_store::entry_vouch(meta.body_sha256, meta.source_sha256);
  // Pins the layout byte for byte: keys in alphabetical order, a space after each colon and comma,
  // and the accented letter as raw UTF-8 instead of an escape.
  const std::string expected =
      "{\"augmentation_contract\": \"c\xc3\xa9\", \"augmentation_image_count\": 3, \"augmentation_refs_hash\": \"\", "
      "\"body_sha256\": \"" + std::string(64, 'a') + "\", \"cache_version\": 5, \"fidelity\": \"text-only\", "
      "\"image_generation\": \"g-0123456789abcdef01234567\", \"parse_status\": \"partial\", "
      "\"parser_contract_version\": 5, \"source_ctime_ns\": 1700000000987654321, \"source_device\": 2049, "
      "\"source_inode\": 77, \"source_mtime_ns\": 1700000000123456789, \"source_sha256\": \"" + std::string(64, 'b') +
      "\", \"source_size\": 12, \"vouch\": \"" + vouch + "\"}";
  EXPECT_EQ(read_all(e.meta()), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(e.meta().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(kavri_wrote(e.meta()));
  // A temporary file left behind by the write would show up here as a second name.
  for (const auto& item : fs::directory_iterator(e.dir())) EXPECT_EQ(item.path().filename(), "meta.json");

  // What is read back equals what was handed in, except for the vouch.
  CacheMeta want = meta;
  want.vouch = vouch;
  EXPECT_EQ(detail::read_meta_file(e.meta()), want);
}

TEST_F(ConversionCacheTest, MetaReaderToleratesOlderRecordsAndRejectsMalformedOnes) {
  const std::string path = project_ + "/meta.json";
  struct Case {
    std::string text;
    std::optional<ConversionFidelity> fidelity;  // none: unreadable
    std::int64_t cache_version = 0;
  };
  // Older records carry a mode instead of a fidelity; it is folded into a tier, so "normal" gives
  // IMAGE_PRESERVING, and a null fidelity falls back to it. As a version, null, false and [] read
  // as 0 and "5" as 5. A value that cannot be turned into a number, such as "big" or [1], makes
  // the whole record unreadable. So do an unknown fidelity or status, a top level that is no
  // object, broken JSON and invalid UTF-8.
  const std::vector<Case> cases{
      {R"({"mode": "normal"})", ConversionFidelity::IMAGE_PRESERVING},
      {R"({"mode": "fast"})", ConversionFidelity::TEXT_ONLY},
      {R"({"fidelity": null, "mode": "ultra"})", ConversionFidelity::IMAGE_PRESERVING},
      {R"({"fidelity": "fast", "cache_version": 5})", ConversionFidelity::TEXT_ONLY, 5},
      {R"({"fidelity": "text-only", "cache_version": null})", ConversionFidelity::TEXT_ONLY, 0},
      {R"({"fidelity": "text-only", "cache_version": false})", ConversionFidelity::TEXT_ONLY, 0},
      {R"({"fidelity": "text-only", "cache_version": []})", ConversionFidelity::TEXT_ONLY, 0},
      {R"({"fidelity": "text-only", "cache_version": "5"})", ConversionFidelity::TEXT_ONLY, 5},
      {R"({})", std::nullopt},
      {R"({"fidelity": "Fast"})", std::nullopt},
      {R"({"fidelity": "text-only", "parse_status": "done"})", std::nullopt},
      {R"({"fidelity": "text-only", "source_size": "big"})", std::nullopt},
      {R"({"fidelity": "text-only", "cache_version": [1]})", std::nullopt},
      {R"(["fidelity", "text-only"])", std::nullopt},
      {R"({"fidelity": "text-only")", std::nullopt},
      {"{\"fidelity\": \"text-only\", \"vouch\": \"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    const auto meta = detail::read_meta_file(path);
    ASSERT_EQ(meta.has_value(), c.fidelity.has_value()) << c.text;
    // Cases that are rightly unreadable have nothing more to compare.
    if (!meta) continue;
    EXPECT_EQ(meta->fidelity, *c.fidelity) << c.text;
    EXPECT_EQ(meta->cache_version, c.cache_version) << c.text;
    // Being readable is not the same as being current: a record with a version other than 5 must
    // fail the match.
    EXPECT_FALSE(meta->matches(CacheMeta::expected(ConversionFidelity::TEXT_ONLY)) && c.cache_version != 5);
  }
  // Missing keys take their defaults.
  write_file(path, R"({"mode": "fast"})");
  const auto sparse = detail::read_meta_file(path);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->parse_status, ParseStatus::COMPLETE);
  // The same -1 that marks an unstamped record, so a sparse record cannot match a real file.
  EXPECT_EQ(sparse->source_inode, -1);
  // Zero differs from the current contract, so a record without this key does not match a current
  // expectation.
  EXPECT_EQ(sparse->parser_contract_version, 0);
  EXPECT_EQ(sparse->body_sha256, "");

  // Collects log records up to the end of the test. They are compared there as one full list, so
  // the silent cases are proved by adding nothing to it.
  rt::log::CaptureSink capture;
  write_file(path, "not json");
  EXPECT_EQ(detail::read_meta_file(path), std::nullopt);
  write_file(path, "{\"mode\": \"fast\xff\"}");  // undecodable bytes read as unreadable: no log line
  EXPECT_EQ(detail::read_meta_file(path), std::nullopt);
  fs::rename(path, project_ + "/real.json");
  // The renamed file still holds the undecodable bytes. It gets a good record, so that the link is
  // the one reason left for refusing it.
  write_file(project_ + "/real.json", R"({"mode": "fast"})");
  fs::create_symlink(project_ + "/real.json", path);
  EXPECT_EQ(detail::read_meta_file(path), std::nullopt);
  EXPECT_EQ(detail::read_meta_file(project_ + "/absent.json"), std::nullopt);  // silently
  std::vector<std::string> messages;
  for (const auto& r : capture.records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Corrupt cache metadata: " + path,
                                                "Refusing symlinked cache metadata: " + path}));
}

TEST_F(ConversionCacheTest, MetaWriteFailsCleanlyWithoutKeyOrSafeDirectory) {
  const Entry e = entry_of(project_ + "/a.pdf");
  // With mode 0644 others can read the key, so it cannot be used and no vouch can be made.
  write_file(tmp_ + "/home/.kavrirc/store.key", std::string(32, 'k'), 0644);
  {
    rt::log::CaptureSink capture;
    EXPECT_FALSE(write_cache_meta(e, CacheMeta{}));
    ASSERT_EQ(capture.records().size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the reason at the end of the message
    // open.
    EXPECT_EQ(capture.records()[0].message.rfind("Cannot vouch for " + e.meta() + ": no usable store key", 0), 0u);
  }
  // The failed write leaves no entry directory behind.
  EXPECT_FALSE(fs::exists(e.dir()));
  ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0600);

  // A symbolic link standing on the entry level: nothing is written through it.
  fs::create_directories(tmp_ + "/elsewhere");
  // The parent, derived, exists from the fixture and the entry level does not exist yet, so the
  // link can take its name.
  fs::create_directory_symlink(tmp_ + "/elsewhere", e.dir());
  rt::log::CaptureSink capture;
  EXPECT_FALSE(write_cache_meta(e, CacheMeta{}));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message.rfind("Failed to create temp file for cache meta: " + e.meta(), 0), 0u);
  // The directory behind the link is real and writable, so a write that followed the link would
  // have left a file in it.
  EXPECT_TRUE(fs::is_empty(tmp_ + "/elsewhere"));
}

TEST_F(ConversionCacheTest, SameSourceBytesHashesOnlyWhenStatsDiffer) {
  const std::string file = project_ + "/n.md";
  write_file(file, "same bytes");
  const auto before = *SourceFingerprint::capture(file);
  const std::string sha = rt::digest::sha256_hex("same bytes");
  // Equal fingerprints settle the question without a digest, so an empty one does no harm here.
  EXPECT_TRUE(same_source_bytes(file, before, before, ""));
  bump_mtime(file, 1600000000);
  const auto touched = *SourceFingerprint::capture(file);
  EXPECT_TRUE(same_source_bytes(file, touched, before, sha));
  // Once the stats differ the digest decides, and an empty recorded digest cannot vouch for the
  // bytes.
  EXPECT_FALSE(same_source_bytes(file, touched, before, ""));
  write_file(file, "SAME BYTES");  // same size, other bytes
  const auto edited = *SourceFingerprint::capture(file);
  EXPECT_FALSE(same_source_bytes(file, edited, before, sha));
  // A source that can no longer be read gives false, not an exception.
  EXPECT_FALSE(same_source_bytes(project_ + "/gone.md", edited, before, sha));
}

// ---- entries, paths and safe writes -------------------------------------------------

TEST_F(ConversionCacheTest, EntryForFindsDeepestAvailableStore) {
  // The source's path below the store root becomes a directory under derived, and the members are
  // fixed names inside it. For docs/report.pdf the body is derived/docs/report.pdf/text.md.
  const Entry e = entry_of(project_ + "/docs/report.pdf");
  EXPECT_EQ(e.text(), project_ + "/.kavri/derived/docs/report.pdf/text.md");
  EXPECT_EQ(e.meta(), project_ + "/.kavri/derived/docs/report.pdf/meta.json");
  EXPECT_EQ(e.images(), project_ + "/.kavri/derived/docs/report.pdf/images");
  EXPECT_EQ(e.vision(), project_ + "/.kavri/derived/docs/report.pdf/vision.md");
  EXPECT_EQ(e.orphaned(), project_ + "/.kavri/derived/docs/report.pdf/orphaned");
  // The path is normalised before the lookup, so both spellings lead to an equal Entry.
  EXPECT_EQ(entry_of(project_ + "/docs/../docs/./report.pdf"), e);

  stores_.roots.push_back({project_ + "/docs", true});
  // The nested store now owns the source, and the relative part shrinks from docs/report.pdf to
  // report.pdf.
  EXPECT_EQ(entry_of(project_ + "/docs/report.pdf").text(), project_ + "/docs/.kavri/derived/report.pdf/text.md");
  stores_.roots.back().second = false;  // the deepest store is not available: no fallback upwards
  EXPECT_EQ(entry_for(project_ + "/docs/report.pdf", &stores_), std::nullopt);

  // A path through a symbolic link names the entry of the path as written.
  fs::create_directories(project_ + "/real");
  fs::create_directory_symlink(project_ + "/real", project_ + "/alias");
  EXPECT_EQ(entry_of(project_ + "/alias/x.pdf").dir(), project_ + "/.kavri/derived/alias/x.pdf");

  // Without a resolver a fresh one is asked; none can find a store yet.
  EXPECT_EQ(cache_path(project_ + "/docs/report.pdf"), std::nullopt);
  EXPECT_EQ(vision_sidecar_path(project_ + "/n.md"), std::nullopt);
  // With no store to be found there is nothing to prune, and the call must return without
  // throwing.
  prune_artifact_dir(project_ + "/docs/report.pdf");
}

TEST_F(ConversionCacheTest, EntryDirectoriesAreRealPrivateAndPruned) {
  const Entry e = entry_of(project_ + "/docs/sub/a.pdf");
  // An entry whose directory does not exist is not sound; ensure_dir has to come first.
  EXPECT_FALSE(e.sound());
  e.ensure_dir();
  EXPECT_TRUE(e.sound());
  struct stat st {};
  // The level between derived and the entry must be owner-only too, not just the last one created.
  for (const std::string& level : {project_ + "/.kavri/derived/docs", e.dir()}) {
    ASSERT_EQ(::lstat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  // Shares the docs level with the first entry. Pruning that entry removes a.pdf and sub and stops
  // at docs, because b.pdf is still there. Pruning the sibling then takes docs as well, but not
  // derived.
  const Entry sibling = entry_of(project_ + "/docs/b.pdf");
  sibling.ensure_dir();
  e.prune();
  EXPECT_FALSE(fs::exists(project_ + "/.kavri/derived/docs/sub"));
  EXPECT_TRUE(fs::exists(sibling.dir()));
  sibling.prune();
  EXPECT_FALSE(fs::exists(project_ + "/.kavri/derived/docs"));
  EXPECT_TRUE(fs::exists(project_ + "/.kavri/derived"));
}

TEST_F(ConversionCacheTest, SoundnessRefusesAnyLinkBelowStateDir) {
  // Each level in turn replaced by a symbolic link to a real directory with the same content.
  const std::vector<std::string> levels{project_ + "/.kavri", project_ + "/.kavri/derived",
                                        project_ + "/.kavri/derived/docs",
                                        project_ + "/.kavri/derived/docs/a.pdf"};
  for (const std::string& level : levels) {
    // Built anew on each pass, because the pass before ended by removing the docs tree.
    const Entry e = entry_of(project_ + "/docs/a.pdf");
    e.ensure_dir();
    ASSERT_TRUE(e.sound());
    const std::string moved = tmp_ + "/moved";
    // The moved directory keeps its content and stays reachable through the link, so a check that
    // followed links would notice no difference.
    fs::rename(level, moved);
    fs::create_directory_symlink(moved, level);
    EXPECT_FALSE(e.sound()) << level;
    // Creation starts at "derived/", so only links from there down stop it.
    if (level != project_ + "/.kavri") {
      EXPECT_THROW(e.ensure_dir(), rt::OSError) << level;
    }
    // fs::remove takes away the link and not the directory behind it, which leaves the name free
    // for moving the original back.
    fs::remove(level);
    fs::rename(moved, level);
    fs::remove_all(project_ + "/.kavri/derived/docs");
  }
}

TEST_F(ConversionCacheTest, InEntryDirValidatesAndRetriesNotFound) {
  // One path has no store pair in it and the other has the pair in the wrong case. Both are
  // refused as bad arguments, and the later check shows that no directory was made for the second.
  for (const std::string& bad : {project_ + "/docs/a.pdf", project_ + "/.KAVRI/derived/a.pdf"}) {
    try {
      in_entry_dir(bad, [](const std::string&) { return 0; });
      ADD_FAILURE() << bad;
    } catch (const rt::OSError& e) {
      EXPECT_EQ(e.error_number(), EINVAL);
      EXPECT_NE(std::string(e.what()).find("not an entry directory: " + bad), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(project_ + "/.KAVRI"));

  const std::string dir = project_ + "/.kavri/derived/docs/a.pdf";
  int calls = 0;
  // The directory is made again before each attempt. The first two calls remove it and report
  // ENOENT as if another process had pruned it; the third returns 42, which is passed through.
  const int result = in_entry_dir(dir, [&](const std::string& d) {
    EXPECT_TRUE(fs::is_directory(d));
    if (++calls < 3) {
      fs::remove(d);  // an empty-directory cleanup raced us
      rt::raise_os_error(ENOENT, d + "/x");
    }
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // The lambda does nothing but throw, so without the written return type it would be deduced as
  // void.
  EXPECT_THROW(in_entry_dir(dir,
                            [&](const std::string& d) -> int {
                              ++calls;
                              rt::raise_os_error(ENOENT, d);
                            }),
               rt::FileNotFoundError);
  // ENOENT is retried until three attempts have been made, and then the last error reaches the
  // caller.
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_THROW(in_entry_dir(dir,
                            [&](const std::string& d) -> int {
                              ++calls;
                              rt::raise_os_error(EACCES, d);
                            }),
               rt::PermissionError);
  // EACCES is no sign of a lost race with a cleanup, so it goes to the caller after the first
  // attempt.
  EXPECT_EQ(calls, 1);
}

TEST_F(ConversionCacheTest, LockPathFollowsNormalizedPathname) {
  // Different spellings of one pathname must lead to one lock file, or two users of the same
  // source would not exclude each other. Letter case still counts as a difference.
  const std::string a = cache_lock_path("/p/docs/a.pdf");
  EXPECT_EQ(cache_lock_path("/p/docs/../docs/a.pdf"), a);
  EXPECT_EQ(cache_lock_path("/p//docs/./a.pdf"), a);
  EXPECT_NE(cache_lock_path("/p/docs/A.pdf"), a);
  const std::string dir = tmp_ + "/home/.kavrirc/locks/source-artifacts/";
  ASSERT_EQ(a.rfind(dir, 0), 0u);
  const std::string name = a.substr(dir.size());
  // The name is the digest of the normalised absolute path, so it has a fixed length and no
  // slashes however deep the source lies.
  EXPECT_EQ(name, rt::digest::sha256_hex("/p/docs/a.pdf") + ".lock");

  const std::string cwd = fs::current_path().string();
  // A relative path is completed from the current directory. That is a setting of the whole
  // process, so it is changed for one call and put back before the comparison. Because tmp_ is
  // canonical, the completed path is the same text as the absolute one.
  fs::current_path(tmp_);
  const std::string relative = cache_lock_path("docs/a.pdf");
  fs::current_path(cwd);
  EXPECT_EQ(relative, cache_lock_path(tmp_ + "/docs/a.pdf"));
  EXPECT_FALSE(fs::exists(dir));  // naming touches nothing
}

TEST_F(ConversionCacheTest, SourceLockIsPrivateAndExcludes) {
  const std::string source = project_ + "/a.pdf";
  {
    // Held until the end of the block, so that the shared locks asked for afterwards do not meet
    // an exclusive one.
    SourceArtifactLock held = source_artifact_lock(source);
    struct stat st {};
    ASSERT_EQ(::lstat(held.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(fs::path(held.path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // flock belongs to the open file description, so a second open in the same process competes
    // just as another process would. LOCK_NB makes it fail at once instead of waiting.
    rt::fsio::UniqueFd other(::open(held.path().c_str(), O_RDONLY));
    EXPECT_NE(::flock(other.get(), LOCK_SH | LOCK_NB), 0);  // another descriptor is kept out
  }
  SourceArtifactLock shared1 = acquire_cache_lock(source, false);
  SourceArtifactLock shared2 = acquire_cache_lock(source, false);  // shared holders coexist
  EXPECT_FALSE(shared1.exclusive());
  rt::fsio::UniqueFd probe(::open(shared1.path().c_str(), O_RDONLY));
  // An exclusive request fails while shared holders remain, although those two did not block each
  // other.
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);

  // A symbolic link at the lock file's name is refused.
  const std::string other_lock = cache_lock_path(project_ + "/b.pdf");
  // The lock directory exists by now from the locks above. The link's target does not exist, so an
  // open that followed the link with O_CREAT would create it, which the last check rules out.
  fs::create_symlink(tmp_ + "/target", other_lock);
  EXPECT_THROW(source_artifact_lock(project_ + "/b.pdf"), rt::OSError);
  EXPECT_FALSE(fs::exists(tmp_ + "/target"));
}

TEST_F(ConversionCacheTest, EnsureRealDirectoryAndImageSaving) {
  fs::create_directories(tmp_ + "/real");
  fs::create_directory_symlink(tmp_ + "/real", tmp_ + "/dirlink");
  write_file(tmp_ + "/plain", "x");
  {
    rt::log::CaptureSink capture;
    EXPECT_TRUE(detail::ensure_real_directory(tmp_ + "/new"));
    // Asking again for a directory that is already there succeeds and adds no log record.
    EXPECT_TRUE(detail::ensure_real_directory(tmp_ + "/new"));
    EXPECT_FALSE(detail::ensure_real_directory(tmp_ + "/dirlink"));
    EXPECT_FALSE(detail::ensure_real_directory(tmp_ + "/plain"));
    // A missing parent is thrown as not found, unlike a wrong kind of file, which is logged and
    // gives false.
    EXPECT_THROW(detail::ensure_real_directory(tmp_ + "/missing/child"), rt::FileNotFoundError);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].message, "Refusing non-directory artifact path: " + tmp_ + "/dirlink");
    EXPECT_EQ(capture.records()[1].message, "Refusing non-directory artifact path: " + tmp_ + "/plain");
  }
  const std::string staging = tmp_ + "/staging";
  rt::log::CaptureSink capture;
  // A generated name must be one plain component, so empty, dot and slash forms are refused with
  // one record for each; the second of them is compared below.
  for (const std::string name : {"", ".", "..", "a/b.png", "../x.png"})
    EXPECT_EQ(save_image_to_dir(staging, name, "png"), std::nullopt) << name;
  EXPECT_EQ(capture.records()[1].message, "Refusing unsafe generated image name: '.'");
  // The refusals come before the staging directory is made.
  EXPECT_FALSE(fs::exists(staging));

  EXPECT_EQ(save_image_to_dir(staging, "img.png", "PNGDATA"), staging + "/img.png");
  EXPECT_EQ(read_all(staging + "/img.png"), "PNGDATA");
  EXPECT_EQ(save_image_to_dir(staging, "img.png", "NEW"), staging + "/img.png");  // over a regular file
  EXPECT_EQ(read_all(staging + "/img.png"), "NEW");

  fs::create_symlink(tmp_ + "/plain", staging + "/link.png");
  // An existing regular file may be replaced, as above, but a link at the same place is refused.
  // The file behind it keeps its content.
  EXPECT_EQ(save_image_to_dir(staging, "link.png", "EVIL"), std::nullopt);
  EXPECT_EQ(read_all(tmp_ + "/plain"), "x");
  // Here the parent of the staging directory is missing. The image call turns this into nullopt
  // and a log record, where ensure_real_directory throws.
  EXPECT_EQ(save_image_to_dir(tmp_ + "/gone/staging", "a.png", "x"), std::nullopt);
  EXPECT_EQ(capture.records().back().message, "Image staging directory vanished: " + tmp_ + "/gone/staging");
}

TEST_F(ConversionCacheTest, KavriWroteTrustsOnlyPrivateFilesOfThisUser) {
  write_file(tmp_ + "/m600", "x", 0600);
  write_file(tmp_ + "/m400", "x", 0400);
  write_file(tmp_ + "/m644", "x", 0644);
  write_file(tmp_ + "/m700", "x", 0700);
  // The group execute bit is enough to fail the check; the owner's bits may be anything readable,
  // as 0400 and 0700 show.
  write_file(tmp_ + "/m610", "x", 0610);
  fs::create_symlink(tmp_ + "/m600", tmp_ + "/link");
  EXPECT_TRUE(kavri_wrote(tmp_ + "/m600"));
  EXPECT_TRUE(kavri_wrote(tmp_ + "/m400"));
  EXPECT_TRUE(kavri_wrote(tmp_ + "/m700"));
  EXPECT_FALSE(kavri_wrote(tmp_ + "/m644"));
  EXPECT_FALSE(kavri_wrote(tmp_ + "/m610"));
  // The target has mode 0600 and would pass by its own name.
  EXPECT_FALSE(kavri_wrote(tmp_ + "/link"));
  EXPECT_FALSE(kavri_wrote(tmp_ + "/missing"));
  EXPECT_FALSE(kavri_wrote(tmp_));
  if (::geteuid() == 0) {  // only root can hand a file to another user
    write_file(tmp_ + "/theirs", "x", 0600);
    ASSERT_EQ(::chown((tmp_ + "/theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(kavri_wrote(tmp_ + "/theirs"));
  }
  // This helper looks at the kind of file and not at its mode, so 0644 passes while a link still
  // fails.
  EXPECT_TRUE(detail::regular_file(tmp_ + "/m644"));
  EXPECT_FALSE(detail::regular_file(tmp_ + "/link"));
}

// ---- freshness of derived text --------------------------------------------------------

TEST_F(ConversionCacheTest, PublishedTextIsFreshUntilTheSourceChanges) {
  const std::string source = project_ + "/docs/report.pdf";
  write_file(source, "%PDF bytes");
  const Entry e = publish(source, "# Report\n");
  EXPECT_TRUE(is_cache_fresh(source, &e));
  EXPECT_TRUE(has_fresh_text_cache(source, &e));
  EXPECT_FALSE(is_cache_fresh(source));  // the default resolver finds no store

  bump_mtime(source, 1500000000);  // touched: same bytes, new stat
  // Freshness compares the recorded stat and does not fall back to the digest, so even unchanged
  // bytes are stale until the record is stamped again.
  EXPECT_FALSE(is_cache_fresh(source, &e));
  restamp(e);
  EXPECT_TRUE(is_cache_fresh(source, &e));

  // Replaced atomically with the same bytes: a new inode.
  write_file(source + ".new", "%PDF bytes");
  // Renaming over the source also brings the new file's own times, so the fingerprint differs in
  // more than the inode.
  fs::rename(source + ".new", source);
  EXPECT_FALSE(is_cache_fresh(source, &e));
  restamp(e);
  EXPECT_TRUE(is_cache_fresh(source, &e));

  fs::remove(source);
  EXPECT_FALSE(is_cache_fresh(source, &e));
  write_file(tmp_ + "/outside.pdf", "%PDF bytes");
  fs::create_symlink(tmp_ + "/outside.pdf", source);  // a source that is itself a link
  // The bytes behind the link equal the published ones, but a fingerprint is taken of regular
  // files and not of links.
  EXPECT_FALSE(is_cache_fresh(source, &e));
}

TEST_F(ConversionCacheTest, FreshnessRefusesUntrustedEntryShapes) {
  const std::string source = project_ + "/a.pdf";
  write_file(source, "pdf");
  // Each case breaks one thing in an entry that was fresh a moment before.
  struct Case {
    std::string name;
    std::function<void(const Entry&)> damage;
  };
  // Edits go through write_cache_meta, so the record stays well formed with a vouch for its own
  // digests, and the edited field is what the check meets.
  const auto set_meta = [this](const Entry& e, const std::function<void(CacheMeta&)>& edit) {
    CacheMeta m = *detail::read_meta_file(e.meta());
    edit(m);
    ASSERT_TRUE(write_cache_meta(e, m));
  };
  const std::vector<Case> cases{
      {"no meta", [](const Entry& e) { fs::remove(e.meta()); }},
      {"text is a link",
       [this](const Entry& e) {
         write_file(tmp_ + "/t.md", "x");
         fs::remove(e.text());
         fs::create_symlink(tmp_ + "/t.md", e.text());
       }},
      {"meta is a link",
       [this](const Entry& e) {
         // The metadata behind the link is the untouched original, so its content gives no reason
         // for the refusal.
         fs::rename(e.meta(), tmp_ + "/m.json");
         fs::create_symlink(tmp_ + "/m.json", e.meta());
       }},
      {"orphan mark", [](const Entry& e) { write_file(e.orphaned(), "1700000000"); }},
      {"dangling orphan link", [this](const Entry& e) { fs::create_symlink(tmp_ + "/nothing", e.orphaned()); }},
      {"cache_version 4", [&](const Entry& e) { set_meta(e, [](CacheMeta& m) { m.cache_version = 4; }); }},
      {"parser contract 4", [&](const Entry& e) { set_meta(e, [](CacheMeta& m) { m.parser_contract_version = 4; }); }},
      {"capital digest",
       [&](const Entry& e) { set_meta(e, [](CacheMeta& m) { m.body_sha256 = std::string(64, 'A'); }); }},
      {"short digest",
       [&](const Entry& e) { set_meta(e, [](CacheMeta& m) { m.body_sha256 = std::string(63, 'a'); }); }},
      {"missing generation",
       [&](const Entry& e) {
         // The generation name has the right form, but no such directory exists under images.
         set_meta(e, [](CacheMeta& m) { m.image_generation = "g-0123456789abcdef01234567"; });
       }},
      {"bad generation name", [&](const Entry& e) { set_meta(e, [](CacheMeta& m) { m.image_generation = "g-1"; }); }},
      {"images is a link",
       [&](const Entry& e) {
         // The named generation does exist behind the link, which leaves the link at images as the
         // reason for the refusal.
         fs::create_directories(tmp_ + "/imgs/g-0123456789abcdef01234567");
         fs::create_directory_symlink(tmp_ + "/imgs", e.images());
         set_meta(e, [](CacheMeta& m) { m.image_generation = "g-0123456789abcdef01234567"; });
       }},
      {"entry dir is a link",
       [this](const Entry& e) {
         // The complete entry stays readable through the link, so a check of the members alone
         // would accept it.
         fs::rename(e.dir(), tmp_ + "/entry");
         fs::create_directory_symlink(tmp_ + "/entry", e.dir());
       }},
  };
  for (const Case& c : cases) {
    const Entry e = publish(source, "body");
    // Shows that the entry was fresh before the damage, so the failures after it are due to the
    // case.
    ASSERT_TRUE(is_cache_fresh(source, &e));
    c.damage(e);
    EXPECT_FALSE(is_cache_fresh(source, &e)) << c.name;
    EXPECT_FALSE(has_fresh_text_cache(source, &e)) << c.name;
    // Clears the entry for the next publish. If a case turned the entry directory into a link,
    // remove_all takes just the link, and the moved directory is cleared by the next line.
    fs::remove_all(project_ + "/.kavri/derived/a.pdf");
    for (const char* p : {"/t.md", "/m.json", "/imgs", "/entry"}) fs::remove_all(tmp_ + p);
  }
}

TEST_F(ConversionCacheTest, ImageGenerationsAndEmptyBodies) {
  const std::string source = project_ + "/deck.pptx";
  write_file(source, "pptx");
  CacheMeta with_images;
  with_images.image_generation = "g-0123456789abcdef01234567";
  const Entry e = publish(source, "![](images/g-0123456789abcdef01234567/1.png)", with_images);
  // The metadata names a generation whose directory has not been made yet, so the text would point
  // at images that are missing.
  EXPECT_FALSE(is_cache_fresh(source, &e));
  fs::create_directories(e.images() + "/g-0123456789abcdef01234567");
  // The directory is empty and the entry is fresh all the same: the generation directory is
  // checked, not the images the body refers to.
  EXPECT_TRUE(is_cache_fresh(source, &e));

  const std::string empty_source = project_ + "/empty.docx";
  write_file(empty_source, "docx");
  const Entry empty = publish(empty_source, "");
  // An empty body can be a correct result and counts as fresh, but there is no text to hand out,
  // so the text check says no.
  EXPECT_TRUE(is_cache_fresh(empty_source, &empty));
  EXPECT_FALSE(has_fresh_text_cache(empty_source, &empty));
  EXPECT_FALSE(fs::exists(empty.images()));  // no generation, no images directory needed
}

// ---- freshness of vision sidecars ------------------------------------------------------

// The sidecar module is not part of this build: its file format is read by a small
// JSON stand-in with the header fields the freshness rules look at.
std::optional<VisionSidecar> read_test_sidecar(const std::string& path) {
  // A file that cannot be opened reads as no sidecar.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns parse exceptions off. Bad input then gives a discarded value, which is
  // not an object and ends in nullopt.
  const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  VisionSidecar s;
  // Missing keys take the current format, empty text or -1, the value of an unstamped field. A key
  // of the wrong type would make value() throw, so tests that edit a header must keep its types.
  s.sidecar_model_epoch = j.value("sidecar_model_epoch", SIDECAR_FORMAT_VERSION);
  s.md_name = j.value("md", "");
  s.augmentation_contract = j.value("augmentation_contract", "");
  s.source_sha256 = j.value("source_sha256", "");
  s.source_size = j.value("source_size", std::int64_t{-1});
  s.source_mtime_ns = j.value("source_mtime_ns", std::int64_t{-1});
  s.source_ctime_ns = j.value("source_ctime_ns", std::int64_t{-1});
  s.source_device = j.value("source_device", std::int64_t{-1});
  s.source_inode = j.value("source_inode", std::int64_t{-1});
  return s;
}

// Adds a Markdown source and a sidecar reader to the project. The inherited teardown clears the
// reader again.
class VisionSidecarTest : public ConversionCacheTest {
 protected:
  void SetUp() override {
    // Must run first, because it creates the temporary tree and sets project_, which the path
    // below is built from.
    ConversionCacheTest::SetUp();
    install_sidecar_reader(read_test_sidecar);
    md_ = project_ + "/notes/note.md";
    write_file(md_, "# Note\n![](a.png)\n");
  }
  // Writes a sidecar that matches the source as it stands now. The edit runs on the finished
  // header just before it is written, so a test can change one field and leave the rest correct.
  Entry write_sidecar(std::function<void(nlohmann::json&)> edit = nullptr) {
    const Entry e = entry_of(md_);
    e.ensure_dir();
    const auto fp = *SourceFingerprint::capture(md_);
    // "md" holds the bare file name, not the path, which is how a sidecar moved to another source
    // can be told apart.
    nlohmann::json j{{"sidecar_model_epoch", SIDECAR_FORMAT_VERSION},
                     {"md", "note.md"},
                     {"augmentation_contract", "0123456789ab"},
                     {"source_sha256", rt::digest::sha256_hex(read_all(md_))},
                     {"source_size", fp.size},
                     {"source_mtime_ns", fp.mtime_ns},
                     {"source_ctime_ns", fp.ctime_ns},
                     {"source_device", fp.device},
                     {"source_inode", fp.inode}};
    if (edit) edit(j);
    write_file(e.vision(), j.dump());
    return e;
  }
  std::string md_;
};

TEST_F(VisionSidecarTest, FreshSidecarAndItsStates) {
  const Entry e = write_sidecar();
  // With nullopt no particular contract is asked for, and one that is present is enough.
  EXPECT_TRUE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
  EXPECT_TRUE(has_fresh_vision_sidecar(md_, "0123456789ab", &e));
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, "ffffffffffff", &e));
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "fresh");
  EXPECT_EQ(vision_sidecar_state(md_, "ffffffffffff", &e), "outdated");
  // The state check has no such "any contract" reading: nullopt does not equal the recorded
  // contract, so the sidecar is outdated.
  EXPECT_EQ(vision_sidecar_state(md_, std::nullopt, &e), "outdated");

  bump_mtime(md_, 1400000000);  // same bytes under a new stat
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
  // The digest still matches, so the description is valid and a renewed stat would make it fresh
  // again.
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "restampable");

  write_file(md_, "# NOTE\n![](a.png)\n");  // edited, same size
  // The size is the same but the digest is not, so stamping alone cannot help.
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "outdated");
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
}

TEST_F(VisionSidecarTest, OrphanedEntryIsNotFreshButRestampable) {
  const Entry e = write_sidecar();
  // The link points at nothing, yet the mark counts: the presence of the name is what matters, not
  // a readable file behind it.
  fs::create_symlink(tmp_ + "/nothing", e.orphaned());
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
  // The source and the contract still match, so the orphan mark costs the entry its freshness but
  // not its usefulness.
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "restampable");
}

TEST_F(VisionSidecarTest, HeaderMismatchesAreOutdated) {
  // The source is unchanged in all three cases, so the stat and the digest agree and the edited
  // header field alone decides.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> cases{
      {"format 3", [](nlohmann::json& j) { j["sidecar_model_epoch"] = 3; }},
      {"moved file", [](nlohmann::json& j) { j["md"] = "other.md"; }},
      {"other contract", [](nlohmann::json& j) { j["augmentation_contract"] = "ffffffffffff"; }},
  };
  for (const auto& [name, edit] : cases) {
    const Entry e = write_sidecar(edit);
    EXPECT_FALSE(has_fresh_vision_sidecar(md_, "0123456789ab", &e)) << name;
    EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "outdated") << name;
  }
  // An empty contract separates the two checks, as the next two lines show.
  const Entry e = write_sidecar([](nlohmann::json& j) { j["augmentation_contract"] = ""; });
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));  // never fresh without a contract
  EXPECT_EQ(vision_sidecar_state(md_, "", &e), "fresh");           // compared as it is
}

TEST_F(VisionSidecarTest, UnreadableSidecarsAndSourcesGiveNoState) {
  Entry e = write_sidecar();
  fs::rename(e.vision(), tmp_ + "/v.md");
  // The sidecar's content is intact behind the link. It gives no state at all, which differs from
  // "outdated", where a sidecar was read and found not to match.
  fs::create_symlink(tmp_ + "/v.md", e.vision());
  EXPECT_EQ(detail::read_vision(e), std::nullopt);
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), std::nullopt);
  fs::remove(e.vision());

  e = write_sidecar();
  // This time the link stands one level above the entry directory, while vision.md itself is a
  // regular file.
  const std::string notes = project_ + "/.kavri/derived/notes";
  fs::rename(notes, tmp_ + "/notes-moved");
  fs::create_directory_symlink(tmp_ + "/notes-moved", notes);  // the entry reached through a link
  EXPECT_EQ(detail::read_vision(e), std::nullopt);
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), std::nullopt);
  // Removes the link before the real directory is moved back to its name.
  fs::remove(notes);
  fs::rename(tmp_ + "/notes-moved", notes);

  // Shows that the entry is in order again, so the nullopt that follows comes from the missing
  // reader.
  ASSERT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), "fresh");
  install_sidecar_reader(nullptr);  // no sidecar parser: nothing reads as a sidecar
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), std::nullopt);
  install_sidecar_reader(read_test_sidecar);

  fs::remove(md_);
  EXPECT_FALSE(has_fresh_vision_sidecar(md_, std::nullopt, &e));
  // The sidecar can still be read here, but without a source there is nothing to compare it with.
  EXPECT_EQ(vision_sidecar_state(md_, "0123456789ab", &e), std::nullopt);
}

// ---- artifact recognition -----------------------------------------------------------------

TEST(ArtifactRecognition, ClassifiesEntryMembersAndLegacyForms) {
  using Kind = std::optional<std::string>;
  // The kind depends on member and owner together. Text and metadata count for convertible owners
  // such as report.pdf and not for note.md, vision.md counts for Markdown, and orphaned for both
  // and for main.py. The owner's extension may be in any case, but member and store names must
  // match exactly. A trailing slash after text.md is accepted here, although entry_owner gives
  // nullopt for it. Paths inside images are not members.
  const std::vector<std::pair<std::string, Kind>> cases{
      {"/p/.kavri/derived/docs/report.pdf/text.md", "text_cache"},
      {"/p/.kavri/derived/docs/report.pdf/meta.json", "meta"},
      {"/p/.kavri/derived/notes/note.md/vision.md", "vision_sidecar"},
      {"/p/.kavri/derived/notes/note.md/orphaned", "orphaned"},
      {"/p/.kavri/derived/src/main.py/orphaned", "orphaned"},
      {"/p/.kavri/derived/notes/note.md/text.md", std::nullopt},
      {"/p/.kavri/derived/notes/note.md/meta.json", std::nullopt},
      {"/p/.kavri/derived/docs/report.pdf/vision.md", std::nullopt},
      {"/p/.kavri/derived/docs/report.pdf/images/g-0123456789abcdef01234567/1.png", std::nullopt},
      {"/p/.kavri/derived/docs/REPORT.PDF/text.md", "text_cache"},
      {"/p/.kavri/derived/docs/report.pdf/TEXT.MD", std::nullopt},
      {"/p/.KAVRI/derived/docs/report.pdf/text.md", std::nullopt},
      {"/p/.kavri/derived/docs/report.pdf/text.md/", "text_cache"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/p/.kavri/derived/a/.kavri/derived/x.pdf/text.md", "text_cache"},
      {"/p/.kavri.bak/derived/x.pdf/text.md", std::nullopt},
      {"docs\\.kavri.d\\a.pdf.kavri.meta.json", std::nullopt},
      // legacy forms
      {".report.pdf.kavri.md", "legacy"},
      {"report.pdf.kavri.md", "legacy"},
      {".report.pdf.kavri.meta.json", "legacy"},
      {"docs/.kavri.d/report.pdf.kavri.meta.json", "legacy"},
      {"docs/.kavri.d/report.pdf.kavri.md", "legacy"},
      {"docs/.kavri.d/note.md.kavri.vision.md", "legacy"},
      {".report.pdf.kavri.lock", "legacy"},
      {".note.md.kavri.lock", "legacy"},
      {".note.md.kavri.vision.md", "legacy"},
      {".report.pdf.kavri.images", "legacy"},
      {"docs/.report.pdf.kavri.md.0123456789abcdef.kavri.backup", "legacy"},
      {"docs/.kavri.d/report.pdf.kavri.meta.json.0123456789abcdef.kavri.backup", "legacy"},
      {"any/where/tmpab_9xyz0.kavri.tmp", "legacy"},
      {"tmpabcdefgh.kavri.vision.tmp", "legacy"},
      {".REPORT.PDF.KAVRI.MD", "legacy"},
      {".pdf.kavri.md", "legacy"},
      {"docs/.kavri.d/report.pdf.kavri.lock", std::nullopt},
      {"report.pdf.kavri.meta.json", std::nullopt},
      {"report.pdf.kavri.images", std::nullopt},
      {"notes.kavri.md", std::nullopt},
      {"data.kavri.tmp", std::nullopt},
      {"tmpabcdefg.kavri.tmp", std::nullopt},
      {"report.txt.kavri.md", std::nullopt},
      {".report.pdf.kavri.md.0123456789abcde.kavri.backup", std::nullopt},
      {".report.pdf.kavri.backup", std::nullopt},
      {"docs/.KAVRI.D/report.pdf.kavri.meta.json", std::nullopt},
      {"docs/.kavri.d", std::nullopt},
      {"docs/.report.pdf.kavri.images/g-1/1.png", std::nullopt},
  };
  // Legacy names are strict in their lengths: a backup needs sixteen hex digits, so fifteen fail,
  // and a temporary name needs eight characters after "tmp", so seven fail. Outside .kavri.d the
  // metadata and images forms need a leading dot, while the .kavri.md form also works without one.
  for (const auto& [path, kind] : cases) EXPECT_EQ(derived_artifact_kind(path), kind) << path;
  EXPECT_TRUE(is_derived_markdown("/p/.kavri/derived/docs/report.pdf/text.md"));
  // The narrower checks know the current layout alone; the same kinds of file in a .kavri.d
  // directory are legacy.
  EXPECT_FALSE(is_derived_markdown("docs/.kavri.d/report.pdf.kavri.md"));
  EXPECT_TRUE(is_vision_sidecar("/p/.kavri/derived/notes/note.md/vision.md"));
  EXPECT_FALSE(is_vision_sidecar("notes/.kavri.d/note.md.kavri.vision.md"));
  EXPECT_TRUE(is_legacy_artifact("notes/.kavri.d/note.md.kavri.vision.md"));
}

TEST(ArtifactRecognition, MapsMembersBackToOwners) {
  // A path that is not the text member of an entry comes back unchanged, so callers can pass in
  // ordinary paths. The owner's type is not looked at: note.md/text.md maps back to note.md
  // although it has no artifact kind.
  const std::vector<std::pair<std::string, std::string>> text_owner{
      {"/p/.kavri/derived/docs/report.pdf/text.md", "/p/docs/report.pdf"},
      {"/p/.kavri/derived/notes/note.md/text.md", "/p/notes/note.md"},
      {"docs/.kavri/derived/a.pdf/text.md", "docs/a.pdf"},
      {".kavri/derived/a.pdf/text.md", "a.pdf"},
      {"/.kavri/derived/x.pdf/text.md", "/x.pdf"},
      {"/p/.kavri/derived/docs/report.pdf/text.md/", "/p/.kavri/derived/docs/report.pdf/text.md/"},
      {"/p/.kavri/derived/docs/report.pdf/meta.json", "/p/.kavri/derived/docs/report.pdf/meta.json"},
      {"/p/docs/report.pdf", "/p/docs/report.pdf"},
  };
  for (const auto& [path, owner] : text_owner) EXPECT_EQ(original_path_from_cache(path), owner) << path;
  // The counterpart for vision.md leaves a text.md path unchanged.
  EXPECT_EQ(vision_original_path("/p/.kavri/derived/notes/note.md/vision.md"), "/p/notes/note.md");
  EXPECT_EQ(vision_original_path("/p/.kavri/derived/notes/note.md/text.md"),
            "/p/.kavri/derived/notes/note.md/text.md");
}

TEST(ArtifactRecognition, ArtifactPathComponents) {
  using Parts = std::vector<std::string>;
  // Takes a path already split into components and also finds artifacts among its parents: 1.png
  // inside .report.pdf.kavri.images counts, although derived_artifact_kind gives nullopt for such
  // a path. A bare .kavri or its store.json does not count, because the pair .kavri and derived is
  // needed.
  const std::vector<std::pair<Parts, bool>> cases{
      {{".kavri", "derived"}, true},
      {{"docs", ".kavri.d"}, true},
      {{"docs", ".kavri.d", "report.pdf.kavri.md"}, true},
      {{"docs", ".REPORT.PDF.KAVRI.MD"}, true},
      {{"p", ".kavri", "derived", "docs", "report.pdf", "images", "g-1", "1.png"}, true},
      {{"docs", ".report.pdf.kavri.images", "g-1", "1.png"}, true},
      {{"docs", "tmpabcdefgh.kavri.tmp"}, true},
      {{"docs", ".KAVRI.D", "report.pdf.kavri.meta.json"}, false},
      {{"docs", "report.pdf.kavri.meta.json"}, false},
      {{"notes.kavri.md"}, false},
      {{".kavri", "store.json"}, false},
      {{".kavri"}, false},
      {{}, false},
  };
  for (const auto& [parts, want] : cases) {
    std::string joined;
    // The bar shows the component boundaries in a failure message; the check itself gets the
    // separate parts.
    for (const auto& p : parts) joined += p + "|";
    EXPECT_EQ(is_artifact_path(parts), want) << joined;
  }
}

TEST(ArtifactRecognition, TypeAndExtensionSets) {
  // The full set is the union of the two sets below, nine binary extensions and two that can be
  // read as they are, which makes eleven. An addition belongs in one of those and here.
  EXPECT_EQ(CONVERTIBLE_EXTENSIONS(),
            (NameSet{"csv", "doc", "docx", "htm", "html", "pdf", "ppt", "pptx", "tsv", "xls", "xlsx"}));
  EXPECT_EQ(BINARY_CONVERTIBLE_EXTENSIONS(),
            (NameSet{"doc", "docx", "htm", "html", "pdf", "ppt", "pptx", "xls", "xlsx"}));
  EXPECT_EQ(NATIVE_READABLE_CONVERTIBLE_EXTENSIONS(), (NameSet{"csv", "tsv"}));
  EXPECT_EQ(CONVERTIBLE_TYPES().size(), 6u);
  EXPECT_TRUE(needs_conversion("csv"));
  EXPECT_TRUE(needs_conversion("pdf"));
  for (const char* t : {"markdown", "text", "code", "jsonl", ""}) EXPECT_FALSE(needs_conversion(t)) << t;
  // A leading dot counts as the start of an extension, unlike in std::filesystem, where .bashrc
  // has none. A dot in a directory name does not count, and the result is in lower case.
  EXPECT_EQ(detail::extension("/a/.bashrc"), "bashrc");
  EXPECT_EQ(detail::extension("/a.b/README"), "");
  EXPECT_EQ(detail::extension("x/Report.PDF"), "pdf");
}

TEST(ArtifactRecognition, MainUniverseExcludeArgs) {
  const std::string d = "{csv,doc,docx,htm,html,pdf,ppt,pptx,tsv,xls,xlsx}";
  std::string hex16, rand8;
  // Globs have no repeat count, so a run of sixteen hex digits is written as sixteen character
  // classes, and the temporary names use eight.
  for (int i = 0; i < 16; ++i) hex16 += "[0-9a-f]";
  for (int i = 0; i < 8; ++i) rand8 += "[a-z0-9_]";
  // Directory patterns use --glob, which minds letter case, and file name patterns use --iglob,
  // which does not. This agrees with the recognition tests, where .KAVRI is no store but
  // .REPORT.PDF.KAVRI.MD is legacy. The lock pattern adds md to the extensions, since notes have
  // legacy locks too.
  const std::vector<std::string> expected{
      "--glob",  "!**/.kavri/derived",
      "--glob",  "!**/.kavri.d",
      "--iglob", "!**/.*." + d + ".kavri.md",
      "--iglob", "!**/.*.md.kavri.vision.md",
      "--iglob", "!**/.*." + d + ".kavri.meta.json",
      "--iglob", "!**/.*." + d + ".kavri.images",
      "--iglob", "!**/.*.{csv,doc,docx,htm,html,md,pdf,ppt,pptx,tsv,xls,xlsx}.kavri.lock",
      "--iglob", "!**/.*." + d + ".kavri.{md,meta.json}." + hex16 + ".kavri.backup",
      "--iglob", "!**/tmp" + rand8 + ".kavri.tmp",
      "--iglob", "!**/tmp" + rand8 + ".kavri.vision.tmp",
      "--iglob", "!**/[!.]*." + d + ".kavri.md",
  };
  std::vector<std::string> first = main_universe_exclude_args();
  EXPECT_EQ(first, expected);
  first.push_back("--extra");
  // The first result was changed by its caller; a second call must still give the plain list.
  EXPECT_EQ(main_universe_exclude_args(), expected);
}

TEST(ArtifactRecognition, RipgrepLeavesEveryArtifactOutEvenAgainstUserGlobs) {
  std::string tmpl = (fs::temp_directory_path() / "kavri-rg-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  // Each of these matches one of the globs passed to rg below, so it would be listed if the
  // exclusions did not win.
  const std::vector<std::string> artifacts{
      ".kavri/derived/docs/report.pdf/text.md", "docs/.kavri.d/report.pdf.kavri.md",
      "docs/.report.pdf.kavri.md",              "docs/report.pdf.kavri.md",
      "docs/.REPORT.PDF.KAVRI.MD",              "notes/.note.md.kavri.vision.md",
      "docs/tmpabcdefgh.kavri.tmp",             "docs/.report.pdf.kavri.md.0123456789abcdef.kavri.backup"};
  // These must survive. notes.kavri.md looks like an artifact but has no convertible extension
  // before .kavri, and .hidden.md merely begins with a dot.
  const std::vector<std::string> sources{"docs/notes.md", "docs/notes.kavri.md", ".hidden.md"};
  for (const auto& p : artifacts) write_file(root + "/" + p, "needle\n");
  for (const auto& p : sources) write_file(root + "/" + p, "needle\n");

  // --hidden and --no-ignore switch off rg's own filters, so that the globs alone decide what is
  // left out. The program must be on the path for this test.
  std::vector<std::string> argv{"rg", "--files-with-matches", "--hidden", "--no-ignore", "--glob", "*.md",
                                "--glob", "*.tmp", "--glob", "*.backup"};
  const std::vector<std::string> exclude = main_universe_exclude_args();
  // The exclusions have to follow the user's globs, because in rg the last matching glob wins.
  // Placed first, they would be overruled by *.md.
  argv.insert(argv.end(), exclude.begin(), exclude.end());
  argv.insert(argv.end(), {"needle", "."});
  rt::process::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = root;
  const rt::process::RunResult run = rt::process::run(spawn);
  std::vector<std::string> found;
  std::stringstream out(run.stdout_data);
  // Drops the "./" that rg puts before names when it searches ".", so that the result compares
  // with plain relative paths.
  for (std::string line; std::getline(out, line);) found.push_back(line.substr(line.rfind("./", 0) == 0 ? 2 : 0));
  // rg searches in parallel and its order is not fixed, so the names are sorted before the
  // comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".hidden.md", "docs/notes.kavri.md", "docs/notes.md"}));
  fs::remove_all(root);
}

TEST(LegacyForms, ListsPathsOfOneSource) {
  // The paths come in a fixed order: the .kavri.d forms, the dotted siblings, then the plain
  // sibling. The source's own letter case is kept in each name.
  EXPECT_EQ(legacy_artifact_paths("/p/docs/Report.PDF"),
            (std::vector<std::string>{"/p/docs/.kavri.d/Report.PDF.kavri.md", "/p/docs/.kavri.d/Report.PDF.kavri.meta.json",
                                      "/p/docs/.kavri.d/Report.PDF.kavri.images", "/p/docs/.Report.PDF.kavri.md",
                                      "/p/docs/.Report.PDF.kavri.meta.json", "/p/docs/.Report.PDF.kavri.images",
                                      "/p/docs/Report.PDF.kavri.md"}));
  // A Markdown source has vision sidecars alone, and a source that is neither Markdown nor
  // convertible has no legacy paths.
  EXPECT_EQ(legacy_artifact_paths("/p/notes/note.md"),
            (std::vector<std::string>{"/p/notes/.kavri.d/note.md.kavri.vision.md", "/p/notes/.note.md.kavri.vision.md"}));
  EXPECT_TRUE(legacy_artifact_paths("/p/src/main.py").empty());
  EXPECT_TRUE(legacy_artifact_paths("/p/README").empty());
  const auto bare = legacy_artifact_paths("report.pdf");
  // Stops the test on a wrong count, since front and back need a list that is not empty.
  ASSERT_EQ(bare.size(), 7u);
  // A source without a directory part gives names without one, with no "./" or "/" in front.
  EXPECT_EQ(bare.front(), ".kavri.d/report.pdf.kavri.md");
  EXPECT_EQ(bare.back(), "report.pdf.kavri.md");
  // For a source directly under "/" the join must not produce a double slash.
  EXPECT_EQ(legacy_artifact_paths("/report.pdf").front(), "/.kavri.d/report.pdf.kavri.md");
  EXPECT_EQ(legacy_artifact_paths("/report.pdf")[3], "/.report.pdf.kavri.md");
  // Every listed path is recognised as legacy.
  for (const auto& p : legacy_artifact_paths("/p/docs/Report.PDF")) EXPECT_TRUE(is_legacy_artifact(p)) << p;

  // Here the four container names are composed for a source of any type: main.py gets them
  // although its list of legacy artifacts is empty.
  EXPECT_EQ(legacy_container_paths("/p/src/main.py"),
            std::make_tuple(std::string("/p/src/.kavri.d/main.py.kavri.md"),
                            std::string("/p/src/.kavri.d/main.py.kavri.meta.json"),
                            std::string("/p/src/.kavri.d/main.py.kavri.images"),
                            std::string("/p/src/.kavri.d/main.py.kavri.vision.md")));
}

}  // namespace
}  // namespace kavri::conversion_cache
