/*
 * Runs the ripgrep file listing against real temporary trees and pins the scope flags it builds,
 * the files it yields, what it memoizes and how it fails. The fixture puts the searched tree, HOME
 * and the cache path inside one temporary directory, and the tests fill that tree before they list
 * it. Flag builders are compared token by token, while listings come from a real rg process and
 * are mostly compared as sorted paths relative to the tree root. Memo tests open a listing scope
 * first, then add files, so that an unchanged answer shows it was stored and a changed one shows a
 * new walk.
 */
#include "kavri/scan/rg_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/config/search_root.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "kavri/rt/workers.h"
#include "test_files.h"

namespace kavri::rg_listing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::write_file;

// Takes its argument by value, so sorting never disturbs the caller's list.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// base_ holds everything a test creates and root_ is the searched tree inside it. Links and ignore
// files written directly under base_ therefore stay out of a listing of root_.
class RgListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kavri-rg-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Listings name real paths. If the temporary directory is itself reached through a link, an
    // unresolved base_ would not match them and every prefix test in rel() would miss.
    base_ = fs::canonical(tmpl).string();
    root_ = base_ + "/tree";
    fs::create_directories(root_);
    fs::create_directories(base_ + "/home");
    // The user's global ignore file and the rule cache belong to this test alone.
    ::setenv("HOME", (base_ + "/home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner access to the top directory again before the removal; the change is not
    // recursive. Both calls take an error_code, so a failed cleanup does not throw out of
    // TearDown.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  // Tests pass nested names such as "src/a.py" without making the folder first, so they depend on
  // write_file to create the parents.
  void touch(const std::string& rel, const std::string& text = "x\n") const { write_file(p(rel), text); }

  // Paths relative to the tree root, sorted.
  std::vector<std::string> rel(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& path : paths) {
      // The prefix includes the slash, so a sibling such as "/tree2" does not match, and the +1
      // drops that slash from the result. A path outside the tree is kept whole, which makes a
      // stray one visible in the failure output.
      out.push_back(path.starts_with(root_ + "/") ? path.substr(root_.size() + 1) : path);
    }
    return sorted(out);
  }

  // SetUp changes HOME and XDG_CACHE_HOME, and one test changes PATH, all for the whole process.
  // As a member, the guard is built before SetUp and destroyed after TearDown, so it spans all of
  // these changes.
  config::test_support::ProcessEnvGuard env_;
  std::string base_;
  std::string root_;
};

// ---- path-filter flags and guards -------------------------------------------

