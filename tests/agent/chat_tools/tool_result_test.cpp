// The tool result bound and the artifact spool, on real files in a private tree.

#include "kavri/agent/chat_tools/tool_result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/text.h"
#include "test_files.h"

namespace kavri::chat_tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::TempTree;

// The default artifact root lives under the user's configuration directory, which
// is fixed at its first use: give this program a private HOME before any test.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempTree>("kavri-agent-home");
    ::setenv("HOME", home_->root().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  // Held by pointer so that the tree is created in SetUp and given up in TearDown, not tied to the
  // lifetime of the environment object.
  std::unique_ptr<TempTree> home_;
};
// Runs while globals are initialised, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it; the variable exists for its initialiser
// alone.
[[maybe_unused]] ::testing::Environment* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Uses lstat so that a symbolic link would report itself and not its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so comparing with 0600 also rules those
// out.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// "line 1\nline 2\n..." with `count` lines of `width` characters each.
std::string numbered_lines(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i);
    // Pads short lines with "x" and would cut longer ones. With the widths used here the number
    // always fits, so no two lines are alike.
    line.resize(static_cast<std::size_t>(width), 'x');
    out += line + "\n";
  }
  return out;
}

// What context compression relies on: the content ends in the notice, whose shown
// count equals the lines above the blank line and whose pointer is a full URI.
void expect_notice_shape(const ToolResult& result, const std::string& full) {
  // Searches from the end, so a marker inside the tool's own output would not be taken for the
  // notice.
  const std::string& content = result.content;
  const auto notice_at = content.rfind("[tool output notice]");
  ASSERT_NE(notice_at, std::string::npos) << content;
  const std::string notice = content.substr(notice_at);
  // The two characters skipped are the blank line between body and notice. When the notice stands
  // alone there is no such separator, and the body is empty.
  const std::string body = notice_at == 0 ? std::string() : content.substr(0, notice_at - 2);
  if (notice_at != 0) {
    EXPECT_EQ(content.substr(notice_at - 2, 2), "\n\n");
  }
  // Both counts come from the same function, so a partial last line or a closing newline is
  // treated alike on both sides, and the omitted count is the plain difference.
  const auto shown = detail::count_lines(body);
  const auto total = detail::count_lines(full);
  // The artifact is named by the digest of the whole output, not of the shortened content, so the
  // pointer can be worked out from the full text alone.
  const std::string id = rt::digest::sha256_hex(full);
  EXPECT_EQ(notice, "[tool output notice]\n- Displayed: first " + std::to_string(shown) + " lines of " +
                        std::to_string(total) + "\n- Truncated: omitted " + std::to_string(total - shown) +
                        " lines\n- Full output: artifact://tool-output/" + id);
  EXPECT_EQ(result.meta.artifact_id, id);
  EXPECT_TRUE(result.meta.truncated);
}

