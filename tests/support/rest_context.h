// Builds connection contexts for request tests: the Shared Key account logic
// and the libcurl client pointed at a given host.
#pragma once

#include <memory>
#include <string>

#include "core/network/http/client.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/request.h"

namespace LytTest {

// The storage emulator's published development account.
inline constexpr const char* kDevAccount = "devstoreaccount1";
inline constexpr const char* kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The prefixes and parameter names requests and signing need; the listing
// parts are not used by these tests.
class TestTraits : public Network::Storage::Traits {
 public:
  void PrepareContainerListing(Network::Storage::Request& r) const override {
    r.SetQueryParameter("comp", "list");
    r.SetQueryParameter("include", "metadata");
  }
  void MarkContainerRequest(Network::Storage::Request& r) const override {
    r.SetQueryParameter("restype", "container");
  }
  std::string GetETag(const Network::Storage::Request& r) const override {
    return r.GetResponseHeader("etag");
  }
  bool IsHiddenBlob(const xml_element&) const override { return false; }
  uint64_t GetBlobSize(const xml_element&) const override { return 0; }
  int64_t GetBlobLastModified(const xml_element&) const override { return 0; }
  const char* GetMarkerParameterName() const override { return "marker"; }
  std::string GetNextMarker(const xml_document&) const override { return {}; }
  const char* GetContainersTag() const override { return "Containers"; }
  const char* GetContainerTag() const override { return "Container"; }
  const char* GetContainerNameTag() const override { return "Name"; }
  const char* GetPrefixParameterName() const override { return "prefix"; }
  const char* GetDelimiterParameterName() const override { return "delimiter"; }
  const char* GetMaxResultsParameterName() const override { return "maxresults"; }
  const char* GetBlobsTag() const override { return "Blobs"; }
  const char* GetBlobTag() const override { return "Blob"; }
  const char* GetBlobNameTag() const override { return "Name"; }
  const char* GetBlobPrefixNameTag() const override { return "Name"; }
  const char* GetBlobPrefixTag() const override { return "BlobPrefix"; }
  const char* GetServiceHeaderPrefix() const override { return "x-ms-"; }
  const char* GetMetadataHeaderPrefix() const override { return "x-ms-meta-"; }
};

inline std::shared_ptr<const Network::Storage::ConnectionContext> MakeContext(
    const std::string& host, uint32_t port, uint32_t api_version = 2,
    const std::string& prefix = "/devstoreaccount1", const std::string& account = kDevAccount,
    const std::string& key = kDevKey, const Network::Http::SslSettings* ssl = nullptr) {
  auto context = std::make_shared<Network::Storage::ConnectionContext>();
  context->account_logic =
      std::make_shared<Network::Storage::Azure::AccountLogic>(api_version, prefix, account, key);
  Network::Http::ConnectionSettings settings;
  settings.host = host;
  settings.port = port;
  context->http_client = Network::Http::CreateClient(settings, ssl);
  context->traits = std::make_shared<TestTraits>();
  return context;
}

}  // namespace LytTest
