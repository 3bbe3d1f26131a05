// The per-mount connection context, the account interface and the service
// traits that the generic REST code asks for the service's vocabulary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/network/http/client.h"
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"

class xml_element;
class xml_document;

namespace Network::Storage {

class Request;
class TaskManager;
class LockStorage;

// Who signs requests and how resource paths are formed. Immutable after
// construction; used by many threads at once without locking.
class AccountLogic {
 public:
  virtual ~AccountLogic() = default;
  // The account's path prefix joined with the resource (JoinPath).
  virtual std::string MakeResourcePath(const std::string& resource) const = 0;
  // Adds the version, date and authorization headers; called once per
  // request before its first attempt.
  virtual void Sign(Request& request, const std::string& host) const = 0;
};

// The service's vocabulary: element names, query parameter names and header
// prefixes. Stateless.
class Traits {
 public:
  virtual void PrepareContainerListing(Request& request) const = 0;
  virtual void MarkContainerRequest(Request& request) const = 0;
  virtual std::string GetETag(const Request& request) const = 0;
  virtual bool IsHiddenBlob(const xml_element& blob) const = 0;
  virtual uint64_t GetBlobSize(const xml_element& blob) const = 0;
  virtual int64_t GetBlobLastModified(const xml_element& blob) const = 0;
  virtual const char* GetMarkerParameterName() const = 0;
  virtual std::string GetNextMarker(const xml_document& listing) const = 0;
  virtual const char* GetContainersTag() const = 0;
  virtual const char* GetContainerTag() const = 0;
  virtual const char* GetContainerNameTag() const = 0;
  virtual const char* GetPrefixParameterName() const = 0;
  virtual const char* GetDelimiterParameterName() const = 0;
  virtual const char* GetMaxResultsParameterName() const = 0;
  virtual const char* GetBlobsTag() const = 0;
  virtual const char* GetBlobTag() const = 0;
  virtual const char* GetBlobNameTag() const = 0;
  virtual const char* GetBlobPrefixNameTag() const = 0;
  virtual const char* GetBlobPrefixTag() const = 0;
  virtual const char* GetServiceHeaderPrefix() const = 0;
  virtual const char* GetMetadataHeaderPrefix() const = 0;
  virtual ~Traits() = default;
};

// One per mount, shared by reference count and immutable after creation, so
// every worker thread reads it without locking.
struct ConnectionContext {
  std::shared_ptr<const AccountLogic> account_logic;
  std::shared_ptr<TaskManager> task_manager;
  ClientSettings client_settings;
  std::u16string home_path;
  bool administrator = false;
  std::shared_ptr<LockStorage> lock_storage;  // empty without a lock directory
  std::shared_ptr<Network::Http::Client> http_client;
  std::shared_ptr<const Traits> traits;
};

}  // namespace Network::Storage
