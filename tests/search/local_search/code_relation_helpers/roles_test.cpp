/*
 * Checks with a table which paths count as internal code, judged from the path text alone, since
 * no file is created.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

TEST(CodeFileIsInternal, InternalSegmentsAndSingleUnderscoreNames) {
  struct Case {
    const char* path;
    bool internal;
  };
  // A whole segment named internal or impl counts in either case, and so does a segment with
  // exactly one leading underscore, file names included. Two leading underscores, a trailing
  // underscore or a longer word such as internals do not count.
  for (const Case& c : std::initializer_list<Case>{{"src/internal/x.go", true},
                                                   {"src/Impl/x.java", true},
                                                   {"src/_private/x.py", true},
                                                   {"src/_helpers.py", true},
                                                   {"_x", true},
                                                   {"pkg/INTERNAL", true},
                                                   {"src/__init__.py", false},
                                                   {"src/__tests__/x.js", false},
                                                   {"src/internals/x.py", false},
                                                   {"src/my_internal.py", false},
                                                   {"src/x_.py", false},
                                                   {"", false}}) {
    EXPECT_EQ(code_file_is_internal(c.path), c.internal) << c.path;
  }
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
