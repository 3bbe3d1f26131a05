// The environment's path logic: POSIX paths to containers and blobs, and
// which per-container primitive each path operation reaches.
#include "core/network/storage/common/rest/environment.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/file.h"
#include "tests/support/null_storage_file.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;

// Records the primitives it is asked for, as text, and answers from a set of
// existing containers and marker blobs.
class RecordingEnvironment : public RestEnvironment {
 public:
  using RestEnvironment::CreateDirectory;
  using RestEnvironment::GetFileInfo;
  using RestEnvironment::RemoveDirectory;

  // auxiliary is what GetAuxiliaryFolder returns. It is empty by default, and with that
  // EnsureHomePath on an empty HomePath makes no calls at all.
  explicit RecordingEnvironment(std::shared_ptr<const ConnectionContext> context,
                                std::string auxiliary = "")
      : RestEnvironment(std::move(context)), auxiliary_(std::move(auxiliary)) {}

  // Shares the environment's call log by reference, so its Remove and Rename entries land in the
  // same sequence as the primitives. It must not outlive the RecordingEnvironment that owns that
  // vector.
  class RecordingFile : public NullStorageFile {
   public:
    explicit RecordingFile(std::vector<std::string>& calls) : calls_(calls) {}
    void Remove() override { calls_.push_back("Remove"); }
    // Logs the target container and then the blob, for example "Rename d b/x".
    void Rename(const std::string& c, const std::string& b) override {
      calls_.push_back("Rename " + c + " " + b);
    }

   private:
    std::vector<std::string>& calls_;
  };

  // The " hidden" suffix lets tests tell the auxiliary folder's container from an ordinary one.
  void CreateContainer(const std::string& c, bool hidden) override {
    Record("CreateContainer " + c + (hidden ? " hidden" : ""));
  }
  void RemoveContainer(const std::string& c) override { Record("RemoveContainer " + c); }
  // The suffixes show which flags each operation passes; for example, OpenFile with truncate true
  // logs "MakeFile c a truncate recover".
  std::shared_ptr<RestFile> MakeFile(const std::string& c, const std::string& b, bool truncate,
                                     bool recover) override {
    Record("MakeFile " + c + " " + b + (truncate ? " truncate" : "") + (recover ? " recover" : ""));
    return std::make_shared<RecordingFile>(calls);
  }
  std::string GetAuxiliaryFolder() override { return auxiliary_; }
  void CreateDirectory(const std::string& c, const std::string& m) override {
    Record("CreateDirectory " + c + " " + m);
  }
  void RemoveDirectory(const std::string& c, const std::string& m) override {
    Record("RemoveDirectory " + c + " " + m);
  }
  // Gives the same answer for every prefix, so a false here makes each ancestor and the name
  // itself look like a directory that exists only through blobs below it.
  bool IsDirectoryEmpty(const std::string& c, const std::string& p) override {
    Record("IsDirectoryEmpty " + c + " " + p);
    return empty;
  }
  void ListContainers(Listing&) override { Record("ListContainers"); }
  void ListBlobs(Listing&, const std::string& c, const std::string& p) override {
    Record("ListBlobs " + c + " " + p);
  }
  // Returns an empty DirEntry; only the recorded call matters to the tests.
  DirEntry GetFileInfo(const std::string& c, const std::string& b) override {
    Record("GetFileInfo " + c + " " + b);
    return {};
  }
  // Containers are looked up as "c" and blobs as "c/" plus the blob name, so a directory marker is
  // found as "c/d/".
  bool DoesContainerExist(const std::string& c) override {
    Record("DoesContainerExist " + c);
    return existing.count(c) > 0;
  }
  bool DoesFileExist(const std::string& c, const std::string& b) override {
    Record("DoesFileExist " + c + " " + b);
    return existing.count(c + "/" + b) > 0;
  }

  void Record(const std::string& call) { calls.push_back(call); }

