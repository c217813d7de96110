// `kavri search` over a file holding an inline base64 image wrapped across lines:
// the page shows a placeholder instead of the payload, and every later line keeps
// its number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri_program.h"
#include "test_files.h"

extern char** environ;

namespace {

using kavri::test_support::KavriRun;
using kavri::test_support::TempTree;

TEST(SearchInlineData, WrappedPayloadBecomesAPlaceholderAndLineNumbersHold) {
  if (!std::filesystem::exists(kavri::test_support::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  TempTree tree("kavri-inline-data");
  TempTree home("kavri-inline-data-home");
  const std::string b64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA";
  tree.write("notes.md", "# Logo notes\n\n![logo](data:image/png;base64," + b64 + "\n" + b64 + "\n" + b64 +
                              "==) the flux capacitor logo\n\nThe flux capacitor drawing sits above.\n");
  // A stand-in tagger model, so the search needs no download.
  const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
  home.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
  home.write(tagger + ".tagdict.json", "{}");
  home.write(tagger + ".classes.json", R"(["NN"])");
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + home.path("nltk"));

  for (const char* mode : {"fast", "normal"}) {
    const KavriRun r = kavri::test_support::run_kavri({"search", "--mode", mode, "--json", "flux capacitor",
                                                       tree.root().string()},
                                                      std::nullopt, std::chrono::seconds(30), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("iVBORw0KGgo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"(L3: [inline image omitted, alt=\"logo\", mime=image/png, bytes~=161B]\nL4: \nL5:  the flux)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"(L7: The flux capacitor drawing sits above.)"), std::string::npos) << r.out;
  }
}

}  // namespace
