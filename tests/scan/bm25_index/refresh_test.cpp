// refresh_files against a real SQLite store over real trees: every changed file is
// read as ripgrep reads it and its row written with content state, NUL offset and
// racy flag; vanished, unreachable and stale rows go; hot rows only turn stale.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "derived_fixture.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/scan/bm25_index/builder.h"
#include "kavri/scan/bm25_index/decode.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "store_fixture.h"
#include "test_files.h"
#include "unprivileged.h"

namespace kavri::bm25_index::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using sqlite_backend::OpenOptions;
using sqlite_backend::SqliteBm25Backend;
using Paths = std::vector<std::string>;

// A stored row as "kind ext owner contract content racy nul".
std::string described_row(SqliteBm25Backend& b, const std::string& path) {
  auto r = b.fetch_row(
      "SELECT kind, ext, owner_path, vision_contract, content, racy, nul_offset FROM files WHERE path = ?", {path});
  if (!r) return "none";
  // A null offset is shown as a dash because 0 is a real offset: it says the first byte of the
  // file is a NUL.
  return r->text("kind") + " " + r->text("ext") + " [" + r->text("owner_path") + "] [" + r->text("vision_contract") +
         "] " + r->text("content") + " " + std::to_string(r->integer("racy")) + " " +
         (r->is_null("nul_offset") ? "-" : std::to_string(r->integer("nul_offset")));
}

// Lets the racy window of files just written pass, so that their rows are trusted.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

// A minimal row to store ahead of a refresh, so that a later deletion has something to act on. Its
// size of 1 need not match any file on disk.
types::IndexedFile placeholder(const std::string& path) {
  types::IndexedFile f;
  f.path = path;
  f.size = 1;
  f.ext = "txt";
  return f;
}

// Runs refresh_files against the store and tree of the base fixture. seen_ grows with each call to
// refresh, so a test that refreshes twice and looks at the second pass has to clear it in between.
class RowRefresh : public test_support::OpenBm25StoreTest {
 protected:
  RowRefresh() : OpenBm25StoreTest("kavri-refresh") {}
  std::string file(const std::string& rel, const std::string& bytes = "plain words\n") {
    test_support::write_file(root_ + "/" + rel, bytes);
    return root_ + "/" + rel;
  }
  std::string row(const std::string& path) { return described_row(*store_, path); }
  // Refreshes and records every file handed to the callback.
  std::int64_t refresh(const Paths& changed, const Paths& removed = {}, std::set<std::string> hot = {}) {
    RefreshOptions options;
    options.hot_paths = std::move(hot);
    options.on_refreshed = [this](const RefreshedFile& f) { seen_.push_back(f); };
    return refresh_files(*store_, root_, changed, removed, options);
  }
  std::vector<RefreshedFile> seen_;
};