TEST(AnyCase, LettersBecomeTwoCaseClasses) {
  // Each letter turns into a class with the lower case first, whatever case it had. Digits and
  // dots pass through unchanged, as "7z" and "tar.gz" show below.
  EXPECT_EQ(any_case("pdf"), "[pP][dD][fF]");
  EXPECT_EQ(any_case("7z"), "7[zZ]");
  EXPECT_EQ(any_case("mp3"), "[mM][pP]3");
  EXPECT_EQ(any_case(""), "");
  EXPECT_EQ(any_case("tar.gz"), "[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(any_case("\xc3\xa9"), "[\xc3\xa9\xc3\x89]");  // a letter of any script
}

// Pins the complete token order: type or globs, then the built-in ignore file, then the rules
// file, then the dotfile guard. Order matters because ripgrep lets the last matching glob win, so
// a guard placed before a user's "c*" could be overruled by it.
TEST_F(RgListingTest, PathFilterBlockOrderAndDotfileGuard) {
  const std::vector<std::string> targets = {root_};
  const std::vector<std::string> builtin = {"--ignore-file", "/tmp/builtin"};
  const std::vector<std::string> ignore = {"--ignore-file", "/tmp/rules"};
  auto build = [&](std::optional<std::string> file_type, std::optional<std::vector<PathFilter>> filters) {
    // The list starts with one token already in it, so each expectation also proves that the
    // function appends and leaves earlier arguments alone.
    std::vector<std::string> cmd = {"HEAD"};
    append_rg_path_filters(cmd, targets, PathFilterArgs{file_type, filters, builtin, ignore});
    return cmd;
  };
  const std::vector<std::string> tail = {"--ignore-file", "/tmp/builtin", "--ignore-file", "/tmp/rules"};
  // Builds an expected command from its differing head, the two ignore files and, on request, the
  // guard. The guard is wanted only when the scope is positive, meaning it names files to take in
  // and not just files to leave out.
  auto with_tail = [&](std::vector<std::string> head, bool guard) {
    head.insert(head.end(), tail.begin(), tail.end());
    if (guard) head.insert(head.end(), {"--glob", "!**/.*"});
    return head;
  };

  // A leading dot changes nothing; dots only make the scope positive without a type.
  const auto md = with_tail({"HEAD", "--type-add", "kavriuserext:*.md", "--type", "kavriuserext"}, true);
  EXPECT_EQ(build("md", std::nullopt), md);
  EXPECT_EQ(build(".md", std::nullopt), md);
  EXPECT_EQ(build("..", std::nullopt), with_tail({"HEAD"}, true));
  // No positive scope: no guard.
  EXPECT_EQ(build(std::nullopt, std::nullopt), with_tail({"HEAD"}, false));
  // A negated glob only takes files away, so it does not make the scope positive, and the empty
  // glob produces no tokens at all.
  EXPECT_EQ(build(std::nullopt, std::vector<PathFilter>{{"glob", "!*.log"}, {"glob", ""}}),
            with_tail({"HEAD", "--glob", "!*.log"}, false));
  // Kind "iglob" alone gives --iglob; user order is kept; the guard comes last, and
  // after a positive iglob once more as --iglob.
  auto iglob_guarded = with_tail({"HEAD", "--iglob", "*.MD", "--glob", "!b*", "--glob", "c*"}, true);
  iglob_guarded.insert(iglob_guarded.end(), {"--iglob", "!**/.*"});
  EXPECT_EQ(build(std::nullopt, std::vector<PathFilter>{{"iglob", "*.MD"}, {"glob", "!b*"}, {"other", "c*"}}),
            iglob_guarded);
  // A "**/" glob is rooted at the targets.
  EXPECT_EQ(build(std::nullopt, std::vector<PathFilter>{{"glob", "!**/tests/**"}}),
            with_tail({"HEAD", "--glob", "!" + root_ + "/**/tests/**"}, false));
  // A single literal basename becomes a type, and no glob is appended.
  EXPECT_EQ(build(std::nullopt, std::vector<PathFilter>{{"glob", "**/Makefile"}}),
            with_tail({"HEAD", "--type-clear", "kavribasename", "--type-add", "kavribasename:Makefile", "--type",
                       "kavribasename"},
                      true));
}

// Expected counts follow from guards times distinct directory targets, two tokens each. Here two
// directories give 27 * 2 = 54 pairs, or 108 tokens.
TEST_F(RgListingTest, HiddenScanGuardsGroupedByGuardPerDirectoryAnchor) {
  fs::create_directories(p("a"));
  fs::create_directories(p("b"));
  touch("f.txt");
  const auto& guards = config::HIDDEN_SCAN_EXCLUDE_GLOBS();
  // The counts and indexes below are worked out from 27 guards, so a change to the list should
  // stop the test here first.
  ASSERT_EQ(guards.size(), 27u);

  std::vector<std::string> cmd;
  // The file sits between the two directories to show that it is passed over without upsetting the
  // order of the others.
  append_hidden_scan_args(cmd, {p("a"), p("f.txt"), p("b")});
  ASSERT_EQ(cmd.size(), 2u * 54u);
  EXPECT_EQ(cmd[0], "--glob");
  EXPECT_EQ(cmd[1], "!" + p("a") + "/**/.git");
  // Flags stand at even positions and patterns at odd ones, and one guard is written for all
  // directories before the next guard starts. So index 1 is guard one for "a", 3 is guard one for
  // "b", and 5 is guard two for "a".
  EXPECT_EQ(cmd[3], "!" + p("b") + "/**/.git");
  EXPECT_EQ(cmd[5], "!" + p("a") + "/**/.git/**");
  // The last guard spells its letters as two-case classes, which lets a plain --glob match any
  // letter case.
  EXPECT_EQ(cmd.back(), "!" + p("b") + "/**/.[eE][nN][vV].*.[lL][oO][cC][aA][lL]");

  cmd.clear();
  // A directory named twice is anchored once: 27 pairs, not 54.
  append_hidden_scan_args(cmd, {p("a"), p("a")});
  EXPECT_EQ(cmd.size(), 2u * 27u);
  cmd.clear();
  // A file has nothing below it to guard, so a command with only file targets gets no tokens.
  append_hidden_scan_args(cmd, {p("f.txt")});
  EXPECT_TRUE(cmd.empty());
  cmd.clear();
  append_hidden_scan_args(cmd, {"/"});
  ASSERT_EQ(cmd.size(), 2u * 27u);
  EXPECT_EQ(cmd[1], "!/**/.git");
}

// ripgrep applies every --iglob after every --glob: with a positive user iglob the
// dotfile guard and the hidden-scan guards follow once more as --iglob; without
// one, nothing changes.
TEST_F(RgListingTest, GuardsRepeatedAsIglobOnlyAfterAPositiveUserIglob) {
  fs::create_directories(p("a"));
  const std::vector<std::string> targets = {p("a")};
  const std::vector<PathFilter> iglob = {{"iglob", "*.PDF"}};
  // Holds an iglob too, but a negated one, next to a positive plain glob. It separates the real
  // condition, a positive iglob, from the mere presence of an iglob or of a positive filter.
  const std::vector<PathFilter> glob_only = {{"glob", "*.pdf"}, {"iglob", "!*.log"}};

  std::vector<std::string> cmd;
  append_rg_path_filters(cmd, targets, PathFilterArgs{std::nullopt, iglob, {}, {}});
  EXPECT_THAT(cmd, ElementsAre("--iglob", "*.PDF", "--glob", "!**/.*", "--iglob", "!**/.*"));
  cmd.clear();
  append_rg_path_filters(cmd, targets, PathFilterArgs{std::nullopt, glob_only, {}, {}});
  EXPECT_THAT(cmd, ElementsAre("--glob", "*.pdf", "--iglob", "!*.log", "--glob", "!**/.*"));

  std::vector<std::string> plain;
  append_hidden_scan_args(plain, targets);
  ASSERT_EQ(plain.size(), 2u * 27u);
  cmd.clear();
  append_hidden_scan_args(cmd, targets, glob_only);
  // Without a positive iglob the extra argument makes no difference: the result equals the call
  // that leaves it out.
  EXPECT_EQ(cmd, plain);
  cmd.clear();
  append_hidden_scan_args(cmd, targets, iglob);
  // The block appears twice, 54 tokens as --glob and the same 54 as --iglob.
  ASSERT_EQ(cmd.size(), 2u * plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), cmd.begin()));
  // Steps by two over flag and pattern pairs. The second half may differ in the flag only, so the
  // patterns and their order must repeat exactly.
  for (std::size_t i = 0; i < plain.size(); i += 2) {
    EXPECT_EQ(cmd[plain.size() + i], "--iglob");
    EXPECT_EQ(cmd[plain.size() + i + 1], plain[i + 1]);
  }
}

