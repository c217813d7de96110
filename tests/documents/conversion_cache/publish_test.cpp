// Publication, reading, locks and metadata proofs of the conversion cache, on real
// stores (marker, registry, machine key) in temporary directories.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <random>
#include <thread>

#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "test_files.h"

namespace kavri::conversion_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// make_store writes this one id into the marker file and into the registry, so the two agree for
// each store built here. An Entry fixed against another id counts as having a different owner.
constexpr std::string_view STORE_ID = "0123456789abcdef0123456789abcdef";
// Four generation names that differ in the repeated letter alone, "g-" plus 24 characters, so an
// image directory shows at a glance which publication it belongs to.
const std::string GEN_A = "g-" + std::string(24, 'a');
const std::string GEN_B = "g-" + std::string(24, 'b');
const std::string GEN_C = "g-" + std::string(24, 'c');
const std::string GEN_D = "g-" + std::string(24, 'd');

using test_support::read_all;
using test_support::write_file;

// Uses lstat, so a link reports its own inode and not its target's. Comparing inodes tells a file
// that stayed or was moved back from one rewritten with the same bytes, which a comparison of
// contents cannot do.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Keeps the text of each record in capture order. Tests that compare the whole vector therefore
// also prove that nothing else was logged.
std::vector<std::string> messages(const rt::log::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) out.push_back(r.message);
  return out;
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Names in the entry directory other than the published members.
std::vector<std::string> stray_files(const Entry& e) {
  // The error_code form gives an empty list when the directory cannot be opened, so an empty
  // result alone does not prove that the entry exists.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(e.dir(), ec)) {
    const std::string name = d.path().filename().string();
    // "orphaned" is a mark and not a published member, but it is tolerated here because the tests
    // check its presence on their own.
    if (name != "text.md" && name != "meta.json" && name != "images" && name != "orphaned") out.push_back(name);
  }
  return out;
}

class PublishTest : public ::testing::Test {
 protected:
  // The configuration directory must be redirected before make_store runs, because registering a
  // store and creating the machine key write there. In the other order the tests would touch the
  // real user's registry.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-pub-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Links in the temporary path are resolved up front. Paths built by hand from tmp_ then hold
    // no link component and can be compared literally with paths in log messages.
    tmp_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    saved_level_ = rt::log::level();
    root_ = make_store("p");
    src_ = root_ + "/docs/report.pdf";
    write_file(src_, "%PDF source bytes");
  }
  // The log level and the configuration directory are process-wide, so both go back to their saved
  // values or they would leak into the next test.
  void TearDown() override {
    rt::log::set_level(saved_level_);
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Builds a store as the cache expects it: private directories, a marker holding STORE_ID, and a
  // registration that ties the id to this root. The modes are set explicitly because
  // create_directories leaves them to the umask.
  std::string make_store(const std::string& name) {
    const std::string root = tmp_ + "/" + name;
    fs::create_directories(root + "/.kavri/derived");
    ::chmod((root + "/.kavri").c_str(), 0700);
    ::chmod((root + "/.kavri/derived").c_str(), 0700);
    write_file(root + "/.kavri/store.json", derived_store::detail::marker_text(STORE_ID), 0600);
    derived_store::register_store(std::string(STORE_ID), root);
    return root;
  }

  Entry entry() {
    auto e = entry_for(src_);
    EXPECT_TRUE(e.has_value());
    return *e;
  }

  // The source digest is a fixed 64-character filler and not the hash of src_. The body digest
  // stays unset, since write_cache fills it in; tests that call write_cache_meta directly must set
  // it themselves.
  static CacheMeta meta_with(ConversionFidelity fidelity, std::string generation = {}) {
    CacheMeta m = CacheMeta::expected(fidelity);
    m.source_sha256 = std::string(64, '5');
    m.image_generation = std::move(generation);
    return m;
  }

  // A staged image generation of the entry, holding one image.
  std::string stage(const Entry& e, const std::string& generation) {
    // The staging directory lies beside its final name inside images(): for GEN_A it is
    // ".staging-" followed by GEN_A. write_cache moves it to the published name.
    const std::string staged = e.images() + "/.staging-" + generation;
    write_file(staged + "/img-1.png", "png");
    return staged;
  }

  // Publishes `body` with a staged generation `generation` (none: text only).
  bool publish(const std::string& body, const std::string& generation = {}) {
    // The staged and published paths are set together because write_cache refuses a request with
    // just one of them. The fidelity follows the generation, and the expected_ pins stay unset, so
    // this helper publishes over whatever the entry holds.
    const Entry e = entry();
    PublishPins pins;
    if (!generation.empty()) {
      // The entry directory has to exist before the staged images are written below it.
      e.ensure_dir();
      pins.staged_image_dir = stage(e, generation);
      pins.published_image_dir = e.images() + "/" + generation;
    }
    return write_cache(src_, body, e,
                       meta_with(generation.empty() ? ConversionFidelity::TEXT_ONLY : ConversionFidelity::IMAGE_PRESERVING,
                                 generation),
                       pins);
  }

  // Mode 0644 makes the key unusable while its bytes stay intact, so after mend_key the vouches
  // written earlier hold again. The key file must exist already, which means something has to be
  // published or vouched first.
  void break_key() { ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0644); }
  void mend_key() { ::chmod((tmp_ + "/home/.kavrirc/store.key").c_str(), 0600); }

  static void set_mtime(const std::string& path, long seconds) {
    // Access and modification time get the same whole second. With AT_SYMLINK_NOFOLLOW a link
    // would be stamped itself and its target left alone.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string tmp_;
  std::string root_;
  std::string src_;
  fs::path saved_config_dir_;
  rt::log::Level saved_level_ = rt::log::Level::WARNING;
};

// ---- locks --------------------------------------------------------------------------

// Exit code of `flock -n <mode> <file> true` run as a separate process: 0 when it
// could take the lock, 1 when someone holds it against it.
int flock_child(const std::string& lock_file, const char* mode) {
  // With -n the child gives up at once instead of waiting, so a held lock cannot hang the test. A
  // run without an exit code becomes -1, which equals neither expected result.
  rt::process::SpawnOptions options;
  options.argv = {"flock", "-n", mode, lock_file, "true"};
  const rt::process::RunResult r = rt::process::run(options);
  return r.exit_code.value_or(-1);
}

