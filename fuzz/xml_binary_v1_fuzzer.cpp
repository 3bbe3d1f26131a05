// Binary XML version 1: the input is the document after its header
// ("BXML", version 1, one ignored byte), so that every mutation lands in
// the element data.
#include "fuzz/xml_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string document("BXML\x01", 5);
  document.push_back('\0');
  document.append(fuzz::AsText(data, size));
  fuzz::CheckXmlDocument(document);
  return 0;
}
