/*
 * Covers how stack frames and error lines are pulled out of free issue text. A frame's location is
 * split into file, line and column, its path is resolved against an index of repository files, and
 * frames that do not resolve are left out. Error lines are picked by their wording alone and need
 * no index. The tests go from single locations and single frame lines to a whole traceback.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace kavri::local_search::issue_evidence::detail {
namespace {

// Two entries are named a.py, so that bare name is ambiguous, while util.js and Bar.java can be
// found by name alone.
KnownPaths frame_index() {
  return KnownPaths::build(normalize_known_paths({"src/app/main.py", "src/util.js", "src/main/java/com/foo/Bar.java",
                                                  "src/main.rs", "lib/a.py", "tests/a.py"}));
}

TEST(StackFrames, LocationParsing) {
  const std::vector<std::pair<std::string, std::optional<Location>>> cases = {
      {"a.js:10:5", Location{"a.js", 10, 5}},
      {"a.js:10", Location{"a.js", 10, std::nullopt}},
      {"x:1:2:3", Location{"x:1", 2, 3}},
      {"C:\\p\\a.js:10", Location{"C:\\p\\a.js", 10, std::nullopt}},
      {" (a.js:7:1)) ", Location{"a.js", 7, 1}},
      {"a.js", std::nullopt},
      {"a.js:x", std::nullopt},
      {":10", std::nullopt},
      {"Native Method", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_location(text), expected) << text;
}

TEST(StackFrames, EachFrameShapeResolvedIntoTheRepository) {
  const KnownPaths known = frame_index();
  struct Case {
    std::string line;
    std::vector<IssueStackFrame> frames;
  };
  // An empty list can mean several things: a file outside the repository, an ambiguous name such
  // as a.py, or a frame that is skipped although its file is known, as with <module>. The final
  // case repeats an accepted location with "At" for "at", so the keyword's case matters.
  const std::vector<Case> cases = {
      {"  File \"/home/u/proj/src/app/main.py\", line 10, in main", {{"src/app/main.py", "main", 10, std::nullopt}}},
      {"  File \"/home/u/proj/src/app/main.py\", line 3, in <module>", {}},
      {"  File \"<frozen runpy>\", line 198, in run", {}},
      {"  File \"/usr/lib/python3.12/json/decoder.py\", line 337, in decode", {}},
      {"    at Object.<anonymous> (/home/u/proj/src/util.js:10:15)", {{"src/util.js", "Object.<anonymous>", 10, 15}}},
      {"    at /home/u/proj/src/util.js:11:2", {{"src/util.js", "", 11, 2}}},
      {"    at com.foo.Bar.baz(Bar.java:42)", {{"src/main/java/com/foo/Bar.java", "com.foo.Bar.baz", 42, std::nullopt}}},
      {"    at a.py:1", {}},
      {"    at ./src/main.rs:10:5", {{"src/main.rs", "", 10, 5}}},
      {"    at render@webpack-internal:///./src/util.js?abc:7:9", {{"src/util.js", "render", 7, 9}}},
      {"    at http://localhost:3000/src/util.js:10:5", {{"src/util.js", "", 10, 5}}},
      {"at X.Y() in C:\\p\\F.cs:line 42", {}},
      {"    at pkg.Type.method(Native Method)", {}},
      {"    At /home/u/proj/src/util.js:11:2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_stack_frames(c.line, known), c.frames) << c.line;
}

TEST(StackFrames, APythonTracebackKeepsRepositoryFramesOnceInOrder) {
  const std::string traceback =
      "Traceback (most recent call last):\n"
      "  File \"/home/u/proj/src/app/main.py\", line 10, in main\n"
      "    run()\n"
      "  File \"/home/u/.venv/lib/python3.12/site-packages/click/core.py\", line 1157, in __call__\n"
      "    return self.main(*args, **kwargs)\n"
      "  File \"/home/u/proj/lib/a.py\", line 5, in helper\n"
      "  File \"/home/u/proj/src/app/main.py\", line 10, in main\n"
      "  File \"/home/u/proj/src/app/main.py\", line 12, in main\n"
      "ValueError: bad draft\n";
  const std::vector<IssueStackFrame> expected = {
      {"src/app/main.py", "main", 10, std::nullopt},
      {"lib/a.py", "helper", 5, std::nullopt},
      {"src/app/main.py", "main", 12, std::nullopt},
  };
  EXPECT_EQ(extract_stack_frames(traceback, frame_index()), expected);
  // With no known paths nothing can resolve, so even a well-formed traceback gives no frames.
  EXPECT_TRUE(extract_stack_frames(traceback, KnownPaths::build({})).empty());
}

TEST(ErrorLines, WhatReadsAsAnErrorReport) {
  // Wording decides, not meaning: "The terror of it" is kept because a longer word ends in
  // "error", while "an error occurred" and "errors: 3" are not. Kept lines lose their indentation,
  // as "FATAL : disk" shows, and the repeated TypeError adds no second entry.
  const std::string text =
      "TypeError: x is undefined\n"
      "error: cannot find module\n"
      "  FATAL : disk\n"
      "raise ValueError('x')\n"
      "Uncaught ReferenceError\n"
      "The terror of it\n"
      "code ERR_INVALID_ARG_TYPE thrown\n"
      "Failed to compile\n"
      "errors: 3\n"
      "an error occurred\n"
      "Exception: bad\n"
      "warning: x\n"
      "fatal error: x.h not found\n"
      "TypeError: x is undefined\n";
  EXPECT_EQ(extract_error_lines(text),
            (std::vector<std::string>{"TypeError: x is undefined", "error: cannot find module", "FATAL : disk",
                                      "raise ValueError('x')", "Uncaught ReferenceError", "The terror of it",
                                      "code ERR_INVALID_ARG_TYPE thrown"}));
}

}  // namespace
}  // namespace kavri::local_search::issue_evidence::detail