TEST_F(PublishTest, LockExcludesOtherDescriptorsAndProcesses) {
  const std::string lock_file = cache_lock_path(src_);
  {
    // flock belongs to the open file description, not to the process. The second open below is
    // thus a rival of the lock held here, and even a shared request fails against it.
    SourceArtifactLock held = acquire_cache_lock(src_, true);
    // Another descriptor of this very process is excluded, as is another process.
    rt::fsio::UniqueFd other = rt::fsio::open_nofollow(lock_file, O_RDWR);
    EXPECT_NE(::flock(other.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flock_child(lock_file, "-s"), 1);
  }
  {
    // With two shared holders a third shared request succeeds (0) and an exclusive one is turned
    // away (1). Once both leave scope, the exclusive request after this block succeeds, which
    // shows that destruction releases the lock.
    SourceArtifactLock a = acquire_cache_lock(src_, false);
    SourceArtifactLock b = acquire_cache_lock(src_, false);  // shared holders coexist
    EXPECT_EQ(flock_child(lock_file, "-s"), 0);
    EXPECT_EQ(flock_child(lock_file, "-x"), 1);
  }
  EXPECT_EQ(flock_child(lock_file, "-x"), 0);

  struct stat st {};
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file carries no data and stays in place after the last release. It is private to the
  // user, as is its directory.
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::lstat(fs::path(lock_file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PublishTest, PendingExclusiveWaitsForSharedHolders) {
  // Held in an optional so that the test can drop the lock at a chosen moment with reset().
  std::optional<SourceArtifactLock> shared(acquire_cache_lock(src_, false));
  std::atomic<bool> got{false};
  std::thread writer([&] {
    SourceArtifactLock ex = acquire_cache_lock(src_, true);
    got = true;
  });
  // Gives the writer time to reach the lock. On a slow machine the check below may pass before the
  // writer has tried, but the delay cannot cause a false failure.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(got.load());
  // The release must come before the join: the writer cannot finish while the shared lock is held,
  // so the other order would deadlock.
  shared.reset();
  writer.join();
  EXPECT_TRUE(got.load());
}

TEST_F(PublishTest, LockIdentityFollowsTheNormalizedPathname) {
  const std::string cwd = fs::current_path().string();
  // A relative path is resolved against the working directory, so the test moves there for one
  // call. The directory is process-wide and is put back straight away.
  fs::current_path(root_);
  const std::string relative = cache_lock_path("docs/./report.pdf");
  fs::current_path(cwd);
  EXPECT_EQ(relative, cache_lock_path(src_));
  // Normalization works on the text of the path: "//" and "docs/.." collapse, while letter case
  // counts. The link "alias" below is not resolved, so one file reached under two names has two
  // different locks.
  EXPECT_EQ(cache_lock_path(root_ + "//docs/../docs/report.pdf"), cache_lock_path(src_));
  EXPECT_NE(cache_lock_path(root_ + "/docs/Report.pdf"), cache_lock_path(src_));
  fs::create_directory_symlink(root_ + "/docs", root_ + "/alias");
  EXPECT_NE(cache_lock_path(root_ + "/alias/report.pdf"), cache_lock_path(src_));

  // Replacing the source keeps its lock file.
  { SourceArtifactLock l = acquire_cache_lock(src_, true); }
  // The lock hangs on the pathname and not on the source's inode. If replacing the source also
  // replaced the lock file, an old holder and a new one would lock different inodes and not
  // exclude each other.
  const ino_t lock_inode = inode_of(cache_lock_path(src_));
  write_file(root_ + "/new.pdf", "other");
  fs::rename(root_ + "/new.pdf", src_);
  { SourceArtifactLock l = acquire_cache_lock(src_, true); }
  EXPECT_EQ(inode_of(cache_lock_path(src_)), lock_inode);
}

TEST_F(PublishTest, LockRefusesSymlinkAndReleasesOnException) {
  const std::string other = root_ + "/other.pdf";
  const std::string lock_file = cache_lock_path(other);
  // No lock has been taken in this test yet, so the lock directory is created by hand to plant the
  // link. Acquisition has to throw instead of locking the link's target.
  fs::create_directories(fs::path(lock_file).parent_path());
  write_file(tmp_ + "/target", "");
  fs::create_symlink(tmp_ + "/target", lock_file);
  EXPECT_THROW(acquire_cache_lock(other, true), rt::OSError);

  // The lock object is destroyed while the exception unwinds, before the handler runs, so another
  // process can take the lock afterwards.
  try {
    SourceArtifactLock l = acquire_cache_lock(src_, true);
    throw rt::ValueError("block failed");
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "block failed");
  }
  EXPECT_EQ(flock_child(cache_lock_path(src_), "-x"), 0);
}

// ---- metadata -------------------------------------------------------------------------

TEST_F(PublishTest, MetaReaderCoercionsAndSilentRefusals) {
  const std::string path = root_ + "/m.json";
  const std::string base = R"("cache_version": 5, "parser_contract_version": 5)";
  struct Case {
    std::string json;
    bool reads;
    ConversionFidelity fidelity = ConversionFidelity::TEXT_ONLY;
  };
  // A usable fidelity wins, even beside an unknown mode such as "ultra". When it is null or
  // absent, mode decides: "fast" gives TEXT_ONLY and "noindex" gives IMAGE_PRESERVING. With
  // neither, the record is refused, as are an unknown fidelity, a null source_size, an unknown
  // parse_status and JSON that is not an object.
  const std::vector<Case> cases{
      {R"({"fidelity": null, "mode": "fast", )" + base + "}", true, ConversionFidelity::TEXT_ONLY},
      {R"({"mode": "noindex", )" + base + "}", true, ConversionFidelity::IMAGE_PRESERVING},
      {R"({"fidelity": "text-only", "mode": "ultra", )" + base + "}", true, ConversionFidelity::TEXT_ONLY},
      {"{" + base + "}", false},
      {R"({"fidelity": "pdf"})", false},
      {R"({"fidelity": "text-only", "source_size": null})", false},
      {R"({"fidelity": "text-only", "parse_status": "done"})", false},
      {R"([1, 2])", false},
  };
  // Created before the loop and checked after the undecodable file, so it covers each refusal in
  // between.
  rt::log::CaptureSink capture;
  for (const auto& c : cases) {
    write_file(path, c.json);
    const auto m = detail::read_meta_file(path);
    ASSERT_EQ(m.has_value(), c.reads) << c.json;
    if (m) {
      EXPECT_EQ(m->fidelity, c.fidelity) << c.json;
    }
  }
  write_file(path, "{\"fidelity\": \"text-only\", \"vouch\": \"\xff\"}");  // not UTF-8: unreadable, silent
  EXPECT_EQ(detail::read_meta_file(path), std::nullopt);
  EXPECT_TRUE(messages(capture).empty());

  // Lenient number handling: the null version becomes 0, the string "12" becomes 12 and 1.9 is cut
  // to 1. Absent fields take their defaults, -1 for the modification time and an empty vouch.
  write_file(path, R"({"fidelity": "text-only", "cache_version": null, "source_inode": "12", "source_size": 1.9})");
  const auto m = detail::read_meta_file(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cache_version, 0);
  EXPECT_EQ(m->source_inode, 12);
  EXPECT_EQ(m->source_size, 1);
  EXPECT_EQ(m->source_mtime_ns, -1);
  EXPECT_EQ(m->vouch, "");
  // Being readable is not the same as being current: this record parses, yet its versions keep it
  // from being used.
  EXPECT_FALSE(detail::current_meta(m));
}

TEST_F(PublishTest, WriterVouchesFreshlyAndVouchIsChecked) {
  const Entry e = entry();
  CacheMeta m = meta_with(ConversionFidelity::TEXT_ONLY);
  // write_cache_meta is called without write_cache here, so the body digest has to be supplied by
  // the test.
  m.body_sha256 = detail::body_digest("body");
  m.vouch = std::string(64, 'f');  // the caller's vouch is never written
  ASSERT_TRUE(write_cache_meta(e, m));
  const std::string first = read_all(e.meta());
  ASSERT_TRUE(write_cache_meta(e, m));
  EXPECT_EQ(read_all(e.meta()), first);  // byte-identical rewrites
  // The file ends with the closing brace, without a final newline.
  EXPECT_EQ(first.back(), '}');

  const auto stored = read_cache_meta(src_);
  ASSERT_TRUE(stored);
  // The vouch is computed from the body digest and the source digest. Changing either one under an
  // old vouch, as the tampered copy does below, breaks the match.
  EXPECT_EQ(stored->vouch, derived_store::entry_vouch(m.body_sha256, m.source_sha256));
  EXPECT_TRUE(meta_vouched(e, *stored));

  CacheMeta tampered = *stored;
  tampered.body_sha256 = detail::body_digest("other body");
  EXPECT_FALSE(meta_vouched(e, tampered));
  CacheMeta unvouched = *stored;
  unvouched.vouch = "";
  EXPECT_FALSE(meta_vouched(e, unvouched));
  CacheMeta non_ascii = *stored;
  // The accented letter takes two bytes in UTF-8 and replaces two characters, so the length stays
  // the same. The comparison has to cope with bytes outside ASCII and answer false instead of
  // failing.
  non_ascii.vouch = "\xc3\xa9" + stored->vouch.substr(2);
  EXPECT_FALSE(meta_vouched(e, non_ascii));

  // An empty source digest is vouched all the same.
  CacheMeta no_source = m;
  no_source.source_sha256 = "";
  ASSERT_TRUE(write_cache_meta(e, no_source));
  EXPECT_TRUE(meta_vouched(e, *read_cache_meta(src_, &e)));

  // An unusable key: nothing vouched, reported even for a record without a vouch.
  break_key();
  rt::log::CaptureSink capture;
  // The record without a vouch would be refused anyway. The warning shows that the key is read
  // before the vouch is looked at, so an unusable key is reported in this case too.
  EXPECT_FALSE(meta_vouched(e, unvouched));
  EXPECT_TRUE(any_starts_with(messages(capture), "Cannot read this machine's store key; nothing is vouched for"));
  mend_key();
}

TEST_F(PublishTest, ReadCacheMetaNeedsStoreAndSoundEntry) {
  write_file(tmp_ + "/outside/x.pdf", "x");
  EXPECT_EQ(read_cache_meta(tmp_ + "/outside/x.pdf"), std::nullopt);

  ASSERT_TRUE(publish("body"));
  EXPECT_TRUE(read_cache_meta(src_));
  // The entry's "docs" level swapped for a link to an identical copy.
  const Entry e = entry();
  const std::string docs = root_ + "/.kavri/derived/docs";
  // After the swap the same bytes are still reachable under the same path, but one directory level
  // is now a link. That alone makes the entry unsound, and the metadata reads as absent.
  fs::rename(docs, root_ + "/.kavri/copy");
  fs::create_directory_symlink(root_ + "/.kavri/copy", docs);
  EXPECT_EQ(read_cache_meta(src_), std::nullopt);
}

TEST_F(PublishTest, BodyMatchesMetaReadsPublishedText) {
  const Entry e = entry();
  e.ensure_dir();
  CacheMeta m;
  // The digest covers the text with normalized line ends: "a\r\nb\rc\n" on disk is read as
  // "a\nb\nc\n" and matches. Changing one letter to "C" does not.
  m.body_sha256 = detail::body_digest("a\nb\nc\n");
  write_file(e.text(), "a\r\nb\rc\n");
  EXPECT_TRUE(body_matches_meta(e, m));
  write_file(e.text(), "a\nb\nC\n");
  EXPECT_FALSE(body_matches_meta(e, m));
  write_file(e.text(), "a\n\xff\n");
  // The recorded digest is that of the very bytes on disk, so the refusal below comes from the
  // failed decoding and not from a mismatch.
  m.body_sha256 = detail::body_digest("a\n\xff\n");
  EXPECT_FALSE(body_matches_meta(e, m));  // not UTF-8
  fs::remove(e.text());
  EXPECT_FALSE(body_matches_meta(e, m));
}

// ---- source identity -------------------------------------------------------------------

TEST_F(PublishTest, SourceDigestAndStamping) {
  write_file(root_ + "/empty", "");
  fs::create_symlink(src_, root_ + "/link.pdf");
  // An empty file has a digest like any other, and a link is followed to the file's content. A
  // directory or an absent path gives nullopt instead of an exception.
  EXPECT_EQ(source_sha256(root_ + "/empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(source_sha256(root_ + "/link.pdf"), rt::digest::sha256_hex("%PDF source bytes"));
  EXPECT_EQ(source_sha256(root_ + "/docs"), std::nullopt);
  EXPECT_EQ(source_sha256(root_ + "/missing"), std::nullopt);

  CacheMeta m = meta_with(ConversionFidelity::IMAGE_PRESERVING, GEN_A);
  m.body_sha256 = std::string(64, 'b');
  m.vouch = std::string(64, 'v');
  // Five different values, so two fields swapped during stamping would show up.
  const SourceFingerprint fp{1, 2, 3, 4, 5};
  const CacheMeta s = stamped(m, fp);
  EXPECT_TRUE(fp.matches_meta(s));
  // Putting the five identity fields back must give the original record again, which proves that
  // stamping changes nothing else. A field added to the fingerprint has to be restored here as
  // well.
  CacheMeta back = s;
  back.source_size = m.source_size;
  back.source_mtime_ns = m.source_mtime_ns;
  back.source_ctime_ns = m.source_ctime_ns;
  back.source_device = m.source_device;
  back.source_inode = m.source_inode;
  EXPECT_EQ(back, m);

  // Same bytes under a new inode and times still count as the recorded revision.
  const auto before = *SourceFingerprint::capture(src_);
  write_file(root_ + "/copy.pdf", "%PDF source bytes");
  // The rename brings in a new inode, so the fingerprints differ and the answer must come from
  // hashing the content.
  fs::rename(root_ + "/copy.pdf", src_);
  const auto after = *SourceFingerprint::capture(src_);
  ASSERT_NE(after, before);
  const std::string digest = *source_sha256(src_);
  EXPECT_TRUE(same_source_bytes(src_, after, before, digest));
  // The edit keeps the length at 17 bytes and changes just the last letter, so size alone cannot
  // reveal it.
  write_file(src_, "%PDF source byteS");
  EXPECT_FALSE(same_source_bytes(src_, *SourceFingerprint::capture(src_), before, digest));
}

TEST_F(PublishTest, OrphanMarkClearing) {
  const Entry e = entry();
  e.ensure_dir();
  EXPECT_NO_THROW(clear_orphan_mark(e));
  fs::create_symlink(tmp_ + "/nowhere", e.orphaned());  // a dangling link is a mark
  clear_orphan_mark(e);
  EXPECT_FALSE(fs::is_symlink(e.orphaned()));
  // A directory with content cannot be unlinked like a mark, so clearing throws. The rollback test
  // uses the same trick to make a publication fail late.
  fs::create_directories(e.orphaned() + "/x");
  EXPECT_THROW(clear_orphan_mark(e), rt::OSError);
}

// ---- publication -------------------------------------------------------------------------

TEST_F(PublishTest, FirstPublicationCommitsAndReadsBack) {
  const Entry e = entry();
  // An empty string means that nothing is committed. Otherwise commit_digest gives the body digest
  // from the metadata, or "unreadable" when something is there that cannot be read.
  EXPECT_EQ(detail::commit_digest(e), "");
  ASSERT_TRUE(publish("# Report\n\nbody\n", GEN_A));
  EXPECT_EQ(detail::commit_digest(e), detail::body_digest("# Report\n\nbody\n"));
  EXPECT_TRUE(stray_files(e).empty());  // no backups, no temporary files
  EXPECT_TRUE(kavri_wrote(e.text()));
  EXPECT_TRUE(kavri_wrote(e.meta()));
  EXPECT_TRUE(fs::is_regular_file(e.images() + "/" + GEN_A + "/img-1.png"));
  // The staging directory was moved to its published name and not copied.
  EXPECT_FALSE(fs::exists(e.images() + "/.staging-" + GEN_A));

  const auto stored = *read_cache_meta(src_);
  EXPECT_TRUE(SourceFingerprint::capture(src_)->matches_meta(stored));
  EXPECT_EQ(stored.image_generation, GEN_A);
  // The caller's source digest is stored as given; publication does not replace it with the hash
  // of the file.
  EXPECT_EQ(stored.source_sha256, std::string(64, '5'));
  EXPECT_TRUE(meta_vouched(e, stored));
  EXPECT_TRUE(is_cache_fresh(src_));
  EXPECT_EQ(read_cache(src_), "# Report\n\nbody\n");
}

TEST_F(PublishTest, CommitPinsSettleRacesBetweenWriters) {
  rt::log::set_level(rt::log::Level::INFO);
  const Entry e = entry();
  // Plays a slow writer that notes the state of the entry before parsing. By the time it
  // publishes, the commit has gone from "" to the digest of the other writer's body, so the pin no
  // longer matches.
  const std::string pinned = detail::commit_digest(e);  // "" before the parse
  ASSERT_TRUE(publish("the other writer won"));
  const ino_t body_inode = inode_of(e.text());
  {
    rt::log::CaptureSink capture;
    PublishPins pins;
    pins.expected_commit = pinned;
    EXPECT_FALSE(write_cache(src_, "late", e, meta_with(ConversionFidelity::TEXT_ONLY), pins));
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Entry of " + src_ + " changed before publication; leaving it"});
  }
  // The same inode shows that the winner's body was not even moved aside and restored.
  EXPECT_EQ(inode_of(e.text()), body_inode);
  EXPECT_EQ(read_cache(src_), "the other writer won");
  EXPECT_TRUE(stray_files(e).empty());

  // "unreadable" publishes only over metadata that is still unreadable.
  write_file(e.meta(), "not json");
  EXPECT_EQ(detail::commit_digest(e), "unreadable");
  PublishPins pins;
  pins.expected_commit = "unreadable";
  ASSERT_TRUE(write_cache(src_, "over corrupt", e, meta_with(ConversionFidelity::TEXT_ONLY), pins));
  EXPECT_EQ(read_cache(src_), "over corrupt");
  // The publication above made the metadata readable, so the same pin cannot succeed a second
  // time.
  EXPECT_FALSE(write_cache(src_, "again", e, meta_with(ConversionFidelity::TEXT_ONLY), pins));
}

TEST_F(PublishTest, LinksAtMemberNamesAreMovedAsideNotFollowed) {
  const Entry e = entry();
  e.ensure_dir();
  write_file(tmp_ + "/target.md", "user file");
  fs::create_symlink(tmp_ + "/target.md", e.text());
  fs::create_symlink(tmp_ + "/nowhere.json", e.meta());
  // The dangling link counts as metadata that cannot be read and not as an empty entry, so a
  // writer pinned to "" would not publish over it.
  EXPECT_EQ(detail::commit_digest(e), "unreadable");
  ASSERT_TRUE(publish("fresh body"));
  EXPECT_FALSE(fs::is_symlink(e.text()));
  EXPECT_FALSE(fs::is_symlink(e.meta()));
  EXPECT_EQ(read_all(tmp_ + "/target.md"), "user file");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(tmp_ + "/nowhere.json"));
  EXPECT_TRUE(stray_files(e).empty());
  EXPECT_EQ(read_cache(src_), "fresh body");
}

TEST_F(PublishTest, RefusalsChangeNothing) {
  rt::log::set_level(rt::log::Level::INFO);
  ASSERT_TRUE(publish("v1", GEN_A));
  const Entry e = entry();
  const std::string meta_bytes = read_all(e.meta());
  // Each refusal is measured against the first publication: same body, same metadata bytes, and no
  // backup or temporary file left in the entry.
  const auto check_untouched = [&](const std::string& what) {
    EXPECT_EQ(read_all(e.text()), "v1") << what;
    EXPECT_EQ(read_all(e.meta()), meta_bytes) << what;
    EXPECT_TRUE(stray_files(e).empty()) << what;
  };

  // The source changed between the caller's capture and the lock.
  const auto captured = *SourceFingerprint::capture(src_);
  write_file(src_, "%PDF edited");
  {
    rt::log::CaptureSink capture;
    PublishPins pins;
    // Pins the revision that was captured before the edit. The current source no longer has that
    // fingerprint, so the converted text would describe other bytes.
    pins.expected_source = captured;
    EXPECT_FALSE(write_cache(src_, "v2", e, meta_with(ConversionFidelity::TEXT_ONLY), pins));
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Source changed before cache publish: " + src_});
  }
  check_untouched("expected_source");

  // The entry was fixed against a store that no longer owns the source.
  const Entry stale_entry{src_, Store(root_, "ffffffffffffffffffffffffffffffff")};
  {
    rt::log::CaptureSink capture;
    EXPECT_FALSE(write_cache(src_, "v2", stale_entry, meta_with(ConversionFidelity::TEXT_ONLY)));
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"Owning store of " + src_ + " changed; not publishing into the old entry"});
  }
  check_untouched("owner");

  // A vanished source publishes nothing, silently.
  fs::rename(src_, root_ + "/moved.pdf");
  {
    rt::log::CaptureSink capture;
    EXPECT_FALSE(write_cache(src_, "v2", e, meta_with(ConversionFidelity::TEXT_ONLY)));
    EXPECT_TRUE(messages(capture).empty());
  }
  // The rename brings the very same file back, so the later cases again have a source to publish
  // for.
  fs::rename(root_ + "/moved.pdf", src_);
  check_untouched("vanished");

  // Image requests that cannot be honoured.
  const auto failed_publish = [&](const PublishPins& pins, const CacheMeta& meta, const std::string& reason) {
    // Expects a false return and a logged reason, not an exception. The general message names the
    // entry's body path, and the reason tells which check stopped the request.
    rt::log::CaptureSink capture;
    EXPECT_FALSE(write_cache(src_, "v2", e, meta, pins)) << reason;
    const auto lines = messages(capture);
    EXPECT_TRUE(any_starts_with(lines, "Failed to publish conversion cache pair: " + e.text())) << reason;
    EXPECT_TRUE(any_contains(lines, reason)) << reason;
  };
  const std::string staged = stage(e, GEN_B);
  PublishPins only_staged;
  only_staged.staged_image_dir = staged;
  failed_publish(only_staged, meta_with(ConversionFidelity::IMAGE_PRESERVING, GEN_B),
                 "incomplete image generation publish request");
  EXPECT_TRUE(fs::is_directory(staged));

  // The published name is occupied by a dangling link. A check that follows links would call the
  // name free, so the link itself has to count as an existing generation.
  fs::create_directory_symlink(tmp_ + "/nowhere", e.images() + "/" + GEN_B);
  PublishPins taken;
  taken.staged_image_dir = staged;
  taken.published_image_dir = e.images() + "/" + GEN_B;
  failed_publish(taken, meta_with(ConversionFidelity::IMAGE_PRESERVING, GEN_B), "image generation already exists");
  EXPECT_TRUE(fs::is_directory(staged));
  fs::remove(e.images() + "/" + GEN_B);

  PublishPins unsafe;
  // The link leads to a real staging directory and is refused all the same, because the staging
  // directory must be a directory in its own right.
  fs::create_directory_symlink(staged, e.images() + "/.staging-link");
  unsafe.staged_image_dir = e.images() + "/.staging-link";
  unsafe.published_image_dir = e.images() + "/" + GEN_B;
  failed_publish(unsafe, meta_with(ConversionFidelity::IMAGE_PRESERVING, GEN_B),
                 "image staging directory is missing or unsafe");

  // Nothing is staged and GEN_C was not published before, so the metadata would point at images
  // that do not exist.
  failed_publish({}, meta_with(ConversionFidelity::IMAGE_PRESERVING, GEN_C),
                 "cache metadata references an unavailable image generation");
  check_untouched("images");
  EXPECT_FALSE(fs::exists(e.images() + "/" + GEN_B));
}

TEST_F(PublishTest, FailureAfterCommitPutsThePreviousGenerationBack) {
  ASSERT_TRUE(publish("previous body", GEN_A));
  const Entry e = entry();
  // Matching inodes after a failure prove that the original files were kept or moved back, and not
  // written anew from a copy.
  const ino_t body_inode = inode_of(e.text());
  const ino_t meta_inode = inode_of(e.meta());

  // The metadata cannot be vouched: fails before the commit, after the images and
  // the body moved.
  break_key();
  EXPECT_FALSE(publish("new body", GEN_B));
  mend_key();
  EXPECT_EQ(inode_of(e.text()), body_inode);
  EXPECT_EQ(inode_of(e.meta()), meta_inode);
  EXPECT_FALSE(fs::exists(e.images() + "/" + GEN_B));
  // Here the images had already been moved, so the rollback discards them altogether. A request
  // refused before that step leaves its staging directory alone, as the refusal test shows.
  EXPECT_FALSE(fs::exists(e.images() + "/.staging-" + GEN_B));
  EXPECT_TRUE(stray_files(e).empty());
  EXPECT_EQ(read_cache(src_), "previous body");

  // An orphan mark that cannot be removed fails the publication after its metadata
  // was committed: the new pair is taken back and the old one restored.
  fs::create_directories(e.orphaned() + "/held");
  {
    rt::log::CaptureSink capture;
    EXPECT_FALSE(publish("new body", GEN_C));
    EXPECT_TRUE(any_starts_with(messages(capture), "Failed to publish conversion cache pair: " + e.text()));
  }
  EXPECT_EQ(inode_of(e.text()), body_inode);
  EXPECT_EQ(inode_of(e.meta()), meta_inode);
  EXPECT_EQ(read_all(e.text()), "previous body");
  EXPECT_FALSE(fs::exists(e.images() + "/" + GEN_C));
  EXPECT_TRUE(fs::is_directory(e.images() + "/" + GEN_A));
  fs::remove_all(e.orphaned());

  // A plain mark goes with a successful publication and stays after a refusal.
  write_file(e.orphaned(), "1700000000");
  PublishPins wrong_commit;
  // The entry has readable metadata, so this pin cannot match and the call is refused before it
  // reaches the mark.
  wrong_commit.expected_commit = "unreadable";
  EXPECT_FALSE(write_cache(src_, "x", e, meta_with(ConversionFidelity::TEXT_ONLY), wrong_commit));
  EXPECT_TRUE(fs::exists(e.orphaned()));
  // The pair on disk is intact, but the remaining mark makes readers treat it as a miss.
  EXPECT_EQ(read_cache(src_), std::nullopt);
  ASSERT_TRUE(publish("revived body"));
  EXPECT_FALSE(fs::exists(e.orphaned()));
  EXPECT_EQ(read_cache(src_), "revived body");
}

TEST_F(PublishTest, PublisherKilledBetweenItsStepsLeavesThePreviousGenerationReadable) {
  ASSERT_TRUE(publish("previous body", GEN_A));
  const Entry e = entry();
  // Unfinished bodies carry names that begin with ".text-", which is how the test notices that the
  // child has written its body.
  const auto temp_bodies = [&] {
    std::vector<std::string> out;
    for (const std::string& name : stray_files(e))
      if (name.rfind(".text-", 0) == 0) out.push_back(name);
    return out;
  };
  // Holding the lock stops another process's publication after it wrote and synced
  // its body, with its image generation still staged; it dies there.
  std::optional<SourceArtifactLock> held(source_artifact_lock(src_));
  // The child gets a copy of the parent's lock descriptor, but its own acquisition opens the lock
  // file anew and blocks. It is killed and reaped before held is reset, so no copy remains to keep
  // the lock alive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    publish("interrupted body", GEN_B);
    ::_exit(0);
  }
  // Polls for at most 1000 times 10 ms, about ten seconds, until the child's temporary body
  // appears.
  for (int i = 0; i < 1000 && temp_bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal proves that the child was still waiting for the lock. Had its publication
  // returned, it would have exited normally.
  ASSERT_TRUE(WIFSIGNALED(status));
  held.reset();
  ASSERT_EQ(temp_bodies().size(), 1u);

  EXPECT_EQ(read_cache(src_), "previous body");
  const auto snap = read_published_generation(src_, ConversionFidelity::IMAGE_PRESERVING);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->meta.image_generation, GEN_A);
  EXPECT_EQ(detail::commit_digest(e), detail::body_digest("previous body"));
  EXPECT_FALSE(fs::exists(e.images() + "/" + GEN_B));

  // The next publication proceeds normally and clears the dead one's temporary body.
  ASSERT_TRUE(publish("next body", GEN_C));
  EXPECT_EQ(read_cache(src_), "next body");
  EXPECT_TRUE(stray_files(e).empty());
}