  std::vector<std::string> calls;
  std::set<std::string> existing;  // "c" and "c/marker/"
  bool empty = true;

 private:
  std::string auxiliary_;
};

// Only the HomePath and the administrator flag are set; every other field keeps its default.
std::shared_ptr<ConnectionContext> Context(const std::u16string& home, bool admin = false) {
  auto context = std::make_shared<ConnectionContext>();
  context->home_path = home;
  context->administrator = admin;
  return context;
}

using LytTest::Thrown;

// The first segment names the container and the rest the blob, with the HomePath prepended. With
// home "/c/home", the path "/x" becomes container c, blob "home/x", and "/" becomes blob "home/",
// the home directory itself. Names become UTF-8, so U+00E9 takes two bytes and U+1F600, a
// surrogate pair in UTF-16, takes four.
TEST(RestEnvironmentPaths, TranslatesPathsBelowTheHomePath) {
  struct Case {
    std::u16string home, path;
    std::string container, blob;
  } cases[] = {
      {u"", u"/", "", ""},
      {u"", u"/c", "c", ""},
      {u"", u"/c/", "c", ""},
      {u"", u"/c/a/f", "c", "a/f"},
      {u"/c/home", u"/x", "c", "home/x"},
      {u"/c/home", u"/", "c", "home/"},
      {u"/c", u"/", "c", ""},
      // Repeated or trailing "/" of the HomePath add no empty directory level.
      {u"/c/home/", u"/x", "c", "home/x"},
      {u"//c//home//", u"/x", "c", "home/x"},
      {u"/", u"/c/x", "c", "x"},
      {u"", u"/c/\u00e9", "c", "\xC3\xA9"},
      {u"", u"/c/\U0001F600", "c", "\xF0\x9F\x98\x80"},
      // U+012F must not become the byte '/' and split the name.
      {u"", u"/c/a\u012Fb", "c",
       "a\xC4\xAF"
       "b"},
  };
  for (const Case& c : cases) {
    RecordingEnvironment env(Context(c.home));
    // Preset to "stale" so the root and container cases prove that empty results are written, not
    // left over.
    std::string container = "stale", blob = "stale";
    env.TranslatePosixPath(c.path, container, blob);
    // Narrows each UTF-16 unit to char for the failure message only.
    EXPECT_EQ(container, c.container) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(blob, c.blob) << std::string(c.path.begin(), c.path.end());
  }
}

TEST(RestEnvironmentPaths, RefusesPathsThatNameNoBlob) {
  // Refused: an empty and a relative path, unpaired surrogates that cannot become UTF-8, and an
  // embedded NUL. That last string is built with an explicit length of 6 because the pointer-only
  // constructor would stop at the NUL.
  const std::u16string bad[] = {
      u"",
      u"c/a",
      u"/c/\xD800x",                  // lone high surrogate
      u"/c/\xDC00",                   // lone low surrogate
      std::u16string(u"/c/a\0b", 6),  // NUL would cut the name short
  };
  for (const auto& path : bad) {
    RecordingEnvironment env(Context(u""));
    std::string container, blob;
    Common::Error error = Thrown([&] { env.TranslatePosixPath(path, container, blob); });
    // Prints the size rather than the path, which may not narrow to readable text.
    EXPECT_EQ(error.Code(), Common::kErrCannotResolve) << path.size();
  }
  // The relative path's error must come from TranslatePosixPath in the environment source, not
  // from some later step.
  RecordingEnvironment env(Context(u""));
  std::string container, blob;
  Common::Error error = Thrown([&] { env.TranslatePosixPath(u"c/a", container, blob); });
  EXPECT_STREQ(error.Site().method, "TranslatePosixPath");
  EXPECT_EQ(error.Site().line, 67u);
  EXPECT_STREQ(error.Site().file, "core/network/storage/common/rest/environment");
}