TEST_F(RowRefresh, RemovedPathsAreDeletedInOneGo) {
  EXPECT_EQ(refresh({}, {}), 0);
  store_->upsert_file(placeholder("a.txt"), std::string("words"));
  store_->upsert_file(placeholder("b.txt"), std::string("words"));
  // The result counts the paths handed in, not the rows deleted: never-stored.txt has no row and
  // still makes it 2.
  EXPECT_EQ(refresh({}, {"a.txt", "never-stored.txt"}), 2);
  EXPECT_EQ(row("a.txt"), "none");
  EXPECT_EQ(row("b.txt"), "main txt [] [] tokenized 0 -");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RowRefresh, EachChangedFileIsReadAsRipgrepReadsIt) {
  file("a.txt");
  file("bin.dat", "\0binary"s);
  // The NUL comes long after the start, so the text before it is kept: the row stays tokenized and
  // records offset 70000. In bin.dat the NUL is at 0 and the row becomes binary.
  file("late.log", std::string(70000, 'a') + "\0rest"s);
  // A UTF-16 little-endian byte order mark, then two characters. The zero bytes are halves of
  // those characters, so the text decodes to "hi" and no NUL offset is recorded.
  file("wide.txt", "\xFF\xFE" "h\0i\0"s);
  file("sub/.hidden");
  file("elsewhere/f.txt");
  fs::create_directories(root_ + "/dir");
  fs::create_symlink(root_ + "/a.txt", root_ + "/ln.txt");
  fs::create_symlink(root_ + "/elsewhere", root_ + "/linked");
  // Each of these gets a row first, so that "none" afterwards proves a deletion. They cover a
  // removed path, a directory, a symbolic link, a missing file and a file reached only through a
  // linked directory.
  for (const char* gone : {"old.txt", "dir", "ln.txt", "missing.txt", "linked/f.txt"}) {
    store_->upsert_file(placeholder(gone), std::string("stale"));
  }
  const Paths changed = {"a.txt", "bin.dat", "late.log", "wide.txt", "sub/.hidden", "dir", "ln.txt", "missing.txt",
                         "linked/f.txt"};
  settle();
  // Nine changed paths and one removed path make 10; those that end without a row count as well.
  EXPECT_EQ(refresh(changed, {"old.txt"}), 10);

  EXPECT_EQ(row("a.txt"), "main txt [] [] tokenized 0 -");
  EXPECT_EQ(row("bin.dat"), "main dat [] [] binary 0 0");
  EXPECT_EQ(row("late.log"), "main log [] [] tokenized 0 70000");
  EXPECT_EQ(row("wide.txt"), "main txt [] [] tokenized 0 -");
  // The leading dot does not start an extension, so ext is empty and two spaces meet after "main".
  EXPECT_EQ(row("sub/.hidden"), "main  [] [] tokenized 0 -");
  for (const char* gone : {"old.txt", "dir", "ln.txt", "missing.txt", "linked/f.txt"}) EXPECT_EQ(row(gone), "none");

  Paths reported;
  for (const RefreshedFile& f : seen_) reported.push_back(f.path);
  // Only the files that were read reach the callback, in the order they were passed. Paths that
  // merely lost their row are not reported.
  EXPECT_EQ(reported, (Paths{"a.txt", "bin.dat", "late.log", "wide.txt", "sub/.hidden"}));
  EXPECT_EQ(seen_[3].read.text, "hi");
  EXPECT_EQ(seen_[1].read, (FileText{.text = std::nullopt, .read_error = false, .nul_offset = 0}));
  // The stored fingerprint is the stat taken before the read.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/late.log").c_str(), &st), 0);
  EXPECT_EQ(store_->row("late.log")->fingerprint(), row_state::fingerprint_of(st));
  EXPECT_EQ(seen_[2].size, st.st_size);
}

TEST_F(RowRefresh, HotRowsTurnStaleUnlessTheyHoldANul) {
  file("hot.txt", "before\n");
  file("hotnul.txt", "before\n");
  // This first pass names no hot paths, so both files get ordinary rows that the second pass can
  // turn stale.
  refresh({"hot.txt", "hotnul.txt"});
  seen_.clear();
  file("hot.txt", "after, longer\n");
  file("hotnul.txt", "after\0nul"s);
  file("new.txt");
  settle();
  // Being hot spares a file the full read only if it already has a row and its new bytes hold no
  // NUL. hot.txt meets both conditions, hotnul.txt fails the second and new.txt the first, so the
  // last two are read as usual.
  EXPECT_EQ(refresh({"hot.txt", "hotnul.txt", "new.txt"}, {}, {"hot.txt", "hotnul.txt", "new.txt"}), 3);

  EXPECT_EQ(row("hot.txt"), "main txt [] [] stale 0 -");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/hot.txt").c_str(), &st), 0);
  // The stale row carries the new fingerprint, so comparing it with the file finds no difference;
  // the content state alone tells that its text lags behind.
  EXPECT_EQ(store_->row("hot.txt")->fingerprint(), row_state::fingerprint_of(st));
  EXPECT_EQ(row("hotnul.txt"), "main txt [] [] binary 0 5");  // re-read: an early NUL, so no text
  EXPECT_EQ(row("new.txt"), "main txt [] [] tokenized 0 -");
  // hot.txt is missing from the reports because its new text was not taken into the store.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].path, "hotnul.txt");
  EXPECT_EQ(seen_[1].path, "new.txt");
}

