// SectionedStream: a read-only window onto another stream.
#include <nura/common/io/sectionedstream.h>

#include <nura/common/exceptions/exception.h>

namespace NURA { namespace Common { namespace IO {

// An end below start is raised to start, giving an empty section. m_current is an absolute
// position in the underlying stream, not an offset within the section.
SectionedStream::SectionedStream(const BasicString<char>& name, Stream* underlying, std::uint64_t start,
                                 std::uint64_t end, bool trustPosition)
    : m_name(name),
      m_underlying(underlying),
      m_start(start),
      m_end(end < start ? start : end),
      m_current(start),
      m_trustPosition(trustPosition) {
    // A section that trusts the stream's position must start with the stream at
    // its first byte, or its first read would take whatever lies there.
    if (m_trustPosition && m_underlying != nullptr)
        m_underlying->seek(static_cast<std::int64_t>(m_start), SORIGIN_BEGIN);
}

SectionedStream::~SectionedStream() = default;

bool SectionedStream::canRead() const { return m_underlying != nullptr && m_underlying->canRead(); }
bool SectionedStream::canSeek() const { return m_underlying != nullptr && m_underlying->canSeek(); }
// A section with no underlying stream reports itself as closed and as neither readable nor
// seekable.
bool SectionedStream::isClosed() const { return m_underlying == nullptr || m_underlying->isClosed(); }

std::uint64_t SectionedStream::read(void* dst, std::uint64_t count) {
    if (m_underlying == nullptr)
        throw new Exceptions::InvalidStateException("SectionedStream: Cannot read on closed streams.");
    // Seek and read keep m_current within [m_start, m_end], so this subtraction cannot wrap.
    const std::uint64_t left = m_end - m_current;
    const std::uint64_t want = count < left ? count : left;
    if (want == 0) return 0;
    // Without trusted positioning, other users may have moved the underlying stream, so every read
    // seeks back to m_current first. With it, reads depend on the seek made by the constructor and
    // by seek().
    if (!m_trustPosition) m_underlying->seek(static_cast<std::int64_t>(m_current), SORIGIN_BEGIN);
    std::uint64_t got = m_underlying->read(dst, want);
    // A read that claims more bytes than were asked for is clamped, so m_current never passes
    // m_end.
    if (got > want) got = want;
    m_current += got;
    return got;
}

void SectionedStream::write(const void*, std::uint64_t) {}

std::uint64_t SectionedStream::seek(std::int64_t offset, SeekOrigin origin) {
    std::uint64_t base;
    switch (origin) {
    case SORIGIN_CURRENT: base = m_current; break;
    case SORIGIN_END: base = m_end; break;
    case SORIGIN_BEGIN: base = m_start; break;
    default: throw new Exceptions::ArgumentOutOfRangeException("Seeks out of the range of the stream", "origin");
    }
    // start <= base + offset <= end, without overflow.
    bool inside;
    std::uint64_t target = 0;
    if (offset < 0) {
        // Negating offset directly would overflow at the most negative int64. This form gives the
        // magnitude safely, e.g. offset -5 becomes 4 + 1 = 5.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        // Compares the step back with the room left before m_start. For example, with start 100,
        // base 150 and offset -60, back is 60 and the room is 50, so the seek throws.
        inside = back <= base - m_start;
        if (inside) target = base - back;
    } else {
        const std::uint64_t forward = static_cast<std::uint64_t>(offset);
        inside = forward <= m_end - base;
        if (inside) target = base + forward;
    }
    if (!inside) throw new Exceptions::ArgumentOutOfRangeException("Seeks out of the range of the stream", "offset");
    m_current = target;
    if (m_underlying != nullptr) m_underlying->seek(static_cast<std::int64_t>(target), SORIGIN_BEGIN);
    // Returns the position relative to the section, e.g. target 130 with start 100 gives 30.
    return target - m_start;
}

}}}  // namespace NURA::Common::IO
