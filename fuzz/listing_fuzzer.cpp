// Listing responses as a hostile service might send them. The input holds up
// to eight pages separated by the byte 0x1E; an in-process HTTP client hands
// them out in order to the listing requests (then an empty last page) and
// answers every other request 404. Each listing the library runs (a
// directory, a container's root, the containers, the emptiness test) either
// completes or fails with a protocol error or "not found", and a directory
// listing never holds an entry without a name or with a "/" in it.
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/http/client.h"
#include "core/network/storage/azure/client/environment.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/rest_context.h"

using namespace Network::Storage;

namespace {

class ScriptedClient final : public Network::Http::Client {
 public:
  void Start(const std::vector<std::string_view>* pages) {
    pages_ = pages;
    next_ = 0;
  }
  void Head(Network::Http::Request& request) override { request.OnStatus(404); }
  void Get(Network::Http::Request& request) override {
    if (request.GetPath().find("comp=list") == std::string::npos) {
      request.OnStatus(404);
      return;
    }
    std::string_view page = kLastPage;
    if (pages_ && next_ < pages_->size()) page = (*pages_)[next_++];
    request.OnStatus(200);
    request.OnHeader("Content-Type", "application/xml");
    size_t accepted = 0;
    request.GetOutputStream()->Write(page.data(), page.size(), accepted);
  }
  void Put(Network::Http::Request& request, Network::Http::InputStream&) override {
    request.OnStatus(404);
  }
  void Delete(Network::Http::Request& request) override { request.OnStatus(404); }
  std::string GetBaseUrl() override { return "http://127.0.0.1:1"; }
  const Network::Http::SslSettings* GetSslSettings() override { return nullptr; }

 private:
  static constexpr std::string_view kLastPage =
      "<EnumerationResults><Blobs/><Containers/></EnumerationResults>";
  const std::vector<std::string_view>* pages_ = nullptr;
  size_t next_ = 0;
};

struct Setup {
  Setup() {
    auto context = std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext("127.0.0.1", 1));
    client = std::make_shared<ScriptedClient>();
    context->http_client = client;
    context->administrator = false;
    environment = std::make_shared<Azure::Environment>(context);
  }
  std::shared_ptr<ScriptedClient> client;
  std::shared_ptr<Azure::Environment> environment;
};

template <typename Step>
void Run(Step step) {
  try {
    step();
  } catch (const Common::Error& error) {
    const uint32_t code = error.Code();
    FUZZ_CHECK((code & 0xFFFF0000u) == 0x02820000u || code == Common::kErrNotFound);
  }
}

void CheckDirectoryEntries(const Listing& listing) {
  for (const auto& [name, entry] : listing) {
    FUZZ_CHECK(!name.empty() && name.find(u'/') == std::u16string::npos);
    FUZZ_CHECK(entry.type == DirEntry::kFile || entry.type == DirEntry::kDirectory);
    if (entry.type == DirEntry::kFile) FUZZ_CHECK(entry.size >= 0 && entry.physical_size >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::vector<std::string_view> pages = fuzz::Split(fuzz::AsText(data, size), "\x1e", 8);
  Azure::Environment& environment = *setup.environment;

  for (const char* prefix : {"d/", ""}) {
    setup.client->Start(&pages);
    Listing listing;
    Run([&] { environment.ListBlobs(listing, "c", prefix); });
    CheckDirectoryEntries(listing);
  }
  setup.client->Start(&pages);
  Listing containers;
  Run([&] { environment.ListContainers(containers); });
  setup.client->Start(&pages);
  Run([&] { environment.IsDirectoryEmpty("c", "d/"); });
  setup.client->Start(nullptr);
  return 0;
}
