// The Azure environment against the storage emulator: containers and
// directory marker blobs created, tested and removed through POSIX paths,
// the root listing of containers and the HomePath set-up.
#include "core/network/storage/azure/client/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/resource_enumerator.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;

#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

using LytTest::Thrown;

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

class EmulatorEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = LytTest::EmulatorPort("http");
    ASSERT_NE(port_, 0u) << "emulator not running";
    env_ = Make();
    static std::atomic<int> counter{0};
    container_ = "env" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  }
  void TearDown() override {
    if (!env_) return;
    RequestDelete del(env_->GetContext(), container_);
    env_->GetContext()->traits->MarkContainerRequest(del);
    del.Execute();
  }

  std::shared_ptr<Azure::Environment> Make(const std::u16string& home = u"", bool admin = false,
                                           const std::string& key = LytTest::kDevKey) {
    auto context = std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext(
        "127.0.0.1", port_, 2, "/devstoreaccount1", LytTest::kDevAccount, key));
    context->home_path = home;
    context->administrator = admin;
    return std::make_shared<Azure::Environment>(context);
  }

  void PutBlob(const std::string& name, const std::string& data = "data",
               const std::map<std::string, std::string>& metadata = {}) {
    RequestPutFromExternalBuffer put(env_->GetContext(), container_ + "/" + name, data.data(),
                                     data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    for (const auto& [key, value] : metadata) put.SetMetadataHeader(key, value);
    put.ExecuteAndCheck(SITE);
  }
  std::u16string Path(const std::string& rest = "") {
    return Wide("/" + container_ + (rest.empty() ? "" : "/" + rest));
  }

  uint32_t port_ = 0;
  std::shared_ptr<Azure::Environment> env_;
  std::string container_;
};

TEST_F(EmulatorEnvironment, ContainerIsCreatedTestedAndRemoved) {
  EXPECT_FALSE(env_->DoesContainerExist(container_));
  env_->CreateDirectory(Path());
  EXPECT_TRUE(env_->DoesContainerExist(container_));

  // A second mkdir finds the container: it exists. The service itself
  // answers a second container create with a conflict: access denied.
  EXPECT_EQ(Thrown([&] { env_->CreateDirectory(Path()); }).Code(), Common::kErrExists);
  EXPECT_EQ(Thrown([&] { env_->CreateContainer(container_, false); }).Code(),
            Common::kErrAccessDenied);

  env_->RemoveDirectory(Path());
  EXPECT_FALSE(env_->DoesContainerExist(container_));
  EXPECT_EQ(Thrown([&] { env_->RemoveContainer(container_); }).Code(), Common::kErrNotFound);
}

TEST_F(EmulatorEnvironment, MarkerBlobIsAZeroLengthBlobEndingInSlash) {
  env_->CreateDirectory(Path());
  env_->CreateDirectory(Path("d"));
  EXPECT_TRUE(env_->DoesFileExist(container_, "d/"));
  EXPECT_FALSE(env_->DoesFileExist(container_, "d"));

  RequestHead head(env_->GetContext(), container_ + "/d/");
  head.ExecuteAndCheck(SITE);
  EXPECT_EQ(head.GetResponseHeader("content-length"), "0");
  EXPECT_EQ(head.GetResponseHeader("x-ms-blob-type"), "BlockBlob");

  env_->CreateDirectory(Path("d/e"));
  EXPECT_TRUE(env_->DoesFileExist(container_, "d/e/"));
}

TEST_F(EmulatorEnvironment, OnlyEmptyDirectoriesAreRemoved) {
  env_->CreateDirectory(Path());
  env_->CreateDirectory(Path("d"));
  EXPECT_TRUE(env_->IsDirectoryEmpty(container_, "d/"));

  PutBlob("d/x");
  EXPECT_FALSE(env_->IsDirectoryEmpty(container_, "d/"));
  Common::Error error = Thrown([&] { env_->RemoveDirectory(Path("d")); });
  EXPECT_EQ(error.Code(), Common::kErrAccessDenied);
  EXPECT_STREQ(error.Site().method, "RemoveDirectory");
  EXPECT_EQ(error.Site().line, 180u);
  EXPECT_TRUE(env_->DoesFileExist(container_, "d/"));

  // A sub-directory alone (no marker of its own) also makes d non-empty.
  env_->CreateDirectory(Path("s"));
  PutBlob("s/t/u");
  EXPECT_FALSE(env_->IsDirectoryEmpty(container_, "s/"));

  env_->CreateDirectory(Path("e"));
  env_->RemoveDirectory(Path("e"));
  EXPECT_FALSE(env_->DoesFileExist(container_, "e/"));
  // Removing it again: the marker is gone.
  EXPECT_EQ(Thrown([&] { env_->RemoveDirectory(Path("e")); }).Code(), Common::kErrNotFound);
}