// "." and ".." segments would be resolved on the way (the URL changes after
// it was signed, or names another blob), a backslash becomes "/" at the
// service and control characters cannot travel in a URL as they are: such
// names are refused before any request, by every operation.
TEST(RestEnvironmentPaths, RefusesDotSegmentsBackslashesAndControlCharacters) {
  // Dot segments in every position, plus backslashes and control characters anywhere, the
  // container name included.
  const std::u16string bad[] = {
      u"/c/.",    u"/c/./a",  u"/c/a/.",   u"/c/..",   u"/c/a/../b", u"/c/a/..",
      u"/./a",    u"/../c/a", u"/.",       u"/..",     u"/c/a\\b",  u"/c\\d/a",
      u"/c/\\",   u"/c/a\x01", u"/c/\x1f/b", u"/c/a\x7f", u"/c/a\tb",   u"/c/a\nb",
      u"/c/a\rb", u"/c/a/./",
  };
  using Op = void (*)(RecordingEnvironment&, const std::u16string&);
  // One entry per operation; rename is tried with the bad path on each side.
  const Op ops[] = {
      [](RecordingEnvironment& e, const std::u16string& p) {
        Listing l;
        e.ListDirectory(p, l);
      },
      [](RecordingEnvironment& e, const std::u16string& p) { e.GetFileInfo(p); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.CreateDirectory(p); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.RemoveDirectory(p); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.RemoveFile(p); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.OpenFile(p, true); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.RenameFile(p, u"/c/x"); },
      [](RecordingEnvironment& e, const std::u16string& p) { e.RenameFile(u"/c/x", p); },
  };
  for (const auto& path : bad) {
    std::string label(path.begin(), path.end());
    for (Op op : ops) {
      // A fresh environment for each path and operation, so an empty call log proves the refusal
      // came before any primitive.
      RecordingEnvironment env(Context(u""));
      Common::Error error = Thrown([&] { op(env, path); });
      EXPECT_EQ(error.Code(), Common::kErrCannotResolve) << label;
      EXPECT_STREQ(error.Site().file, "core/network/storage/common/rest/environment");
      EXPECT_TRUE(env.calls.empty()) << label;
    }
    // The error names the path it refused.
    RecordingEnvironment env(Context(u""));
    std::string container, blob;
    Common::Error error = Thrown([&] { env.TranslatePosixPath(path, container, blob); });
    // The narrowed label equals the path's text here, since every bad path is ASCII.
    EXPECT_STREQ(error.GetTextParam("path"), label.c_str()) << label;
  }

  // Dots inside a name, other punctuation and non-ASCII letters are names.
  const std::u16string good[] = {
      u"/c/.a",  u"/c/..a", u"/c/a.",    u"/c/a..b", u"/c/...", u"/c/a b",  u"/c/%",
      u"/c/+=&", u"/c/#?",  u"/c/\u00e4", u"/c/\u65e5", u"/c/a/",  u"/c//a/", u"/c/\u0080",
  };
  // Each must translate without throwing, which Thrown reports as code 0.
  for (const auto& path : good) {
    RecordingEnvironment env(Context(u""));
    std::string container, blob;
    EXPECT_EQ(Thrown([&] { env.TranslatePosixPath(path, container, blob); }).Code(), 0u)
        << std::string(path.begin(), path.end());
  }

  // The HomePath is held to the same rule.
  RecordingEnvironment home(Context(u"/c/../d"));
  // The constructor accepted this HomePath with its ".." segment. The refusal comes when the path
  // is used, by EnsureHomePath or by any operation, and still before any call.
  EXPECT_EQ(Thrown([&] { home.EnsureHomePath(); }).Code(), Common::kErrCannotResolve);
  EXPECT_EQ(Thrown([&] { home.CreateDirectory(u"/x"); }).Code(), Common::kErrCannotResolve);
  EXPECT_TRUE(home.calls.empty());
}

