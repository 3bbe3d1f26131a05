/*
 * Tests parse a response body already held by a request's receiver into an XML document, then read
 * it through Azure::Traits and the mandatory-tag helpers. They also check how unparsable bodies
 * and missing tags are reported, and how buf_ifile reads and seeks. Each case builds a
 * BodyRequest, calls ParseResponseBody, and only then queries the document. Elements the traits
 * look for may be absent, in which case size and date read as 0.
 */
#include <gtest/gtest.h>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/azure/client/traits.h"
#include "core/network/storage/common/rest/buf_ifile.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;

// A GET whose receiver already holds `body`; never executed.
struct BodyRequest {
  // The receiver must stay declared before the request: members initialize in declaration order,
  // and the request is built from the receiver.
  explicit BodyRequest(const std::string& body)
      : receiver(std::make_shared<ResponseToSelfBufferReceiver>()),
        request(LytTest::MakeContext("127.0.0.1", 1), "c", receiver) {
    size_t accepted = 0;
    // The body has to be in the receiver before ParseResponseBody reads it; the accepted count is
    // not checked.
    receiver->Write(body.data(), body.size(), accepted);
  }
  std::shared_ptr<ResponseToSelfBufferReceiver> receiver;
  RequestGet request;
};

// Blob a carries size, date and the hidden metadata key, while blob b has none of them. The
// BlobPrefix is a third child, and the marker holds non-ASCII bytes that must come back unchanged.
constexpr const char* kListing =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<EnumerationResults ContainerName=\"c\"><Blobs>"
    "<Blob><Name>a</Name><Properties><Last-Modified>Sun, 06 Nov 1994 08:49:37 GMT"
    "</Last-Modified><Content-Length>4096</Content-Length></Properties>"
    "<Metadata><trelviohidden>1</trelviohidden></Metadata></Blob>"
    "<Blob><Name>b</Name><Metadata/></Blob>"
    "<BlobPrefix><Name>d/</Name></BlobPrefix>"
    "</Blobs><NextMarker>m\xC3\xA4rker</NextMarker></EnumerationResults>";

TEST(XmlResponse, ParsesListingAndAzureTraitsReadIt) {
  BodyRequest body(kListing);
  xml_document document;
  ParseResponseBody(body.request, document);
  Azure::Traits traits;
  const xml_element& blobs = GetMandatoryTag(*document.Root(), traits.GetBlobsTag());
  ASSERT_EQ(blobs.children.size(), 3u);
  const xml_element& a = *blobs.children[0];
  const xml_element& b = *blobs.children[1];
  EXPECT_EQ(GetMandatoryTagText(a, traits.GetBlobNameTag()), u"a");
  EXPECT_TRUE(traits.IsHiddenBlob(a));
  EXPECT_FALSE(traits.IsHiddenBlob(b));
  EXPECT_EQ(traits.GetBlobSize(a), 4096u);
  // A missing property reads as 0 instead of throwing.
  EXPECT_EQ(traits.GetBlobSize(b), 0u);
  EXPECT_EQ(traits.GetBlobLastModified(a), 784111777000);
  EXPECT_EQ(traits.GetBlobLastModified(b), 0);
  EXPECT_EQ(blobs.children[2]->name, traits.GetBlobPrefixTag());
  EXPECT_EQ(traits.GetNextMarker(document), "m\xC3\xA4rker");

  xml_document empty_marker;
  // An empty NextMarker element yields an empty string, not an error.
  BodyRequest last("<EnumerationResults><Blobs/><NextMarker/></EnumerationResults>");
  ParseResponseBody(last.request, empty_marker);
  EXPECT_EQ(traits.GetNextMarker(empty_marker), "");
}

// The hidden marker is a metadata key like the others: found in any case.
TEST(XmlResponse, HiddenMarkerIsFoundWithoutRegardToCase) {
  // Container entries go through the same IsHiddenBlob check. The key must match whole, so one
  // extra trailing character means not hidden.
  BodyRequest body(
      "<EnumerationResults><Containers>"
      "<Container><Name>a</Name><Metadata><TrelvioHidden>1</TrelvioHidden></Metadata></Container>"
      "<Container><Name>b</Name><Metadata><TRELVIOHIDDEN>1</TRELVIOHIDDEN></Metadata></Container>"
      "<Container><Name>c</Name><Metadata><trelviohiddenx>1</trelviohiddenx></Metadata>"
      "</Container></Containers></EnumerationResults>");
  xml_document document;
  ParseResponseBody(body.request, document);
  Azure::Traits traits;
  const xml_element& items = GetMandatoryTag(*document.Root(), traits.GetContainersTag());
  ASSERT_EQ(items.children.size(), 3u);
  EXPECT_TRUE(traits.IsHiddenBlob(*items.children[0]));
  EXPECT_TRUE(traits.IsHiddenBlob(*items.children[1]));
  EXPECT_FALSE(traits.IsHiddenBlob(*items.children[2]));
}

