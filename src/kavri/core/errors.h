// The two typed failures of the product boundary.
//
// Code that accepts user input (a command handler, a request parser, a store
// address check) raises InvalidArgumentsError for bad input; code that finds the
// user's configuration unusable raises ConfigurationError. The process entry turns
// them into exit statuses 2 and 4; any other error, a plain ValueError included,
// stays a runtime fault. Both are ValueErrors, and neither derives from the other.
#pragma once

#include "kavri/rt/errors.h"

namespace kavri::errors {

// The request cannot run until user-controlled configuration is fixed.
class ConfigurationError : public rt::ValueError {
 public:
  using rt::ValueError::ValueError;
  const char* type_name() const noexcept override { return "ConfigurationError"; }
};

// The request reached a product boundary with invalid user input.
class InvalidArgumentsError : public rt::ValueError {
 public:
  using rt::ValueError::ValueError;
  const char* type_name() const noexcept override { return "InvalidArgumentsError"; }
};

}  // namespace kavri::errors