TEST_F(PublishTest, PublishersKilledAtRandomPointsAlwaysLeaveAReadableGeneration) {
  ASSERT_TRUE(publish("generation 0"));
  const Entry e = entry();
  // The fixed seed repeats the same delays in each run, although the step a kill lands on still
  // depends on scheduling.
  std::mt19937 random(20240518);
  // Delays of 0 to 4 ms spread the kills from before the first publication of a child to some
  // point among its later ones.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int kills = 0;
  for (int round = 1; round <= 300; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so a child does not leave it by itself. That is why the final count
      // of signalled children must equal the number of rounds.
      for (int i = 0;; ++i) publish("round " + std::to_string(round) + " generation " + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    kills += WIFSIGNALED(status) ? 1 : 0;
    // Reading after each kill also shows that the dead child's lock is gone. The text may come
    // from an earlier round, or still be "generation 0", if the child died before it committed
    // anything.
    const auto snap = read_published_generation(src_, ConversionFidelity::TEXT_ONLY);
    ASSERT_TRUE(snap) << "no generation after kill " << round;
    EXPECT_TRUE(snap->markdown.starts_with("round ") || snap->markdown == "generation 0") << snap->markdown;
    ASSERT_TRUE(read_cache(src_)) << "kill " << round;
  }
  EXPECT_EQ(kills, 300);
  // A later publication mends whatever the dead ones left and clears their files.
  ASSERT_TRUE(publish("after the kills"));
  EXPECT_EQ(read_cache(src_), "after the kills");
  EXPECT_TRUE(stray_files(e).empty()) << ::testing::PrintToString(stray_files(e));
}

TEST_F(PublishTest, SuccessorPublishesOnlyOverItsBase) {
  rt::log::set_level(rt::log::Level::INFO);
  ASSERT_TRUE(publish("base text", GEN_A));
  const auto snap = read_published_generation(src_, ConversionFidelity::IMAGE_PRESERVING);
  ASSERT_TRUE(snap);

  // The successor starts from the published record, so it keeps the image generation and the
  // source digest and changes just the augmentation fields.
  CacheMeta successor = snap->meta;
  successor.augmentation_contract = "contract";
  successor.augmentation_image_count = 1;
  PublishPins pins;
  pins.expected_source = snap->source_revision;
  // Ties the successor to the text it was derived from. Checking the metadata alone would not do,
  // because a hand edit of text.md leaves the metadata as it was.
  pins.expected_body_sha256 = snap->meta.body_sha256;

  // A hand edit of text.md under unchanged metadata refuses the successor.
  const std::string kept = read_all(snap->entry.text());
  // Same length, one letter changed, metadata untouched: the edit shows only when text.md itself
  // is hashed.
  write_file(snap->entry.text(), "base texT");
  {
    rt::log::CaptureSink capture;
    EXPECT_FALSE(write_cache(src_, "base text\n\n> image", snap->entry, successor, pins));
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"Published generation changed before successor publish: " + src_});
  }
  write_file(snap->entry.text(), kept);

  // Restoring the bytes is enough for the base to match again. No images are staged, since GEN_A
  // is already published and the new metadata goes on naming it.
  ASSERT_TRUE(write_cache(src_, "base text\n\n> image", snap->entry, successor, pins));
  const auto after = read_published_generation(src_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->markdown, "base text\n\n> image");
  EXPECT_EQ(after->meta.augmentation_contract, "contract");
  EXPECT_EQ(after->meta.image_generation, GEN_A);
  // The same snapshot cannot publish twice: its base is gone.
  EXPECT_FALSE(write_cache(src_, "again", snap->entry, successor, pins));
}