// Names and metadata values of a service response are kept exactly as
// stored, whitespace included.
TEST(XmlResponse, KeepsWhitespaceOfNamesAndValues) {
  BodyRequest body(
      "<?xml version=\"1.0\"?>\n<EnumerationResults><Blobs>\n"
      "  <Blob><Name> lead</Name><Metadata><k>  </k></Metadata></Blob>\n"
      "  <Blob><Name>a  b </Name></Blob>\n"
      "</Blobs><NextMarker> m </NextMarker></EnumerationResults>\n");
  xml_document document;
  ParseResponseBody(body.request, document);
  Azure::Traits traits;
  const xml_element& blobs = GetMandatoryTag(*document.Root(), traits.GetBlobsTag());
  // The newline and indent text between elements does not become a child, so only the two Blob
  // elements count.
  ASSERT_EQ(blobs.children.size(), 2u);
  EXPECT_EQ(GetMandatoryTagText(*blobs.children[0], traits.GetBlobNameTag()), u" lead");
  EXPECT_EQ(GetMandatoryTagText(*blobs.children[0]->FindChild("Metadata"), "k"), u"  ");
  EXPECT_EQ(GetMandatoryTagText(*blobs.children[1], traits.GetBlobNameTag()), u"a  b ");
  EXPECT_EQ(traits.GetNextMarker(document), " m ");
}

TEST(XmlResponse, UnparsableBodyChainsTheXmlError) {
  for (const char* text : {"", "<a><b></a>"}) {
    BodyRequest body(text);
    xml_document document;
    try {
      ParseResponseBody(body.request, document);
      FAIL() << text;
    } catch (const Common::Error& error) {
      // The outer error wraps the parser's error as its cause; that cause carries a "line"
      // parameter. Both exact site values are compared.
      EXPECT_EQ(error.Code(), Common::kErrBadXmlResponse);
      EXPECT_EQ(error.Site().line, 186u);
      EXPECT_FALSE(error.GetMessageText().empty());
      Common::Error cause = error.Cause();
      EXPECT_EQ(cause.Code(), Common::kErrConfiguration);
      EXPECT_EQ(cause.Site().line, 185u);
      EXPECT_NE(cause.GetParamNames().find("line"), std::string::npos);
    }
  }
}

TEST(XmlResponse, MissingMandatoryTagNamesIt) {
  BodyRequest body("<EnumerationResults/>");
  xml_document document;
  ParseResponseBody(body.request, document);
  try {
    // A missing tag throws kErrMissingTag with the tag name in the "content" parameter.
    GetMandatoryTag(*document.Root(), "Blobs");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrMissingTag);
    EXPECT_STREQ(error.GetTextParam("content"), "Blobs");
    EXPECT_STREQ(error.Site().method, "GetMandatoryTag");
    EXPECT_EQ(error.Site().line, 49u);
  }
}

TEST(BufIFile, ReadsAndSeeksWithinItsBytes) {
  const char data[] = "0123456789";
  buf_ifile<char> file(data, 10);
  char out[8];
  // n starts at 99 to show that Read overwrites it with the count actually read.
  size_t n = 99;
  file.Read(out, 4, &n);
  EXPECT_EQ(std::string(out, n), "0123");
  // After four bytes the position is 4, so moving on 2 gives 6.
  EXPECT_EQ(file.SeekCurrent(2), 6u);
  file.Read(out, 8, &n);
  EXPECT_EQ(std::string(out, n), "6789");
  file.Read(out, 8, &n);
  EXPECT_EQ(n, 0u);
  // SeekEnd counts from the size: 10 - 3 = 7.
  EXPECT_EQ(file.SeekEnd(-3), 7u);
  file.Read(out, 8, &n);
  EXPECT_EQ(std::string(out, n), "789");
  file.Seek(0);
  file.SeekCurrent(-5);  // negative position: nothing to read
  file.Read(out, 8, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(file.GetSize(), 10u);
  file.Rewind();
  file.Read(out, 1, &n);
  EXPECT_EQ(out[0], '0');
}

}  // namespace
