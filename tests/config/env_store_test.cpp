/*
 * Checks how .env files are quoted, read, rewritten, updated and deleted from, and how the path of
 * such a file is resolved. Tests on files work in a fresh temporary directory: they seed raw
 * bytes, call the store, and compare the exact bytes, the permission bits and any temporary files
 * left behind. The byte comparisons fix the format, so a change in quoting, ordering or line
 * endings shows up here. The path tests extend the same fixture with a project directory and a
 * symbolic link to it, and they change the working directory, which is put back before the tree is
 * removed.
 */
#include "kavri/config/env_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kavri/rt/errors.h"

namespace kavri::env_store {
namespace {

namespace fs = std::filesystem;

// A value is quoted when it is empty or holds a space, an equals sign, a hash, a quote, a
// backslash or a line break. Tabs, dollar signs and non-ASCII bytes do not cause quoting.
TEST(QuoteEnvValueTest, QuotingTable) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Inside the quotes, backslash, double quote, line feed and carriage return are escaped. A
  // backslash followed by a quote becomes three backslashes and a quote; escaping in the other
  // order would double the quote's own backslash and leave the quote bare, ending the value early.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"it's", "\"it's\""},
      {"a#b", "\"a#b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"l1\nl2", "\"l1\\nl2\""},
      {"cr\r", "\"cr\\r\""},
      {"\\\"", "\"\\\\\\\"\""},  // backslash doubled before the quote is escaped
      {"tab\there", "tab\there"},
      {"${OPENAI_API_KEY}", "${OPENAI_API_KEY}"},
      {"$HOME", "$HOME"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_env_value(c.value), c.written) << c.value;
}

class EnvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name once the call
    // succeeds.
    std::string tmpl = (fs::temp_directory_path() / "env_store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_ = dir_ / ".env";
  }
  void TearDown() override {
    // Gives the owner full access again first, as remove_all cannot empty a directory it may not
    // write to.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Returns the raw bytes. A missing file also gives an empty string, so tests that expect an
  // empty file check its mode or type as well.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
  // the set-id and sticky bits along with the nine permission bits.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lists names of the form .env.<something>.tmp directly in dir, without descending. Failed and
  // successful writes alike should leave none.
  static std::vector<std::string> temp_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".env.", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".tmp") out.push_back(n);
    }
    return out;
  }

  fs::path dir_;
  fs::path env_;
};

// Sends awkward values through both writers and reads them back, so quoting and parsing must be
// exact inverses.
TEST_F(EnvStoreTest, TrickyValuesRoundTripThroughEveryWriter) {
  const EnvMap values{
      {"BACKSLASH", "a\\b\\\\c\\"},   {"BOTH_QUOTES", "it's \"x\""}, {"EMPTY", ""},
      {"EQUALS", "k=v=w"},            {"HASH", "#not a comment"},    {"MULTI", "line1\nline2\r\nline3\n"},
      {"REF", "${OPENAI_API_KEY}"},   {"SPACES", "  padded  "},      {"TABS", "\tlead and trail\t"},
      {"UNICODE", "caf\xC3\xA9 \xE2\x9C\x93"}, {"ESCAPE_LIKE", "\\n is not a newline"},
  };
  write_env_file_atomic(env_, values);
  // The file is written in name order and read back in file order, so the expected entries have to
  // be sorted before comparing.
  EnvMap sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(read_env_file(env_), sorted);

  // The key-update path writes the same forms.
  const fs::path other = dir_ / "other.env";
  EnvUpdate kv;
  for (const auto& [k, v] : values) kv.emplace_back(k, v);
  append_or_update_env(other, kv);
  EXPECT_EQ(read_env_file(other), sorted);
  // The second file did not exist, so every key was appended, and appended keys are sorted too.
  // That is why the two writers must agree byte for byte.
  EXPECT_EQ(slurp(other), slurp(env_));
}

