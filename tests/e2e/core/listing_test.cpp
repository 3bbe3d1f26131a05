// Directory listings against the storage emulator: entries and their types
// and sizes, missing directories, listings that span many pages, and the
// clean-up that a listing does for blobs an interrupted operation left
// marked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/common/dir.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file_enumerator.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/resource_enumerator.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::Thrown;

#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Sets the listing page size for one test and restores the default after it.
class PageSize {
 public:
  explicit PageSize(uint32_t size) { SetListPageSizeForTest(size); }
  ~PageSize() { SetListPageSizeForTest(0); }
};

// A directory listing that also keeps every name the service sent, in
// order, and counts its pages.
class RecordingEnumerator : public FileEnumerator {
 public:
  using FileEnumerator::FileEnumerator;
  std::vector<std::string> names;
  int pages = 0;

 protected:
  int OnBlob(const xml_element& blob) override {
    names.push_back(ToNarrow(GetMandatoryTagText(blob, "Name")));
    return FileEnumerator::OnBlob(blob);
  }
  int OnBlobPrefix(const xml_element& prefix) override {
    names.push_back(ToNarrow(GetMandatoryTagText(prefix, "Name")));
    return FileEnumerator::OnBlobPrefix(prefix);
  }
  std::string GetNextMarker(const xml_document& page) override {
    ++pages;
    return FileEnumerator::GetNextMarker(page);
  }
};

class EmulatorListing : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "emulator not running";
    context_ = LytTest::MakeContext("127.0.0.1", port);
    env_ = std::make_shared<Azure::Environment>(context_);
    static std::atomic<int> counter{0};
    container_ = "list" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    env_->CreateContainer(container_, false);
  }
  void TearDown() override {
    for (const std::string& container : Containers()) {
      RequestDelete del(context_, container);
      context_->traits->MarkContainerRequest(del);
      del.Execute();
    }
  }
  // This test's containers: its own and the chunk containers it made.
  std::vector<std::string> Containers() {
    std::vector<std::string> all = chunk_containers_;
    all.push_back(container_);
    return all;
  }

  void PutBlob(const std::string& name, const std::string& data = "data",
               const std::map<std::string, std::string>& metadata = {}) {
    RequestPutFromExternalBuffer put(context_, container_ + "/" + name, data.data(), data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    for (const auto& [key, value] : metadata) put.SetMetadataHeader(key, value);
    put.ExecuteAndCheck(SITE);
  }
  // A hidden chunk container holding one chunk; its name is unique per test.
  std::string MakeChunkContainer() {
    char name[40];
    snprintf(name, sizeof name, "7e57c0de-0000-4000-8000-%06x%06x", getpid() & 0xffffff,
             static_cast<unsigned>(chunk_containers_.size() + 1000 * counter_++));
    chunk_containers_.push_back(name);
    env_->CreateContainer(name, true);
    std::string chunk = "chunk";
    RequestPutFromExternalBuffer put(context_, std::string(name) + "/0000000000000010",
                                     chunk.data(), chunk.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    put.ExecuteAndCheck(SITE);
    return name;
  }
  std::u16string Path(const std::string& rest = "") {
    return Wide("/" + container_ + (rest.empty() ? "" : "/" + rest));
  }

  std::shared_ptr<const ConnectionContext> context_;
  std::shared_ptr<Azure::Environment> env_;
  std::string container_;
  std::vector<std::string> chunk_containers_;
  static inline std::atomic<int> counter_{0};
};

TEST_F(EmulatorListing, DirectoryListsFilesAndSubdirectories) {
  env_->CreateDirectory(Path("d"));
  PutBlob("d/a", "12345");
  PutBlob("d/e/x");
  PutBlob("d/chunked", "0123456789",
          {{"trelviochunks", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
           {"trelviochunksize", "10"},
           {"trelviosize", "100"},
           {"trelviophysicalsize", "120"}});
  PutBlob("d/damaged", "0123", {{"trelviochunks", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}});
  PutBlob("d/MixedCase", "0123", {{"TrelvioSize", "7"}, {"TrelvioPhysicalSize", "9"}});
  PutBlob("top");

  Listing listing;
  listing[u"stale"];
  env_->ListDirectory(Path("d"), listing);
  struct Expected {
    uint32_t type;
    int64_t size, physical_size;
  };
  std::map<std::u16string, Expected> expected = {
      {u"a", {DirEntry::kFile, 5, 5}},
      {u"e", {DirEntry::kDirectory, -1, -1}},
      {u"chunked", {DirEntry::kFile, 100, 120}},
      {u"damaged", {DirEntry::kFile, 0, 4}},  // chunked without a recorded size
      {u"MixedCase", {DirEntry::kFile, 7, 9}},
  };
  ASSERT_EQ(listing.size(), expected.size());
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(listing.count(name), 1u) << ToNarrow(name);
    const DirEntry& entry = listing[name];
    EXPECT_EQ(entry.type, want.type) << ToNarrow(name);
    EXPECT_EQ(entry.size, want.size) << ToNarrow(name);
    EXPECT_EQ(entry.physical_size, want.physical_size) << ToNarrow(name);
    if (want.type == DirEntry::kFile) {
      EXPECT_GT(entry.modification_time, 0u) << ToNarrow(name);
    }
  }

  // The container's own level: the file "top" and the directory "d".
  env_->ListDirectory(Path(), listing);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[u"top"].type, DirEntry::kFile);
  EXPECT_EQ(listing[u"d"].type, DirEntry::kDirectory);

  // A directory without a marker blob exists through what is inside it.
  env_->ListDirectory(Path("d/e"), listing);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.count(u"x"), 1u);
}