// ---- image generations and artifact removal ------------------------------------------------

TEST_F(PublishTest, CleanupKeepsSelectedAndOneRollback) {
  const Entry e = entry();
  const auto make_gens = [&](const std::vector<std::pair<std::string, long>>& gens) {
    // Starts from an empty images directory, so the listed names and times are all that cleanup
    // sees. The time is set after the directory is made, as creation would stamp it with the
    // present.
    fs::remove_all(e.images());
    for (const auto& [name, mtime] : gens) {
      fs::create_directories(e.images() + "/" + name);
      set_mtime(e.images() + "/" + name, mtime);
    }
  };
  const auto present = [&](const std::string& name) { return fs::exists(e.images() + "/" + name); };

  ASSERT_TRUE(publish("body", GEN_A));
  // The selected A stays although it is the oldest (100). Of the others the newest, C (300), is
  // kept for rollback, and B (200) goes.
  make_gens({{GEN_A, 100}, {GEN_B, 200}, {GEN_C, 300}});
  cleanup_image_generations(e);
  EXPECT_TRUE(present(GEN_A));
  EXPECT_FALSE(present(GEN_B));
  EXPECT_TRUE(present(GEN_C));

  make_gens({{GEN_B, 100}, {GEN_C, 300}, {GEN_D, 200}});  // the selected A is missing
  // Without the selected directory the two newest survive, C (300) and D (200), and B (100) goes.
  // Cleanup thus does not strip the entry down when its metadata names a generation that is
  // absent.
  cleanup_image_generations(e);
  EXPECT_FALSE(present(GEN_B));
  EXPECT_TRUE(present(GEN_C));
  EXPECT_TRUE(present(GEN_D));

  // Links, files and staging directories under the name rules.
  write_file(tmp_ + "/outside/keep.png", "png");
  fs::create_directory_symlink(tmp_ + "/outside", e.images() + "/g-link");
  write_file(e.images() + "/g-file", "not a generation");
  fs::create_directories(e.images() + "/.staging-" + GEN_B);
  ASSERT_TRUE(publish("text only"));  // selects no generation: every one goes
  cleanup_image_generations(e);
  EXPECT_FALSE(present(GEN_C));
  EXPECT_FALSE(present(GEN_D));
  // The link is removed as an entry of its own while the directory behind it keeps its file. A
  // plain file with a "g-" name and a staging directory are not treated as generations and stay.
  EXPECT_FALSE(fs::is_symlink(e.images() + "/g-link"));
  EXPECT_TRUE(fs::exists(tmp_ + "/outside/keep.png"));
  EXPECT_TRUE(present("g-file"));
  EXPECT_TRUE(present(".staging-" + GEN_B));

  // An entry without an images directory is an ordinary case: cleanup returns without logging.
  fs::remove_all(e.images());
  rt::log::CaptureSink capture;
  cleanup_image_generations(e);
  EXPECT_TRUE(messages(capture).empty());
}

