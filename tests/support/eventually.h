// Polls a condition that another thread makes true, for up to about five
// seconds, so tests wait for asynchronous work without fixed sleeps.
#pragma once

#include "core/common/unix/thread_unix.h"

namespace lyt_test {

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    Common::Sleep(1);
  }
  return done();
}

}  // namespace lyt_test
