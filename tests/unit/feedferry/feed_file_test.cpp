#include "feedferry/feed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ferry::test {
namespace {

using namespace feedferry;

TEST(CleanPath, Lexical) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},           {".", "."},          {"a/b", "a/b"},         {"a//b", "a/b"},
      {"a/./b/", "a/b"},   {"a/../b", "b"},     {"../a", "../a"},       {"a/../../b", "../b"},
      {"/../a", "/a"},     {"/", "/"},          {"//a///b/.", "/a/b"},  {"a/b/../..", "."},
      {"../../x/..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

class FeedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("feedferry-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "watched.txt").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text, long sec, long nsec = 0) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FeedFileTest, ReadsOnlyWhenTheTimeMovesForward) {
  Write("one", 1000, 5);
  FeedFile file(path_);

  FileVersion v = file.ReadFileIfModified(kEarliest);
  ASSERT_TRUE(v.content);
  EXPECT_EQ(*v.content, "one");
  EXPECT_EQ(v.modTime, (ModTime{1000, 5}));
  EXPECT_EQ(v.error, "");

  v = file.ReadFileIfModified(ModTime{1000, 5});
  EXPECT_FALSE(v.content);
  EXPECT_EQ(v.modTime, (ModTime{1000, 5}));
  EXPECT_EQ(v.error, "");

  Write("", 1000, 6);  // an empty file is content too
  v = file.ReadFileIfModified(ModTime{1000, 5});
  ASSERT_TRUE(v.content);
  EXPECT_EQ(*v.content, "");
  EXPECT_EQ(v.modTime, (ModTime{1000, 6}));

  Write("older", 999);  // moved back: not newer than what the viewer has
  v = file.ReadFileIfModified(ModTime{1000, 6});
  EXPECT_FALSE(v.content);
  EXPECT_EQ(v.modTime, (ModTime{1000, 6}));
}

TEST_F(FeedFileTest, ErrorsNameTheOperationAndPath) {
  FeedFile missing(path_);
  FileVersion v = missing.ReadFileIfModified(ModTime{7, 7});
  EXPECT_FALSE(v.content);
  EXPECT_EQ(v.modTime, (ModTime{7, 7}));  // a failed status query keeps the time
  EXPECT_EQ(v.error, "stat " + path_ + ": no such file or directory");

  // A directory passes the status query but cannot be read: the time still advances so
  // that this version is not tried again.
  std::string sub = (dir_ / "sub").string();
  std::filesystem::create_directory(sub);
  timespec times[2] = {{500, 0}, {500, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sub.c_str(), times, 0), 0);
  FeedFile directory(sub + "/./");
  v = directory.ReadFileIfModified(kEarliest);
  EXPECT_FALSE(v.content);
  EXPECT_EQ(v.modTime, (ModTime{500, 0}));
  EXPECT_EQ(v.error, "read " + sub + ": is a directory");  // the read uses the cleaned path
}

TEST_F(FeedFileTest, TheSameVersionIsSharedNotCopied) {
  Write(std::string(100000, 'x'), 2000);
  FeedFile file(path_);
  FileVersion a = file.ReadFileIfModified(kEarliest);
  FileVersion b = file.ReadFileIfModified(kEarliest);
  ASSERT_TRUE(a.content && b.content);
  EXPECT_EQ(a.content.get(), b.content.get());

  // Same time but different bytes (rewritten within the clock's granularity): a new copy.
  Write(std::string(100000, 'y'), 2000);
  FileVersion c = file.ReadFileIfModified(kEarliest);
  ASSERT_TRUE(c.content);
  EXPECT_NE(c.content.get(), a.content.get());
  EXPECT_EQ(*c.content, std::string(100000, 'y'));
  EXPECT_EQ(*a.content, std::string(100000, 'x'));
}

// A named pipe with no writer must not block the reader (and with it every viewer on the
// same event loop); it reads as empty.
TEST_F(FeedFileTest, NamedPipeDoesNotBlock) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  FileVersion v = FeedFile(path_).ReadFileIfModified(kEarliest);
  ASSERT_TRUE(v.content) << v.error;
  EXPECT_EQ(*v.content, "");
}

}  // namespace
}  // namespace ferry::test
