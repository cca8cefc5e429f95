/*
 * Exercises CallbackFileStream against MemoryFiles, an in-memory FileIOCallback that keeps file
 * contents in a map by name and open positions in a map by handle. Each test builds a stream over
 * the fixture's shared callback and drives open, read, write, seek and close. It then inspects the
 * host's maps and handle counter directly. Scripted result fields make one callback return a
 * chosen error code, and the expected exception text shows how the stream translates each code.
 * Outcomes are compared through iotest::thrown, which yields an exception's text and, when asked,
 * its parameters.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/callbackfilestream.h>

#include <map>

using namespace NURA::Common;
using Callback::CallbackFileStream;
using Callback::FileIOCallback;
using IO::FileStream;
using IO::Stream;
using iotest::thrown;

namespace {

// Host storage in memory: files by name; scripted failures.
class MemoryFiles : public FileIOCallback {
public:
    // Per-handle state: the file the handle refers to and its byte offset, which every successful
    // open resets to zero.
    struct Open {
        std::string name;
        std::uint64_t position = 0;
    };
    bool isOpen(Handle h) override { return open_.count(h) != 0; }
    // Handles count up from lastHandle, so the first one handed out is 101; tests compare
    // lastHandle to see when the stream asks for a fresh handle.
    Handle createHandle() override { return ++lastHandle; }
    // A scripted negative openResult is returned before the name is looked up, so an error can be
    // forced even for a file that exists. Only names already in files can be opened; none are
    // created here.
    int open(Handle& h, const BasicString<char>& name, FileStream::FileAccess) override {
        if (openResult < 0) return openResult;
        if (!files.count(name.str())) return OPEN_NOT_FOUND;
        open_[h] = Open{name.str(), 0};
        return 0;
    }
    void close(Handle h) override { open_.erase(h); }
    std::uint64_t getLength(Handle h) override { return files[open_[h].name].size(); }
    // Copies up to count bytes from the current offset and advances it. With "hello" at offset 3
    // and count 10, n = min(10, 5 - 3) = 2. An offset past the end is clamped to the size, so n
    // becomes 0 instead of wrapping around.
    int read(void* dst, unsigned int count, Handle h) override {
        if (readResult < 0) return readResult;
        Open& o = open_[h];
        std::string& f = files[o.name];
        std::size_t n = std::min<std::size_t>(count, f.size() - std::min<std::size_t>(o.position, f.size()));
        std::copy(f.begin() + static_cast<std::ptrdiff_t>(o.position),
                  f.begin() + static_cast<std::ptrdiff_t>(o.position + n), static_cast<char*>(dst));
        o.position += n;
        return static_cast<int>(n);
    }
    // Unlike read, any nonzero writeResult is returned. The string grows when needed: writing "
    // world" (6 bytes) at offset 5 of "hello" resizes it to 11 before copying.
    int write(const void* src, unsigned int count, Handle h) override {
        if (writeResult != 0) return writeResult;
        Open& o = open_[h];
        std::string& f = files[o.name];
        if (f.size() < o.position + count) f.resize(o.position + count);
        std::copy(static_cast<const char*>(src), static_cast<const char*>(src) + count,
                  f.begin() + static_cast<std::ptrdiff_t>(o.position));
        o.position += count;
        return static_cast<int>(count);
    }
    std::uint64_t getPosition(Handle h) override { return open_[h].position; }
    // Turns the origin into a base offset and adds offset. A result below zero returns
    // SEEK_OUT_OF_RANGE and leaves the position unchanged; targets past the end are accepted. In
    // "hello" a seek to 0 from the end returns 5.
    std::int64_t seek(std::int64_t offset, IO::Stream::SeekOrigin origin, Handle h) override {
        if (seekResult != 0) return seekResult;
        Open& o = open_[h];
        std::int64_t base = origin == Stream::SORIGIN_BEGIN ? 0
                            : origin == Stream::SORIGIN_END ? static_cast<std::int64_t>(files[o.name].size())
                                                            : static_cast<std::int64_t>(o.position);
        if (base + offset < 0) return SEEK_OUT_OF_RANGE;
        o.position = static_cast<std::uint64_t>(base + offset);
        return static_cast<std::int64_t>(o.position);
    }
    // The full path reported in open-failure parameters comes from here, which is why the
    // missing-file test expects the host:/ prefix.
    BasicString<char> getFullPath(const BasicString<char>& name) override { return "host:/" + name; }

    std::map<std::string, std::string> files;
    std::map<Handle, Open> open_;
    Handle lastHandle = 100;
    // Zero means behave normally. Tests set one field before a call and reset it afterwards so
    // later calls succeed.
    int openResult = 0, readResult = 0, writeResult = 0;
    std::int64_t seekResult = 0;
};

}  // namespace

class CallbackFileStreamTest : public nuratest::LibraryTest {
protected:
    // The SharedPtr takes ownership of the raw host pointer; host remains usable only while
    // callback holds it.
    void SetUp() override {
        LibraryTest::SetUp();
        host = new MemoryFiles();
        callback = SharedPtr<FileIOCallback>(host);
        host->files["a.txt"] = "hello";
    }
    // The callback is released before the base fixture's teardown runs; host must not be used
    // after this.
    void TearDown() override {
        callback.reset();
        LibraryTest::TearDown();
    }
    MemoryFiles* host = nullptr;
    SharedPtr<FileIOCallback> callback;
};

// Each failing open shows one mapping from a callback result to an exception type. The stream
// stays usable afterwards: once openResult is cleared, an open succeeds and reports the given name
// and the host's length.
TEST_F(CallbackFileStreamTest, OpenResultsBecomeExceptions) {
    CallbackFileStream s(callback);
    EXPECT_TRUE(s.isClosed());
    Exceptions::ParameterList parameters;
    EXPECT_EQ(thrown([&] { s.open("missing", FileStream::FACCESS_READ); }, &parameters),
              "FileNotFoundException: CallbackFileStream: File or path not found");
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters.back().second.str(), "host:/missing");
    host->openResult = -2;
    EXPECT_EQ(thrown([&] { s.open("a.txt", FileStream::FACCESS_WRITE); }),
              "UnAuthorizedAccessException: CallbackFileStream: Given path is a directory, or file is read-only, but "
              "an open-for-writing operation was attempted");
    host->openResult = -7;
    EXPECT_EQ(thrown([&] { s.open("a.txt", FileStream::FACCESS_READ); }),
              "IOException: CallbackFileStream: Unknown file open error");
    host->openResult = 0;
    s.open("a.txt", FileStream::FACCESS_READ);
    EXPECT_FALSE(s.isClosed());
    EXPECT_EQ(s.getName().str(), "a.txt");
    EXPECT_EQ(s.getLength(), 5u);
}

// Read-write access enables both directions. Seeking to the end and writing appends through the
// host, and the later steps each force one callback to fail.
TEST_F(CallbackFileStreamTest, ReadWriteSeek) {
    CallbackFileStream s(callback);
    s.open("a.txt", FileStream::FACCESS_READWRITE);
    EXPECT_TRUE(s.canRead());
    EXPECT_TRUE(s.canWrite());
    EXPECT_EQ(s.seek(0, Stream::SORIGIN_END), 5u);
    s.write(" world", 6);
    EXPECT_EQ(s.getPosition(), 11u);
    EXPECT_EQ(host->files["a.txt"], "hello world");
    // The host rejects the negative target, and the stream reports this as an out-of-range
    // argument rather than a generic I/O error.
    EXPECT_EQ(thrown([&] { s.seek(-1, Stream::SORIGIN_BEGIN); }),
              "ArgumentOutOfRangeException: FileStream: Offset seeks out of file range.");
    host->seekResult = -9;
    EXPECT_EQ(thrown([&] { s.seek(0, Stream::SORIGIN_BEGIN); }),
              "IOException: CallbackFileStream: Unknown file seek error");
    host->seekResult = 0;
    s.seek(0, Stream::SORIGIN_BEGIN);
    char buffer[32];
    // Asking for 32 bytes from offset 0 of the 11-byte file returns the short count 11.
    EXPECT_EQ(s.read(buffer, sizeof(buffer)), 11u);
    host->readResult = -1;
    EXPECT_EQ(thrown([&] { s.read(buffer, 1); }), "IOException: CallbackFileStream: Unknown file read error");
    host->writeResult = -5;
    EXPECT_EQ(thrown([&] { s.write("x", 1); }),
              "OutOfSpaceException: CallbackFileStream: Cannot write to file, disk full.");
    // writeResult is cleared first, so the scripted failure cannot be what raises the exception
    // below.
    host->writeResult = 0;
    EXPECT_EQ(thrown([&] { s.write(nullptr, 1); }),
              "ArgumentNullException: CallbackFileStream: The source buffer in a write cannot be NULL.");
}

// The access chosen at open decides the direction. Reopening the same stream with write access
// replaces the read access.
TEST_F(CallbackFileStreamTest, AccessDecidesDirection) {
    CallbackFileStream s(callback);
    s.open("a.txt", FileStream::FACCESS_READ);
    EXPECT_TRUE(s.canRead());
    EXPECT_FALSE(s.canWrite());
    EXPECT_EQ(thrown([&] { s.write("x", 1); }),
              "NotSupportedException: CallbackFileStream: Cannot write to the file. Not opened for writing.");
    s.open("a.txt", FileStream::FACCESS_WRITE);
    EXPECT_FALSE(s.canRead());
    char c;
    EXPECT_EQ(thrown([&] { s.read(&c, 1); }),
              "NotSupportedException: CallbackFileStream: Cannot read from the file. Not opened for reading.");
}

// Closing makes the host drop the handle and asks it for exactly one new handle, so lastHandle
// moves by one. Every accessor then refuses with a closed-stream message.
TEST_F(CallbackFileStreamTest, CloseTakesNewHandle) {
    CallbackFileStream s(callback);
    s.open("a.txt", FileStream::FACCESS_READ);
    const auto first = host->lastHandle;
    s.close();
    EXPECT_TRUE(s.isClosed());
    EXPECT_EQ(host->lastHandle, first + 1);
    EXPECT_TRUE(host->open_.empty());
    char c;
    EXPECT_EQ(thrown([&] { s.getName(); }),
              "InvalidStateException: CallbackFileStream: Try to get filename from a closed stream");
    EXPECT_EQ(thrown([&] { s.getLength(); }),
              "InvalidStateException: CallbackFileStream: Try to get length of closed stream");
    EXPECT_EQ(thrown([&] { s.getPosition(); }),
              "InvalidStateException: CallbackFileStream: Try to get position of closed stream.");
    EXPECT_EQ(thrown([&] { s.read(&c, 1); }),
              "InvalidStateException: CallbackFileStream: Cannot read on closed streams.");
    EXPECT_EQ(thrown([&] { s.write(&c, 1); }),
              "InvalidStateException: CallbackFileStream: Cannot write on closed streams.");
    EXPECT_EQ(thrown([&] { s.seek(0, Stream::SORIGIN_BEGIN); }),
              "InvalidStateException: CallbackFileStream: Cannot seek on closed streams.");
    {
        // A stream that leaves scope while still open must release its handle as well.
        CallbackFileStream t(callback);
        t.open("a.txt", FileStream::FACCESS_READ);
    }
    EXPECT_TRUE(host->open_.empty());  // the destructor closes
}