TEST_F(PublishTest, RemoveArtifactTreeNeverFollowsLinks) {
  rt::log::CaptureSink capture;
  remove_artifact_tree(tmp_ + "/missing");
  EXPECT_TRUE(messages(capture).empty());

  write_file(tmp_ + "/outside/keep", "k");
  fs::create_directory_symlink(tmp_ + "/outside", tmp_ + "/link");
  // Given a link, the function removes the link itself and does not descend into its target.
  remove_artifact_tree(tmp_ + "/link");
  EXPECT_FALSE(fs::is_symlink(tmp_ + "/link"));
  EXPECT_TRUE(fs::exists(tmp_ + "/outside/keep"));

  // The same rule has to hold deep inside a tree: the walk meets a link to an outside directory
  // and a dangling link, removes both as links and leaves the outside file in place.
  write_file(tmp_ + "/tree/a/b/file", "f");
  fs::create_directory_symlink(tmp_ + "/outside", tmp_ + "/tree/a/out");
  fs::create_symlink(tmp_ + "/nowhere", tmp_ + "/tree/dangling");
  remove_artifact_tree(tmp_ + "/tree");
  EXPECT_FALSE(fs::exists(tmp_ + "/tree"));
  EXPECT_TRUE(fs::exists(tmp_ + "/outside/keep"));
  EXPECT_TRUE(messages(capture).empty());
}

