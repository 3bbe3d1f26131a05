// The in-memory test store behaves like a store of the directory interfaces.
#include "tests/support/memory_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "core/common/error_codes.h"

namespace {

TEST(MemoryDirTest, OpenWriteListAndHold) {
  auto store = lyt_test::MemoryStore::Create();
  store->PutFile(u"/d/one", "1");
  std::unique_ptr<rio_dir> root(store->OpenDir(u"/"));
  std::u16string path = u"d/two";
  std::unique_ptr<rio_dir> d(root->OpenParentDir(path));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(path, u"two");

  std::unique_ptr<rio_file> f(d->CreateIO(path, false, nullptr));
  ASSERT_NE(f, nullptr);
  size_t n = 0;
  f->Write("abc", 3, &n);
  EXPECT_EQ(n, 3u);
  // A held writer refuses a second held open, but not an unheld one.
  EXPECT_EQ(d->OpenI(u"two", false), nullptr);
  EXPECT_EQ(d->LastError().Code(), Common::kErrAccessDenied);
  std::unique_ptr<ri_file> unheld(d->OpenI(u"two", true));
  EXPECT_NE(unheld, nullptr);
  f.reset();
  std::unique_ptr<ri_file> reader(d->OpenI(u"two", false));
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(store->Content(u"/d/two"), "abc");

  std::set<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(d->GetIterator());
  for (; !it->Failed(); it->Next()) names.insert(it->GetName());
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(names, (std::set<std::u16string>{u"one", u"two"}));
}

}  // namespace