// ---- target normalization ------------------------------------------------------

TEST_F(RgListingTest, NormalizeTargets) {
  touch("src/a.py");
  touch("skip/b.py");
  touch("keep.txt");
  fs::create_directories(p(".git"));
  write_file(p(".kavriignore"), "skip/\n");
  fs::create_directory_symlink(p("src"), p("link"));

  const std::string cwd = fs::current_path().string();
  // Relative targets are resolved against the working directory, so the test moves into the tree.
  // This setting belongs to the whole process and is put back right after the call.
  fs::current_path(root_);
  rt::log::CaptureSink capture;
  const auto saved_level = rt::log::level();
  // Lowered so that the skip messages are not filtered out by whatever level was in force.
  rt::log::set_level(rt::log::Level::DEBUG);
  // Seven inputs give two targets. "src", the link and "./src/../src" are one directory and keep
  // the place of the first, and the empty entry is dropped without a message, unlike the missing
  // and the ignored one.
  const auto kept = normalize_rg_targets(
      std::vector<std::string>{"src", "", "missing", p("link"), "./src/../src", p("skip"), "keep.txt"});
  rt::log::set_level(saved_level);
  fs::current_path(cwd);

  EXPECT_EQ(kept, (std::vector<std::string>{p("src"), p("keep.txt")}));
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    // Only messages of this one logger count, since other parts may also write at the lowered
    // level.
    if (record.name == "kavri.rg_listing") messages.push_back(record.message);
  }
  EXPECT_THAT(messages, ElementsAre("Skipping non-existent ripgrep target: missing",
                                    "Skipping kavri-ignored ripgrep target: " + p("skip")));

  EXPECT_TRUE(normalize_rg_targets(std::string()).empty());
  EXPECT_TRUE(normalize_rg_targets(std::vector<std::string>{}).empty());
}

TEST_F(RgListingTest, TargetsThatAllFailNormalizationRunNoChild) {
  touch("ignored/a.txt");
  write_file(p(".kavriignore"), "ignored/\n");
  // A spent deadline would make any child's listing fail: an empty answer proves none ran.
  RipgrepSearchStatus spent(RipgrepSearchStatus::Options{rg_status::monotonic_now() - 1.0, std::nullopt});
  // Without an open scope there would be no memo to look into at the end of the test.
  auto scope = rg_file_listing_scope();
  ListRipgrepFilesOptions options;
  options.status = &spent;
  EXPECT_TRUE(list_ripgrep_files(std::vector<std::string>{p("missing"), p("ignored")}, options).empty());
  // A deadline failure marks the status, so an unmarked status confirms that the spent deadline
  // was never acted on.
  EXPECT_FALSE(spent.timed_out());
  EXPECT_TRUE(detail::RG_FILE_LISTINGS.get()->entries.empty());
}

// ---- the universe of a real tree -----------------------------------------------

TEST_F(RgListingTest, HiddenGuardsHideVcsEnvironmentsStateAndSecretsButKeepDotfiles) {
  touch("main.py");
  touch(".eslintrc.json");
  touch(".github/workflows/ci.yml");
  touch(".git/config");
  touch(".git/objects/ab/cdef");
  touch(".venv/lib/site.py");
  touch(".kavri/cache.db");
  touch(".env");
  touch(".env.prod.local");
  touch("pkg/.cache/blob");
  // The two surviving dotfiles show that hidden files are walked and only the guarded names are
  // taken out. The "pkg/.cache" entry checks that a guard also holds below the top level.
  EXPECT_THAT(rel(list_ripgrep_files(root_)),
              ElementsAre(".eslintrc.json", ".github/workflows/ci.yml", "main.py"));
}