// ---- reading ---------------------------------------------------------------------------------

TEST_F(PublishTest, ReadersRefuseWhatTheyCannotProve) {
  write_file(tmp_ + "/outside/x.pdf", "x");
  EXPECT_EQ(read_cache(tmp_ + "/outside/x.pdf"), std::nullopt);
  EXPECT_EQ(read_published_generation(tmp_ + "/outside/x.pdf"), std::nullopt);
  // A source outside any store is turned away before locking, so asking about it leaves no lock
  // file behind.
  EXPECT_FALSE(fs::exists(cache_lock_path(tmp_ + "/outside/x.pdf")));

  ASSERT_TRUE(publish("\n\nbody with blank lines\n\n", GEN_A));
  const Entry e = entry();
  EXPECT_EQ(read_cache(src_), "\n\nbody with blank lines\n\n");
  const auto snap = read_published_generation(src_);
  ASSERT_TRUE(snap);
  // Two reads of an unchanged entry give snapshots that are equal by value.
  EXPECT_EQ(read_published_generation(src_), snap);
  EXPECT_EQ(snap->markdown, "\n\nbody with blank lines\n\n");
  EXPECT_EQ(snap->entry, e);
  EXPECT_EQ(snap->source_revision, *SourceFingerprint::capture(src_));

  // Fidelity: an image-preserving generation serves a text-only request.
  EXPECT_TRUE(read_cache(src_, CacheMeta::expected(ConversionFidelity::TEXT_ONLY)));
  CacheMeta old_contract = CacheMeta::expected(ConversionFidelity::TEXT_ONLY);
  // The request asks for contract 4 while the entry was published under the current one, so it
  // reads as a miss.
  old_contract.parser_contract_version = 4;
  EXPECT_EQ(read_cache(src_, old_contract), std::nullopt);

  // A hand edit: read_cache warns, the snapshot stays silent.
  write_file(e.text(), "\n\nbody with blank lineS\n\n");
  {
    rt::log::CaptureSink capture;
    EXPECT_EQ(read_cache(src_), std::nullopt);
    EXPECT_EQ(read_published_generation(src_), std::nullopt);
    // Two readers refused the entry but there is one message, which shows that
    // read_published_generation reports nothing for a mismatch.
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Conversion cache body digest mismatch: " + e.text()});
  }

  // A text-only generation does not serve an image-preserving request.
  ASSERT_TRUE(publish("text only"));
  EXPECT_EQ(read_cache(src_, CacheMeta::expected(ConversionFidelity::IMAGE_PRESERVING)), std::nullopt);
  EXPECT_EQ(read_published_generation(src_, ConversionFidelity::IMAGE_PRESERVING), std::nullopt);
  EXPECT_EQ(read_cache(src_, CacheMeta::expected(ConversionFidelity::TEXT_ONLY)), "text only");

  // Blank bodies, undecodable bodies.
  ASSERT_TRUE(publish(" \n\t\n"));
  // Publishing a body of nothing but white space succeeds, yet both readers treat it as a miss, so
  // a true return from write_cache does not promise readable text.
  EXPECT_EQ(read_cache(src_), std::nullopt);
  EXPECT_EQ(read_published_generation(src_), std::nullopt);
  // The byte 0xe9 followed by a newline is not valid UTF-8. It can be published, but decoding
  // fails on reading; each reader then logs its own message and returns nullopt instead of
  // throwing.
  ASSERT_TRUE(publish("caf\xe9\n"));
  {
    rt::log::CaptureSink capture;
    EXPECT_EQ(read_cache(src_), std::nullopt);
    EXPECT_EQ(read_published_generation(src_), std::nullopt);
    const auto lines = messages(capture);
    EXPECT_TRUE(any_starts_with(lines, "Failed to read conversion cache pair for " + src_));
    EXPECT_TRUE(any_starts_with(lines, "Failed to snapshot published generation for " + src_));
  }
}

