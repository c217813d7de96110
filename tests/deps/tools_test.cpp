// The ripgrep that searches run is installed and new enough for the JSON output
// and flags the search layer uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

TEST(DepsTools, RipgrepVersion) {
  FILE* p = popen("rg --version 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;

  // First line: "ripgrep 13.0.0" (a build suffix may follow).
  const std::string prefix = "ripgrep ";
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  size_t used = 0;
  const int major = std::stoi(out.substr(prefix.size()), &used);
  EXPECT_EQ(out[prefix.size() + used], '.') << out;
  EXPECT_GE(major, 13) << out;
}
