// `kavri project add|list|remove` run as the built program in a private home: the
// registry rows it prints, the exit statuses, and every failure answered by the
// command itself (a logged line, or one JSON error document with --json).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kavri::test_support;
using ts::KavriRun;

class ProjectProgram : public ts::TempHomeTest {
 protected:
  ProjectProgram() : TempHomeTest("kavri-project-cli") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    if (!fs::exists(ts::kavri_binary())) GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary();
    fs::create_directories(tmp_ + "/work/alpha");
    fs::create_directories(tmp_ + "/work/beta");
  }
  KavriRun project(std::vector<std::string> args) const {
    args.insert(args.begin(), "project");
    return ts::run_kavri(args, tmp_ + "/work", std::chrono::seconds(60), ts::private_program_env(tmp_ + "/home"));
  }
};

TEST_F(ProjectProgram, AddListAndRemoveManageTheRegistry) {
  const std::string alpha = tmp_ + "/work/alpha", beta = tmp_ + "/work/beta";
  fs::create_directory_symlink(beta, tmp_ + "/work/beta-link");

  KavriRun empty = project({"list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(project({"list", "--json"}).out, "[]\n");

  KavriRun added = project({"add", "alpha"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "registered\talpha\t" + alpha + "\n");
  EXPECT_TRUE(fs::is_regular_file(alpha + "/.kavri/store.json"));  // its own store, declared first
  added = project({"add", alpha + "/"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "registered\talpha\t" + alpha + "\n");

  // Through a link: the registry's canonical path and name.
  const KavriRun json_add = project({"add", "beta-link", "--json"});
  EXPECT_EQ(json_add.status, 0) << json_add.err;
  EXPECT_EQ(json_add.out, R"({"name": "beta", "path": ")" + beta + R"(", "status": "registered"})" "\n");

  EXPECT_EQ(project({"list"}).out, "alpha\t" + alpha + "\nbeta\t" + beta + "\n");
  EXPECT_EQ(project({"list", "--json"}).out,
            R"([{"name": "alpha", "path": ")" + alpha + R"("}, {"name": "beta", "path": ")" + beta + R"("}])" "\n");

  // Removal through the link prints the link's own absolute path and removes the
  // canonical registration.
  const KavriRun removed = project({"remove", "beta-link", "--json"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, R"({"removed": true, "path": ")" + tmp_ + R"(/work/beta-link"})" "\n");
  const KavriRun again = project({"remove", "beta-link", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, R"({"removed": false, "path": ")" + tmp_ + R"(/work/beta-link"})" "\n");

  KavriRun text_remove = project({"remove", "alpha"});
  EXPECT_EQ(text_remove.status, 0) << text_remove.err;
  EXPECT_EQ(text_remove.out, "removed\n");
  text_remove = project({"remove", "alpha"});
  EXPECT_EQ(text_remove.status, 1);
  EXPECT_EQ(text_remove.out, "not-found\n");
  EXPECT_EQ(project({"list"}).out, "");
  EXPECT_TRUE(fs::is_regular_file(alpha + "/.kavri/store.json"));  // removal never deletes the store
}

TEST_F(ProjectProgram, FailuresAreAnsweredByTheCommand) {
  ts::write_file(tmp_ + "/work/notes.txt", "x\n");
  ts::plant_store(tmp_ + "/work/cloned");  // a store this machine never created
  const std::string missing = tmp_ + "/work/missing-dir", file = tmp_ + "/work/notes.txt";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"add", "missing-dir"}, "Directory not found: " + missing},
      {{"add", "notes.txt"}, "Not a directory: " + file},
      {{"add", "cloned"}, "Cannot register " + tmp_ + "/work/cloned: its exact derived store is store_untrusted"},
  };
  for (const Case& c : cases) {
    const KavriRun text = project(c.args);
    EXPECT_EQ(text.status, 5) << c.args[1];
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("Project command error: " + c.message), std::string::npos) << text.err;

    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    const KavriRun json = project(json_args);
    EXPECT_EQ(json.status, 5) << c.args[1];
    // The store state's reason, when there is one, follows in parentheses.
    EXPECT_EQ(json.out.rfind(R"({"error": {"code": "RUNTIME_ERROR", "message": ")" + c.message, 0), 0u) << json.out;
    EXPECT_TRUE(json.out.ends_with(R"(", "action": "report"}})" "\n")) << json.out;
  }
  EXPECT_EQ(project({"list"}).out, "");  // nothing was registered
}

}  // namespace
