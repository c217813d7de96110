/*
 * Checks how skill bundles are located, read, copied to a host directory and exported as a zip
 * archive. The fixture-based tests lay bundles out under two roots, pkg/data and checkout/skills,
 * and the lookup prefers the packaged one; reading, copying and exporting all build on that
 * lookup. Outcomes are judged from the disk afterwards: bytes, modes, times, inodes and archive
 * entries. Error texts are compared whole through message_of, so rewording one breaks a test. The
 * SkillFallback and SkillDefaultLocations tests use the real source and build directories instead
 * of the fixture's tree.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <vector>

#include "config/skill/skill_fixture.h"
#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"
#include "test_files.h"
#include "test_paths.h"

namespace kavri::skill {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using testing::BundleFixture;

// Sets access and modification time alike, to a whole second. The ASSERT leaves only this helper
// when it fails, so the calling test still runs on.
void set_mtime(const std::string& path, std::time_t when) {
  const struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Uses lstat so that a symbolic link is reported as a link; the S_ISREG checks below would pass
// through a link if this followed it. On failure the test is marked failed and a zeroed struct
// comes back.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// E has to be named by the caller, while F is deduced. An exception of another type is not caught
// here and reaches the test framework.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // A call that does not throw yields this marker, which matches none of the expected messages, so
  // the comparison fails.
  return "<no error>";
}

using LocateBundle = BundleFixture;

TEST_F(LocateBundle, PackagedWinsThenCheckoutThenEachLookupNamesItsBundle) {
  packaged("skill", "SKILL.md", "packaged");
  checkout("kavri", "SKILL.md", "checkout");
  EXPECT_EQ(skill_dir_path(), tree.root() / "pkg/data/skill");

  // A packaged entry that is a file, not a directory, sends the lookup on.
  tree.write("pkg/data/skill-kavri-agents-md", "not a directory");
  checkout("kavri-agents-md", "AGENTS.md", "# r\n");
  EXPECT_EQ(kavri_agents_md_dir(), tree.root() / "checkout/skills/kavri-agents-md");

  // Neither of these two bundles was laid out above, so both lookups run through both roots and
  // fail. Each message must carry the names of its own bundle.
  const std::vector<std::tuple<fs::path (*)(), std::string>> missing = {
      {&kavri_explorer_skill_dir,
       "skills/kavri-explorer/ not found (neither packaged at kavri/data/skill-kavri-explorer/ nor repo-relative)"},
      {&planning_with_files_skill_dir,
       "skills/planning-with-files/ not found (neither packaged at kavri/data/skill-planning-with-files/ nor "
       "repo-relative)"},
  };
  for (const auto& [lookup, message] : missing) {
    EXPECT_EQ(message_of<rt::FileNotFoundError>(lookup), message);
  }
  // The same lookup succeeded at the start of this test, so failing now shows that an earlier
  // result is not remembered once the directories are gone.
  fs::remove_all(tree.root() / "pkg");
  fs::remove_all(tree.root() / "checkout");
  EXPECT_EQ(message_of<rt::FileNotFoundError>(&skill_dir_path),
            "skills/kavri/ not found (neither packaged at kavri/data/skill/ nor repo-relative)");
}

TEST_F(LocateBundle, ReadSkillMdNormalisesNewlinesOrFallsBack) {
  // No bundle at all, then a bundle without SKILL.md: the fallback text.
  EXPECT_EQ(read_skill_md(), generate_claude_skill());
  checkout("kavri", "references/a.md", "x");
  EXPECT_EQ(read_skill_md(), generate_claude_skill());

  // Both \r\n and a lone \r become \n, so "---\rbody\r\n" reads as "---\nbody\n". The three bytes
  // of the byte order mark stay in front.
  checkout("kavri", "SKILL.md", "\xEF\xBB\xBF---\r\nname: kavri\r\n---\rbody\r\n");
  EXPECT_EQ(read_skill_md(), "\xEF\xBB\xBF---\nname: kavri\n---\nbody\n");

  // The byte FF cannot occur in UTF-8. A manifest that exists but does not decode is an error; the
  // fallback text stands in only for one that is absent.
  checkout("kavri", "SKILL.md", "bad \xFF byte\n");
  EXPECT_THROW(read_skill_md(), rt::UnicodeError);
}

TEST(SkillFallback, IsNineteenLinesAndMatchesThePackagedSkillBody) {
  const std::string text = generate_claude_skill();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  EXPECT_TRUE(text.starts_with("# kavri\n\nUse kavri for semantic repository search"));
  EXPECT_TRUE(text.ends_with("- `kavri search \"natural-language retrieval goal or question\" -g 'src/**/*.py' .`\n"));
  // The shipped SKILL.md carries the same text after its frontmatter, so the
  // fallback never tells a host something the bundle does not.
  const auto [front, body] = split_frontmatter(read_all(std::string(KAVRI_SOURCE_DIR) + "/skills/kavri/SKILL.md"));
  EXPECT_NE(front.find("name: kavri"), std::string::npos);
  // The match is exact, so a change to the generated text or to the body of the shipped SKILL.md
  // has to be made in both.
  EXPECT_EQ(body, text);
}