TEST_F(RowRefresh, OversizedFilesAreScannedForTheirNulNeverRead) {
  const auto limit = static_cast<std::size_t>(decode::MAX_TOKENIZED_BYTES);
  std::string big(limit + 1, 'w');
  // A space at 7, 15, 23 and so on cuts the filler into words of seven letters instead of one
  // enormous word.
  for (std::size_t i = 7; i < big.size(); i += 8) big[i] = ' ';
  // One byte short of the limit plus the newline gives exactly the limit, which is still
  // tokenized; the other two files are one byte over. This file is written before the NUL goes
  // into big, so it holds none.
  file("exact.txt", big.substr(0, limit - 1) + "\n");
  big[100] = '\0';
  file("binary.txt", big);
  // The three mark bytes replace the first three of big, so the size is still limit + 1 and the
  // NUL is still at 100. With the UTF-8 mark in front, that NUL is recorded but does not make the
  // file binary, and the row ends up oversize.
  file("marked.txt", "\xEF\xBB\xBF"s + big.substr(3));
  settle();
  EXPECT_EQ(refresh({"exact.txt", "binary.txt", "marked.txt"}), 3);
  EXPECT_EQ(row("exact.txt"), "main txt [] [] tokenized 0 -");
  EXPECT_EQ(row("binary.txt"), "main txt [] [] binary 0 100");
  EXPECT_EQ(row("marked.txt"), "main txt [] [] oversize 0 100");
  EXPECT_TRUE(seen_[2].read.oversized);
}

