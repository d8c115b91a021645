/*
 * Runs WriteFileAtomic and ReadFile against the real file system. The fixture starts each test
 * with an empty directory and a target path inside it. The write tests then look at content,
 * permission bits and the directory listing, where a leftover temporary would show up. The read
 * test needs no fixture because it uses /proc.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier run with the same process id may have left, because Names() is
    // compared with the exact directory content.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link. A failed call gives 0,
    // which cannot pass for the expected 0600.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir_ = fs::path(::testing::TempDir()) / ("write-atomic-" + std::to_string(::getpid()));
  fs::path path_ = dir_ / "key.pem";
};

TEST_F(WriteFileAtomicTest, ReplacesTheFileWithMode0600AndLeavesNothingBeside) {
  { std::ofstream(path_) << "old content that is longer"; }
  // Starting from 0777 shows that the 0600 seen later comes from the write and is not carried over
  // from the replaced file.
  fs::permissions(path_, fs::perms::all, fs::perm_options::replace);
  ASSERT_TRUE(WriteFileAtomic(path_.string(), "new"));
  EXPECT_EQ(Read(path_), "new");
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"key.pem"});
}

TEST_F(WriteFileAtomicTest, FailuresLeaveTheOldFileAndNoTemporary) {
  { std::ofstream(path_) << "old"; }
  // Rename over a non-empty directory fails after the data is written.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  auto st = WriteFileAtomic(blocked.string(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrRenameFailed)) << st.error().Message();
  EXPECT_EQ(Names(), (std::vector<std::string>{"blocked", "key.pem"}));

  // The parent directory does not exist, so there is nothing to rename yet and the error must not
  // be ErrRenameFailed.
  auto missing = WriteFileAtomic((dir_ / "no" / "such").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), ErrRenameFailed));
  EXPECT_EQ(Read(path_), "old");
}

// Writers racing on one path never mix: the file always holds one whole content.
TEST_F(WriteFileAtomicTest, ConcurrentWritersLeaveOneWholeContent) {
  // Different letters and lengths (65536 and 49152 bytes) make mixed or cut-off content visible.
  const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
  std::vector<std::thread> threads;
  for (const std::string* content : {&a, &b}) {
    threads.emplace_back([&, content] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteFileAtomic(path_.string(), *content));
    });
  }
  for (auto& t : threads) t.join();
  const std::string got = Read(path_);
  EXPECT_TRUE(got == a || got == b) << got.size();
  EXPECT_EQ(Names(), std::vector<std::string>{"key.pem"});
}

// Files under /proc report size 0 and must still read whole; a missing file and one over the cap fail.
TEST(ReadFile, ReadsToEndOfFileWithinTheCap) {
  auto self = ReadFile("/proc/self/status");
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_NE(self->find("VmRSS"), std::string::npos);

  auto missing = ReadFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/file: no such file or directory");

  auto capped = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "read /proc/self/status: larger than 16 bytes");
  auto dir = ReadFile("/proc/self");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read /proc/self: is a directory");
}

}  // namespace
}  // namespace kavren::base