TEST(SkillDefaultLocations, TheBuiltTreeFindsEveryShippedBundle) {
  // The test program runs from the build tree, whose data/ holds the bundles the
  // build copied there under their packaged names.
  EXPECT_EQ(skill_dir_path(), fs::path(KAVRI_BINARY_DIR) / "data/skill");
  // read_skill_md normalises newlines while read_all is compared as it comes, so this also
  // requires the shipped file to use plain \n endings.
  EXPECT_EQ(read_skill_md(), read_all(std::string(KAVRI_SOURCE_DIR) + "/skills/kavri/SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(kavri_agents_md_dir() / "AGENTS.md"));
  EXPECT_TRUE(fs::is_regular_file(kavri_explorer_skill_dir() / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(planning_with_files_skill_dir() / "SKILL.md"));
  // The first argument is the packaged name under data/, the second the name under skills/ in a
  // checkout.
  EXPECT_TRUE(fs::is_regular_file(locate_skill_dir("skill-kavri-chrome-site", "kavri-chrome-site") / "SKILL.md"));
}

using CopyBundle = BundleFixture;

// Order goes by path component, not by raw text. As plain strings "a-c" would come before "a/b",
// because '-' is 0x2D and '/' is 0x2F; by component "a" precedes "a-c", so everything below "a"
// comes first.
TEST_F(CopyBundle, EntriesComeInComponentOrderWithLinksResolved) {
  checkout("kavri", "a/b", "b");
  checkout("kavri", "a-c", "c");
  checkout("kavri", ".hidden", "h");
  checkout("kavri", "real/inner.md", "inner");
  const fs::path dir = tree.root() / "checkout/skills/kavri";
  fs::create_symlink(dir / "a-c", dir / "file-link");
  fs::create_symlink(dir / "real", dir / "dir-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // The bool tells whether the entry is a directory, after following links. A linked directory is
  // listed but not entered, so there is no dir-link/inner.md, and the dangling link is left out
  // altogether.
  const std::vector<std::pair<std::string, bool>> expected = {
      {".hidden", false}, {"a", true},  {"a/b", false},         {"a-c", false},
      {"dir-link", true}, {"file-link", false}, {"real", true}, {"real/inner.md", false},
  };
  EXPECT_EQ(detail::bundle_entries(dir), expected);
}

TEST_F(CopyBundle, RefreshesBundleFilesKeepsOthersAndASecondRunChangesNothing) {
  const std::string manifest = checkout("kavri", "SKILL.md", "new manifest\n");
  const std::string script = checkout("kavri", "scripts/run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  // A time well in the past lets the check below tell a preserved modification time from the time
  // of copying.
  set_mtime(manifest, 1'600'000'000);
  const fs::path dir = tree.root() / "checkout/skills/kavri";
  fs::create_symlink(dir / "SKILL.md", dir / "linked.md");
  fs::create_symlink(dir / "scripts", dir / "linked-dir");

  const std::string dest = tree.path("home/.claude/skills/kavri");
  tree.write("home/.claude/skills/kavri/SKILL.md", "old hand-edited manifest");
  tree.write("home/.claude/skills/kavri/notes.md", "user notes");

  copy_skill_bundle(dest);
  EXPECT_EQ(read_all(dest + "/SKILL.md"), "new manifest\n");
  EXPECT_EQ(read_all(dest + "/notes.md"), "user notes");
  EXPECT_EQ(stat_of(dest + "/scripts/run.sh").st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(dest + "/SKILL.md").st_mtim.tv_sec, 1'600'000'000);
  // A link to a file arrives as a regular file; a link to a directory as an empty one.
  EXPECT_TRUE(S_ISREG(stat_of(dest + "/linked.md").st_mode));
  EXPECT_EQ(read_all(dest + "/linked.md"), "new manifest\n");
  EXPECT_TRUE(S_ISDIR(stat_of(dest + "/linked-dir").st_mode));
  EXPECT_TRUE(fs::is_empty(dest + "/linked-dir"));

  // A manifest replaced by a freshly made file would have another inode, so an equal number shows
  // that the second run did not swap it.
  const ino_t inode = stat_of(dest + "/SKILL.md").st_ino;
  copy_skill_bundle(dest);
  EXPECT_EQ(stat_of(dest + "/SKILL.md").st_ino, inode);
  std::vector<std::string> names;
  // Directory iteration has no fixed order, hence the sort. The full listing would also reveal
  // temporary files left behind by either run.
  for (const auto& e : fs::recursive_directory_iterator(dest)) names.push_back(e.path().lexically_relative(dest));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "linked-dir", "linked.md", "notes.md", "scripts",
                                             "scripts/run.sh"}));
}

TEST_F(CopyBundle, WithoutABundleWritesOnlyTheFallbackManifest) {
  const std::string dest = tree.path("home/.codebuddy/skills/kavri");
  copy_skill_bundle(dest);
  EXPECT_EQ(read_all(dest + "/SKILL.md"), generate_claude_skill());
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);

  // An empty bundle directory creates nothing, not even the destination.
  fs::create_directories(tree.root() / "checkout/skills/kavri-explorer");
  // The returned path is where the manifest would go, not proof that it exists: here it is
  // returned although nothing was written.
  const fs::path result = copy_kavri_explorer_skill_bundle(tree.path("codex"));
  EXPECT_EQ(result, tree.root() / "codex/kavri-explorer/SKILL.md");
  EXPECT_FALSE(fs::exists(tree.path("codex")));
}

TEST_F(CopyBundle, NeverWritesThroughALinkOutOfTheDestination) {
  checkout("kavri", "SKILL.md", "manifest");
  checkout("kavri", "references/a.md", "ref");
  const std::string outside = tree.write("outside/a.md", "outside bytes");
  const std::string outside_manifest = tree.write("outside/SKILL.md", "outside manifest");
  const std::string dest = tree.path("host/kavri");
  fs::create_directories(dest);
  fs::create_symlink(outside_manifest, dest + "/SKILL.md");
  fs::create_symlink(tree.path("outside"), dest + "/references");

  // Entries are handled in order and "SKILL.md" sorts before "references" ('S' is 0x53, 'r' is
  // 0x72), so the manifest is already in place when the linked directory raises the error.
  EXPECT_EQ(message_of<rt::NotADirectoryError>([&] { copy_skill_bundle(dest); }),
            "[Errno 20] not a real directory: " + dest + "/references");
  // The linked manifest was replaced by a file of its own; the outside stayed as it was.
  EXPECT_TRUE(S_ISREG(stat_of(dest + "/SKILL.md").st_mode));
  EXPECT_EQ(read_all(dest + "/SKILL.md"), "manifest");
  EXPECT_EQ(read_all(outside_manifest), "outside manifest");
  EXPECT_EQ(read_all(outside), "outside bytes");
}

TEST_F(CopyBundle, ExplorerBundleHasNoFallback) {
  EXPECT_EQ(message_of<rt::FileNotFoundError>([&] { copy_kavri_explorer_skill_bundle(tree.path("codex")); }),
            "skills/kavri-explorer/ not found (neither packaged at kavri/data/skill-kavri-explorer/ nor repo-relative)");
  checkout("kavri-explorer", "SKILL.md", "explorer");
  // This function takes the parent directory and appends kavri-explorer itself, whereas
  // copy_skill_bundle takes the final bundle directory.
  EXPECT_EQ(copy_kavri_explorer_skill_bundle(tree.path("codex")), tree.root() / "codex/kavri-explorer/SKILL.md");
  EXPECT_EQ(read_all(tree.path("codex/kavri-explorer/SKILL.md")), "explorer");
}

// (name, bytes, mtime, external attributes) of each entry of a zip file.
struct ZipEntry {
  std::string name;
  std::string bytes;
  std::time_t mtime;
  // The Unix mode sits in the upper 16 bits.
  zip_uint32_t attributes;
  zip_uint16_t method;
};

// Returns the entries in the order they are stored, which the export tests rely on. A failed open
// is recorded as a test failure and gives an empty list.
std::vector<ZipEntry> zip_entries(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path;
  std::vector<ZipEntry> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, i, 0, &opsys, &attributes);
    // The size is the uncompressed one, so the buffer holds the whole content whatever the
    // compression method.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, bytes, st.mtime, attributes, st.comp_method});
  }
  // Closes without writing anything back. The names from zip_stat_index belong to the archive, so
  // they must be copied into the entries before this call.
  zip_discard(z);
  return out;
}

using ExportSkill = BundleFixture;

TEST_F(ExportSkill, WritesEveryFileUnderKavriInPathOrder) {
  const std::string manifest = checkout("kavri", "SKILL.md", "manifest text manifest text manifest text\n");
  checkout("kavri", "references/a.md", "reference");
  // An empty directory gets no entry, which is why two entries are expected below.
  fs::create_directories(tree.root() / "checkout/skills/kavri/empty");
  set_mtime(manifest, 1'700'000'000);
  tree.write("out/kavri-skill.zip", "an old file in the way");

  // The working directory is shared by the whole process, so it is put back right after the
  // export. The relative target resolves against the tree root, and the returned line shows it
  // without "./" and the doubled slash.
  const fs::path cwd = fs::current_path();
  fs::current_path(tree.root());
  const std::string line = export_skill("./out//kavri-skill.zip");
  fs::current_path(cwd);
  EXPECT_EQ(line, "Exported skill package to out/kavri-skill.zip");

  const auto entries = zip_entries(tree.path("out/kavri-skill.zip"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "kavri/SKILL.md");
  EXPECT_EQ(entries[0].bytes, "manifest text manifest text manifest text\n");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  // S_IFREG | 0600 is 0x8180, so the expected value is 0x81800000.
  EXPECT_EQ(entries[0].attributes, static_cast<zip_uint32_t>(S_IFREG | 0600) << 16);
  EXPECT_LE(std::abs(entries[0].mtime - 1'700'000'000), 2);  // zip times have two-second steps
  EXPECT_EQ(entries[1].name, "kavri/references/a.md");
  EXPECT_EQ(entries[1].bytes, "reference");
}

TEST_F(ExportSkill, FailsBeforeTheArchiveOrKeepsWhatWasWrittenBeforeABadFile) {
  EXPECT_EQ(message_of<rt::FileNotFoundError>([&] { export_skill(tree.path("dist/sub/k.zip")); }),
            "skills/kavri/ not found (neither packaged at kavri/data/skill/ nor repo-relative)");
  // The target's parent directories are made before the bundle is looked up, so they remain after
  // the failed lookup.
  EXPECT_TRUE(fs::is_directory(tree.path("dist/sub")));
  EXPECT_FALSE(fs::exists(tree.path("dist/sub/k.zip")));

  checkout("kavri", "SKILL.md", "manifest");
  set_mtime(checkout("kavri", "z-old.md", "old"), 100);  // 1970: no zip entry can carry it
  EXPECT_EQ(message_of<rt::ValueError>([&] { export_skill(tree.path("dist/k.zip")); }),
            "ZIP does not support timestamps before 1980");
  // "SKILL.md" sorts before "z-old.md" and is stored first. The archive is still closed properly
  // when the second file fails, so it opens with that one entry.
  const auto entries = zip_entries(tree.path("dist/k.zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "kavri/SKILL.md");
}

}  // namespace
}  // namespace kavri::skill