TEST_F(EmulatorListing, MissingDirectoryIsNotFoundEmptyContainerIsEmpty) {
  Listing listing;
  env_->ListDirectory(Path(), listing);
  EXPECT_TRUE(listing.empty());

  Common::Error error = Thrown([&] { env_->ListDirectory(Path("nothing"), listing); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_STREQ(error.Site().file, "core/network/storage/common/rest/file_enumerator");
  EXPECT_STREQ(error.Site().method, "Process");
  EXPECT_EQ(error.Site().line, 32u);

  // An empty directory: only its marker.
  env_->CreateDirectory(Path("empty"));
  env_->ListDirectory(Path("empty"), listing);
  EXPECT_TRUE(listing.empty());

  // A missing container fails with the service's answer.
  EXPECT_EQ(Thrown([&] { env_->ListDirectory(Wide("/" + container_ + "gone"), listing); }).Code(),
            Common::kErrNotFound);
}

TEST_F(EmulatorListing, ListingSpansPagesWithoutLossOrDoubles) {
  env_->CreateDirectory(Path("d"));
  std::set<std::string> expected;
  for (int i = 0; i < 17; ++i) {
    std::string name = "d/f" + std::to_string(i);
    PutBlob(name);
    expected.insert(name);
  }
  for (int i = 0; i < 4; ++i) {
    // Several blobs below one sub-directory still make one entry.
    for (int j = 0; j < 3; ++j) PutBlob("d/s" + std::to_string(i) + "/x" + std::to_string(j));
    expected.insert("d/s" + std::to_string(i) + "/");
  }
  expected.insert("d/");  // the marker

  PageSize pages(3);
  Listing listing;
  RecordingEnumerator recording(context_, listing, container_, "d/");
  recording.Process();
  EXPECT_GE(recording.pages, 7);
  std::vector<std::string> sorted = recording.names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name came twice";
  EXPECT_EQ(std::set<std::string>(sorted.begin(), sorted.end()), expected);

  // The environment's listing over the same pages: every entry, typed.
  env_->ListDirectory(Path("d"), listing);
  EXPECT_EQ(listing.size(), 21u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(listing[Wide("f" + std::to_string(i))].type, DirEntry::kFile) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(listing[Wide("s" + std::to_string(i))].type, DirEntry::kDirectory) << i;
  }
}

TEST_F(EmulatorListing, RootListingSpansPages) {
  std::vector<std::string> mine;
  for (int i = 0; i < 5; ++i) {
    mine.push_back(container_ + "r" + std::to_string(i));
    chunk_containers_.push_back(mine.back());  // removed after the test
    env_->CreateContainer(mine.back(), false);
  }
  std::string hidden = container_ + "h";
  chunk_containers_.push_back(hidden);
  env_->CreateContainer(hidden, true);

  PageSize pages(2);
  Listing listing;
  env_->ListDirectory(u"/", listing);
  for (const std::string& name : mine) EXPECT_EQ(listing.count(Wide(name)), 1u) << name;
  EXPECT_EQ(listing.count(Wide(container_)), 1u);
  EXPECT_EQ(listing.count(Wide(hidden)), 0u);
}

TEST_F(EmulatorListing, FileMarkedToDeleteDisappears) {
  env_->CreateDirectory(Path("d"));
  std::string chunks = MakeChunkContainer();
  PutBlob("d/gone", "0123",
          {{"trelviochunks", chunks},
           {"trelviochunksize", "16"},
           {"trelviosize", "21"},
           {"trelviophysicalsize", "21"},
           {"trelviotodelete", "1"}});
  PutBlob("d/kept");

  Listing listing;
  env_->ListDirectory(Path("d"), listing);
  EXPECT_EQ(listing.count(u"gone"), 0u);
  EXPECT_EQ(listing.count(u"kept"), 1u);
  // The listing finished the removal: the blob and its chunks are gone.
  EXPECT_FALSE(env_->DoesFileExist(container_, "d/gone"));
  EXPECT_FALSE(env_->DoesContainerExist(chunks));
}

TEST_F(EmulatorListing, RetiredChunkContainerIsRemovedByALaterListing) {
  // What a truncation leaves when it stops after emptying the base blob:
  // the old chunk container is recorded as to be deleted and still exists.
  std::string old_chunks = MakeChunkContainer();
  PutBlob("truncated", "",
          {{"trelviochunkstodelete", old_chunks},
           {"trelviochunksize", "16"},
           {"trelviosize", "0"},
           {"trelviophysicalsize", "0"}});

  Listing listing;
  env_->ListDirectory(Path(), listing);
  ASSERT_EQ(listing.count(u"truncated"), 1u);
  EXPECT_EQ(listing[u"truncated"].type, DirEntry::kFile);
  EXPECT_EQ(listing[u"truncated"].size, 0);
  EXPECT_FALSE(env_->DoesContainerExist(old_chunks));
  EXPECT_TRUE(env_->DoesFileExist(container_, "truncated"));

  // The repair is stored: the blob no longer names the old container, so a
  // later listing sends no repair (it sees no recovery key) and lists as
  // before, without changing the blob.
  BlobProperties head = RequestProperties(context_, container_ + "/truncated");
  EXPECT_FALSE(HasMetadata(head, "trelviochunkstodelete"));
  EXPECT_EQ(GetMetadata(head, "trelviochunksize"), "16");
  const std::string etag = GetHeader(head, "ETag");
  env_->ListDirectory(Path(), listing);
  EXPECT_EQ(listing.count(u"truncated"), 1u);
  EXPECT_EQ(GetHeader(RequestProperties(context_, container_ + "/truncated"), "ETag"), etag);
}

// Looking one name up (stat, and the existence test before every create)
// tells a directory from nothing by the name alone: the lookup answers as
// the parent's listing would, in two short requests however large the
// parent is.
TEST_F(EmulatorListing, ExactLookupAnswersAsTheListingWithoutListingTheParent) {
  env_->CreateDirectory(Path("d"));
  env_->CreateDirectory(Path("d/marker"));
  PutBlob("d/virtual/inside");  // a directory without a marker blob
  PutBlob("d/file", "12345");
  env_->CreateDirectory(Path("d/xy"));  // its name starts like "x" below
  PutBlob("d/xz");                      // so does this file's
  std::string hidden = MakeChunkContainer();
  chunk_containers_.push_back(container_ + "long");  // removed after the test
  env_->CreateContainer(container_ + "long", false);
  for (int i = 0; i < 30; ++i) PutBlob("d/f" + std::to_string(i));

  LytTest::FaultProxy proxy(LytTest::EmulatorPort("http"));
  auto proxied = LytTest::MakeContext("127.0.0.1", proxy.Port());
  auto admin_context = std::make_shared<ConnectionContext>(*proxied);
  admin_context->administrator = true;
  auto env = std::make_shared<Azure::Environment>(proxied);
  auto admin = std::make_shared<Azure::Environment>(admin_context);

  PageSize pages(5);  // a listing of d would take several pages
  struct Case {
    std::shared_ptr<Azure::Environment> env;
    std::u16string dir, name;
    uint32_t type;  // 137: not found
    int64_t size;
  } cases[] = {
      {env, Path("d"), u"marker", DirEntry::kDirectory, 0},
      {env, Path("d"), u"virtual", DirEntry::kDirectory, 0},
      {env, Path("d"), u"file", DirEntry::kFile, 5},
      {env, Path("d"), u"x", DirEntry::kUnknown, 0},
      {env, Path("d"), u"nothing", DirEntry::kUnknown, 0},
      {env, Path("d/marker"), u"nothing", DirEntry::kUnknown, 0},
      {env, Path(), u"d", DirEntry::kDirectory, 0},
      {env, u"/", Wide(container_), DirEntry::kDirectory, 0},
      {env, u"/", Wide(container_ + "lon"), DirEntry::kUnknown, 0},
      {env, u"/", Wide(hidden), DirEntry::kUnknown, 0},  // hidden from the root listing
      {admin, u"/", Wide(hidden), DirEntry::kDirectory, 0},
  };
  for (const Case& c : cases) {
    std::string what = ToNarrow(c.dir) + " + " + ToNarrow(c.name);
    size_t before = proxy.Log().size();
    PosixDir dir(c.env, c.dir);
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator(c.name));
    if (c.type == DirEntry::kUnknown) {
      EXPECT_FALSE(it) << what;
      EXPECT_EQ(dir.LastError().Code(), Common::kErrNotFound) << what;
    } else {
      ASSERT_TRUE(it) << what;
      EXPECT_EQ(it->GetType(), c.type) << what;
      EXPECT_EQ(it->GetSize(), static_cast<uint64_t>(c.size)) << what;
    }
    // A blob's properties, then (for a name that is no blob) one listing
    // page of the name's own prefix.
    EXPECT_LE(proxy.Log().size() - before, 2u) << what;
  }

  // The parent's listing agrees on every name it shows.
  Listing listing;
  env_->ListDirectory(Path("d"), listing);
  EXPECT_EQ(listing[u"marker"].type, DirEntry::kDirectory);
  EXPECT_EQ(listing[u"virtual"].type, DirEntry::kDirectory);
  EXPECT_EQ(listing.count(u"x"), 0u);

  // A missing parent directory or container: not found.
  for (const std::u16string& dir : {Path("gone"), Wide("/" + container_ + "gone")}) {
    PosixDir missing(env, dir);
    std::unique_ptr<i_dir::iterator> it(missing.GetIterator(u"x"));
    EXPECT_FALSE(it);
    EXPECT_EQ(missing.LastError().Code(), Common::kErrNotFound) << ToNarrow(dir);
  }
}

}  // namespace