// The scans leave out exactly the names that the secret-file test refuses as a
// target: letter case plays no role, and .env.production is no local secrets file.
// A root reached through a link, and a linked folder under --follow, are guarded
// alike.
TEST_F(RgListingTest, ScansLeaveOutTheSecretFilesTheNameTestRefuses) {
  const std::vector<std::string> names = {".env", ".ENV", ".Env", ".env.local", ".Env.Local", ".ENV.LOCAL",
                                          ".env.prod.local", ".Env.Production.Local", ".env..local",
                                          ".Env.Production", ".env.example", ".envrc", "app.env", "notes.txt"};
  for (const auto& name : names) {
    // Each name is written at two depths, because a guard has to match directly under the target
    // as well as further down.
    touch("sec/" + name);
    touch("sec/deep/" + name);
  }
  fs::create_symlink(root_, base_ + "/via-link");
  fs::create_symlink(p("sec"), base_ + "/linked-sec");
  fs::create_directories(p("outer"));
  fs::create_symlink(p("sec"), p("outer/sec"));

  std::vector<std::string> expected;
  for (const auto& name : names) {
    // The expected list comes from the name test itself, so the glob guards and that function are
    // checked against each other and cannot drift apart unnoticed.
    if (config::is_local_secret_file(name)) continue;
    expected.push_back("sec/" + name);
    expected.push_back("sec/deep/" + name);
  }
  expected = sorted(expected);
  // Nine of the fourteen names are secrets and five remain, each at two depths. Without this
  // count, a name test that refused everything would leave an empty list that proves little.
  ASSERT_EQ(expected.size(), 2u * 5u);

  EXPECT_EQ(rel(list_ripgrep_files(p("sec"))), expected);
  // Through a linked root the listing names the real paths.
  EXPECT_EQ(rel(list_ripgrep_files(base_ + "/via-link/sec")), expected);
  EXPECT_EQ(rel(list_ripgrep_files(base_ + "/linked-sec")), expected);
  // Followed links: every listed name still passes the secret-file test.
  ListRipgrepFilesOptions follow;
  follow.follow_symlinks = true;
  const auto followed = list_ripgrep_files(p("outer"), follow);
  // Only the number of files is compared here, not the form of their paths. The loop that follows
  // then puts each full path through the name test.
  EXPECT_EQ(followed.size(), expected.size());
  for (const auto& path : followed) EXPECT_FALSE(config::is_local_secret_file(path)) << path;
}

TEST_F(RgListingTest, GuardsAreRootedAtTheTargetNotItsAncestors) {
  // A target that itself lies inside a ".venv" is listed like any other directory.
  touch(".venv/skill/a.md");
  touch(".venv/skill/.cache/b.md");
  // The ".venv" above the target does not hide it, yet the ".cache" below it is still guarded,
  // because the patterns start at the target.
  EXPECT_THAT(list_ripgrep_files(p(".venv/skill")), ElementsAre(p(".venv/skill/a.md")));
}