TEST_F(EmulatorEnvironment, NonEmptyContainerNeedsTheAdministrator) {
  env_->CreateDirectory(Path());
  PutBlob("f");
  EXPECT_FALSE(env_->IsDirectoryEmpty(container_, ""));
  EXPECT_EQ(Thrown([&] { env_->RemoveDirectory(Path()); }).Code(), Common::kErrAccessDenied);
  EXPECT_TRUE(env_->DoesContainerExist(container_));

  auto admin = Make(u"", true);
  admin->RemoveDirectory(Path());
  EXPECT_FALSE(env_->DoesContainerExist(container_));
}

TEST_F(EmulatorEnvironment, HiddenContainersAreListedOnlyForTheAdministrator) {
  const std::string hidden = container_ + "h";
  env_->CreateDirectory(Path());
  env_->CreateContainer(hidden, true);

  Listing listing;
  listing[u"stale"];
  env_->ListDirectory(u"/", listing);
  EXPECT_EQ(listing.count(u"stale"), 0u);
  ASSERT_EQ(listing.count(Wide(container_)), 1u);
  EXPECT_EQ(listing[Wide(container_)].type, DirEntry::kDirectory);
  EXPECT_EQ(listing.count(Wide(hidden)), 0u);

  Listing all;
  Make(u"", true)->ListDirectory(u"/", all);
  EXPECT_EQ(all.count(Wide(hidden)), 1u);
  EXPECT_EQ(all.count(Wide(container_)), 1u);
  env_->RemoveContainer(hidden);
}

TEST_F(EmulatorEnvironment, EnsureHomePathCreatesContainerAndMarkers) {
  auto home = Make(Wide("/" + container_ + "/x/y"));
  home->EnsureHomePath();
  EXPECT_TRUE(env_->DoesContainerExist(container_));
  EXPECT_TRUE(env_->DoesFileExist(container_, "x/"));
  EXPECT_TRUE(env_->DoesFileExist(container_, "x/y/"));
  home->EnsureHomePath();  // all there: nothing to do, no conflict

  // Paths of that mount live below the home directory.
  home->CreateDirectory(u"/z");
  EXPECT_TRUE(env_->DoesFileExist(container_, "x/y/z/"));
  home->RemoveDirectory(u"/z");
  EXPECT_FALSE(env_->DoesFileExist(container_, "x/y/z/"));
}

TEST_F(EmulatorEnvironment, FileInfoComesFromTheBlobProperties) {
  env_->CreateDirectory(Path());
  PutBlob("a/plain", "hello");
  PutBlob("a/chunked", "0123456789",
          {{"trelviochunks", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
           {"trelviochunksize", "10"},
           {"trelviosize", "100"},
           {"trelviophysicalsize", "120"}});
  const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;

  DirEntry plain = env_->GetFileInfo(Path("a/plain"));
  EXPECT_EQ(plain.type, DirEntry::kFile);
  EXPECT_EQ(plain.size, 5);
  EXPECT_EQ(plain.physical_size, 5);
  EXPECT_GT(plain.modification_time + 120000, now);
  EXPECT_LT(plain.modification_time, now + 120000);

  DirEntry chunked = env_->GetFileInfo(Path("a/chunked"));
  EXPECT_EQ(chunked.type, DirEntry::kFile);
  EXPECT_EQ(chunked.size, 100);
  EXPECT_EQ(chunked.physical_size, 120);

  // Directories and missing names are no files.
  for (const char* name : {"a/missing", "", "a"}) {
    EXPECT_EQ(Thrown([&] { env_->GetFileInfo(Path(name)); }).Code(), Common::kErrNotFound) << name;
  }
}

TEST_F(EmulatorEnvironment, ExistenceTestsReportOtherFailures) {
  // A wrong key: the service answers 403, which is not "missing".
  auto wrong = Make(u"", false, "d3Jvbmcga2V5IGZvciB0aGUgdGVzdA==");
  Common::Error error = Thrown([&] { wrong->DoesContainerExist(container_); });
  EXPECT_EQ(error.Code(), Common::kHttpStatusBase + 403);
  EXPECT_STREQ(error.Site().method, "DoesContainerExist");
  error = Thrown([&] { wrong->DoesFileExist(container_, "a"); });
  EXPECT_EQ(error.Code(), Common::kHttpStatusBase + 403);
  EXPECT_STREQ(error.Site().method, "DoesFileExist");

  // A refused connection is a transport failure, not "missing".
  auto context = std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext("127.0.0.1", 1));
  Azure::Environment closed(context);
  EXPECT_NE(Thrown([&] { closed.DoesContainerExist(container_); }).Code(), 0u);
}

