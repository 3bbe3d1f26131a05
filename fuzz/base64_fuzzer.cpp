// The account key decoder. For every text it accepts:
//  - blanks, tabs, CR and LF aside, the text is whole groups of four;
//  - encoding the decoded key gives the text back, except that the last
//    character before padding may differ in bits that the padding drops;
//  - the key decodes again to the same bytes;
// and the account logic accepts exactly the texts the decoder accepts.
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "fuzz/fuzz_check.h"

using Network::Storage::Azure::AccountLogic;
using Network::Storage::Azure::DecodeBase64;
using Network::Storage::Azure::EncodeBase64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  std::vector<uint8_t> key;
  const bool ok = DecodeBase64(text, key);

  bool accepted = true;
  try {
    AccountLogic logic(2, "", "account", text);
    FUZZ_CHECK(logic.Key() == key);
  } catch (const Common::Error&) {
    accepted = false;
  }
  FUZZ_CHECK(accepted == ok);
  if (!ok) return 0;

  std::string stripped;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') stripped.push_back(c);
  }
  FUZZ_CHECK(stripped.size() % 4 == 0);
  // Trailing "=" (none for an empty text, where find_last_not_of gives npos).
  const size_t padding = stripped.size() - 1 - stripped.find_last_not_of('=');
  FUZZ_CHECK(padding <= 2);
  FUZZ_CHECK(key.size() == stripped.size() / 4 * 3 - padding);

  const std::string encoded = EncodeBase64(key);
  FUZZ_CHECK(encoded.size() == stripped.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (padding && i == encoded.size() - padding - 1) continue;
    FUZZ_CHECK(encoded[i] == stripped[i]);
  }
  std::vector<uint8_t> again;
  FUZZ_CHECK(DecodeBase64(encoded, again) && again == key);
  return 0;
}
