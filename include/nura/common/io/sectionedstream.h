#pragma once
// IO::SectionedStream: a read-only window [start, end) onto another stream, as
// handed out for the entries of a stream dictionary. The underlying stream is not
// owned and must outlive the section.
#include <nura/common/io/stream.h>

namespace NURA { namespace Common { namespace IO {

class NURA_API SectionedStream : public Stream {
public:
    // `start` and `end` are absolute offsets in `underlying`. Without
    // `trustPosition` every read first seeks the underlying stream to the
    // section's position, so several sections over one stream may be read in
    // turn; with it the section relies on nobody else moving the stream (it
    // moves the stream to `start` when made).
    SectionedStream(const BasicString<char>& name, Stream* underlying, std::uint64_t start, std::uint64_t end,
                    bool trustPosition);
    ~SectionedStream() override;

    bool canRead() const override;
    bool canWrite() const override { return false; }
    bool canSeek() const override;
    bool isClosed() const override;
    std::uint64_t getLength() const override { return m_end - m_start; }
    std::uint64_t getPosition() const override { return m_current - m_start; }
    const BasicString<char>& getName() const override { return m_name; }
    std::uint64_t read(void* dst, std::uint64_t count) override;
    // Sections are read-only: writing does nothing.
    void write(const void* src, std::uint64_t count) override;
    // ArgumentOutOfRangeException when the target lies outside the section.
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override;
    void flush() override {}
    // Lets go of the underlying stream (it is not closed).
    void close() override { m_underlying = nullptr; }

private:
    BasicString<char> m_name;
    Stream* m_underlying;
    std::uint64_t m_start;
    std::uint64_t m_end;
    std::uint64_t m_current;
    bool m_trustPosition;
};

}}}  // namespace NURA::Common::IO
