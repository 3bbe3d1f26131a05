// Where the test run's emulators listen (started by the CTest fixture).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace LytTest {

// The state folder of the plain ("http") or TLS ("https") emulator.
inline std::string EmulatorDir(const char* kind) {
  const char* root = std::getenv("LYT_AZURITE_ROOT");
  return std::string(root ? root : "build/azurite") + "/" + kind;
}

// The emulator's port, 0 when it was not started.
inline uint32_t EmulatorPort(const char* kind) {
  std::ifstream in(EmulatorDir(kind) + "/port");
  uint32_t port = 0;
  in >> port;
  return port;
}

}  // namespace LytTest
