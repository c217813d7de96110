/*
 * Checks the exact argument lists given to git and the parsers for the NUL-separated bytes git
 * prints back, all on literal strings, so no child process or repository is needed. The command
 * builders make the part from the subcommand on, and git_command puts the program, its overrides
 * and the directory in front. The parsers get hand-written payloads, malformed ones included. A
 * history walk ends either in a map from path to time or in a named failure with an empty map.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency::detail {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

TEST(GitCommands, ArgumentListsPutTheGlobalOptionsFirstAndPathsAfterTheSeparator) {
  // The repository's fsmonitor hook is off in every child, ahead of the subcommand.
  const Strings head{"git", "-c", "core.fsmonitor=false"};
  const auto with_head = [&](Strings rest) {
    rest.insert(rest.begin(), head.begin(), head.end());
    return rest;
  };
  EXPECT_EQ(git_command("/r", toplevel_command()), with_head({"-C", "/r", "rev-parse", "--show-toplevel"}));
  EXPECT_EQ(git_command("/r", head_time_command()), with_head({"-C", "/r", "show", "-s", "--format=%ct", "HEAD"}));
  // The third argument, true here, adds --literal-pathspecs; the two calls above leave it out and
  // their lists lack the option. With it git takes a path such as a[1].py as a name, not as a
  // pattern.
  EXPECT_EQ(git_command("/r", status_command({"docs/a.md", "src/b.py"}), true),
            with_head({"--literal-pathspecs", "-C", "/r", "status", "--porcelain=v1", "-z", "--untracked-files=all",
                       "--ignored=matching", "--no-renames", "--", "docs/a.md", "src/b.py"}));
  EXPECT_EQ(tracked_command({}), (Strings{"ls-files", "-z", "--cached", "--"}));
  // Asking for 4097 commits, one more than the limit of 4096, lets a longer history show up as an
  // overflow and not be cut off silently. The %x00 on both sides of %ct makes each commit time a
  // token of its own.
  EXPECT_EQ(history_command({"a"}), (Strings{"log", "--max-count=4097", "--format=%x00%ct%x00", "--name-status", "-z",
                                             "--no-renames", "--", "a"}));
  EXPECT_EQ(head_identity_command(), (Strings{"rev-parse", "--verify", "HEAD"}));
}

TEST(GitCommands, PathListsAndStatusRecordsKeepOnlyWellFormedEntries) {
  using Set = std::set<std::string>;
  EXPECT_EQ(parse_nul_paths(""), Set{});
  // The s suffix keeps the bytes behind the first NUL; a plain literal would end at a. The empty
  // entry between the last two NULs makes no path.
  EXPECT_EQ(parse_nul_paths("a\0b c\0\0"s), (Set{"a", "b c"}));
  EXPECT_EQ(parse_nul_paths("\xff\xfe.c\0"s), (Set{"\xff\xfe.c"}));  // path bytes kept as they are
  // Every status marks its path; short records and records without the space do not.
  EXPECT_EQ(parse_status_paths("?? x.txt\0 M y\0!! z\0M  \0MMxw\0A  a b\0"s), (Set{"x.txt", "y", "z", "a b"}));
}

TEST(GitCommands, TheHistoryWalkKeepsEachWantedPathsNewestCommit) {
  using Found = std::map<std::string, double>;
  const std::set<std::string> ab{"a.py", "b.py"};
  struct Case {
    std::string name, payload;
    std::set<std::string> wanted;
    Found found;
  };
  // Literals are split between \0 and a digit because an octal escape takes up to three digits:
  // "\0200" would be one byte followed by 0. In the first case a.py is set at 200 and its second
  // mention at 100 changes nothing, while b.py first appears at 100. A token after a known status
  // is a path even if it looks like a time, as 1234 does.
  const std::vector<Case> cases = {
      {"newest first", "\0" "200\0\nM\0a.py\0\0" "100\0\nM\0a.py\0A\0b.py\0"s, ab, {{"a.py", 200.0}, {"b.py", 100.0}}},
      {"digit-only path", "\0" "300\0M\0" "1234\0"s, {"1234"}, {{"1234", 300.0}}},
      {"status before any commit", "M\0a.py\0" "50\0"s, ab, {}},
      // An unknown status makes no path; its next token is read on its own (here a header).
      {"unknown status", "\0" "10\0Q\0" "20\0M\0b.py\0"s, ab, {{"b.py", 20.0}}},
      {"unwanted path", "\0" "9\0M\0c.py\0D\0a.py\0"s, ab, {{"a.py", 9.0}}},
      {"padded header", "\0 \r\n77 \n\0R100\0b.py\0"s, ab, {{"b.py", 77.0}}},
      {"signed header is a status", "\0" "5\0-6\0a.py\0"s, ab, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitLogTimes got = parse_git_log(c.payload, c.wanted);
    EXPECT_EQ(got.failure, std::nullopt);
    EXPECT_EQ(got.found, c.found);
  }
}

TEST(GitCommands, MoreCommitsThanTheCapFailTheWalk) {
  auto commits = [](int n) {
    std::string out;
    // Times fall from 1000 + n to 1001, newest first as git prints them, so a.py must end up with
    // the time of commit 0.
    for (int i = 0; i < n; ++i) out += "\0"s + std::to_string(1000 + n - i) + "\0M\0a.py\0"s;
    return out;
  };
  const GitLogTimes at_cap = parse_git_log(commits(MAX_GIT_COMMITS), {"a.py"});
  EXPECT_EQ(at_cap.failure, std::nullopt);
  EXPECT_EQ(at_cap.found.at("a.py"), 1000.0 + MAX_GIT_COMMITS);
  const GitLogTimes over = parse_git_log(commits(MAX_GIT_COMMITS + 1), {"a.py"});
  EXPECT_EQ(over.failure, "commit_limit");
  // The first commit had already settled a.py, yet its time is dropped too, so a caller can't take
  // a broken-off walk for a complete one.
  EXPECT_TRUE(over.found.empty());
}

}  // namespace
}  // namespace kavri::local_search::recency::detail