// The names below one prefix, as the service lists them (blobs and
// sub-prefixes alike).
class NameLister : public BlobEnumerator {
 public:
  NameLister(std::shared_ptr<const ConnectionContext> context, const std::string& container,
             const std::string& prefix)
      : BlobEnumerator(std::move(context), container, prefix, "/") {}
  std::vector<std::string> names;

 protected:
  int OnBlob(const xml_element& item) override {
    names.push_back(ToNarrow(GetMandatoryTagText(item, "Name")));
    return 0;
  }
  int OnBlobPrefix(const xml_element& item) override { return OnBlob(item); }
};

// Names with characters that mean something in a URL, a query or a header
// either reach the service as they are (a directory, a file in it, its
// listing by prefix) or are refused before any request.
TEST_F(EmulatorEnvironment, NamesRoundTripOrAreRefused) {
  env_->CreateDirectory(Path());
  const std::u16string round_trip[] = {
      u"a b", u"%",   u"%41",   u"a+b",    u"a=b", u"=x=",   u"a&b=c",
      u"a#b", u"a?b",   u"\u00e4", u"\u65e5\u672c", u"...", u".a",  u"a..b", u"~$'(),:;@!*",
  };
  for (const std::u16string& name : round_trip) {
    const std::string narrow = ToNarrow(name);
    const std::u16string dir = Path() + u"/" + name;
    SCOPED_TRACE(narrow);
    env_->CreateDirectory(dir);
    EXPECT_TRUE(env_->DoesFileExist(container_, narrow + "/"));
    EXPECT_TRUE(env_->IsDirectoryEmpty(container_, narrow + "/"));

    PutBlob(narrow + "/f" + narrow, "data");
    DirEntry file = env_->GetFileInfo(dir + u"/f" + name);
    EXPECT_EQ(file.type, DirEntry::kFile);
    EXPECT_EQ(file.size, 4);
    EXPECT_FALSE(env_->IsDirectoryEmpty(container_, narrow + "/"));

    NameLister lister(env_->GetContext(), container_, narrow + "/");
    lister.Process();
    EXPECT_EQ(lister.names, (std::vector<std::string>{narrow + "/", narrow + "/f" + narrow}));
  }

  const std::u16string refused[] = {u".", u"..", u"a\\b", u"\\", u"a\x01b", u"\x7f", u"d/./e",
                                    u"d/../e"};
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(ToNarrow(name));
    EXPECT_EQ(Thrown([&] { env_->CreateDirectory(Path() + u"/" + name); }).Code(),
              Common::kErrCannotResolve);
    EXPECT_EQ(Thrown([&] { env_->GetFileInfo(Path() + u"/" + name); }).Code(),
              Common::kErrCannotResolve);
  }
  // Nothing of the refused names reached the container.
  NameLister all(env_->GetContext(), container_, "");
  all.Process();
  EXPECT_EQ(all.names.size(), std::size(round_trip));
}

// A PUT answered 404 with an error document ends as "does not exist" at
// once instead of as an abandoned (and retried) transfer.
TEST_F(EmulatorEnvironment, DirectoryInAMissingContainerIsNotFound) {
  Common::Error error = Thrown([&] { env_->CreateDirectory(container_, "d/"); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_EQ(error.Cause().Code(), Common::kHttpStatusBase + 404);
  // mkdir finds the parent missing before it sends the marker blob.
  EXPECT_EQ(Thrown([&] { env_->CreateDirectory(Path("d")); }).Code(), Common::kErrNotFound);
}

// Metadata values travel encoded: non-ASCII letters and blanks at either end
// are refused by the service as they are.
TEST_F(EmulatorEnvironment, EncodedMetadataValuesAreAccepted) {
  env_->CreateDirectory(Path());
  const std::string value = " dir/\xC3\xA4\xE6\x97\xA5 100% ";
  PutBlob("m", "data", {{"trelvionode", EncodeMetadataValue(value)}});
  RequestHead head(env_->GetContext(), container_ + "/m");
  head.ExecuteAndCheck(SITE);
  EXPECT_EQ(head.GetResponseHeader("x-ms-meta-trelvionode"),
            "%20dir/%C3%A4%E6%97%A5%20100%25%20");
}

}  // namespace