// The variable is set in the environment so that any expansion of ${OPENAI_API_KEY} would show up
// as its value in the result.
TEST_F(EnvStoreTest, ReadEnvFileIsLiteralAndSkipsNamesWithoutValues) {
  EXPECT_EQ(read_env_file(dir_ / "missing" / ".env"), EnvMap{});
  ::setenv("OPENAI_API_KEY", "sk-should-not-appear", 1);
  put(env_,
      "# comment\n"
      "export KAVRI_LLM_API_KEY=${OPENAI_API_KEY}\n"
      "FLAG\n"
      "A=first\n"
      "B='single quoted'\n"
      "A=second\n");
  // FLAG has no equals sign and is dropped. A is assigned twice: it keeps its first position,
  // ahead of B, but takes the last value.
  EXPECT_EQ(read_env_file(env_), (EnvMap{{"KAVRI_LLM_API_KEY", "${OPENAI_API_KEY}"},
                                         {"A", "second"},
                                         {"B", "single quoted"}}));
  ::unsetenv("OPENAI_API_KEY");
}

TEST_F(EnvStoreTest, WholeFileRewriteSortsByNameAndEndsAtMode0600) {
  put(env_, "# old comment\nexport OLD=1\n");
  ::chmod(env_.c_str(), 0644);
  // The order is by byte value: B, Z, a, b, then the name starting with 0xC3. The old comment and
  // the OLD entry vanish because this writer replaces the content instead of merging.
  write_env_file_atomic(env_, {{"b", "2"}, {"B", "x y"}, {"a", "1"}, {"\xC3\xA9", "e"}, {"Z", "z"}});
  EXPECT_EQ(slurp(env_), "B=\"x y\"\nZ=z\na=1\nb=2\n\xC3\xA9=e\n");
  EXPECT_EQ(mode_of(env_), 0600u);

  // An empty map leaves an empty file in place; the file is not deleted, as the mode check
  // confirms.
  write_env_file_atomic(env_, {});
  EXPECT_EQ(slurp(env_), "");
  EXPECT_EQ(mode_of(env_), 0600u);
  EXPECT_EQ(temp_leftovers(dir_), std::vector<std::string>{});
}

