// The built program: a window without a structural header of its own takes the
// title that the project's source metadata declares for its file. The file below
// is reached only through its declared title (none of its lines holds a query
// word), so its one window is built from the title match alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

// file -> the headers of its rows, from the JSON lines of the obsidian format.
std::map<std::string, std::vector<std::string>> headers_by_file(const std::string& out) {
  std::map<std::string, std::vector<std::string>> headers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const ordered_json file = ordered_json::parse(line);
    auto& list = headers[file.at("file").get<std::string>()];
    for (const auto& match : file.at("matches")) list.push_back(match.value("header", std::string()));
  }
  return headers;
}

TEST(WindowHeaderProgram, APlainTextWindowIsTitledBySourceMetadata) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree("kavri-window-header-tree");
  tree.write("minutes.txt", "Nothing in these lines names the meeting.\nSee the attached sheet.\n");
  tree.write("other.txt", "A finance review without a declared title.\n");
  tree.write(".kavri/source_metadata.json", R"({"files": {"minutes.txt": {"title": "  Quarterly Finance Review "}}})");
  ts::TempTree home("kavri-window-header-home");
  std::vector<std::string> env = ts::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(home.path("nltk")));
  const auto search = [&](const std::string& sidecar) {
    std::vector<std::string> with = env;
    with.push_back("KAVRI_NOINDEX_SOURCE_METADATA=" + sidecar);
    return ts::run_kavri({"search", "--mode", "fast", "--format", "obsidian", "finance review", tree.root().string()},
                         std::nullopt, std::chrono::seconds(60), with);
  };

  const ts::KavriRun titled = search("1");
  ASSERT_EQ(titled.status, 0) << titled.err;
  const auto headers = headers_by_file(titled.out);
  ASSERT_TRUE(headers.count("minutes.txt")) << titled.out;
  ASSERT_TRUE(headers.count("other.txt")) << titled.out;
  EXPECT_EQ(headers.at("minutes.txt"), std::vector<std::string>{"Quarterly Finance Review"}) << titled.out;
  for (const std::string& header : headers.at("other.txt")) EXPECT_EQ(header, "");

  // Without the metadata lane the file is not reached at all.
  const ts::KavriRun plain = search("0");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto plain_headers = headers_by_file(plain.out);
  EXPECT_FALSE(plain_headers.count("minutes.txt")) << plain.out;
  for (const auto& [file, list] : plain_headers) {
    for (const std::string& header : list) EXPECT_EQ(header, "") << file;
  }
}

}  // namespace
