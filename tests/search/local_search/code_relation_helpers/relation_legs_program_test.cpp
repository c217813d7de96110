// The built `kavri search` program reaches the relation legs of the code-file
// rescue: a pasted Python traceback leads to the file that defines what the
// crash-site function calls, and a file beside a page file whose path carries two
// query terms comes back as its neighbour, though no content search finds either.
//
// Two roots are searched so the explained page carries each root's trace.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

ordered_json code_file_rescue(const ts::TempTree& tree, const std::string& query) {
  ts::TempTree home{"kavri-relation-legs-home"};
  home.write("home/.keep", "");
  std::vector<std::string> env = ts::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(home.path("nltk")));
  const ts::KavriRun run =
      ts::run_kavri({"search", "--mode", "fast", "--json", "--explain", "--lang", "python", "-m", "15", query,
                     tree.path("repo"), tree.path("other")},
                    std::nullopt, std::chrono::seconds(120), std::move(env));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  const ordered_json page = ordered_json::parse(run.out);
  return page.at("_meta").at("path_traces").at(0).at("trace").at("noindex").at("code_file_rescue");
}

TEST(RelationLegsProgram, ATracebackReachesItsCalleeAndAPathNamedNeighbourItsSlot) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree{"kavri-relation-legs"};
  tree.write("repo/app/__init__.py", "");
  tree.write("repo/app/cli.py", "from app.store import disk\n\n\ndef prepare(argv):\n    disk.save(argv)\n");
  tree.write("repo/app/store/__init__.py", "");
  tree.write("repo/app/store/disk.py", "def save(x):\n    pass\n");
  tree.write("repo/app/prepare_argv.py", "X = 1\n");
  // Tests that repeat the question fill the page and its tail.
  for (int i = 0; i < 16; ++i) {
    tree.write("repo/tests/test_prepare_" + std::to_string(i) + ".py",
               "from app.cli import prepare\n\n\ndef test_prepare_argv_" + std::to_string(i) +
                   "():\n    argv = ['a']\n    prepare(argv)\n");
  }
  tree.write("other/x.py", "x = 1\n");

  const std::string crash = "Traceback (most recent call last):\n  File \"/srv/app/cli.py\", line 5, in prepare\n";
  const ordered_json rescue = code_file_rescue(tree, crash + "KeyError: argv");
  EXPECT_EQ(rescue.at("reason"), "rescued") << rescue.dump();
  EXPECT_EQ(rescue.at("crash_frame_files"), ordered_json::array({"app/store/disk.py"})) << rescue.dump();
  EXPECT_EQ(rescue.at("neighbor_files"), ordered_json::array({"app/prepare_argv.py"})) << rescue.dump();

  // A module-level frame is no crash site.
  const std::string module_frame = "Traceback (most recent call last):\n  File \"/srv/app/cli.py\", line 1, in <module>\n";
  EXPECT_EQ(code_file_rescue(tree, module_frame + "KeyError: argv").at("crash_frame_files"), ordered_json::array());
}

}  // namespace