// Unlike a dot segment, a relative HomePath is refused by the constructor itself.
TEST(RestEnvironmentPaths, HomePathMustBeAbsolute) {
  Common::Error error = Thrown([] { RecordingEnvironment env(Context(u"c/home")); });
  EXPECT_EQ(error.Code(), Common::kErrCannotResolve);
  EXPECT_STREQ(error.Site().method, "RestEnvironment");
  EXPECT_EQ(error.Site().line, 29u);
}

// Each operation, on a fresh environment, must make exactly these calls in this order. Listing a
// container uses the empty prefix, and listing a directory uses "d/" with or without the trailing
// slash. Removing a container checks emptiness with the empty prefix first. unlink and open both
// build the file with recover, and open adds truncate when asked.
TEST(RestEnvironmentPaths, OperationsReachTheirPrimitives) {
  using Op = void (*)(RecordingEnvironment&);
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> calls;
  } cases[] = {
      {"list root",
       [](RecordingEnvironment& e) {
         Listing l;
         e.ListDirectory(u"/", l);
       },
       {"ListContainers"}},
      {"list container",
       [](RecordingEnvironment& e) {
         Listing l;
         e.ListDirectory(u"/c", l);
       },
       {"ListBlobs c "}},
      {"list dir",
       [](RecordingEnvironment& e) {
         Listing l;
         e.ListDirectory(u"/c/d", l);
       },
       {"ListBlobs c d/"}},
      {"list dir/",
       [](RecordingEnvironment& e) {
         Listing l;
         e.ListDirectory(u"/c/d/", l);
       },
       {"ListBlobs c d/"}},
      {"mkdir container",
       [](RecordingEnvironment& e) { e.CreateDirectory(u"/c"); },
       {"DoesContainerExist c", "CreateContainer c"}},
      {"mkdir dir",
       [](RecordingEnvironment& e) {
         // With the parent marker c/d/ present, mkdir checks it, then checks a file and a marker
         // at the name and emptiness below it, and only then writes the marker "d/e/".
         e.existing.insert("c/d/");
         e.CreateDirectory(u"/c/d/e");
       },
       {"DoesFileExist c d/", "DoesFileExist c d/e", "DoesFileExist c d/e/",
        "IsDirectoryEmpty c d/e/", "CreateDirectory c d/e/"}},
      {"rmdir dir",
       [](RecordingEnvironment& e) { e.RemoveDirectory(u"/c/d"); },
       {"IsDirectoryEmpty c d/", "RemoveDirectory c d/"}},
      {"rmdir container",
       [](RecordingEnvironment& e) { e.RemoveDirectory(u"/c"); },
       {"IsDirectoryEmpty c ", "RemoveContainer c"}},
      {"stat", [](RecordingEnvironment& e) { e.GetFileInfo(u"/c/a/f"); }, {"GetFileInfo c a/f"}},
      {"unlink",
       [](RecordingEnvironment& e) { e.RemoveFile(u"/c/a"); },
       {"MakeFile c a recover", "Remove"}},
      {"rename across containers",
       [](RecordingEnvironment& e) {
         // The destination is checked before the source file is made: its parent marker, then a
         // directory at the name, by marker and by emptiness. The rename then names container d
         // and blob b/x.
         e.existing = {"d", "d/b/"};
         e.RenameFile(u"/c/a", u"/d/b/x");
       },
       {"DoesFileExist d b/", "DoesFileExist d b/x/", "IsDirectoryEmpty d b/x/",
        "MakeFile c a recover", "Rename d b/x"}},
      {"open",
       [](RecordingEnvironment& e) { e.OpenFile(u"/c/a", true); },
       {"MakeFile c a truncate recover"}},
  };
  for (const Case& c : cases) {
    RecordingEnvironment env(Context(u""));
    c.op(env);
    EXPECT_EQ(env.calls, c.calls) << c.name;
  }
}

