// Paged XML listings of the Blob service: the page loop and the listings
// that it runs (the account's containers, the emptiness test of a
// directory). An enumerator is built, run once and dropped by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/network/storage/common/rest/environment.h"

class xml_element;
class xml_document;

namespace Network::Storage {

class Request;
struct ConnectionContext;

// Asks every listing that does not set its own page size for pages of at
// most `size` items (0: the service's default), so that tests can make a
// small listing span several pages. Set it before the listings it is meant
// for start; listings already running may or may not see a change.
void SetListPageSizeForTest(uint32_t size);

class ResourceEnumerator {
 public:
  // `resource` is "" for the account or a container name.
  ResourceEnumerator(std::shared_ptr<const ConnectionContext> context, std::string resource);
  virtual ~ResourceEnumerator() = default;

  // Runs the listing, one request per page, until the last page or until an
  // item asks to stop. A page that does not parse, lacks its collection or
  // hands back the marker it was asked for fails the listing with a protocol
  // error (0x0282xxxx).
  virtual void Process();

 protected:
  virtual void PrepareListRequest(Request& request);
  // The element that holds the items, or null for the root itself.
  virtual const char* GetCollectionName() const = 0;
  // 1 stops the whole listing, 0 goes on.
  virtual int ProcessItem(const xml_element& item) = 0;
  // Empty when the listing is complete.
  virtual std::string GetNextMarker(const xml_document& page);

  std::shared_ptr<const ConnectionContext> context_;
  std::string resource_;
};

// The containers of the account, as directories; hidden containers only with
// `include_hidden`.
class ContainerEnumerator : public ResourceEnumerator {
 public:
  // A non-empty `prefix` lists only the containers whose names start with it.
  ContainerEnumerator(std::shared_ptr<const ConnectionContext> context, bool include_hidden,
                      Listing& listing, std::string prefix = std::string());

 protected:
  void PrepareListRequest(Request& request) override;
  const char* GetCollectionName() const override;
  int ProcessItem(const xml_element& item) override;

 private:
  bool include_hidden_;
  Listing& listing_;
  std::string prefix_;
};

// Blobs and sub-prefixes of one prefix of a container.
class BlobEnumerator : public ResourceEnumerator {
 public:
  BlobEnumerator(std::shared_ptr<const ConnectionContext> context, const std::string& container,
                 std::string prefix, std::string delimiter);

 protected:
  void PrepareListRequest(Request& request) override;
  const char* GetCollectionName() const override;
  int ProcessItem(const xml_element& item) override;
  virtual int OnBlob(const xml_element&) { return 0; }
  virtual int OnBlobPrefix(const xml_element&) { return 0; }

  std::string prefix_;
  std::string delimiter_;
};

// Whether a directory holds anything besides its own marker blob, from one
// page of at most two results.
class FileExistenceChecker : public BlobEnumerator {
 public:
  FileExistenceChecker(std::shared_ptr<const ConnectionContext> context,
                       const std::string& container, std::string prefix);
  bool Found() const { return found_; }

 protected:
  void PrepareListRequest(Request& request) override;
  int OnBlob(const xml_element& blob) override;
  int OnBlobPrefix(const xml_element& prefix) override;
  std::string GetNextMarker(const xml_document&) override { return std::string(); }

 private:
  bool found_ = false;
};

// Whether anything at all is stored below a prefix, its marker blob
// included: pages of one item each, ending at the first item found. A page
// may come back empty with a marker for the next one; the check goes on then.
class PrefixChecker : public BlobEnumerator {
 public:
  PrefixChecker(std::shared_ptr<const ConnectionContext> context, const std::string& container,
                std::string prefix);
  bool Found() const { return found_; }

 protected:
  void PrepareListRequest(Request& request) override;
  int OnBlob(const xml_element& blob) override;
  int OnBlobPrefix(const xml_element& prefix) override;

 private:
  bool found_ = false;
};

}  // namespace Network::Storage
