/*
 * Checks that errno values become the matching exception classes and that names and messages read
 * like Python's. The classes form a hierarchy, so a handler for a base class also takes the
 * narrower kinds.
 */
#include "kavri/rt/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavri::rt {
namespace {

TEST(ErrorsTest, OsErrorsMapErrnoToTheirKindsAndReadLikePython) {
  try {
    raise_os_error(ENOENT, std::string("/no/such"));
    FAIL();
  } catch (const OSError& e) {
    // Caught through the base class, the object still reports the name of the class that was
    // thrown.
    EXPECT_STREQ(e.type_name(), "FileNotFoundError");
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/no/such'");
  }
  EXPECT_THROW(raise_os_error(EACCES), PermissionError);
  EXPECT_THROW(raise_os_error(ETIMEDOUT), TimeoutError);
  // EXPECT_THROW also accepts derived classes, so this shows no more than that ENOSPC raises some
  // OSError.
  EXPECT_THROW(raise_os_error(ENOSPC), OSError);
}

TEST(ErrorsTest, HierarchyAndTypeNames) {
  const TimeoutError t("timed out");
  EXPECT_NE(dynamic_cast<const OSError*>(&t), nullptr);
  EXPECT_STREQ(exception_type_name(t), "TimeoutError");
  EXPECT_STREQ(t.what(), "timed out");
  const KeyError k("x");
  EXPECT_NE(dynamic_cast<const LookupError*>(&k), nullptr);
  // Interrupts are not errors: a catch of Error does not take them.
  const KeyboardInterrupt ki;
  EXPECT_EQ(dynamic_cast<const Error*>(static_cast<const std::exception*>(&ki)), nullptr);
  EXPECT_STREQ(exception_type_name(ki), "KeyboardInterrupt");
  // An exception from outside this hierarchy is reported under the general name.
  EXPECT_STREQ(exception_type_name(std::runtime_error("x")), "Exception");
}

TEST(ErrorsTest, FileNameQuotingFollowsRepr) {
  // Text holding a single quote is put in double quotes, and a newline is escaped so the message
  // stays on one line.
  EXPECT_STREQ(OSError(2, "x", std::string("it's")).what(), "[Errno 2] x: \"it's\"");
  EXPECT_STREQ(OSError(2, "x", std::string("a\nb")).what(), "[Errno 2] x: 'a\\nb'");
}

}  // namespace
}  // namespace kavri::rt
