// Runs a piece of code that may throw a Common::Error and hands back what it
// threw, so a table of cases can compare codes and sites.
#pragma once

#include "core/common/error.h"

namespace LytTest {

// The Common::Error `body` throws; success when it throws nothing.
template <typename Body>
Common::Error Thrown(Body body) {
  try {
    body();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

}  // namespace LytTest
