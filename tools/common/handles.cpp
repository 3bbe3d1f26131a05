/*
 * Both close calls share one retry loop, which repeats the close while the library answers busy,
 * for up to ten seconds.
 */
#include "tools/common/handles.h"

#include <chrono>
#include <thread>

namespace LytTools {

namespace {

template <class Close>
uint32_t RetryBusy(Close close) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + seconds(10);
  auto pause = milliseconds(1);
  for (;;) {
    uint32_t status = close();
    if (status != LYTFS_ERR_BUSY || steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4 … 64, then 128 ms and stay there, because doubling stops once the
    // pause reaches 100 ms.
    if (pause < milliseconds(100)) pause *= 2;
  }
}

}  // namespace

uint32_t CloseFile(LytHost::Session& session, uint64_t fh) {
  return RetryBusy([&] { return session.Close(fh); });
}

uint32_t CloseDir(LytHost::Session& session, uint64_t dh) {
  return RetryBusy([&] { return session.Closedir(dh); });
}

}  // namespace LytTools