TEST(ToolResultBound, CutsOnlyAboveTheBoundAndSpoolsTheWholeOutput) {
  const TempTree tree("kavri-artifacts");
  const fs::path root = tree.root() / "artifacts";
  struct Case {
    std::string name;
    std::string content;
    std::int64_t limit;
    bool cut;
  };
  const std::string exact(20000, 'a');
  const std::string over(20001, 'a');
  // Multi-byte characters: the bound counts characters, never bytes.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so the text is 20000 characters but 40000
  // bytes; a bound in bytes would cut it.
  for (int i = 0; i < 20000; ++i) wide += "é";
  // A limit of zero or below turns the bound off: the 20001 characters then pass through uncut,
  // without an artifact.
  const std::vector<Case> cases = {
      {"exactly the bound", exact, MAX_TOOL_CONTENT, false},
      {"one over the bound", over, MAX_TOOL_CONTENT, true},
      {"bound in characters", wide, MAX_TOOL_CONTENT, false},
      {"many lines", numbered_lines(3000, 20), MAX_TOOL_CONTENT, true},
      {"limit zero", over, 0, false},
      {"limit negative", over, -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = coerce_tool_result(c.content, std::nullopt, root, c.limit);
    EXPECT_EQ(result.status, "ok");
    if (!c.cut) {
      EXPECT_EQ(result.content, c.content);
      EXPECT_FALSE(result.meta.truncated);
      EXPECT_FALSE(result.meta.artifact_id);
      continue;
    }
    expect_notice_shape(result, c.content);
    // The body budget uses a shown count of 0, so only the digits of the real count
    // may go past the bound.
    EXPECT_LE(rt::text::cp_len(result.content), static_cast<std::size_t>(c.limit + 5));
    // The other side of the bound: the body must use up nearly all the room, so a cut that throws
    // away far more than needed fails here.
    EXPECT_GE(rt::text::cp_len(result.content), static_cast<std::size_t>(c.limit - 200));
    // Artifacts are spread over subdirectories named after the first two hex digits of the digest;
    // the file itself bears the full digest.
    const fs::path artifact = root / result.meta.artifact_id->substr(0, 2) / (*result.meta.artifact_id + ".txt");
    EXPECT_EQ(result.meta.artifact_path, artifact.string());
    EXPECT_EQ(read_all(artifact.string()), c.content);
    // Tool output may hold private text, so the file and its directory must be open to the owner
    // alone. The exact comparison also catches modes that are too narrow.
    EXPECT_EQ(mode_of(artifact), 0600u);
    EXPECT_EQ(mode_of(artifact.parent_path()), 0700u);
    EXPECT_EQ(result.meta.truncation_kind, "tail");
    // Sizes in the metadata are bytes although the bound counts characters; the shown and omitted
    // bytes must add up to the whole output.
    EXPECT_EQ(result.meta.total_bytes, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(result.meta.total_lines, detail::count_lines(c.content));
    EXPECT_EQ(*result.meta.displayed_bytes + *result.meta.omitted_bytes, static_cast<std::int64_t>(c.content.size()));
  }
}

TEST(ToolResultBound, ShownCountFollowsTheBodyAlsoWhenItEndsInsideALine) {
  const TempTree tree("kavri-artifacts");
  // One 30000-character line after a few short ones: the cut falls mid-line and
  // that partial line still counts.
  const std::string content = "a\nb\nc\n" + std::string(30000, 'z') + "\ntail\n";
  const ToolResult result = coerce_tool_result(content, std::nullopt, tree.root());
  expect_notice_shape(result, content);
  // The three short lines and the started line of "z" make 4. The total is 5 because the closing
  // newline does not open a further line, which leaves "tail" as the one omitted line.
  EXPECT_NE(result.content.find("- Displayed: first 4 lines of 5"), std::string::npos) << result.content;
  EXPECT_EQ(result.meta.omitted_lines, 1);

  // A body of whitespace only is dropped: the content is the notice alone.
  const std::string blank_head = std::string(25000, ' ') + "\nend";
  const ToolResult blank = coerce_tool_result(blank_head, std::nullopt, tree.root());
  // rfind with position 0 is a test for the start of the string: nothing, not even blanks, may
  // stand before the notice. The total is 2 because the line of blanks still counts there.
  EXPECT_EQ(blank.content.rfind("[tool output notice]\n- Displayed: first 0 lines of 2\n", 0), 0u) << blank.content;
  expect_notice_shape(blank, blank_head);

  // A bound smaller than the notice itself leaves the notice alone as well.
  const ToolResult tiny = coerce_tool_result(std::string(500, 'q'), std::nullopt, tree.root(), 10);
  EXPECT_EQ(tiny.content.rfind("[tool output notice]\n- Displayed: first 0 lines of 1\n", 0), 0u);
}

TEST(ToolResultBound, KeepsWhatTheRunnerMeasuredAndReplacesZeros) {
  const TempTree tree("kavri-artifacts");
  const std::string content = numbered_lines(5000, 10);
  struct Case {
    std::optional<std::int64_t> total_lines;
    std::int64_t expected;
  };
  // A count the runner measured is kept even where it disagrees with the content: 777 stays
  // although there are 5000 lines. Zero is treated like an absent value, and the lines are counted
  // instead.
  for (const Case& c : {Case{777, 777}, Case{0, 5000}, Case{std::nullopt, 5000}}) {
    ToolResult raw{"ok", content, "p", {}};
    raw.meta.total_lines = c.total_lines;
    raw.meta.truncation_kind = "range";
    raw.meta.displayed_lines = std::make_pair<std::int64_t, std::int64_t>(1, 50);
    raw.meta.diagnostics = {"from the runner"};
    // The result has a preview of its own, which wins over the argument. The runner's truncation
    // kind, line range and diagnostics must also come through the cut unchanged, with no entry
    // added.
    const ToolResult result = coerce_tool_result(raw, "ignored preview", tree.root());
    EXPECT_EQ(result.meta.total_lines, c.expected);
    EXPECT_EQ(result.meta.truncation_kind, "range");
    EXPECT_EQ(result.meta.displayed_lines, (std::make_pair<std::int64_t, std::int64_t>(1, 50)));
    EXPECT_EQ(result.meta.diagnostics, std::vector<std::string>{"from the runner"});
    EXPECT_EQ(result.preview, "p");
  }
}

// The name is the digest of the content, so a file already at that name is taken to hold that
// content. The changed text makes a rewrite visible.
TEST(ToolResultBound, SameOutputMapsToOneArtifactThatIsNeverRewritten) {
  const TempTree tree("kavri-artifacts");
  const std::string content(30000, 'r');
  const ToolResult first = coerce_tool_result(content, std::nullopt, tree.root());
  ASSERT_TRUE(first.meta.artifact_path);
  // Changed behind the spool's back: a second spool of the same output leaves it.
  test_support::write_file(*first.meta.artifact_path, "changed");
  const ToolResult second = coerce_tool_result(content, std::nullopt, tree.root());
  EXPECT_EQ(second.meta.artifact_id, first.meta.artifact_id);
  EXPECT_EQ(second.meta.artifact_path, first.meta.artifact_path);
  EXPECT_EQ(read_all(*first.meta.artifact_path), "changed");
  // No temporary is left next to the artifact.
  std::size_t entries = 0;
  // Counts the entries of the artifact's subdirectory. A leftover temporary file from either spool
  // would make it two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(*first.meta.artifact_path).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(ToolResultBound, FailedSpoolStillCutsAndSaysTheOutputIsNotAvailable) {
  const TempTree tree("kavri-artifacts");
  const std::string content(30000, 'f');
  const std::string id = rt::digest::sha256_hex(content);

  // The root is a regular file; the shard is a link to a directory elsewhere.
  const std::string file_root = tree.write("not-a-dir", "x");
  const fs::path linked_root = tree.root() / "linked";
  fs::create_directories(linked_root);
  fs::create_directories(tree.root() / "elsewhere");
  // The link sits exactly where the spool would create its subdirectory for this content, which is
  // why the digest is worked out first.
  fs::create_symlink(tree.root() / "elsewhere", linked_root / id.substr(0, 2));

  for (const fs::path& root : {fs::path(file_root), linked_root}) {
    SCOPED_TRACE(root.string());
    ToolResult raw{"ok", content, "p", {}};
    // A value the runner left behind, to show that a failed spool neither overwrites nor clears
    // it. The path, which was never set, stays absent.
    raw.meta.artifact_id = "earlier";
    const ToolResult result = coerce_tool_result(raw, std::nullopt, root);
    EXPECT_TRUE(result.meta.truncated);
    EXPECT_EQ(result.meta.artifact_id, "earlier");
    EXPECT_FALSE(result.meta.artifact_path);
    // Stands in place of the artifact pointer, so the model is not sent to an output that was
    // never stored. The content is cut all the same, since the bound does not depend on the spool.
    const std::string tail = "\n- Full output: not available; artifact spool failed";
    ASSERT_GE(result.content.size(), tail.size());
    EXPECT_EQ(result.content.substr(result.content.size() - tail.size()), tail);
    ASSERT_EQ(result.meta.diagnostics.size(), 1u);
    EXPECT_EQ(result.meta.diagnostics[0].rfind("artifact spool failed: ", 0), 0u);
    // Some reason must follow the prefix. Its wording is left open because the two roots fail for
    // different causes.
    EXPECT_GT(result.meta.diagnostics[0].size(), std::string("artifact spool failed: ").size());
  }
  // The spool must not have written through the linked subdirectory.
  EXPECT_TRUE(fs::is_empty(tree.root() / "elsewhere"));
}

TEST(ToolResultBound, ALinkAtTheArtifactNameIsReplacedNotFollowed) {
  const TempTree tree("kavri-artifacts");
  const std::string content(30000, 'l');
  const std::string id = rt::digest::sha256_hex(content);
  const std::string victim = tree.write("victim.txt", "keep me");
  fs::create_directories(tree.root() / "art" / id.substr(0, 2));
  const fs::path name = tree.root() / "art" / id.substr(0, 2) / (id + ".txt");
  // Planted under the final artifact name. A regular file there is kept, as the earlier test
  // shows, but a link must be replaced by a real file; writing through it would overwrite the file
  // it points to.
  fs::create_symlink(victim, name);
  const ToolResult result = coerce_tool_result(content, std::nullopt, tree.root() / "art");
  EXPECT_EQ(result.meta.artifact_path, name.string());
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(read_all(name.string()), content);
  EXPECT_EQ(read_all(victim), "keep me");
}

TEST(ToolResultCoerce, EmptyTextsForeignValuesAndPreviews) {
  // Whitespace alone counts as no content. The status stays "ok", and the placeholder and the
  // diagnostic tell the model that the tool ran but returned nothing.
  const ToolResult blank = coerce_tool_result(std::string(" \n\t  "), std::nullopt, std::nullopt);
  EXPECT_EQ(blank.status, "ok");
  EXPECT_EQ(blank.content, "[Tool returned no content]");
  EXPECT_EQ(blank.preview, "tool output");
  EXPECT_EQ(blank.meta.diagnostics, std::vector<std::string>{"tool returned empty content"});
  EXPECT_FALSE(blank.meta.truncated);

  // The placeholder replaces the empty text, but the error status and the preview the tool gave
  // are kept.
  const ToolResult error_blank = coerce_tool_result(ToolResult{"error", "", "boom", {}});
  EXPECT_EQ(error_blank.status, "error");
  EXPECT_EQ(error_blank.content, "[Tool returned no content]");
  EXPECT_EQ(error_blank.preview, "boom");

  // A value that is no tool result becomes an error result naming its type, in the content and in
  // the diagnostics alike, instead of an exception.
  const ToolResult foreign = coerce_tool_result(ForeignToolOutput{"int"});
  EXPECT_EQ(foreign.status, "error");
  EXPECT_EQ(foreign.content, "invalid tool result type: int");
  EXPECT_EQ(foreign.preview, "invalid tool result");
  EXPECT_EQ(foreign.meta.diagnostics, std::vector<std::string>{"invalid tool result type: int"});
  // A preview given by the caller wins over the standard text here as well.
  EXPECT_EQ(coerce_tool_result(ForeignToolOutput{"int"}, "custom").preview, "custom");

  const std::string eighty(80, 'e');
  const std::string long_words = std::string(78, 'w') + "  \n  tail of the text";
  struct Case {
    std::string content;
    std::optional<std::string> preview;
    std::string expected;
  };
  // An empty preview counts as none, and one is then made from the content with each run of
  // whitespace turned into one blank and the ends trimmed. Up to 80 characters stay whole. At 81
  // the first 79 are kept and "..." is added, so the result has 82 characters.
  for (const auto& c : std::vector<Case>{
           {"some output", std::string("given"), "given"},
           {"  spaced \n\t out  text ", std::string(""), "spaced out text"},
           {"  spaced \n\t out  text ", std::nullopt, "spaced out text"},
           {eighty, std::nullopt, eighty},
           {eighty + "f", std::nullopt, std::string(79, 'e') + "..."},
           // The 79th character is the blank between the words: it is dropped before "...".
           {long_words, std::nullopt, std::string(78, 'w') + "..."},
       }) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(coerce_tool_result(c.content, c.preview).preview, c.expected);
  }
}

TEST(ToolResultMeta, WireFormLeavesOutAbsentFalseAndEmpty) {
  EXPECT_EQ(ToolOutputMeta{}.to_dict().dump(), "{}");
  ToolOutputMeta zero;
  // A count of zero is a real answer and is written out, and so is an empty source_internal; a
  // false retryable is left out as if it had never been set.
  zero.result_count = 0;
  zero.retryable = false;
  zero.source_internal = "";
  EXPECT_EQ(zero.to_dict().dump(), R"({"source_internal":"","result_count":0})");
  ToolOutputMeta full;
  // The fields are set in a mixed order on purpose: the output has its own fixed key order, so
  // diagnostics, set first, come out near the end. The line range is written as a two-element
  // array.
  full.diagnostics = {"d"};
  full.retryable = true;
  full.displayed_lines = std::make_pair<std::int64_t, std::int64_t>(3, 9);
  full.truncated = true;
  full.source_paths = {"/a", "/b"};
  full.source_path = "/a";
  EXPECT_EQ(full.to_dict().dump(),
            R"({"source_path":"/a","source_paths":["/a","/b"],"truncated":true,"displayed_lines":[3,9],)"
            R"("diagnostics":["d"],"retryable":true})");
}

TEST(ToolResultSpool, DefaultRootIsTheReadersPrivateTree) {
  const std::string content = "full clipped history text\n";
  // No root is passed, so the spool uses the default one below the HOME that PrivateHome set
  // before the tests. The text is short: this call stores what it is given, whatever its length.
  const auto uri = spool_tool_output(content);
  const std::string id = rt::digest::sha256_hex(content);
  ASSERT_EQ(uri, "artifact://tool-output/" + id);
  const fs::path home = ::getenv("HOME");
  const fs::path artifact = home / ".kavrirc" / "agent" / "artifacts" / id.substr(0, 2) / (id + ".txt");
  EXPECT_EQ(default_tool_artifact_root(), home / ".kavrirc" / "agent" / "artifacts");
  EXPECT_EQ(read_all(artifact.string()), content);
  // The directory above the artifacts must be private as well, not just the file.
  EXPECT_EQ(mode_of(home / ".kavrirc" / "agent"), 0700u);
  EXPECT_EQ(mode_of(artifact), 0600u);

  // A link planted where the tree should be is not followed: the spool answers none.
  const TempTree other("kavri-other");
  // Clears away the real directory made by the first spool, since a link cannot be created where
  // something already exists.
  fs::remove_all(home / ".kavrirc" / "agent");
  fs::create_symlink(other.root(), home / ".kavrirc" / "agent");
  EXPECT_EQ(spool_tool_output("another output"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(other.root()));
  // Removes the link itself, not its target, so a later test that uses the default root does not
  // run into it.
  fs::remove(home / ".kavrirc" / "agent");
}

}  // namespace
}  // namespace kavri::chat_tools
