// The sandbox policies of the agent's shell: what is granted, hidden and masked.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::workspace_tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// The index of the first run of `needle` inside `haystack`, or -1.
std::ptrdiff_t find_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  // std::search wants the needle's strings next to each other and in order, so a hit proves an
  // option and its operands are adjacent. The index lets tests compare positions.
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? -1 : it - haystack.begin();
}

// Three project shapes: with_state has a real .kavri holding only .env, plain has no .kavri at
// all, and linked has a real .kavri whose agent and store.json entries are symbolic links leading
// out of the project.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    with_state = tree.path("with-state");
    plain = tree.path("plain");
    linked = tree.path("linked");
    fs::create_directories(with_state + "/.kavri");
    tree.write("with-state/.kavri/.env", "KEY=1\n");
    fs::create_directories(plain);
    fs::create_directories(linked + "/.kavri");
    fs::create_directories(tree.path("elsewhere"));
    fs::create_directory_symlink(tree.path("elsewhere"), linked + "/.kavri/agent");
    // The link dangles, since elsewhere/x is never created. A test for a regular file must
    // therefore judge the link itself and not count on its target.
    fs::create_symlink(tree.path("elsewhere/x"), linked + "/.kavri/store.json");
    tmp = tree.path("call-tmp");
    fs::create_directories(tmp);
  }

  TempTree tree{"kavri-sandbox"};
  std::string with_state, plain, linked, tmp;
};

TEST_F(Sandbox, OnlyARealStateDirectoryGetsTheAgentScratchDirectory) {
  // with_state is passed twice yet expected once, so duplicate roots collapse. plain drops out for
  // lack of .kavri, and linked because its agent entry is a link.
  const std::vector<std::string> granted = project_agent_state_dirs({with_state, plain, linked, with_state});
  EXPECT_EQ(granted, std::vector<std::string>{with_state + "/.kavri/agent"});
  // lstat does not follow links, so the mode read here belongs to the entry itself. The 0777 mask
  // then strips the file type bits, leaving owner-only permissions to compare.
  struct stat st {};
  ASSERT_EQ(::lstat((with_state + "/.kavri/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(plain + "/.kavri"));  // the state directory itself is never made
  EXPECT_TRUE(fs::is_symlink(linked + "/.kavri/agent"));
  // Reused on the next command.
  EXPECT_EQ(project_agent_state_dirs({with_state}), granted);
  // The link's target is a directory, so a check that followed links would answer true here.
  EXPECT_FALSE(is_real_directory(linked + "/.kavri/agent"));
  EXPECT_TRUE(is_real_directory(plain));
}

TEST_F(Sandbox, SecretsAreEveryRootsOnMacAndOnlyExistingRegularFilesOnLinux) {
  // With false, both names are listed for each root whether or not the files exist: plain has
  // neither. The result is sorted, so plain comes first although it was passed second.
  EXPECT_EQ(project_state_secrets({with_state, plain}, false),
            (std::vector<std::string>{plain + "/.kavri/.env", plain + "/.kavri/store.json",
                                      with_state + "/.kavri/.env", with_state + "/.kavri/store.json"}));
  // The link named store.json is not masked (a bind onto it would follow it).
  EXPECT_EQ(project_state_secrets({with_state, plain, linked}, true),
            std::vector<std::string>{with_state + "/.kavri/.env"});
}

TEST_F(Sandbox, BwrapArgumentsConfineTheShellToReadingTheProjects) {
  const std::string bwrap = "/usr/bin/bwrap";
  // SetUp makes no agent directory in with_state, yet the writable grant checked further down is
  // expected from this one call. Naming with_state twice exercises the removal of duplicates.
  const auto argv = linux_bwrap_bash_argv(bwrap, "ls -la", with_state, {with_state, plain, with_state}, tmp);
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)),
            (std::vector<std::string>{bwrap, "--new-session", "--die-with-parent"}));
  // Index 3 means the system binds start directly after the three leading arguments, with nothing
  // in between.
  EXPECT_EQ(find_run(argv, {"--ro-bind-try", "/usr", "/usr", "--ro-bind-try", "/bin", "/bin"}), 3);
  EXPECT_GE(find_run(argv, {"--ro-bind-try", "/etc/passwd", "/etc/passwd", "--proc", "/proc", "--dev", "/dev",
                            "--tmpfs", "/tmp", "--tmpfs", "/home", "--tmpfs", "/root", "--tmpfs", "/Users"}),
            0);
  // The tree lives under /tmp: its ancestors are made inside the sandbox, /tmp itself is not.
  const std::string base = tree.root().string();
  // The single /tmp expected is the operand of --tmpfs. A --dir for /tmp as an ancestor of the
  // tree would raise the count to 2.
  if (base.rfind("/tmp/", 0) == 0) {
    EXPECT_EQ(std::count(argv.begin(), argv.end(), std::string("/tmp")), 1);
  }
  const auto call_tmp = find_run(argv, {"--dir", base, "--dir", tmp});
  const auto plain_bind = find_run(argv, {"--dir", base, "--ro-bind", plain, plain});
  const auto state_bind = find_run(argv, {"--dir", base, "--ro-bind", with_state, with_state});
  ASSERT_GE(call_tmp, 0);
  ASSERT_GE(plain_bind, 0);
  ASSERT_GE(state_bind, 0);
  // Code-point order: call-tmp, plain, with-state; the root named twice is bound once.
  EXPECT_LT(call_tmp, plain_bind);
  EXPECT_LT(plain_bind, state_bind);
  // The bind names the root as source and destination, which makes 2, and --chdir adds 1. Binding
  // the repeated root again would give 5.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), with_state), 3);  // one read-only bind and the --chdir
  EXPECT_EQ(find_run(argv, {"--bind", tmp, tmp}), -1);  // the host's temporary directory is never bound
  const std::string agent = with_state + "/.kavri/agent";
  // bwrap applies its operations in argument order. The writable bind must follow the project's
  // read-only bind or be covered by it, and the /dev/null mask comes last so that no earlier mount
  // lies over it.
  const auto grant = find_run(argv, {"--bind", agent, agent});
  const auto mask = find_run(argv, {"--ro-bind", "/dev/null", with_state + "/.kavri/.env"});
  EXPECT_GT(grant, state_bind);
  EXPECT_GT(mask, grant);
  // The "--" ends bwrap's own options, and the command stays one argument after -c, so its spaces
  // are left for bash to split.
  const std::vector<std::string> tail = {"--chdir", with_state, "--", "/bin/bash", "--noprofile", "--norc", "-c", "ls -la"};
  EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
  // No namespace is unshared: the network stays the host's.
  for (const auto& arg : argv) EXPECT_EQ(arg.rfind("--unshare", 0), std::string::npos) << arg;
}