// A file is never renamed onto a directory: not onto one that has a marker
// blob, nor onto one that exists only through what is stored below it, nor
// onto the root of a mount with a HomePath (whose marker it would replace);
// nor below anything but an existing directory. Nothing is asked of the file
// then.
TEST(RestEnvironmentPaths, RenameOntoADirectoryOrTheHomeRootIsRefused) {
  struct Case {
    const char* name;
    std::u16string home;
    std::u16string target;
    std::set<std::string> existing;
    bool empty;
    uint32_t code;
  } cases[] = {
      {"marker", u"", u"/d/x", {"d", "d/x/"}, true, Common::kErrExists},
      {"blobs below", u"", u"/d/x", {"d"}, false, Common::kErrExists},
      {"home root", u"/c/home", u"/", {"c", "c/home/"}, true, Common::kErrNotSupported},
      {"home root, spelt as a directory", u"/c/home", u"/d/", {"c"}, true,
       Common::kErrNotSupported},
      {"missing parent", u"", u"/d/p/x", {"d"}, true, Common::kErrNotFound},
      {"missing container", u"", u"/q/x", {"d"}, true, Common::kErrNotFound},
  };
  // A target found as a directory, by marker or by a non-empty prefix alone, is refused as
  // existing. Targets under the home root are refused as not supported, and a missing parent or
  // container as not found. No MakeFile may appear in any case, so the source file is never
  // touched.
  for (const Case& c : cases) {
    RecordingEnvironment env(Context(c.home));
    env.existing = c.existing;
    env.empty = c.empty;
    EXPECT_EQ(Thrown([&] { env.RenameFile(u"/d/a", c.target); }).Code(), c.code) << c.name;
    for (const std::string& call : env.calls)
      EXPECT_EQ(call.find("MakeFile"), std::string::npos) << c.name << ": " << call;
  }
}

// mkdir needs its parent directory (a container, a marker blob or anything
// stored below the name) and refuses a name a file or directory holds.
TEST(RestEnvironmentPaths, CreateDirectoryChecksParentAndExistingEntry) {
  struct Case {
    const char* name;
    std::u16string path;
    std::set<std::string> existing;
    bool empty;      // what IsDirectoryEmpty answers
    uint32_t code;   // 0: created
  } cases[] = {
      {"container exists", u"/c", {"c"}, true, Common::kErrExists},
      {"in a missing container", u"/c/d", {}, true, Common::kErrNotFound},
      {"in the container", u"/c/d", {"c"}, true, 0},
      {"missing parent", u"/c/nope/x", {"c"}, true, Common::kErrNotFound},
      {"parent is a file", u"/c/f/x", {"c", "c/f"}, true, Common::kErrNotFound},
      {"parent by its marker", u"/c/p/x", {"c", "c/p/"}, true, 0},
      {"directory exists", u"/c/p", {"c", "c/p/"}, true, Common::kErrExists},
      {"directory exists, trailing slash", u"/c/p/", {"c", "c/p/"}, true, Common::kErrExists},
      {"file exists", u"/c/f", {"c", "c/f"}, true, Common::kErrExists},
      // Without markers, a name with blobs below it is a directory: the
      // parent of x, and an existing directory at x itself.
      {"implicit directory", u"/c/p/x", {"c"}, false, Common::kErrExists},
  };
  // "parent is a file" has c/f but no marker c/f/, so there is no parent directory: not found.
  // "implicit directory" has empty false, so p counts as a directory and x as an existing one.
  for (const Case& c : cases) {
    RecordingEnvironment env(Context(u""));
    env.existing = c.existing;
    env.empty = c.empty;
    const Common::Error error = Thrown([&] { env.CreateDirectory(c.path); });
    EXPECT_EQ(error.Code(), c.code) << c.name;
    // rfind at position 0 is a prefix test: creation counts only if the last recorded call is
    // CreateDirectory or CreateContainer.
    const bool created = !env.calls.empty() && env.calls.back().rfind("Create", 0) == 0;
    EXPECT_EQ(created, c.code == 0) << c.name;
  }
}

