/*
 * Tests how xml_document::Parse reads from a file object instead of a memory buffer: a well-formed
 * text document, a truncated binary document, a read failure partway through, and an error already
 * pending before the parse. Each test parses through a StringFile and then checks both the parse
 * result and the error left on the file. In the failure cases the input error is recorded on the
 * file's LastError, including the method and source file of the site that raised it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/include/file/file.h"
#include "tests/unit/xml/xml_test_util.h"

LYT_SOURCE_FILE("tests/unit/xml/xml_file_input_test");

namespace {

// A sequential input file over a string; reads fail with a read error from
// offset `fail_at` on.
class StringFile : public si_file {
 public:
  // fail_at defaults to SIZE_MAX, so by default reads run to the end of the data without a read
  // error.
  explicit StringFile(std::string data, size_t fail_at = SIZE_MAX)
      : data_(std::move(data)), fail_at_(fail_at) {}
  void Read(void* buffer, size_t size, size_t* bytes_read) override {
    *bytes_read = 0;
    // Once the file has failed, each later Read returns at once with zero bytes delivered.
    if (Failed()) return;
    // The check covers the whole requested span, not just the bytes available: with fail_at 20000,
    // a 16-byte read at position 19990 fails even though its first ten bytes lie before that
    // offset.
    if (position_ + size > fail_at_) {
      SetLastError(Common::Error::File(Common::kErrRead, LYT_SITE));
      return;
    }
    // Near the end fewer than size bytes are copied, and at the end n is 0, so a short or empty
    // read is how the end of the data shows.
    const size_t n = std::min(size, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    *bytes_read = n;
  }
  // Only the position is reset; an error already recorded stays on the file.
  void Rewind() override { position_ = 0; }
  uint64_t GetSize() override { return data_.size(); }

 private:
  std::string data_;
  size_t fail_at_;
  size_t position_ = 0;
};

TEST(XmlFileInputTest, ParsesTextFromAFile) {
  StringFile file("<AzureSettings>\n  <Name>acct</Name>\n</AzureSettings>\n");
  xml_document doc;
  uint32_t line, column;
  ASSERT_TRUE(doc.Parse(file, line, column));
  EXPECT_EQ(doc.Root()->FindChild("Name")->GetText(), u"acct");
  // A successful parse leaves no error on the file.
  EXPECT_FALSE(file.Failed());
}

TEST(XmlFileInputTest, TruncatedBinaryLeavesEndOfFileOnTheFile) {
  xml_test::BinaryWriter w(2);
  w.Name(1, "a").Varint(0).Node("text");
  const std::string data = w.Data();
  // The node was written with a length field of 8, meaning 4 bytes of text; dropping the last two
  // bytes makes that node run past the end of the data.
  StringFile file(data.substr(0, data.size() - 2));
  xml_document doc;
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(file, line, column));
  EXPECT_EQ(file.LastError().Code(), Common::kErrEndOfFile);
  EXPECT_STREQ(file.LastError().Site().method, "Read");
  EXPECT_STREQ(file.LastError().Site().file, "core/common/xml/xml_reader");
}

TEST(XmlFileInputTest, ReadErrorFailsAndStaysOnTheFile) {
  const std::string text = "<a>" + std::string(40000, 'x') + "</a>";
  // The 40000-byte document only fails once reading reaches offset 20000, so the error arrives in
  // the middle of the text.
  StringFile file(text, 20000);
  xml_document doc;
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(file, line, column));
  // The file keeps its own read error rather than one from the parser.
  EXPECT_EQ(file.LastError().Code(), Common::kErrRead);
}

TEST(XmlFileInputTest, PendingErrorFailsWithoutReading) {
  StringFile file("<a/>");
  const Common::Error pending = Common::Error::File(Common::kErrOpen, LYT_SITE);
  // An error set before parsing must make Parse fail, and afterwards the pending error must still
  // be the top of the file's error.
  file.SetLastError(pending);
  xml_document doc;
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(file, line, column));
  EXPECT_TRUE(file.LastError().SharesTopWith(pending));
}

}  // namespace
