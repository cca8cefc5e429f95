/*
 * Tests FileStream on the real file system inside a scratch directory for each test. It covers
 * open modes and access rules with their error messages and parameters, as well as reading,
 * writing and seeking with 64-bit offsets. It also checks closed and reopened streams, the
 * stream-to-stream copy helpers and backslash separators. File contents are checked through
 * standard streams with slurp and spit, so the assertions do not rely on FileStream to read back
 * what it wrote. Platform branches handle Windows path spelling, read-only attributes and Wine
 * running as root.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/filestream.h>
#include <nura/common/io/filesystem.h>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <fstream>

using namespace NURA::Common;
using IO::FileStream;
using IO::Stream;
using iotest::thrown;

namespace {
// Reads the whole file in binary mode, so bytes come back without newline translation.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Writes the text in binary mode and replaces any existing content.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}
}  // namespace

class FileStreamTest : public nuratest::LibraryTest {
protected:
    // Each test gets its directory from the support helper, so files are created under that
    // directory rather than the working directory.
    void SetUp() override {
        LibraryTest::SetUp();
        dir = nuratest::scratchDirectory("filestream");
    }
    std::string dir;
};

TEST_F(FileStreamTest, OpenModes) {
    const std::string path = dir + "/a.bin";
    // Open existing fails on a missing file and names the file and its full path.
    Exceptions::ParameterList parameters;
    // The missing-file error carries two parameters: Filename as given and FullFilename as
    // resolved.
    EXPECT_EQ(
        thrown([&] { FileStream s(path.c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN); }, &parameters),
        "FileNotFoundException: FileStream: File or path not found");
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters.front().first.str(), "Filename");
    EXPECT_EQ(parameters.front().second.str(), path);
    EXPECT_EQ(parameters.back().first.str(), "FullFilename");
#if defined(_WIN32)
    // Windows' full paths use backslashes, and a path rooted without a drive
    // (as the test folder is under Wine) gains the current drive.
    std::string full = path;
    // Builds the expected Windows spelling. A path that starts with one backslash but not two has
    // no drive, so the reported path should be a drive letter and colon in front of it, for
    // example \tmp\a.bin reported as X:\tmp\a.bin.
    for (char& c : full)
        if (c == '/') c = '\\';
    const std::string reported = parameters.back().second.str();
    if (full.rfind("\\", 0) == 0 && full.rfind("\\\\", 0) != 0) {
        ASSERT_GE(reported.size(), full.size() + 2);
        EXPECT_EQ(reported[1], ':');
        EXPECT_EQ(reported.substr(2), full);
    } else {
        EXPECT_EQ(reported, full);
    }
#else
    EXPECT_EQ(parameters.back().second.str(), path);
#endif
    // Append on a missing file fails as well: it opens, it does not create.
    EXPECT_EQ(thrown([&] { FileStream s(path.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_APPEND); }),
              "FileNotFoundException: FileStream: File or path not found");

    {
        // CREATENEW creates the file. The scope closes it, so the next open finds it on disk.
        FileStream s(path.c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATENEW);
        s.write("hello world", 11);
    }
    EXPECT_EQ(thrown([&] { FileStream s(path.c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATENEW); }),
              "FileExistException: FileStream: File has been opened with FMODE_CREATENEW but the file exists already");
    {
        // Append mode writes at the end even after a seek to the beginning, which gives "hello
        // world!".
        FileStream s(path.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_APPEND);
        s.seek(0, Stream::SORIGIN_BEGIN);
        s.write("!", 1);  // appended whatever the position
    }
    EXPECT_EQ(slurp(path), "hello world!");
    {
        // OPENORCREATE keeps the 12 existing bytes and starts at offset 0, so writing "J"
        // overwrites the "h".
        FileStream s(path.c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_OPENORCREATE);
        EXPECT_EQ(s.getLength(), 12u);
        s.write("J", 1);
    }
    EXPECT_EQ(slurp(path), "Jello world!");
    {
        // CREATE truncates an existing file to zero length when it opens.
        FileStream s(path.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_CREATE);
        EXPECT_EQ(s.getLength(), 0u);
    }
    EXPECT_EQ(slurp(path), "");
    {
        FileStream s((dir + "/new.bin").c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_OPENORCREATE);
        EXPECT_TRUE(s.canRead());
        EXPECT_TRUE(s.canWrite());
    }
    // Values cast outside the enumerations are reported as argument errors, one message for the
    // access and another for the mode.
    EXPECT_EQ(
        thrown([&] { FileStream s(path.c_str(), static_cast<FileStream::FileAccess>(9), FileStream::FMODE_OPEN); }),
        "ArgumentOutOfRangeException: FileStream: Unknown access mode");
    EXPECT_EQ(
        thrown([&] { FileStream s(path.c_str(), FileStream::FACCESS_READ, static_cast<FileStream::FileMode>(0)); }),
        "ArgumentOutOfRangeException: FileStream: Unknown file open mode");
}

// Opening a directory gives the same denied message for any access, read included.
TEST_F(FileStreamTest, AccessDeniedAndInvalidPaths) {
    const std::string denied =
        "UnAuthorizedAccessException: FileStream: Given path is a directory, or file is read-only, but an "
        "open-for-writing operation was attempted";
    EXPECT_EQ(thrown([&] { FileStream s(dir.c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN); }), denied);
    EXPECT_EQ(thrown([&] { FileStream s(dir.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_OPEN); }), denied);
    const std::string file = dir + "/plain";
    spit(file, "x");
    // A path through a file is not a path.
    EXPECT_EQ(thrown([&] { FileStream s((file + "/x").c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN); }),
              "FileNotFoundException: FileStream: File or path invalid");
    // A read-only file (on Windows its read-only attribute; root on Linux may write anyway).
#if defined(_WIN32)
    _chmod(file.c_str(), _S_IREAD);
    // The outcome is captured and the attribute is restored before any assertion or skip, so the
    // file is never left read-only.
    const std::string readOnly =
        thrown([&] { FileStream s(file.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_OPEN); });
    _chmod(file.c_str(), _S_IREAD | _S_IWRITE);
    // Wine keeps the attribute as Unix permissions, which root (as in CI) ignores.
    if (readOnly.empty() && ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine running as root ignores the read-only attribute";
    // Reaching this line means either an exception was thrown or the process is not under Wine,
    // which is detected by ntdll exporting wine_get_version.
    EXPECT_EQ(readOnly, denied);
#else
    // Root bypasses permission bits, so the check only runs for other users.
    if (geteuid() != 0) {
        chmod(file.c_str(), 0444);
        EXPECT_EQ(thrown([&] { FileStream s(file.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_OPEN); }),
                  denied);
    }
#endif
}

TEST_F(FileStreamTest, ReadWriteSeekAndTheirFailures) {
    const std::string path = dir + "/rw.bin";
    FileStream s(path.c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATE);
    // The seeded generator gives the same 100000 bytes on every run.
    std::vector<unsigned char> data = iotest::Random(1).bytes(100000);
    s.write(data.data(), data.size());
    EXPECT_EQ(s.getPosition(), 100000u);
    EXPECT_EQ(s.getLength(), 100000u);
    // A seek of -10 from the end lands on 99990, and -99990 from that current position returns to
    // 0.
    EXPECT_EQ(s.seek(-10, Stream::SORIGIN_END), 99990u);
    EXPECT_EQ(s.seek(-99990, Stream::SORIGIN_CURRENT), 0u);
    std::vector<unsigned char> back(200000);
    // A read larger than what remains returns only the 100000 available bytes.
    EXPECT_EQ(s.read(back.data(), back.size()), 100000u);
    back.resize(100000);
    EXPECT_EQ(back, data);
    // At the end a read returns 0. The following seek to 5000000000, which is above 2^32, checks
    // that positions are 64-bit.
    EXPECT_EQ(s.read(back.data(), 1), 0u);
    // Seeking past the end is allowed (a later write fills the gap with zeros).
    EXPECT_EQ(s.seek(5000000000ll, Stream::SORIGIN_BEGIN), 5000000000ull);
    EXPECT_EQ(thrown([&] { s.seek(-1, Stream::SORIGIN_BEGIN); }),
              "ArgumentOutOfRangeException: FileStream: Offset seeks out of file range.");
    EXPECT_EQ(thrown([&] { s.seek(0, static_cast<Stream::SeekOrigin>(0)); }),
              "ArgumentOutOfRangeException: FileStream: Unknown origin '0' specified.");
    EXPECT_EQ(thrown([&] { s.read(nullptr, 1); }),
              "ArgumentNullException: FileStream: The destination buffer in a read cannot be NULL.");
    EXPECT_EQ(thrown([&] { s.write(nullptr, 1); }),
              "ArgumentNullException: FileStream: The source buffer in a write cannot be NULL.");
    s.flush();
    s.close();
    EXPECT_TRUE(s.isClosed());

    // A reader and a writer can hold the same file at once, and each refuses the direction it
    // lacks.
    FileStream r(path.c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN);
    EXPECT_FALSE(r.canWrite());
    EXPECT_EQ(thrown([&] { r.write("x", 1); }),
              "NotSupportedException: FileStream: Cannot write to the file. Not opened for writing.");
    FileStream w(path.c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_OPEN);
    char c;
    EXPECT_FALSE(w.canRead());
    EXPECT_EQ(thrown([&] { w.read(&c, 1); }),
              "NotSupportedException: FileStream: Cannot read from the file. Not opened for reading.");
}

// A default-constructed stream starts closed, and every operation except close throws a
// closed-stream message.
TEST_F(FileStreamTest, ClosedStreamMessages) {
    FileStream s;
    char c;
    EXPECT_TRUE(s.isClosed());
    EXPECT_FALSE(s.canRead());
    EXPECT_FALSE(s.canWrite());
    EXPECT_FALSE(s.canSeek());
    EXPECT_EQ(thrown([&] { s.getName(); }),
              "InvalidStateException: FileStream: Try to get filename from a closed stream");
    EXPECT_EQ(thrown([&] { s.getLength(); }), "InvalidStateException: FileStream: Try to get length of closed stream");
    EXPECT_EQ(thrown([&] { s.getPosition(); }),
              "InvalidStateException: FileStream: Try to get position of closed stream.");
    EXPECT_EQ(thrown([&] { s.read(&c, 1); }), "InvalidStateException: FileStream: Cannot read on closed streams.");
    EXPECT_EQ(thrown([&] { s.write(&c, 1); }), "InvalidStateException: FileStream: Cannot write on closed streams.");
    EXPECT_EQ(thrown([&] { s.seek(0, Stream::SORIGIN_BEGIN); }),
              "InvalidStateException: FileStream: Cannot seek on closed streams.");
    EXPECT_EQ(thrown([&] { s.flush(); }), "InvalidStateException: FileStream: Cannot flush on closed streams.");
    s.close();  // closing a closed stream does nothing
}

// Calling open on a stream that is already open closes the first file. A non-empty result from
// thrown means the failing open did throw.
TEST_F(FileStreamTest, ReopenClosesThePreviousFile) {
    spit(dir + "/one", "1");
    spit(dir + "/two", "22");
    FileStream s((dir + "/one").c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN);
    s.open((dir + "/two").c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN);
    EXPECT_EQ(s.getLength(), 2u);
    EXPECT_EQ(s.getName().str(), dir + "/two");
    // A failed reopen leaves the stream closed, not half open.
    EXPECT_NE(thrown([&] { s.open((dir + "/none").c_str(), FileStream::FACCESS_READ, FileStream::FMODE_OPEN); }), "");
    EXPECT_TRUE(s.isClosed());
}

// Copies through the FileSystem factories. The data length 3 * 65535 + 123 = 196728 leaves a
// partial 65535-byte block after three full ones.
TEST_F(FileStreamTest, CopyHelpers) {
    IO::FileSystem fs;
    std::vector<unsigned char> data = iotest::Random(2).bytes(3 * 65535 + 123);
    auto a = fs.createFileStream((dir + "/src").c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATE);
    a->write(data.data(), data.size());
    auto b = fs.createFileStream((dir + "/dst").c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATE);
    // After writing, a's position is at its end, yet b receives every byte, so writeFromStream
    // without a count copies from the source's beginning.
    b->writeFromStream(a.get());  // from a's beginning, all of it
    EXPECT_EQ(b->getLength(), data.size());
    auto c = fs.createFileStream((dir + "/dst2").c_str(), FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATE);
    b->seek(10, Stream::SORIGIN_BEGIN);
    // Copies 70000 bytes of b, starting at offset 10, into c; the result must match data from
    // index 10 to 70010.
    b->readToStream(c.get(), 70000);
    EXPECT_EQ(c->getLength(), 70000u);
    std::string copied = slurp(dir + "/dst2");
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), data.begin() + 10,
                           [](char x, unsigned char y) { return static_cast<unsigned char>(x) == y; }));
    // A source that ends early is an error, and nothing beyond its data is written.
    a->seek(-5, Stream::SORIGIN_END);
    // a is 5 bytes from its end, so asking for 100 writes those 5 and then throws; c grows from
    // 70000 to 70005.
    const std::uint64_t before = c->getLength();
    EXPECT_EQ(thrown([&] { c->writeFromStream(a.get(), 100); }),
              "IOException: Stream: The source stream ended before all bytes were copied");
    EXPECT_EQ(c->getLength(), before + 5);
}

// Backslashes act as separators on every platform. A directory created as \sub is found as /sub,
// and mixed separators reach the same file.
TEST_F(FileStreamTest, BackslashesSeparatePathParts) {
    IO::FileSystem fs;
    fs.createDirectory((dir + "\\sub").c_str());
    EXPECT_TRUE(fs.existsDirectory((dir + "/sub").c_str()));
    {
        FileStream s((dir + "\\sub\\f.txt").c_str(), FileStream::FACCESS_WRITE, FileStream::FMODE_CREATE);
        s.write("x", 1);
    }
    EXPECT_EQ(slurp(dir + "/sub/f.txt"), "x");
    EXPECT_TRUE(fs.existsFile((dir + "\\sub/f.txt").c_str()));
    fs.deleteDirectory((dir + "\\sub").c_str(), true);
    EXPECT_FALSE(fs.existsDirectory((dir + "/sub").c_str()));
}
