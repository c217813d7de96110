// The query-named package counterpart promotion as a user reaches it: a code
// search for a wider page whose query names one transport package lifts the
// same-named file of the sibling package into the first ten files.
//
// Two roots are searched so the explained page carries each root's trace.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

// The 0-based unique-file rank of the first file whose ref ends with `suffix`, or -1.
int unique_rank(const ordered_json& page, const std::string& suffix) {
  std::vector<std::string> files;
  for (const ordered_json& row : page.at("results")) {
    const std::string ref = row.at("ref").get<std::string>();
    const std::string file = ref.substr(0, ref.rfind(':'));
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    if (file.ends_with(suffix)) return static_cast<int>(files.size());
    files.push_back(file);
  }
  return -1;
}

TEST(QueryPackageCounterpartProgram, TheNamedPackagesSiblingFileJoinsTheFirstTen) {
  ts::TempTree tree{"kavri-package-counterpart"};
  const std::vector<std::string> terms{"reconnect", "backoff", "jitter", "handshake", "keepalive", "deadline"};
  // Sixteen modules with three of the six terms each; the stream client holds all
  // of them densely, its datagram sibling only in far-apart functions.
  for (int i = 0; i < 16; ++i) {
    std::string body;
    for (int k = 0; k < 3; ++k) {
      const std::string& t = terms[static_cast<std::size_t>((i + k) % 6)];
      body += fmt::format("def {}_{}_{}(conn):\n    # {} {} {}\n    return conn.{}()\n", t, i, k,
                          terms[static_cast<std::size_t>(i % 6)], terms[static_cast<std::size_t>((i + 1) % 6)],
                          terms[static_cast<std::size_t>((i + 2) % 6)], t);
    }
    tree.write(fmt::format("repo/net/core/mod_{:02}.py", i), body);
  }
  std::string stream;
  std::string datagram;
  std::string pad;
  for (int n = 0; n < 150; ++n) pad += fmt::format("value_{} = {}\n", n, n);
  for (const std::string& t : terms) {
    stream += fmt::format("def stream_{}(conn):\n    # stream {}\n    return conn\n", t, fmt::join(terms, " "));
    datagram += fmt::format("{}def {}_dgram(conn):\n    return conn\n", pad, t);
  }
  tree.write("repo/net/transports/stream/client.py", stream);
  tree.write("repo/net/transports/datagram/client.py", datagram);
  tree.write("other/notes.txt", "nothing here\n");
  tree.write("home/.keep", "");

  std::vector<std::string> env = ts::private_program_env(tree.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(tree.path("nltk")));
  auto search = [&](const char* max_count) {
    const ts::KavriRun run = ts::run_kavri({"search", "--mode", "fast", "--json", "--explain", "--lang", "python", "-m",
                                            max_count, "stream reconnect backoff jitter handshake keepalive deadline",
                                            tree.path("repo"), tree.path("other")},
                                           std::nullopt, std::chrono::seconds(120), env);
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out);
  };

  const ordered_json wide = search("20");
  const ordered_json& diag = wide.at("_meta").at("path_traces").at(0).at("trace").at("noindex").at(
      "code_query_package_counterpart");
  EXPECT_EQ(diag.at("reason"), "promoted") << diag.dump();
  EXPECT_EQ(diag.at("promoted_files"), ordered_json::array({"net/transports/datagram/client.py"}));
  EXPECT_EQ(diag.at("source_files"), ordered_json::array({"net/transports/stream/client.py"}));
  const int rank = unique_rank(wide, "/net/transports/datagram/client.py");
  EXPECT_GE(rank, 0);
  EXPECT_LT(rank, 10);

  // A page of ten has no band to lift into.
  const ordered_json narrow = search("10");
  EXPECT_EQ(narrow.at("_meta").at("path_traces").at(0).at("trace").at("noindex").at(
                "code_query_package_counterpart").at("reason"),
            "insufficient_results");
}

}  // namespace