// Each refusal must record no calls beyond the listed checks, and where a method is given its site
// is pinned too. Both non-empty rmdir cases stop after one emptiness check with access denied.
// Operations on the root, or on a container as if it were a file, stop before any call.
TEST(RestEnvironmentPaths, RefusedOperationsSendNothing) {
  using Op = void (*)(RecordingEnvironment&);
  struct Case {
    const char* name;
    Op op;
    uint32_t code;
    const char* method;  // null: any site
    uint32_t line;
    std::vector<std::string> calls;
  } cases[] = {
      {"unlink container",
       [](RecordingEnvironment& e) { e.RemoveFile(u"/c"); },
       Common::kErrNotFound,
       "RemoveFile",
       108,
       {}},
      {"unlink root",
       [](RecordingEnvironment& e) { e.RemoveFile(u"/"); },
       Common::kErrNotFound,
       "RemoveFile",
       108,
       {}},
      {"rename container",
       [](RecordingEnvironment& e) { e.RenameFile(u"/c", u"/d/b"); },
       Common::kErrNotSupported,
       "RenameFile",
       123,
       {}},
      {"rename onto container",
       [](RecordingEnvironment& e) { e.RenameFile(u"/c/a", u"/d"); },
       Common::kErrNotSupported,
       "RenameFile",
       132,
       {}},
      {"open container",
       [](RecordingEnvironment& e) { e.OpenFile(u"/c", false); },
       Common::kErrNotFound,
       "OpenFile",
       147,
       {}},
      {"drive size",
       [](RecordingEnvironment& e) {
         uint64_t t, f, a;
         e.GetDriveSize(t, f, a);
       },
       Common::kErrNotSupported,
       "GetDriveSize",
       207,
       {}},
      {"rmdir non-empty dir",
       [](RecordingEnvironment& e) {
         e.empty = false;
         e.RemoveDirectory(u"/c/d");
       },
       Common::kErrAccessDenied,
       "RemoveDirectory",
       180,
       {"IsDirectoryEmpty c d/"}},
      {"rmdir non-empty container",
       [](RecordingEnvironment& e) {
         e.empty = false;
         e.RemoveDirectory(u"/c");
       },
       Common::kErrAccessDenied,
       "RemoveDirectory",
       180,
       {"IsDirectoryEmpty c "}},
      {"relative path",
       [](RecordingEnvironment& e) { e.CreateDirectory(u"c/d"); },
       Common::kErrCannotResolve,
       "TranslatePosixPath",
       67,
       {}},
      {"stat container",
       [](RecordingEnvironment& e) { e.GetFileInfo(u"/c"); },
       Common::kErrNotFound,
       nullptr,
       0,
       {}},
      {"stat root",
       [](RecordingEnvironment& e) { e.GetFileInfo(u"/"); },
       Common::kErrNotFound,
       nullptr,
       0,
       {}},
      {"mkdir root",
       [](RecordingEnvironment& e) { e.CreateDirectory(u"/"); },
       Common::kErrAccessDenied,
       nullptr,
       0,
       {}},
      {"rmdir root",
       [](RecordingEnvironment& e) { e.RemoveDirectory(u"/"); },
       Common::kErrAccessDenied,
       nullptr,
       0,
       {}},
  };
  for (const Case& c : cases) {
    RecordingEnvironment env(Context(u""));
    Common::Error error = Thrown([&] { c.op(env); });
    EXPECT_EQ(error.Code(), c.code) << c.name;
    if (c.method) {
      EXPECT_STREQ(error.Site().method, c.method) << c.name;
      EXPECT_EQ(error.Site().line, c.line) << c.name;
    }
    EXPECT_EQ(env.calls, c.calls) << c.name;
  }
}

