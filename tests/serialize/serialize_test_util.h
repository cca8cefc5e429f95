#pragma once
// Helpers of the serialize tests: memory streams from and to byte vectors, a
// stream with chosen capabilities, and a log dispatcher that keeps what it is told.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace serializetest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes contents(NURA::Common::IO::Stream& stream) {
    const std::uint64_t position = stream.getPosition();
    Bytes bytes(static_cast<std::size_t>(stream.getLength()));
    stream.seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
    if (!bytes.empty()) stream.read(bytes.data(), bytes.size());
    stream.seek(static_cast<std::int64_t>(position), NURA::Common::IO::Stream::SORIGIN_BEGIN);
    return bytes;
}

inline void fill(NURA::Common::Memory::MemoryStream& stream, const Bytes& bytes) {
    stream.open();
    if (!bytes.empty()) stream.write(bytes.data(), bytes.size());
    stream.seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
}

// A memory stream that claims only the capabilities it is given.
class LimitedStream : public NURA::Common::Memory::MemoryStream {
public:
    LimitedStream(bool read, bool write, bool seek)
        : MemoryStream("limited", 64),
          m_read(read),
          m_write(write),
          m_seek(seek) {}
    bool canRead() const override { return m_read; }
    bool canWrite() const override { return m_write; }
    bool canSeek() const override { return m_seek; }

private:
    bool m_read, m_write, m_seek;
};

class LogCapture : public NURA::Common::Debug::LogDispatcher {
public:
    LogCapture() {
        NURA::Common::Library::getLogManager()->registerLogDispatcher(
            NURA::Common::Debug::Warning | NURA::Common::Debug::Error, this, false);
    }
    ~LogCapture() override {
        if (NURA::Common::Library::getLogManager())
            NURA::Common::Library::getLogManager()->removeLogDispatcher(
                NURA::Common::Debug::Warning | NURA::Common::Debug::Error, this);
    }
    void dispatchLog(const NURA::Common::Debug::LogEntry& entry) override {
        entries.push_back({entry.type, entry.message.str()});
        functions.push_back(entry.function.str());
        files.push_back(entry.file.str());
    }
    std::vector<std::pair<unsigned int, std::string>> entries;
    std::vector<std::string> functions;
    std::vector<std::string> files;
};

// Runs `body` and returns the exception it throws (null if none); the caller deletes it.
template <typename Body>
NURA::Common::Exceptions::Exception* thrownBy(Body body) {
    try {
        body();
    } catch (NURA::Common::Exceptions::Exception* e) {
        return e;
    }
    return nullptr;
}

}  // namespace serializetest
