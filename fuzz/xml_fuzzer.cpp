// The XML reader's single entry point over any bytes: text documents, and
// binary ones when the input happens to start with the binary magic.
#include "fuzz/xml_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckXmlDocument(std::string(fuzz::AsText(data, size)));
  return 0;
}