// The administrator flag lets a non-empty container be removed after the emptiness check, but a
// non-empty directory inside a container is still refused.
TEST(RestEnvironmentPaths, AdministratorRemovesNonEmptyContainer) {
  RecordingEnvironment env(Context(u"", true));
  env.empty = false;
  env.RemoveDirectory(u"/c");
  EXPECT_EQ(env.calls, (std::vector<std::string>{"IsDirectoryEmpty c ", "RemoveContainer c"}));

  // A directory inside stays protected.
  env.calls.clear();
  EXPECT_EQ(Thrown([&] { env.RemoveDirectory(u"/c/d"); }).Code(), Common::kErrAccessDenied);
  EXPECT_EQ(env.calls, (std::vector<std::string>{"IsDirectoryEmpty c d/"}));
}

// EnsureHomePath walks the HomePath from the container down, checking each level and creating only
// what is missing. Repeated and trailing slashes add no levels, so for "/c//x/y/", with "c" and
// "c/x/" present, only "x/y/" is created. An empty HomePath makes no calls.
TEST(RestEnvironmentPaths, EnsureHomePathCreatesWhatIsMissingInOrder) {
  RecordingEnvironment env(Context(u"/c/x/y"));
  env.EnsureHomePath();
  EXPECT_EQ(env.calls,
            (std::vector<std::string>{"DoesContainerExist c", "CreateContainer c",
                                      "DoesFileExist c x/", "CreateDirectory c x/",
                                      "DoesFileExist c x/y/", "CreateDirectory c x/y/"}));

  RecordingEnvironment partly(Context(u"/c//x/y/"));
  partly.existing = {"c", "c/x/"};
  partly.EnsureHomePath();
  EXPECT_EQ(partly.calls,
            (std::vector<std::string>{"DoesContainerExist c", "DoesFileExist c x/",
                                      "DoesFileExist c x/y/", "CreateDirectory c x/y/"}));

  RecordingEnvironment root(Context(u""));
  root.EnsureHomePath();
  EXPECT_TRUE(root.calls.empty());
}

// The auxiliary folder is ensured level by level the same way, except that a container created for
// it is created hidden. With the container "aux" present, only the marker "sub/" is made.
TEST(RestEnvironmentPaths, AuxiliaryFolderIsCreatedHidden) {
  RecordingEnvironment env(Context(u""), "/aux/sub");
  env.existing = {"aux"};
  env.EnsureHomePath();
  EXPECT_EQ(env.calls, (std::vector<std::string>{"DoesContainerExist aux", "DoesFileExist aux sub/",
                                                 "CreateDirectory aux sub/"}));
  RecordingEnvironment fresh(Context(u""), "/aux");
  fresh.EnsureHomePath();
  EXPECT_EQ(fresh.calls,
            (std::vector<std::string>{"DoesContainerExist aux", "CreateContainer aux hidden"}));
}

// The two periods are read from the context's client settings as given.
TEST(RestEnvironmentPaths, SettingsComeFromTheClientSettings) {
  auto context = Context(u"");
  context->client_settings.lock_renewal_period = 1234;
  context->client_settings.flush_period = 5678;
  RecordingEnvironment env(context);
  Settings& settings = env.GetSettings();
  EXPECT_EQ(settings.GetLockRenewalPeriod(), 1234u);
  EXPECT_EQ(settings.GetFlushPeriod(), 5678u);
}

// OpenFile returns a FileDelegate whose GetFile is the very object MakeFile produced, as the
// Remove recorded after "MakeFile c a recover" shows. With truncate false, the truncate flag is
// left out.
TEST(RestEnvironmentPaths, OpenedFileIsADelegateOfTheMadeFile) {
  RecordingEnvironment env(Context(u""));
  auto file = env.OpenFile(u"/c/a", false);
  auto delegate = std::dynamic_pointer_cast<FileDelegate>(file);
  ASSERT_TRUE(delegate);
  delegate->GetFile()->Remove();
  EXPECT_EQ(env.calls, (std::vector<std::string>{"MakeFile c a recover", "Remove"}));
}

}  // namespace
