/*
 * MemoryFileSystem keeps each added text in a map under its completed path, and openFile hands out
 * a MemoryFileStream that points at that map entry instead of copying it, counting every
 * successful open. The stream holds only a pointer and a read position. Closing or destroying it
 * drops the pointer, after which reads return 0 and the length reads as 0. Because streams borrow
 * the stored strings, the file system has to outlive every stream it opened.
 */
#pragma once
// A file system whose files are strings held in memory, for the VRML2 parser's
// tests, fuzzer and benchmark: openFile serves the stored text through a read-only
// FileStream; missing names throw IO::FileNotFoundException as on disk. Paths are
// completed and split by the ordinary FileSystem, so names are stored by their
// full path.
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/library.h>

#include <cstring>
#include <map>
#include <string>

namespace nuratest {

// Read-only view of a string owned elsewhere. Whether the pointer is null is the only state that
// canRead, canSeek, isClosed and getLength look at, so close turns them all at once.
class MemoryFileStream : public NURA::Common::IO::FileStream {
public:
    MemoryFileStream(const NURA::Common::BasicString<char>& name, const std::string* data)
        : m_data(data),
          m_name(name) {}
    ~MemoryFileStream() override { m_data = nullptr; }

    bool canRead() const override { return m_data != nullptr; }
    bool canWrite() const override { return false; }
    bool canSeek() const override { return m_data != nullptr; }
    bool isClosed() const override { return m_data == nullptr; }
    std::uint64_t getLength() const override { return m_data ? m_data->size() : 0; }
    std::uint64_t getPosition() const override { return m_position; }
    const NURA::Common::BasicString<char>& getName() const override { return m_name; }
    // Copies no more than the bytes left after the position, and returns 0 once the position is at
    // the end or the stream is closed. Example: with 10 bytes, position 8 and count 5, it copies 2
    // bytes and leaves the position at 10.
    std::uint64_t read(void* dst, std::uint64_t count) override {
        if (!m_data) return 0;
        const std::uint64_t left = m_data->size() - m_position;
        const std::uint64_t n = count < left ? count : left;
        if (n) std::memcpy(dst, m_data->data() + m_position, n);
        m_position += n;
        return n;
    }
    // Throws by pointer, as the library does everywhere; the catcher deletes the exception.
    void write(const void*, std::uint64_t) override {
        throw new NURA::Common::Exceptions::NotSupportedException("MemoryFileStream: read only");
    }
    // The target is measured from the position, from the length, or from 0 for any other origin.
    // Targets below 0 or past the length throw, while the end itself is allowed: with length 4,
    // seek(-1, SORIGIN_END) gives 3.
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override {
        const std::int64_t base = origin == SORIGIN_CURRENT ? std::int64_t(m_position)
                                  : origin == SORIGIN_END   ? std::int64_t(getLength())
                                                            : 0;
        const std::int64_t target = base + offset;
        if (target < 0 || target > std::int64_t(getLength()))
            throw new NURA::Common::Exceptions::ArgumentOutOfRangeException("out of range", "offset");
        m_position = std::uint64_t(target);
        return m_position;
    }
    void flush() override {}
    void close() override { m_data = nullptr; }

private:
    const std::string* m_data;
    std::uint64_t m_position = 0;
    NURA::Common::BasicString<char> m_name;
};

class MemoryFileSystem : public NURA::Common::IO::FileSystem {
public:
    // Storing under the full path lets add and a later open meet even when they spell the same
    // path differently. Adding a name again replaces its text.
    void add(const std::string& name, const std::string& text) { m_files[full(name)] = text; }

    // The exception carries both the name as asked and its full path. The stream points at the
    // map's string, which stays in place while other names are added, since std::map never moves
    // its elements.
    FileStreamPtr openFile(const NURA::Common::BasicString<char>& name) override {
        const std::string key = full(name.str());
        auto it = m_files.find(key);
        if (it == m_files.end()) throw new NURA::Common::IO::FileNotFoundException("File not found", name, key.c_str());
        ++m_opened;
        return FileStreamPtr(new (NURA::Common::Library::getTempAlloc()) MemoryFileStream(name, &it->second));
    }
    bool existsFile(const NURA::Common::BasicString<char>& name) override {
        return m_files.count(full(name.str())) != 0;
    }

    // Successful openFile calls only; a name that is not found does not count. The parser tests
    // use this to see how many files a parse read.
    unsigned int opened() const { return m_opened; }

private:
    // Completes the name through the base FileSystem, so a relative name is stored and looked up
    // under the same full path.
    std::string full(const std::string& name) const { return getFullPath(name.c_str()).str(); }

    std::map<std::string, std::string> m_files;
    unsigned int m_opened = 0;
};

}  // namespace nuratest
