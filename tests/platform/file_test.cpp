// Low-level files: how each system's paths are completed, binary contents, and
// offsets beyond 32 bits.
#include "common/platform/file.h"

#include <gtest/gtest.h>

#include "support/library_fixture.h"

#include <string>

using namespace NURA::Common::Platform;

namespace {

std::string complete(const std::string& path, const std::string& cwd, File::PathStyle style) {
    std::string result;
    return File::completePath(path, cwd, style, result) ? result : "(refused)";
}

}  // namespace

TEST(PlatformFile, FullPathFollowsEachSystemsRules) {
    const auto windows = File::PathStyle::Windows;
    // Drive paths, from a working directory on drive Z: (as under Wine) and on C:.
    EXPECT_EQ(complete("no/such/file", "Z:\\work\\dir", windows), "Z:\\work\\dir\\no\\such\\file");
    EXPECT_EQ(complete("c:\\a\\..\\..\\b.txt", "Z:\\work", windows), "c:\\b.txt");
    EXPECT_EQ(complete("C:/a/b/", "Z:\\work", windows), "C:\\a\\b\\");
    EXPECT_EQ(complete("c:x\\y", "C:\\work", windows), "C:\\work\\x\\y");  // relative to C:'s working directory
    EXPECT_EQ(complete("d:x", "C:\\work", windows), "d:\\x");              // another drive: its root
    EXPECT_EQ(complete("/top/./f", "C:\\work", windows), "C:\\top\\f");    // rooted: the working drive
    EXPECT_EQ(complete("..\\..\\..", "C:\\work", windows), "C:\\");
    // UNC paths keep their server and share; ".." never leaves the share.
    EXPECT_EQ(complete("\\\\server\\share\\a\\..\\..\\b", "C:\\work", windows), "\\\\server\\share\\b");
    EXPECT_EQ(complete("//server/share", "C:\\work", windows), "\\\\server\\share\\");
    EXPECT_EQ(complete("f.txt", "\\\\server\\share\\dir", windows), "\\\\server\\share\\dir\\f.txt");
    EXPECT_EQ(complete("\\f.txt", "\\\\server\\share\\dir", windows), "\\\\server\\share\\f.txt");
    EXPECT_EQ(complete("\\\\server", "C:\\work", windows), "(refused)");
    EXPECT_EQ(complete("\\\\server\\\\", "C:\\work", windows), "(refused)");

    const auto posix = File::PathStyle::Posix;
    EXPECT_EQ(complete("no/such/../file", "/home/u", posix), "/home/u/no/file");
    EXPECT_EQ(complete("\\x\\y\\..\\z", "/home/u", posix), "/x/z");
    EXPECT_EQ(complete("/../..", "/home/u", posix), "/");
    EXPECT_EQ(complete("c:\\a\\..\\b.txt", "/home/u", posix), "c:\\b.txt");
}

TEST(PlatformFile, ContentsAreBinaryAndOffsetsAre64Bit) {
    const std::string path = nuratest::scratchDirectory("platformfile") + "/binary.bin";
    // CR LF, a lone LF and 0x1A (the end of a text file to old runtimes) must all
    // come back as written, and the length must count every byte.
    const std::string data(
        "a\r\nb\nc\x1a"
        "d\r\x1a\n",
        10);
    int fd = File::open(path.c_str(), File::ReadWrite, File::OpenCreate | File::OpenTruncate);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(File::write(fd, data.data(), data.size()), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(File::length(fd), static_cast<std::int64_t>(data.size()));
    // An offset past 4 GiB (no data is written there, so no space is taken).
    const std::int64_t far = 5000000000LL;
    EXPECT_EQ(File::seek(fd, far, File::FromBeginning), far);
    EXPECT_EQ(File::tell(fd), far);
    EXPECT_EQ(File::seek(fd, -far + 1, File::FromCurrent), 1);
    EXPECT_EQ(File::seek(fd, -2, File::FromBeginning), -1);
    EXPECT_EQ(File::lastError(), FileError::InvalidArgument);
    EXPECT_TRUE(File::close(fd));

    fd = File::open(path.c_str(), File::ReadOnly, 0);
    ASSERT_GE(fd, 0);
    char back[32] = {};
    EXPECT_EQ(File::read(fd, back, sizeof back), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(std::string(back, data.size()), data);
    EXPECT_TRUE(File::close(fd));
    EXPECT_TRUE(File::unlink(path.c_str()));
}