TEST(SandboxPaths, ParentsAndProfileStrings) {
  // The result runs from the outermost directory inwards and leaves out both "/" and the path
  // itself, so "/a" and "/" have nothing to list.
  EXPECT_EQ(bwrap_parent_dirs("/a/b/c"), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_TRUE(bwrap_parent_dirs("/a").empty());
  EXPECT_TRUE(bwrap_parent_dirs("/").empty());
  EXPECT_EQ(sbpl_string("/p/a \"b\"\\c"), R"("/p/a \"b\"\\c")");
  EXPECT_EQ(sbpl_string("/p/\xC3\xA9\t\x01"), R"("/p/\u00e9\t\u0001")");
  EXPECT_EQ(sbpl_string("/p/\xF0\x9F\x98\x80"), R"("/p/\ud83d\ude00")");
}

TEST_F(Sandbox, SeatbeltProfileReopensTheProjectsAndClosesTheirSecrets) {
  const std::string home = tree.path("home");
  fs::create_directories(home);
  // HOME must be set before the profile is built, because that directory is one of the denied
  // subtrees expected below.
  kavri::testing::ScopedEnv env("HOME", home);
  const std::string profile = macos_bash_sandbox_profile({with_state, plain, with_state}, tmp);
  const auto q = [](const std::string& p) { return sbpl_string(p); };
  const std::string agent = with_state + "/.kavri/agent";
  const std::string base = tree.root().string();
  std::string expected = "(version 1)\n(allow default)\n";
  // Requiring every require-not to hold denies a write only when the path matches none of the
  // exceptions: /dev/null, the call's temporary directory and the agent directory.
  expected += "(deny file-write* (require-all (require-not (literal \"/dev/null\")) (require-not (subpath " + q(tmp) +
              ")) (require-not (literal " + q(agent) + ")) (require-not (subpath " + q(agent) + "))))\n";
  std::vector<std::string> denied = {base, home, "/private/var/db/dslocal", "/private/var/db/sudo",
                                     "/private/var/root", "/Library/Keychains"};
  // This entry depends on the machine running the test, so the expectation probes the disk before
  // the list is sorted.
  if (fs::is_directory("/Users")) denied.push_back("/Users");
  std::sort(denied.begin(), denied.end());
  for (const auto& d : denied) expected += "(deny file-read* (subpath " + q(d) + "))\n";
  expected += "(deny file-read* (literal \"/private/etc/master.passwd\"))\n";
  expected += "(deny file-read* (literal \"/private/etc/sudoers\"))\n";
  // In Seatbelt the last matching rule wins, so these allows must follow the deny on base, which
  // contains all three paths. The secrets' denies then follow the allows for the same reason.
  for (const auto& p : {tmp, plain, with_state}) {
    expected += "(allow file-read* (subpath " + q(p) + "))\n(allow file-read* (literal " + q(p) + "))\n";
  }
  expected += "(deny file-read* (literal " + q(plain + "/.kavri/.env") + "))\n";
  expected += "(deny file-read* (literal " + q(plain + "/.kavri/store.json") + "))\n";
  expected += "(deny file-read* (literal " + q(with_state + "/.kavri/.env") + "))\n";
  // The last rule has no newline, and the exact comparison below would fail with one.
  expected += "(deny file-read* (literal " + q(with_state + "/.kavri/store.json") + "))";
  EXPECT_EQ(profile, expected);
}

}  // namespace
}  // namespace kavri::workspace_tools