TEST_F(RgListingTest, ListingEqualsRgFilesRunByHandWithTheSameScope) {
  // Names stay clear of the built-in excludes, which a hand-written run would not carry.
  fs::create_directories(p(".git"));
  // The empty .git directory matters: by default ripgrep reads .gitignore files only inside a
  // repository, so the hand-written run would otherwise skip these rules.
  write_file(p(".gitignore"), "*.gen\nartifacts/\n");
  // The nested file takes back one name that the parent's "*.gen" excludes. So "sub/keep.gen" is
  // listed while "sub/drop.gen" is not.
  write_file(p("sub/.gitignore"), "!keep.gen\ngenerated/\n");
  write_file(p("sub/deep/.ignore"), "*.tmp\n");
  // "secret/" carries no leading slash and so matches at any depth, which also takes out
  // "sub/secret/k2.txt".
  write_file(p(".kavriignore"), "secret/\n*.draft\n");
  for (const char* f : {"a.py", "a.gen", "artifacts/out.txt", "sub/keep.gen", "sub/drop.gen", "sub/generated/x.c",
                        "sub/deep/t.tmp", "sub/deep/t.txt", "secret/k.txt", "sub/secret/k2.txt", "x.draft",
                        "tests/t1.py", "sub/tests/t2.py", ".hidden.cfg"}) {
    touch(f);
  }
  ListRipgrepFilesOptions options;
  options.path_filters = std::vector<PathFilter>{{"glob", "!**/tests/**"}};
  const auto listed = rel(list_ripgrep_files(root_, options));

  // The same scope written by hand for a ripgrep run from inside the tree: the
  // product's rules relative to the root, the one guard that matters here.
  write_file(base_ + "/by-hand.rgignore", "secret/\n*.draft\n");
  rt::process::SpawnOptions spawn;
  spawn.argv = {"rg", "--no-config", "--files", "--hidden", "--glob", "!**/tests/**", "--ignore-file",
                base_ + "/by-hand.rgignore", "--glob", "!.git"};
  // ripgrep matches the patterns of an --ignore-file relative to its working directory, so the run
  // has to start at the tree root.
  spawn.cwd = root_;
  const auto result = rt::process::run(spawn);
  // rg --files exits with 1 when it lists nothing and 2 on an error, so 0 also says that there is
  // a list to compare.
  ASSERT_EQ(result.exit_code, 0) << result.stderr_data;
  std::vector<std::string> by_hand;
  std::string line;
  // Splitting at newlines is enough because none of the names above contains one.
  for (char c : result.stdout_data) {
    if (c == '\n') {
      by_hand.push_back(line.starts_with("./") ? line.substr(2) : line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_EQ(listed, sorted(by_hand));
  // The literal list backs up the comparison: two runs that were wrong in the same way would still
  // differ from it.
  EXPECT_THAT(listed, ElementsAre(".gitignore", ".hidden.cfg", ".kavriignore", "a.py", "sub/.gitignore",
                                  "sub/deep/.ignore", "sub/deep/t.txt", "sub/keep.gen"));
}

TEST_F(RgListingTest, SelectExtensionsIsCaseInsensitiveThroughLetterClasses) {
  for (const char* f : {"a.PDF", "b.pdf", "c.Pdf", "d.txt", "e.DocX", "f.pdfx"}) touch(f);
  auto scope = rg_file_listing_scope();
  ListRipgrepFilesOptions options;
  // "PDF" and ".pdf" mean the same extension after the dot and the letter case are removed, so the
  // key below holds two type definitions and not three. "f.pdfx" is a near miss that must stay
  // out.
  options.select_extensions = std::vector<std::string>{"PDF", ".pdf", "Docx"};
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("a.PDF", "b.pdf", "c.Pdf", "e.DocX"));

  const auto& entries = detail::RG_FILE_LISTINGS.get()->entries;
  ASSERT_EQ(entries.size(), 1u);
  const auto& key = entries.begin()->first;
  // The definitions stand in alphabetical order, docx before pdf, although the caller named PDF
  // first.
  const std::vector<std::string> expected = {"--type-add", "kavriderived:*.[dD][oO][cC][xX]", "--type-add",
                                             "kavriderived:*.[pP][dD][fF]", "--type", "kavriderived"};
  // Looks for the whole sequence in one piece, so tokens that are present but scattered would not
  // pass.
  EXPECT_NE(std::search(key.begin(), key.end(), expected.begin(), expected.end()), key.end());
  EXPECT_EQ(key.back(), root_);
  // The short-lived built-in-excludes file never reaches a key: its content identity does.
  EXPECT_TRUE(std::none_of(key.begin(), key.end(), [](const std::string& e) {
    return e.find("kavri-builtin-excludes-") != std::string::npos || e.starts_with("/proc/");
  }));
  // The marker begins with a NUL byte, so its length is given: one NUL plus 17 characters makes
  // 18. Without the length the string would end before its first visible character.
  EXPECT_TRUE(std::any_of(key.begin(), key.end(),
                          [](const std::string& e) { return e.starts_with(std::string("\0builtin-excludes:", 18)); }));

  // With a file type the derived-extension type is not added.
  options.file_type = "txt";
  // select_extensions is still set from above, yet no PDF comes back: the file type alone decides.
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("d.txt"));
}

TEST_F(RgListingTest, ExplicitFileTargetsAreHeldToTheUsersScope) {
  touch("notes.md");
  touch("upper.MD");
  touch("app.log");
  touch("dir/inner.md");
  touch("dir/inner.log");
  const std::vector<std::string> targets = {p("notes.md"), p("upper.MD"), p("app.log"), p("dir")};

  ScopeFilterOptions by_type;
  by_type.file_type = ".md";
  // Type matching respects letter case, so "upper.MD" is dropped. The directory stays, because its
  // contents are filtered by the walk and not by this function.
  EXPECT_EQ(filter_explicit_file_targets_to_scope(targets, by_type),
            (std::vector<std::string>{p("notes.md"), p("dir")}));

  ScopeFilterOptions by_glob;
  by_glob.path_filters = std::vector<PathFilter>{{"glob", "!*.log"}};
  // With only an exclusion, anything that does not match it remains, including "upper.MD".
  EXPECT_EQ(filter_explicit_file_targets_to_scope(targets, by_glob),
            (std::vector<std::string>{p("notes.md"), p("upper.MD"), p("dir")}));

  // Through the entry: an explicit file is never listed past the user's scope.
  ListRipgrepFilesOptions options;
  options.path_filters = std::vector<PathFilter>{{"glob", "!*.log"}};
  // ripgrep does not apply globs to a file named on its command line, so "app.log" has to be
  // removed before the run.
  EXPECT_THAT(rel(list_ripgrep_files(std::vector<std::string>{p("app.log"), p("dir")}, options)),
              ElementsAre("dir/inner.md"));
  options.path_filters.reset();
  options.file_type = "md";
  EXPECT_THAT(rel(list_ripgrep_files(std::vector<std::string>{p("upper.MD"), p("notes.md")}, options)),
              ElementsAre("notes.md"));
}

TEST_F(RgListingTest, PositiveGlobNeverSurfacesFilesThatRipgrepIgnores) {
  fs::create_directories(p(".git"));
  // In ripgrep a matching --glob overrides the ignore files, so passing "*.py" straight through
  // would bring "ignored.py" back.
  write_file(p(".gitignore"), "ignored.py\n");
  touch("kept.py");
  touch("ignored.py");
  touch("sub/deep.py");
  touch("other.txt");
  touch(".tool.py");
  ListRipgrepFilesOptions options;
  options.path_filters = std::vector<PathFilter>{{"glob", "*.py"}};
  options.max_depth = 1;  // no effect on this branch
  options.select_extensions = std::vector<std::string>{"txt"};
  // "sub/deep.py" lies below the depth limit and "other.txt" has the selected extension, so the
  // result shows that neither option acts beside a positive glob. The dotfile guard removes
  // ".tool.py".
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("kept.py", "sub/deep.py"));
}