TEST_F(RowRefresh, ProgressReportsEveryTwoHundredthRead) {
  Paths changed;
  for (int i = 0; i < 450; ++i) changed.push_back(fmt::format("f{:03}.txt", i));
  for (const auto& rel : changed) file(rel);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  RefreshOptions options;
  options.progress = [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  EXPECT_EQ(refresh_files(*store_, root_, changed, {}, options), 450);
  // The last 50 reads bring no closing call, so a caller cannot wait for done to equal total.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{200, 450}, {400, 450}}));
}

TEST_F(RowRefresh, AnUnreadableFileIsRecordedAndThePassGoesOn) {
  file("secret.txt");
  file("open.txt");
  ::chmod((root_ + "/secret.txt").c_str(), 0);
  // The store is closed here because the function below opens the same database itself.
  store_.reset();
  // Root can read a file whatever its mode, so the pass has to run without privileges. What it
  // observed comes back as one string and is checked outside.
  const std::string got = test_support::run_unprivileged(dir_, [&] {
    settle();  // handing the tree over changed every ctime
    SqliteBm25Backend store(db_, root_, OpenOptions{.create = true, .managed = true});
    rt::log::CaptureSink capture;
    std::string out;
    RefreshOptions options;
    options.on_refreshed = [&](const RefreshedFile& f) {
      out += f.path + (f.read.read_error ? " read_error\n" : " read\n");
    };
    // The unreadable file goes first, so the row of open.txt shows that the failure did not end
    // the pass.
    refresh_files(store, root_, {"secret.txt", "open.txt"}, {}, options);
    for (const std::string& line : capture.lines()) {
      if (line.find("cannot read") != std::string::npos) out += "warned\n";
    }
    return out + described_row(store, "secret.txt") + "\n" + described_row(store, "open.txt");
  });
  EXPECT_EQ(got,
            "secret.txt read_error\nopen.txt read\nwarned\n"
            "main txt [] [] unreadable 0 -\nmain txt [] [] tokenized 0 -");
}

TEST(RowRefreshRules, RacyWindowFollowsTheStampGranularity) {
  constexpr std::int64_t S = 1000000000;
  auto stamped = [](std::int64_t mtime, std::int64_t ctime) {
    struct stat st {};
    st.st_mtim.tv_sec = mtime / S;
    st.st_mtim.tv_nsec = mtime % S;
    st.st_ctim.tv_sec = ctime / S;
    st.st_ctim.tv_nsec = ctime % S;
    return st;
  };
  // Both stamps are whole seconds, so a coarse clock is assumed and the window is wide: a read 1.5
  // s after the stamp is racy, one 2 s after is not.
  EXPECT_TRUE(detail::is_racy(stamped(10 * S, 10 * S), 11 * S + S / 2));
  EXPECT_FALSE(detail::is_racy(stamped(10 * S, 10 * S), 12 * S));
  // A fraction in either stamp shows a fine clock and narrows the window. It is measured from the
  // later stamp, here ctime at 10.05 s: a read 50 ms later is racy, one 100 ms and 1 ns later is
  // not.
  EXPECT_TRUE(detail::is_racy(stamped(10 * S, 10 * S + 50000000), 10 * S + 100000000));
  EXPECT_FALSE(detail::is_racy(stamped(10 * S, 10 * S + 50000000), 10 * S + 150000001));
  EXPECT_FALSE(detail::is_racy(stamped(10 * S, 20 * S), 15 * S));  // a stamp after the read
  // Longer than both windows above, so a wait of this length outlasts either of them.
  EXPECT_DOUBLE_EQ(RACY_SETTLE_S, 2.1);
}

TEST(RowRefreshRules, ContentFollowsTheReadOutcome) {
  // The order of precedence matters where several fields are set: a read error wins over text, and
  // outside_watch wins over oversized. Empty text is still text and counts as tokenized; with no
  // text and no flag the file is binary.
  EXPECT_EQ((FileText{.text = "x", .read_error = true}).content(), row_state::Content::UNREADABLE);
  EXPECT_EQ((FileText{.oversized = true, .outside_watch = true}).content(), row_state::Content::OUTSIDE_WATCH);
  EXPECT_EQ((FileText{.oversized = true}).content(), row_state::Content::OVERSIZE);
  EXPECT_EQ((FileText{.text = ""}).content(), row_state::Content::TOKENIZED);
  EXPECT_EQ(FileText{}.content(), row_state::Content::BINARY);
}

class DerivedRowRefresh : public test_support::DerivedTreeTest {
 protected:
  DerivedRowRefresh() : DerivedTreeTest("kavri-refresh-derived") {}
};

TEST_F(DerivedRowRefresh, SidecarsKeepTheirOwnerAndContract) {
  document("docs/r.pdf");
  document("docs/stale.pdf");
  // Editing the source after its text was made leaves the sidecar out of date, so it must get no
  // row even though the file exists.
  edit(p_ + "/docs/stale.pdf");
  described("notes/n.md");
  settle();
  SqliteBm25Backend store(p_ + "/.kavri/bm25.db", p_, OpenOptions{.create = true, .managed = true});
  const Paths changed = {".kavri/derived/docs/r.pdf/text.md", ".kavri/derived/notes/n.md/vision.md",
                         ".kavri/derived/docs/stale.pdf/text.md", ".kavri/derived/docs/none.pdf/text.md"};
  // All four paths count, including the outdated sidecar and the one for a document that was never
  // there.
  EXPECT_EQ(refresh_files(store, p_, changed, {}), 4);
  EXPECT_EQ(described_row(store, changed[0]), "cache_md md [docs/r.pdf] [] tokenized 0 -");
  EXPECT_EQ(described_row(store, changed[1]),
            "vision_md md [notes/n.md] [" + std::string(test_support::VISION_CONTRACT) + "] tokenized 0 -");
  EXPECT_EQ(described_row(store, changed[2]), "none");
  EXPECT_EQ(described_row(store, changed[3]), "none");
}

TEST_F(DerivedRowRefresh, AMemberOutsideTheWatchedRootIsNotRead) {
  document("sub/o.pdf");
  settle();
  const std::string root = p_ + "/sub";  // the owning store lies above the indexed root
  SqliteBm25Backend store(root + "/.kavri/bm25.db", root, OpenOptions{.create = true, .managed = true});
  std::vector<RefreshedFile> seen;
  RefreshOptions options;
  options.on_refreshed = [&](const RefreshedFile& f) { seen.push_back(f); };
  // The path still gets a row and a report, so the index knows of the file without holding its
  // text.
  EXPECT_EQ(refresh_files(store, root, {".kavri/derived/o.pdf/text.md"}, {}, options), 1);
  EXPECT_EQ(described_row(store, ".kavri/derived/o.pdf/text.md"), "cache_md md [o.pdf] [] outside_watch 0 -");
  ASSERT_EQ(seen.size(), 1u);
  // The whole value is compared: no text, no read error, no NUL offset and no size flag, as
  // nothing was taken from the file.
  EXPECT_EQ(seen[0].read, (FileText{.outside_watch = true}));
}

}  // namespace
}  // namespace kavri::bm25_index::builder