TEST_F(PublishTest, StaleOrphanedOrImagelessGenerationsReadAsMisses) {
  ASSERT_TRUE(publish("body", GEN_A));
  const Entry e = entry();
  ASSERT_TRUE(read_published_generation(src_));

  // The named generation replaced by a link to a real directory.
  fs::rename(e.images() + "/" + GEN_A, e.images() + "/moved");
  // The name still leads to the right images, but a generation has to be a real directory, so the
  // entry is a miss. Moving the directory back is enough to make it readable again.
  fs::create_directory_symlink(e.images() + "/moved", e.images() + "/" + GEN_A);
  EXPECT_EQ(read_cache(src_), std::nullopt);
  EXPECT_EQ(read_published_generation(src_), std::nullopt);
  fs::remove(e.images() + "/" + GEN_A);
  EXPECT_EQ(read_published_generation(src_), std::nullopt);
  fs::rename(e.images() + "/moved", e.images() + "/" + GEN_A);
  ASSERT_TRUE(read_cache(src_));

  // The mark counts by its presence as a directory entry; that the link leads nowhere makes no
  // difference.
  fs::create_symlink(tmp_ + "/nowhere", e.orphaned());
  EXPECT_EQ(read_cache(src_), std::nullopt);
  EXPECT_EQ(read_published_generation(src_), std::nullopt);
  fs::remove(e.orphaned());

  // Touched: same bytes, new times, until preparation re-stamps it.
  set_mtime(src_, 1000);
  // Readers compare the recorded fingerprint and do not hash the source, so a changed time alone
  // makes the generation stale.
  EXPECT_EQ(read_cache(src_), std::nullopt);
  EXPECT_EQ(read_published_generation(src_), std::nullopt);
}

TEST_F(PublishTest, ReadersWaitForAPublicationInProgress) {
  ASSERT_TRUE(publish("first"));
  // Holding the source's lock stands in for a publication under way; both read functions have to
  // wait for it.
  std::optional<SourceArtifactLock> writer(source_artifact_lock(src_));
  std::atomic<bool> done{false};
  std::optional<std::string> seen;
  std::optional<PublishedGeneration> snap;
  std::thread reader([&] {
    seen = read_cache(src_);
    snap = read_published_generation(src_);
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load());
  writer.reset();
  // The results are plain variables written by the reader thread, so they may be examined only
  // after the join. The lock has to be released first, or the join would wait forever.
  reader.join();
  EXPECT_EQ(seen, "first");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->markdown, "first");
}

}  // namespace
}  // namespace kavri::conversion_cache