// A positive --iglob once beat every --glob exclusion: dotfiles, guarded folders,
// local secrets and the tool's own artifacts surfaced. An iglob scope now lists what
// the same glob scope lists.
TEST_F(RgListingTest, PositiveIglobNeverSurfacesGuardedDotfilesSecretsOrArtifacts) {
  for (const char* f : {"a.pdf", "Upper.PDF", "notes.txt", ".hidden.pdf", ".env", ".env.pdf", ".env.prod.local",
                        ".git/x.pdf", ".git/config", ".venv/lib/y.pdf", ".kavri/derived/d.pdf", ".kavri.d/e.pdf"}) {
    touch(f);
  }
  // Straight through run_rg_files: no visibility intersection to hide the fault.
  RunRgFilesOptions run;
  run.path_filters = std::vector<PathFilter>{{"iglob", "*"}};
  // The same three names are expected for both flags, so any guard that is missing in the --iglob
  // form shows up as an extra file.
  EXPECT_THAT(rel(run_rg_files({root_}, run)), ElementsAre("Upper.PDF", "a.pdf", "notes.txt"));
  run.path_filters = std::vector<PathFilter>{{"glob", "*"}};
  EXPECT_THAT(rel(run_rg_files({root_}, run)), ElementsAre("Upper.PDF", "a.pdf", "notes.txt"));

  ListRipgrepFilesOptions options;
  options.path_filters = std::vector<PathFilter>{{"iglob", "*.pdf"}};
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("Upper.PDF", "a.pdf"));
}

TEST_F(RgListingTest, TargetsListedWithTheRulesOfTheScopePath) {
  fs::create_directories(p(".git"));
  write_file(p(".kavriignore"), "*.gen\n");
  touch("a/one.txt");
  touch("a/one.gen");
  touch("a/sub/two.txt");
  touch("b/three.txt");
  ListRipgrepFilesOptions options;
  // These replace the directories to walk, while the path argument still decides which rules
  // apply. The "*.gen" rule at the root therefore removes "a/one.gen".
  options.targets = std::vector<std::string>{p("a"), p("b")};
  // Depth counts from each target, not from the scope path, so "a/one.txt" is within one level and
  // "a/sub/two.txt" is not.
  options.max_depth = 1;
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("a/one.txt", "b/three.txt"));
}

// ---- the memo ------------------------------------------------------------------

TEST_F(RgListingTest, MemoServesOneScopeAndNothingOutsideIt) {
  touch("a.txt");
  std::vector<std::string> first;
  {
    auto scope = rg_file_listing_scope();
    first = list_ripgrep_files(root_);
    ASSERT_THAT(rel(first), ElementsAre("a.txt"));
    touch("b.txt");  // the tree is taken as unchanged for one search
    ListRipgrepFilesOptions other_budget;
    other_budget.timeout_sec = 7.5;  // the time limit is not part of the key
    auto second = list_ripgrep_files(root_, other_budget);
    EXPECT_EQ(second, first);
    // The caller changes its own result. The next call must still equal the first, so a stored
    // listing cannot be altered through a returned one.
    second.push_back("changed by the caller");
    EXPECT_EQ(list_ripgrep_files(root_), first);
    {
      auto inner = rg_file_listing_scope();  // shares the outer memo
      EXPECT_EQ(list_ripgrep_files(root_), first);
      // A different target makes a different key, so this call walks the tree and sees the new
      // file, although the root's stored listing lacks it.
      EXPECT_THAT(rel(list_ripgrep_files(p("b.txt"))), ElementsAre("b.txt"));
    }
    touch("c.txt");
    EXPECT_THAT(rel(list_ripgrep_files(p("b.txt"))), ElementsAre("b.txt"));  // stored by the inner scope
    // One entry for the root and one for "b.txt"; the repeated calls and the other time limit
    // added none.
    EXPECT_EQ(detail::RG_FILE_LISTINGS.get()->entries.size(), 2u);
  }
  EXPECT_FALSE(detail::RG_FILE_LISTINGS.is_set());
  EXPECT_FALSE(detail::RG_RESOLVED_FILE_LISTINGS.is_set());
  // With no scope open nothing is remembered, so the walk finds all three files.
  EXPECT_THAT(rel(list_ripgrep_files(root_)), ElementsAre("a.txt", "b.txt", "c.txt"));
}

