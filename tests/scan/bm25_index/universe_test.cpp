/*
 * Checks the digest that defines the index universe and its dependence on the ripgrep found on
 * PATH. definition() finds the executable, asks its version, places that in a payload with the
 * inputs fixed in code, and hashes the payload as canonical JSON. The fixture writes fake rg
 * scripts into a temporary directory and points PATH at them. PATH and the probe counter belong to
 * the whole process, so the first is restored after each fixture test and the second is compared
 * with an earlier reading. Row path lookups without a store are covered as well.
 */
#include "kavri/scan/bm25_index/universe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/bm25_index/types.h"
#include "kavri/rt/digest.h"
#include "store_fixture.h"

namespace kavri::bm25_index::universe {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;

// Puts PATH back when the test ends.
class PathGuard {
 public:
  PathGuard() {
    const char* p = std::getenv("PATH");
    // An unset PATH is kept apart from an empty one, so the destructor can unset it again instead
    // of leaving an empty value.
    saved_ = p ? std::optional<std::string>(p) : std::nullopt;
  }
  ~PathGuard() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  void set(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

class UniverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-universe-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why it gets the string's own writable
    // buffer and dir_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable `rg` in dir_/<sub> that prints `body` as its version output.
  std::string fake_rg(const std::string& sub, const std::string& script) {
    fs::create_directories(dir_ / sub);
    std::string path = (dir_ / sub / "rg").string();
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run. An existing script is truncated and rewritten.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path dir_;
  PathGuard path_;
};

TEST_F(UniverseTest, CanonicalDigestHashesSortedAsciiText) {
  // Insertion order is b, then a, and ordered_json keeps it, so the expected text proves that
  // hashing sorts the keys. The array stays 1, -2. U+1F600 lies beyond 16 bits and is written as
  // the surrogate pair d83d, de00.
  nlohmann::ordered_json payload = {{"b", {1, -2}}, {"a", "\u00e9/\"\n\U0001F600"}};
  EXPECT_EQ(detail::canonical_digest(payload),
            rt::digest::sha256_hex("{\"a\": \"\\u00e9/\\\"\\n\\ud83d\\ude00\", \"b\": [1, -2]}"));
}

TEST_F(UniverseTest, PayloadNamesEveryCodeDefinedInput) {
  nlohmann::ordered_json p = detail::definition_payload("ripgrep 13.0.0");
  EXPECT_EQ(p["rg"], "ripgrep 13.0.0");
  EXPECT_EQ(p["argv"], nlohmann::ordered_json({"rg", "--no-config", "--files", "--null", "--hidden"}));
  EXPECT_EQ(p["derived"]["layout"], "store-entries-1");
  const auto& owners = p["derived"]["owners"];
  // Array order is part of the hashed text, so reordering this list would change the digest just
  // as adding an extension would.
  EXPECT_EQ(owners, nlohmann::ordered_json({"doc", "docx", "htm", "html", "md", "pdf", "ppt", "pptx", "xls", "xlsx"}));
  EXPECT_FALSE(p["artifact_excludes"].empty());
  EXPECT_EQ(p["artifact_excludes"][0], "--glob");
  EXPECT_FALSE(p["hidden_guards"].empty());
  auto builtin = p["builtin_excludes"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(builtin.begin(), builtin.end()));
  EXPECT_FALSE(builtin.empty());
  EXPECT_NE(detail::canonical_digest(p), detail::canonical_digest(detail::definition_payload("ripgrep 14.0.0")));
}

TEST_F(UniverseTest, DefinitionIdentifiesRipgrepByVersionNotPath) {
  // The trailing blank and the second line must not count: the expected version is exactly
  // "ripgrep 99.1.0", the same as script b gives.
  std::string a = fake_rg("a", "echo 'ripgrep 99.1.0 '; echo '-SIMD'");
  fake_rg("b", "echo 'ripgrep 99.1.0'");
  fake_rg("c", "echo 'ripgrep 99.2.0'");
  // A directory and a non-executable file of that name are passed over, as a shell does.
  fs::create_directories(dir_ / "d" / "rg");
  fs::create_directories(dir_ / "e");
  // A file created through a stream gets no execute bit, so this one is no candidate although it
  // comes earlier on PATH.
  std::ofstream((dir_ / "e" / "rg").string()) << "#!/bin/sh\necho nope\n";

  auto with_path = [&](const std::string& first) {
    path_.set((dir_ / "d").string() + ":" + (dir_ / "e").string() + ":" + (dir_ / first).string());
    return definition();
  };
  const std::string da = with_path("a");
  EXPECT_EQ(da.size(), 64u);
  EXPECT_EQ(da, detail::canonical_digest(detail::definition_payload("ripgrep 99.1.0")));
  EXPECT_EQ(with_path("b"), da);
  EXPECT_NE(with_path("c"), da);

  // Asked once per executable state; a replaced executable is asked again.
  path_.set((dir_ / "a").string());
  // Script a was already asked through the longer PATH, so reaching it through a different PATH
  // value must not start another probe.
  const std::size_t before = detail::rg_version_probe_count();
  EXPECT_EQ(definition(), da);
  EXPECT_EQ(detail::rg_version_probe_count(), before);
  // The pause lets the rewritten script get a later modification time even where file timestamps
  // advance in coarse steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fake_rg("a", "echo 'ripgrep 99.1.0'   ");
  EXPECT_EQ(definition(), da);
  // The version and so the digest are unchanged; only the counter shows that the replaced script
  // was asked again.
  EXPECT_EQ(detail::rg_version_probe_count(), before + 1);
}

TEST_F(UniverseTest, RefusesWithoutRipgrepOrItsAnswer) {
  // This directory is never created, so the search ends without a candidate.
  path_.set((dir_ / "empty").string());
  EXPECT_EQ(decline_message([] { definition(); }), "ripgrep (rg) is not on PATH; the index universe is undefined");

  // exec turns the shell into the sleep, so no separate child is left when the script is killed.
  // The absolute path is needed because PATH then holds just the slow directory.
  std::string hung = fake_rg("slow", "exec /bin/sleep 30");
  path_.set((dir_ / "slow").string());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(decline_message([] { definition(); }),
            "cannot ask " + hung + " for its version: it did not answer within 5 seconds");
  // Ten seconds leaves slack above the 5 second limit but stays far below the 30 second sleep, so
  // waiting for the script to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(UniverseRowPaths, DerivedRowOwnerIsLexical) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {".kavri/derived/docs/report.pdf/text.md", "docs/report.pdf"},
      {".kavri/derived/notes/note.md/vision.md", "notes/note.md"},
      {".kavri/derived/text.md", std::nullopt},                    // no owner
      {".kavri/derived/docs/report.pdf/meta.json", std::nullopt},  // no member name
      {"docs/report.pdf", std::nullopt},
      {"a/.kavri/derived/b.pdf/text.md", std::nullopt},
      {".KAVRI/derived/b.pdf/text.md", std::nullopt},
  };
  // No file is created, so the answers come from text alone: .kavri/derived must open the path in
  // exactly this case, and text.md or vision.md must end it with an owner between.
  for (const auto& [rel, owner] : cases) EXPECT_EQ(derived_row_owner(rel), owner) << rel;
}

TEST_F(UniverseTest, PhysicalPathFallsBackToTheRowPathWithoutAStore) {
  EXPECT_EQ(physical_path(dir_, "src/a.py"), (dir_ / "src/a.py").string());
  EXPECT_EQ(physical_path(dir_, ".kavri/derived/doc.pdf/text.md"), (dir_ / ".kavri/derived/doc.pdf/text.md").string());
}

// Without the fixture PATH stays as the environment set it, so this test needs a real rg
// installed.
TEST(UniverseRealRg, DefinitionOfInstalledRipgrepIsStable) {
  const std::string d = definition();
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(definition(), d);
}

}  // namespace
}  // namespace kavri::bm25_index::universe