TEST_F(EnvStoreTest, MissingDirectoriesGetTheDefaultMode) {
  // Fixes the umask so that 0777 less 022 gives 0755 whatever the runner uses. The umask belongs
  // to the process, so it is restored straight after the call.
  const mode_t old = ::umask(022);
  const fs::path target = dir_ / "a" / "b" / ".env";
  append_or_update_env(target, {{"KEY", "v"}});
  ::umask(old);
  EXPECT_EQ(slurp(target), "KEY=v\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0755u);
}

// A line matches only if the name starts it, or follows export and whitespace, and the equals sign
// comes directly after the name.
TEST_F(EnvStoreTest, UpdatesKeepEveryOtherLineAsWritten) {
  put(env_,
      "# settings\n"
      "\n"
      "export\tKEEP_EXPORT=old # inline comment\n"
      "A=1\n"
      "  INDENTED=1\n"
      "SPACED =1\n"
      "UNTOUCHED='as written'  # note\n"
      "A=2\n"
      "GONE=x\n"
      "export GONE=y\n"
      "LAST=1");
  // A value of nullopt asks for removal; NOT_THERE matches nothing and so adds nothing.
  append_or_update_env(env_, {{"Z_NEW", "z"},
                              {"KEEP_EXPORT", "new value"},
                              {"A", "one"},
                              {"GONE", std::nullopt},
                              {"INDENTED", "2"},
                              {"SPACED", "2"},
                              {"B_NEW", "b"},
                              {"NOT_THERE", std::nullopt}});
  // Only the first A line is rewritten, while both GONE lines go. The rewritten export line loses
  // its inline comment and its tab becomes a space. INDENTED and SPACED match no line and are
  // appended with the new keys, in name order, after LAST=1 has been given a line feed.
  EXPECT_EQ(slurp(env_),
            "# settings\n"
            "\n"
            "export KEEP_EXPORT=\"new value\"\n"
            "A=one\n"
            "  INDENTED=1\n"
            "SPACED =1\n"
            "UNTOUCHED='as written'  # note\n"
            "A=2\n"
            "LAST=1\n"
            "B_NEW=b\n"
            "INDENTED=2\n"
            "SPACED=2\n"
            "Z_NEW=z\n");

  // Rewriting only existing keys leaves a last line without its line feed as it is.
  put(env_, "A=1\nB=2");
  append_or_update_env(env_, {{"A", "x"}});
  EXPECT_EQ(slurp(env_), "A=x\nB=2");
}

TEST_F(EnvStoreTest, UpdateCreatesOrRewritesTheFileOnEveryCall) {
  const fs::path target = dir_ / "new" / ".env";
  // An empty update still creates the missing directory and an empty file.
  append_or_update_env(target, {});
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(mode_of(target), 0600u);

  fs::remove(target);
  append_or_update_env(target, {{"X", std::nullopt}});
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(slurp(target), "");

  // Even a call that changes nothing writes: the mode is reset to 0600.
  put(env_, "A=1\r\nB=2\rC=3\n");
  ::chmod(env_.c_str(), 0644);
  append_or_update_env(env_, {});
  // The CR LF and the lone CR both come back as a single line feed, even though no key was
  // touched.
  EXPECT_EQ(slurp(env_), "A=1\nB=2\nC=3\n");
  EXPECT_EQ(mode_of(env_), 0600u);
}

TEST_F(EnvStoreTest, NamesOutsideTheRecognisedFormNeverMatchALine) {
  put(env_, "MY-KEY=1\n1KEY=1\n");
  append_or_update_env(env_, {{"MY-KEY", "2"}, {"1KEY", "2"}});
  append_or_update_env(env_, {{"MY-KEY", "3"}});
  // A hyphen or a leading digit keeps a name from matching, so each update adds a line instead of
  // replacing one: 1KEY=2 and MY-KEY=2 from the first call, MY-KEY=3 from the second. Deletion
  // finds nothing for the same reason.
  EXPECT_EQ(slurp(env_), "MY-KEY=1\n1KEY=1\n1KEY=2\nMY-KEY=2\nMY-KEY=3\n");
  EXPECT_EQ(delete_env_keys(env_, {"MY-KEY", "1KEY"}), std::vector<std::string>{});
}

// The literal is split before C and D because both letters are hex digits and would otherwise be
// read as part of the escape.
TEST_F(EnvStoreTest, LinesEndAtEveryLineBreakCharacter) {
  // A form feed or a line separator ends a line, so the assignment after it is
  // recognised and rewritten, and the break itself is kept.
  put(env_, "A=1\fB=2\xE2\x80\xA8" "C=3\x1D" "D=4");
  append_or_update_env(env_, {{"B", "b"}, {"C", std::nullopt}, {"E", "e"}});
  // The form feed after the untouched A line survives. The rewritten B line ends in a line feed in
  // place of its old separator, and the removed C line takes its own separator with it.
  EXPECT_EQ(slurp(env_), "A=1\fB=b\nD=4\nE=e\n");
}

TEST_F(EnvStoreTest, DeleteEnvKeys) {
  // Unlike an update, deleting from a missing file does not create it.
  EXPECT_EQ(delete_env_keys(env_, {"A"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(env_));

  put(env_, "A=1\n# keep\nB=2\nexport A=3\nC=4");
  ::chmod(env_.c_str(), 0644);
  struct stat before {};
  ::stat(env_.c_str(), &before);
  // When no key matches, the file must not be rewritten. A replacement by rename would bring a new
  // inode and mode 0600, so the inode and the 0644 mode are both checked.
  EXPECT_EQ(delete_env_keys(env_, {"X", "Y"}), std::vector<std::string>{});
  EXPECT_EQ(delete_env_keys(env_, {}), std::vector<std::string>{});
  struct stat after {};
  ::stat(env_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(mode_of(env_), 0644u);

  // One name is returned per removed line, so A appears twice. The result does not follow the
  // order of the request, and X, which matched nothing, is absent.
  EXPECT_EQ(delete_env_keys(env_, {"C", "A", "X"}), (std::vector<std::string>{"A", "A", "C"}));
  EXPECT_EQ(slurp(env_), "# keep\nB=2\n");
  EXPECT_EQ(mode_of(env_), 0600u);
}

TEST_F(EnvStoreTest, ASymlinkedEnvFileIsNeverUpdated) {
  // A link to a private file must not turn into a project file holding its bytes.
  const fs::path real = dir_ / "id_private";
  put(real, "A=1\nSECRET KEY MATERIAL\n");
  fs::create_symlink(real, env_);
  // All three writers have to refuse, whether they update, delete or replace the whole file.
  const std::vector<std::function<void()>> writers = {
      [&] { append_or_update_env(env_, {{"A", "2"}}); },
      [&] { delete_env_keys(env_, {"A"}); },
      [&] { write_env_file_atomic(env_, {{"A", "2"}}); },
  };
  for (const auto& write : writers) {
    try {
      write();
      ADD_FAILURE() << "a symlinked env file was written";
    } catch (const rt::OSError& e) {
      EXPECT_EQ(e.error_number(), ELOOP);
      EXPECT_EQ(e.strerror_text(), "refusing to update " + env_.string() + ": it is a symbolic link");
    }
    // Neither the link nor its target may change: replacing the link with a regular file would be
    // as wrong as writing through it.
    EXPECT_TRUE(fs::is_symlink(env_));
    EXPECT_EQ(slurp(real), "A=1\nSECRET KEY MATERIAL\n");
  }
  EXPECT_EQ(read_env_file(env_), (EnvMap{{"A", "1"}})) << "reading through the link is fine";
}

TEST_F(EnvStoreTest, UnreadableFilesFailBeforeAnythingIsWritten) {
  const std::string invalid = "A=1\nB=\xFF\xFE\n";
  put(env_, invalid);
  // The bad bytes are on the B line while the call concerns A, so the whole file has to decode
  // before any change is made.
  EXPECT_THROW(append_or_update_env(env_, {{"A", "2"}}), rt::UnicodeError);
  EXPECT_THROW(delete_env_keys(env_, {"A"}), rt::UnicodeError);
  EXPECT_EQ(slurp(env_), invalid);

  // Encoded surrogates and overlong forms are not UTF-8 either.
  for (const std::string bad : {"A=\xED\xA0\x80\n", "A=\xC0\xAF\n", "A=\xF4\x90\x80\x80\n", "A=\xE2\x82"}) {
    put(env_, bad);
    // Even an update with no keys has to fail, since it would otherwise rewrite the file.
    EXPECT_THROW(append_or_update_env(env_, {}), rt::UnicodeError);
  }

  const fs::path as_dir = dir_ / "dir.env";
  fs::create_directory(as_dir);
  EXPECT_THROW(append_or_update_env(as_dir, {{"A", "1"}}), rt::IsADirectoryError);
  EXPECT_TRUE(fs::is_empty(as_dir));
  EXPECT_EQ(temp_leftovers(dir_), std::vector<std::string>{});
}

TEST_F(EnvStoreTest, FailedWritesLeaveNoTemporaryFileAndTheOldFileIntact) {
  // The parent is a regular file: it cannot be made a directory, as mkdir -p says.
  put(dir_ / "plain", "x");
  // Creating the parent fails because plain is a regular file, so no .env can be placed beneath
  // it.
  EXPECT_THROW(append_or_update_env(dir_ / "plain" / ".env", {{"A", "1"}}), rt::FileExistsError);
  EXPECT_THROW(write_env_file_atomic(dir_ / "plain" / "sub" / ".env", {}), rt::OSError);

  // A non-empty directory in the target's place: the rename fails.
  fs::create_directories(dir_ / "target.env" / "inside");
  EXPECT_THROW(write_env_file_atomic(dir_ / "target.env", {{"A", "1"}}), rt::OSError);
  EXPECT_TRUE(fs::is_directory(dir_ / "target.env" / "inside"));

  // The write itself fails: a file size limit makes write() report EFBIG.
  put(env_, "OLD=1\n");
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, write() returns EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Lowers just the soft limit, which the process may raise again afterwards. The 100000-byte
  // value is far beyond 1024.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool raised = false;
  try {
    append_or_update_env(env_, {{"BIG", std::string(100000, 'x')}});
  } catch (const rt::OSError& e) {
    // Records the outcome without asserting, so that the limit and the signal handler are restored
    // before any check reports.
    raised = e.error_number() == EFBIG;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(slurp(env_), "OLD=1\n");

  EXPECT_EQ(temp_leftovers(dir_), std::vector<std::string>{});
}

class ResolveEnvPathTest : public EnvStoreTest {
 protected:
  void SetUp() override {
    EnvStoreTest::SetUp();
    // The temporary directory may itself be reached through a link, and resolved paths are
    // compared with text built from canon_.
    canon_ = fs::canonical(dir_);
    fs::create_directory(canon_ / "project");
    fs::create_directory_symlink(canon_ / "project", canon_ / "link");
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The working directory is shared by the whole process, so it is restored before the base
    // class removes the tree it may point into.
    fs::current_path(old_cwd_);
    EnvStoreTest::TearDown();
  }

  fs::path canon_;
  fs::path old_cwd_;
};

// The given path does not exist, yet nothing is thrown: for user scope it is not looked at and no
// project root is returned.
TEST_F(ResolveEnvPathTest, UserScopeIgnoresThePath) {
  const auto [path, root] = resolve_env_path("user", "/home/u/.kavrirc", "/does/not/exist");
  EXPECT_EQ(path, fs::path("/home/u/.kavrirc/.env"));
  EXPECT_EQ(root, std::nullopt);
}

TEST_F(ResolveEnvPathTest, ProjectScopeIsCanonical) {
  const std::string project = (canon_ / "project").string();
  const fs::path expected = canon_ / "project" / ".kavri" / ".env";
  // Plain, linked, dotted and slash-ended spellings must all lead to one root. For
  // link/./../project, the link resolves to project, the dots step up to canon_, and project is
  // entered again.
  for (const std::string& given : {project, (canon_ / "link").string(), (canon_ / "link" / "." / ".." / "project").string(),
                                   (dir_ / "project").string() + "/"}) {
    const auto [path, root] = resolve_env_path("project", "/ignored", given);
    EXPECT_EQ(path, expected) << given;
    EXPECT_EQ(root, project) << given;
  }

  fs::current_path(canon_ / "link");
  // An empty path stands for the working directory, which was entered through the link and still
  // resolves to project.
  EXPECT_EQ(resolve_env_path("project", "/ignored", "").second, project);
  // A scope other than user is handled like project, and a relative path is taken from the working
  // directory.
  EXPECT_EQ(resolve_env_path("other-scope", "/ignored", "../link").second, project);
}

TEST_F(ResolveEnvPathTest, MissingOrNonDirectoryRootsAreNotFound) {
  put(canon_ / "project" / "file", "x");
  struct Case {
    fs::path given;
    std::string canonical;
  };
  // The message has to show the resolved path: link becomes project, and missing/.. cancels out
  // although missing does not exist, leaving project/gone. An existing regular file is reported in
  // the same way as a missing directory.
  const Case cases[] = {
      {canon_ / "link" / "missing" / ".." / "gone", (canon_ / "project" / "gone").string()},
      {canon_ / "link" / "file", (canon_ / "project" / "file").string()},
  };
  for (const Case& c : cases) {
    try {
      resolve_env_path("project", "/ignored", c.given.string());
      ADD_FAILURE() << c.given;
    } catch (const rt::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Directory not found: " + c.canonical);
    }
  }
  // A failed lookup must not leave a .kavri directory behind.
  EXPECT_FALSE(fs::exists(canon_ / "project" / ".kavri"));
}

}  // namespace
}  // namespace kavri::env_store
