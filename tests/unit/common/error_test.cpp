/*
 * Tests Common::Error. It covers how each kind of error stores its code, message, site and named
 * parameters, and how causes chain onto a reference-counted top entry that copies share until one
 * is changed. It also covers how codes map to host status values. TopRefCountForTest and
 * SharesTopWith show when sharing starts and ends. A test hook forces allocation failure to check
 * the shared out-of-memory fallback, and a threaded test checks that concurrent copies leave the
 * counts exact.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/common/error_codes.h"

// Sites made with LYT_SITE or LYT_SITE_AT in this file report this name as their file.
LYT_SOURCE_FILE("tests/unit/common/error_test");

namespace Common {
namespace {

TEST(ErrorTest, CodeZeroIsSuccessWithoutEntry) {
  const char16_t msg[] = u"ignored";
  // Code 0 means success for every factory, so none of them allocates and each shares the top
  // entry of Success().
  for (const Error& e : {Error(0, LYT_SITE), Error::Message(0, msg, LYT_SITE),
                         Error::Description(0, "x", LYT_SITE), Error::File(0, LYT_SITE)}) {
    EXPECT_FALSE(e.IsFailure());
    EXPECT_EQ(e.Code(), 0u);
    EXPECT_EQ(ToHostStatus(e), 0u);
    EXPECT_EQ(e.TopRefCountForTest(), 0);  // nothing allocated
    EXPECT_TRUE(e.SharesTopWith(Success()));
  }
}

TEST(ErrorTest, NullMessageReadsBackEmptyAndKeepsSite) {
  // LYT_SITE_AT gives the method name and line explicitly instead of taking the current line.
  Error e = Error::Message(kErrRead, nullptr, LYT_SITE_AT("Read", 42));
  EXPECT_TRUE(e.IsFailure());
  EXPECT_EQ(e.Code(), kErrRead);
  EXPECT_EQ(e.GetMessageText(), u"");
  EXPECT_EQ(e.Site().line, 42u);
  EXPECT_STREQ(e.Site().method, "Read");
  EXPECT_STREQ(e.Site().file, "tests/unit/common/error_test");
}

TEST(ErrorTest, TextsAreCopiedInlineAndOutliveTheirSource) {
  std::u16string msg = u"message text";
  std::string content = "response body";
  // The source strings are overwritten after construction, so the error must hold its own copies.
  Error e = Error::Content(kErrBadXmlResponse, msg.c_str(), content.c_str(), LYT_SITE);
  msg.assign(msg.size(), u'x');
  content.assign(content.size(), 'y');
  EXPECT_EQ(e.GetMessageText(), u"message text");
  EXPECT_STREQ(e.GetTextParam("content"), "response body");
  EXPECT_STREQ(e.GetTextParam("$module"), "lyt_backend_azure_lxa64_1");
  // Parameter names come back comma-separated in order, with "$module" appended last.
  EXPECT_EQ(e.GetParamNames(), "content,$module");
}

TEST(ErrorTest, KindParametersAndNames) {
  struct Case {
    Error error;
    const char* names;
  };
  // Each kind adds its own named parameters before "$module"; plain, message and description
  // errors have only "$module".
  std::vector<Case> cases = {
      {Error(5, LYT_SITE), "$module"},
      {Error::Message(5, u"m", LYT_SITE), "$module"},
      {Error::Description(5, "d", LYT_SITE), "$module"},
      {Error::FileName(kHostFileOpen, "a/b", LYT_SITE), "FileName,$module"},
      {Error::TaskLimit(kHostTaskLimit, 1, LYT_SITE), "TaskLimit,$module"},
      {Error::Path(5, u"m", "/p", LYT_SITE), "path,$module"},
      {Error::Paths(5, u"m", "/a", "/b", LYT_SITE), "path1,path2,$module"},
      {Error::PathName(5, u"m", u"/p", u"n", LYT_SITE), "path,name,$module"},
      {Error::LineColumn(5, u"m", 3, 9, LYT_SITE), "line,column,$module"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.GetParamNames(), c.names);
    EXPECT_STREQ(c.error.GetTextParam("$module"), kModuleName);
  }
  EXPECT_EQ(cases[2].error.GetMessageText(), u"d");
  EXPECT_STREQ(cases[3].error.GetTextParam("FileName"), "a/b");
  EXPECT_EQ(cases[3].error.GetMessageText(), u"");
  EXPECT_EQ(cases[4].error.GetNumberParam("TaskLimit"), 1u);
  // A number parameter that the error does not have reads as 0.
  EXPECT_EQ(cases[4].error.GetNumberParam("other"), 0u);
  EXPECT_STREQ(cases[6].error.GetTextParam("path2"), "/b");
  EXPECT_EQ(std::u16string(cases[7].error.GetWideTextParam("name")), u"n");
  // Narrow and UTF-16 parameters are looked up separately, so asking for one as the other gives
  // null.
  EXPECT_EQ(cases[7].error.GetTextParam("name"), nullptr);  // UTF-16, not narrow
  EXPECT_EQ(cases[8].error.GetNumberParam("column"), 9u);
  EXPECT_EQ(cases[8].error.GetMessageText(), u"m");
}

TEST(ErrorTest, NullTextParametersReadBackEmpty) {
  // Null text arguments are stored as empty strings, so the parameter exists and reads back empty
  // rather than null.
  const Error file_name = Error::FileName(kHostFileOpen, nullptr, LYT_SITE);
  const Error paths = Error::Paths(5, nullptr, nullptr, "/b", LYT_SITE);
  const Error path_name = Error::PathName(5, nullptr, u"/p", nullptr, LYT_SITE);
  EXPECT_STREQ(file_name.GetTextParam("FileName"), "");
  EXPECT_STREQ(paths.GetTextParam("path1"), "");
  EXPECT_STREQ(paths.GetTextParam("path2"), "/b");
  EXPECT_EQ(paths.GetMessageText(), u"");
  ASSERT_NE(path_name.GetWideTextParam("name"), nullptr);
  EXPECT_EQ(std::u16string(path_name.GetWideTextParam("name")), u"");
  // A name the kind does not have is still null.
  EXPECT_EQ(file_name.GetTextParam("path"), nullptr);
  EXPECT_EQ(paths.GetWideTextParam("path1"), nullptr);
}

// Every file error is made with the catalog message of its code.
TEST(ErrorTest, FileErrorsCarryTheirCatalogMessage) {
  const struct {
    uint32_t code;
    const char16_t* message;
  } cases[] = {
      {0x40001, u"Error occurred while reading the file."},
      {0x40002, u"The end of the file has been reached."},
      {0x40003, u"Error occurred while writing the file."},
      {0x40004, u"The disk is full."},
      {0x40006, u"Not enough memory to complete the operation."},
      {0x40007, u"Error occurred while opening the file."},
      {0x40008, u"Error occurred while deleting the file."},
      {0x40009, u"Error occurred while renaming the file."},
      {0x4000a, u"Error occurred while creating the file."},
      {0x4000c, u"The file is read-only."},
      {0x4000d, u"The file is corrupted."},
      {0x4000e, u"The operation is not supported."},
      {0x4000f, u"Canceled."},
      {0x40011, u"The specified file does not exist."},
      {0x40013, u"The file (folder) already exists."},
      {0x40014, u"Access to the file is denied."},
      {0x4001a, u"Error occurred while recovering."},
      {0x4001f, u"Invalid usage."},
      {0x40021, u"Unsupported file type."},
      {0x40023, u"Security error occurred while opening the file for writing."},
      {0x40025, u"Invalid file handle."},
      {0x40026, u"The file has changed."},
      {0x40029, u"Cannot resolve the file name."},
      {0x4002e, u"Error occurred while copying the file."},
      {0x02820001, u"Failed to parse XML received in response from network storage server."},
      {0x02820002,
       u"Mandatory tag is absent in XML received in response from network storage "
       u"server."},
      {0x02820003, u"Mandatory network storage file metadata is absent."},
  };
  for (const auto& c : cases) {
    // Error::File takes its message from the catalog entry for the code.
    const Error e = Error::File(c.code, LYT_SITE);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.GetMessageText(), c.message) << std::hex << c.code;
  }
}

TEST(ErrorTest, PosixCauseCarriesNumberAndText) {
  // The POSIX number is read from errno at the call, which is why errno is set just before it.
  errno = ENOENT;
  Error e = Error::WithPosixError(0x14, LYT_SITE);
  EXPECT_EQ(e.Code(), 0x14u);
  Error cause = e.Cause();
  EXPECT_EQ(cause.Code(), kErrPosixCause);
  EXPECT_EQ(cause.GetNumberParam("code"), static_cast<uint64_t>(ENOENT));
  EXPECT_EQ(cause.GetParamNames(), "code,$module");
  // The cause's site belongs to the error code itself, so its file, method and line are fixed
  // values.
  EXPECT_STREQ(cause.Site().file, "core/common/error");
  EXPECT_STREQ(cause.Site().method, "AddPosixError");
  EXPECT_EQ(cause.Site().line, 315u);
  EXPECT_EQ(cause.GetMessageText(), u"No such file or directory");
}

TEST(ErrorTest, AddCauseOnSharedCopyLeavesOriginalChainAlone) {
  Error first(1, LYT_SITE);
  first.AddCause(Error(2, LYT_SITE));
  Error copy = first;
  // Copying shares the top entry and raises its count to 2.
  EXPECT_EQ(first.TopRefCountForTest(), 2);
  // AddCause on a shared top copies that top first, so the new cause stays in the copy and the
  // original's count falls back to 1.
  copy.AddCause(Error(3, LYT_SITE));
  EXPECT_FALSE(copy.SharesTopWith(first));
  EXPECT_EQ(first.Cause().Code(), 2u);
  EXPECT_EQ(copy.Cause().Code(), 3u);
  EXPECT_EQ(copy.Code(), 1u);
  EXPECT_EQ(first.TopRefCountForTest(), 1);
}

TEST(ErrorTest, AddCauseReplacesExistingCauseAndSuccessIsNoOp) {
  Error e(1, LYT_SITE);
  // The second AddCause replaces cause 2 together with its own cause 22, and the new cause 3 has
  // no cause, so the chain ends there.
  e.AddCause(Error(2, LYT_SITE).AddCause(Error(22, LYT_SITE)));
  e.AddCause(Error(3, LYT_SITE));
  EXPECT_EQ(e.Cause().Code(), 3u);
  EXPECT_EQ(e.Cause().Cause().Code(), 0u);
  // Adding a success as a cause changes nothing.
  e.AddCause(Error());
  EXPECT_EQ(e.Cause().Code(), 3u);

  Error empty;
  empty.AddCause(Error(7, LYT_SITE));  // an empty error becomes the cause
  EXPECT_EQ(empty.Code(), 7u);
}

TEST(ErrorTest, SelfCauseMakesNoCycle) {
  Error e(1, LYT_SITE);
  // The cause becomes a copy of e without a cause of its own, so the chain has two levels and no
  // loop.
  e.AddCause(e);
  EXPECT_EQ(e.Code(), 1u);
  EXPECT_EQ(e.Cause().Code(), 1u);
  EXPECT_EQ(e.Cause().Cause().Code(), 0u);
}

TEST(ErrorTest, TakeErrorResetsHolder) {
  Error holder(kErrInvalidUsage, LYT_SITE);
  // TakeError moves the error out and leaves the holder as success.
  Error taken = TakeError(holder);
  EXPECT_FALSE(holder.IsFailure());
  EXPECT_EQ(taken.Code(), kErrInvalidUsage);
}

TEST(ErrorTest, HostStatusMapping) {
  struct Case {
    // Three codes map to their host equivalents, and the others shown pass through unchanged.
    uint32_t code, status;
  } cases[] = {{kErrNotFound, kHostNotFound},
               {kErrExists, kHostExists},
               {kErrNotSupported, kHostNotSupported},
               {kErrInvalidUsage, kErrInvalidUsage},
               {kErrOutOfMemory, kErrOutOfMemory},
               {kHostObjectsOpen, kHostObjectsOpen},
               {0x02260007, 0x02260007}};
  for (const Case& c : cases) EXPECT_EQ(ToHostStatus(Error(c.code, LYT_SITE)), c.status) << c.code;
  EXPECT_EQ(ToHostStatus(Error()), 0u);
}

TEST(ErrorTest, SiteTagsDifferByLineDistance) {
  Error a(1, LYT_SITE);
  Error b(1, LYT_SITE);
  EXPECT_EQ(b.Site().tag - a.Site().tag, 1u);
  EXPECT_EQ(LYT_SITE_AT("M", 206).tag - LYT_SITE_AT("M", 6).tag, 200u);
  EXPECT_NE(SiteFileConstant("core/a"), SiteFileConstant("core/b"));
}

TEST(ErrorTest, FailedAllocationYieldsSharedOutOfMemoryEntry) {
  Error base(1, LYT_SITE);
  Error shared = base;
  // While failure is forced, each construction that would allocate gets the one shared
  // out-of-memory entry with tag 0, which is why e and cause share a top.
  SetErrorAllocationFailureForTest(true);
  Error e = Error::Message(kErrRead, u"text", LYT_SITE);
  Error cause(2, LYT_SITE);
  // Copying the shared top fails here, so shared keeps its old top and gains no cause.
  shared.AddCause(Error(base));  // copy of a shared top fails: unchanged
  SetErrorAllocationFailureForTest(false);
  EXPECT_EQ(e.Code(), kErrOutOfMemory);
  EXPECT_EQ(e.Site().tag, 0u);
  EXPECT_TRUE(e.SharesTopWith(cause));
  EXPECT_EQ(shared.Cause().Code(), 0u);
  EXPECT_TRUE(shared.SharesTopWith(base));
}

TEST(ErrorTest, ThrowCarriesCopy) {
  Error e(kErrCorrupted, LYT_SITE);
  try {
    // Throw throws a copy, so the top is shared while the exception lives and drops back to one
    // reference after the catch.
    e.Throw();
    FAIL();
  } catch (const Error& caught) {
    EXPECT_TRUE(caught.SharesTopWith(e));
    EXPECT_EQ(e.TopRefCountForTest(), 2);
  }
  EXPECT_EQ(e.TopRefCountForTest(), 1);
}

TEST(ErrorTest, ConcurrentCopiesKeepCountsExact) {
  Error e(9, LYT_SITE);
  e.AddCause(Error(10, LYT_SITE));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads copy e and read its cause 20000 times each; a lost count update would leave
      // the counts wrong after the joins.
      for (int i = 0; i < 20000; ++i) {
        Error c = e;
        Error cause = c.Cause();
        ASSERT_EQ(cause.Code(), 10u);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.TopRefCountForTest(), 1);
  // e's top keeps one reference to the cause, and the temporary returned by Cause() holds the
  // other.
  EXPECT_EQ(e.Cause().TopRefCountForTest(), 2);
}

}  // namespace
}  // namespace Common