TEST_F(RgListingTest, WorkersWithTheSearchContextShareItsMemo) {
  touch("a.txt");
  auto scope = rg_file_listing_scope();
  const std::string root = root_;
  std::vector<std::shared_ptr<rt::workers::ResultCell<std::vector<std::string>>>> cells;
  for (int i = 0; i < 4; ++i) cells.push_back(rt::workers::submit_with_context([root] { return list_ripgrep_files(root); }));
  // get() waits for each job, so all four have finished before the tree changes below. A job still
  // walking at that point could see "b.txt".
  for (auto& cell : cells) EXPECT_EQ(cell->get(), std::vector<std::string>{p("a.txt")});
  touch("b.txt");
  EXPECT_EQ(list_ripgrep_files(root_), std::vector<std::string>{p("a.txt")});
  // A thread that does not inherit the context sees no memo.
  std::vector<std::string> outside;
  // Joined at once, so "outside" is complete and no longer shared when it is read.
  std::thread([&] { outside = list_ripgrep_files(root); }).join();
  EXPECT_EQ(sorted(outside), (std::vector<std::string>{p("a.txt"), p("b.txt")}));
}

TEST_F(RgListingTest, MemoKeyFollowsTheBuiltinExcludesContent) {
  touch("node_modules/pkg/index.js");
  touch("app.js");
  auto scope = rg_file_listing_scope();
  EXPECT_THAT(rel(list_ripgrep_files(root_)), ElementsAre("app.js"));
  EXPECT_THAT(rel(list_ripgrep_files(root_)), ElementsAre("app.js"));
  EXPECT_EQ(detail::RG_FILE_LISTINGS.get()->entries.size(), 1u);  // two temp files, one key
  ListRipgrepFilesOptions include;
  // Re-admitting a folder changes the content of the excludes, so the identity in the key changes
  // and a second entry appears.
  include.include_patterns = std::vector<std::string>{"node_modules/"};
  EXPECT_THAT(rel(list_ripgrep_files(root_, include)), ElementsAre("app.js", "node_modules/pkg/index.js"));
  EXPECT_EQ(detail::RG_FILE_LISTINGS.get()->entries.size(), 2u);
}

TEST_F(RgListingTest, MemoScopeIsRestoredWhenItEndsByException) {
  try {
    auto scope = rg_file_listing_scope();
    ASSERT_TRUE(detail::RG_FILE_LISTINGS.is_set());
    // Unwinding destroys the scope before the handler is entered, and that destructor is what has
    // to clear both memo variables.
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(detail::RG_FILE_LISTINGS.is_set());
  EXPECT_FALSE(detail::RG_RESOLVED_FILE_LISTINGS.is_set());
}

TEST_F(RgListingTest, EmptyListingIsStored) {
  fs::create_directories(p("empty"));
  auto scope = rg_file_listing_scope();
  EXPECT_TRUE(list_ripgrep_files(p("empty")).empty());
  touch("empty/late.txt");
  // An empty list is an answer like any other. If it were taken for "nothing stored", this call
  // would walk again and find the late file.
  EXPECT_TRUE(list_ripgrep_files(p("empty")).empty());
}

// ---- listings that do not finish ----------------------------------------------

TEST_F(RgListingTest, TimedOutListingRaisesAndStoresNothing) {
  // 200 directories of 150 files make 30000 names, far more than a walk can deliver in the one
  // millisecond allowed below.
  for (int d = 0; d < 200; ++d) {
    const std::string dir = p("gen/d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 150; ++f) write_file(dir + "/f" + std::to_string(f) + ".txt", "");
  }
  auto scope = rg_file_listing_scope();
  RipgrepSearchStatus status;
  ListRipgrepFilesOptions tiny;
  tiny.timeout_sec = 0.001;
  tiny.status = &status;
  try {
    (void)list_ripgrep_files(root_, tiny);
    FAIL() << "a listing that did not finish must not return";
  } catch (const rg_status::RipgrepListingUnavailable& e) {
    EXPECT_EQ(std::string(e.what()),
              "ripgrep --files did not finish within 0.001s over 1 target(s); the file universe is unknown, not empty");
    try {
      // rethrow_if_nested simply returns when there is no nested exception, so reaching the next
      // statement means that the cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the time-out is the cause";
    } catch (const rt::TimeoutError&) {
    }
  }
  EXPECT_TRUE(status.timed_out());
  EXPECT_TRUE(detail::RG_FILE_LISTINGS.get()->entries.empty());

  // A wider budget later in the same search walks again, and that listing is stored.
  ListRipgrepFilesOptions wide;
  wide.timeout_sec = 120;
  // The time limit is not in the key, so a partial list stored by the failed call would come back
  // here. The full count rules that out.
  EXPECT_EQ(list_ripgrep_files(root_, wide).size(), 30000u);
  EXPECT_EQ(detail::RG_FILE_LISTINGS.get()->entries.size(), 1u);
}

TEST_F(RgListingTest, SpentDeadlineFailsExceptForMemoizedSelectors) {
  touch("a.txt");
  touch("sub/b.txt");
  auto scope = rg_file_listing_scope();
  ASSERT_THAT(rel(list_ripgrep_files(root_)), ElementsAre("a.txt", "sub/b.txt"));
  RipgrepSearchStatus spent(RipgrepSearchStatus::Options{rg_status::monotonic_now() - 1.0, std::nullopt});
  ListRipgrepFilesOptions options;
  options.status = &spent;
  // The memo is consulted before the deadline, so a listing already stored costs no time and
  // leaves the status unmarked.
  EXPECT_THAT(rel(list_ripgrep_files(root_, options)), ElementsAre("a.txt", "sub/b.txt"));
  EXPECT_FALSE(spent.timed_out());
  try {
    (void)list_ripgrep_files(p("sub"), options);
    FAIL() << "expected RipgrepListingUnavailable";
  } catch (const rg_status::RipgrepListingUnavailable& e) {
    // The root's entry already contains "sub/b.txt", but the memo does not derive one listing from
    // another. This target needs its own run, and no time is left for one.
    EXPECT_STREQ(e.what(), "lexical acquisition deadline exhausted before scope listing");
  }
  EXPECT_TRUE(spent.timed_out());
}

TEST_F(RgListingTest, RipgrepFailuresAreTyped) {
  touch("a.txt");
  RunRgFilesOptions bad_glob;
  // The brace group is never closed, so rg rejects the pattern and exits with code 2.
  bad_glob.path_filters = std::vector<PathFilter>{{"glob", "!a{b"}};
  try {
    (void)run_rg_files({root_}, bad_glob);
    FAIL() << "expected RipgrepExecutionError";
  } catch (const rg_status::RipgrepExecutionError& e) {
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_EQ(e.target_count(), 1);
    // A listing has no search terms, so the keyword count in the error is zero.
    EXPECT_EQ(e.keyword_count(), 0);
    EXPECT_THAT(e.what(), HasSubstr("ripgrep --files failed with exit code 2 on 1 targets, 0 keywords: "));
  }

  // Without rg installed: a plain runtime failure, neither of the two typed ones.
  ::setenv("PATH", (base_ + "/no-bin").c_str(), 1);
  try {
    (void)run_rg_files({root_}, {});
    FAIL() << "expected RuntimeError";
  } catch (const rg_status::RipgrepExecutionError&) {
    // The typed handlers stand before the general one because C++ takes the first handler that
    // fits, and a base class handler placed earlier would hide them.
    FAIL() << "a missing rg is not an execution error";
  } catch (const rg_status::RipgrepListingUnavailable&) {
    FAIL() << "a missing rg is not an unfinished listing";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ripgrep (rg) not found. Install it: brew install ripgrep / apt install ripgrep");
    EXPECT_STREQ(e.type_name(), "RuntimeError");
  }

  RunRgFilesOptions negative_depth;
  negative_depth.max_depth = -1;
  // PATH still points at a directory without rg, yet the error is about the value, so the depth is
  // checked before the program is looked for.
  EXPECT_THROW((void)run_rg_files({root_}, negative_depth), rt::ValueError);
}

TEST_F(RgListingTest, UnreadablePathsAreRecordedUnlessATargetIsUnreadable) {
  // A dangling link followed while walking is a path ripgrep cannot read.
  touch("ok.txt");
  fs::create_symlink(base_ + "/nowhere", p("dangling"));
  RipgrepSearchStatus status;
  RunRgFilesOptions options;
  // Needed for the test: ripgrep does not read through a link met during a walk unless it is told
  // to follow links.
  options.follow_symlinks = true;
  options.status = &status;
  EXPECT_EQ(run_rg_files({root_}, options), std::vector<std::string>{p("ok.txt")});
  EXPECT_THAT(status.unreadable_paths(), ElementsAre(p("dangling")));
  // An unreadable path is noted but does not make the listing count as incomplete.
  EXPECT_TRUE(status.complete());

  rt::log::CaptureSink capture;
  options.status = nullptr;
  EXPECT_EQ(run_rg_files({root_}, options), std::vector<std::string>{p("ok.txt")});
  // With no status object to record into, the same finding goes to the log as a single message
  // with a count and one example.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "ripgrep --files could not read 1 path(s), e.g. " + p("dangling") +
                                              "; they are outside the searchable universe");

  // The scope itself unreadable is a failure, not an empty universe.
  EXPECT_THROW((void)run_rg_files({p("dangling")}, options), rg_status::RipgrepExecutionError);
}

// ---- output resolution -----------------------------------------------------------

TEST_F(RgListingTest, NamesWithNewlinesStayOnePathAndOutputsResolve) {
  touch("two\nlines.txt");
  // Reading the output line by line would turn this name into two paths that do not exist.
  EXPECT_EQ(list_ripgrep_files(root_), (std::vector<std::string>{p("two\nlines.txt")}));

  touch("dir/real.txt");
  fs::create_symlink(p("dir/real.txt"), p("alias.txt"));
  // Both entries resolve to the same real file, so it is returned once.
  EXPECT_EQ(resolve_rg_file_outputs({p("dir/real.txt"), p("alias.txt")}, {root_}),
            (std::vector<std::string>{p("dir/real.txt")}));
  // A relative line resolves under the first target (a file target's parent) where it exists.
  EXPECT_EQ(detail::resolve_rg_file_output("real.txt", {root_, p("dir/real.txt")}), p("dir/real.txt"));
  // The name exists under no target, so it falls back to the working directory. Nothing exists
  // there either, which is why the expected value uses the lenient resolver.
  EXPECT_EQ(detail::resolve_rg_file_output("nowhere.txt", {root_}),
            detail::resolve_lenient(fs::current_path().string() + "/nowhere.txt"));
}

}  // namespace
}  // namespace kavri::rg_listing
