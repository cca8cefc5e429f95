// PackedStreamDictionary: named streams packed into one seekable stream (format in
// the header). Everything read from the stream is checked before it is used: no
// offset taken from the file leads a read outside the stream, and the size of the
// content table bounds what reading it may allocate.
#include <nura/common/io/packedstreamdictionary.h>

#include "common/io/io_internal.h"

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/bufferedstream.h>
#include <nura/common/io/sectionedstream.h>

namespace NURA { namespace Common { namespace IO {

namespace {

// These source names tag the log entries of each operation.
const char* const kOpen = "NURA::Common::IO::PackedStreamDictionary::open";
const char* const kAddStream = "NURA::Common::IO::PackedStreamDictionary::addStream";
const char* const kReadTable = "NURA::Common::IO::PackedStreamDictionary::readContentTable";
const char* const kReadValue = "NURA::Common::IO::PackedStreamDictionary::readFromStream";
const char* const kClear = "NURA::Common::IO::PackedStreamDictionary::clear";
const char* const kClose = "NURA::Common::IO::PackedStreamDictionary::close";

// This is the size of the buffer addStream copies through.
const unsigned int kCopyBufferSize = 65536;
// The smallest content table entry: name length, empty name, start, end.
const std::uint64_t kMinEntrySize = 4 + 8 + 8;

// Reads exactly `size` bytes, going on after short reads until the stream has
// nothing more.
bool readExact(Stream* stream, void* dst, std::uint64_t size) {
    char* out = static_cast<char*>(dst);
    std::uint64_t done = 0;
    while (done < size) {
        std::uint64_t got = stream->read(out + done, size - done);
        // A read returning 0 counts as end of stream and fails the whole request. Short reads are
        // fine: reads of 3 and then 2 bytes satisfy a request for 5.
        if (got == 0) return false;
        done += got;
    }
    return true;
}

// Reads one big-endian number of 1, 4 or 8 bytes.
template <typename T>
bool readFromStream(Stream* stream, T& value) {
    unsigned char bytes[sizeof(T)];
    if (!readExact(stream, bytes, sizeof(T))) {
        BasicString<char> text("Stream corrupted at position: ");
        text += Detail::decimal(stream->getPosition());
        // Failure is logged with the position reached and reported as false, never thrown.
        NURA_LOG(Debug::Error, kReadValue, text);
        return false;
    }
    T v = 0;
    // Bytes are shifted in from the most significant end, so 00 00 01 02 read as a uint32_t yields
    // 258.
    for (unsigned int i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | bytes[i]);
    value = v;
    return true;
}

// This is the inverse of readFromStream: 258 as a uint32_t is stored as 00 00 01 02.
template <typename T>
void putBigEndian(unsigned char* out, T value) {
    for (unsigned int i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <typename T>
void writeToStream(Stream* stream, T value) {
    unsigned char bytes[sizeof(T)];
    putBigEndian(bytes, value);
    // Writes at the host stream's current position, so callers seek first.
    stream->write(bytes, sizeof(T));
}

}  // namespace

StreamDictionary::~StreamDictionary() = default;

// No stream is attached until open(). A readBufferSize below 1 makes openStream return unbuffered
// sections.
PackedStreamDictionary::PackedStreamDictionary(bool sectionFlag, int readBufferSize)
    : m_stream(nullptr),
      m_dataEnd(0),
      m_base(0),
      m_dirty(false),
      m_readBufferSize(readBufferSize),
      m_sectionFlag(sectionFlag) {}

PackedStreamDictionary::~PackedStreamDictionary() {
    // A destructor must not throw; a table that cannot be written is lost here.
    // Callers who care call close() themselves.
    try {
        close();
    } catch (Exceptions::Exception* e) {
        delete e;
        // The dictionary is left detached even though close did not finish.
        forget();
    } catch (...) {
        // A host stream may fail in its own way (or memory may run out): still
        // no exception leaves the destructor.
        forget();
    }
}

// Drops the dictionary's hold on the host stream without writing anything and without closing that
// stream.
void PackedStreamDictionary::forget() {
    m_stream = nullptr;
    m_name.clear();
    m_entries.clear();
    m_dirty = false;
}

bool PackedStreamDictionary::isWritable() const { return m_stream != nullptr && m_stream->canWrite(); }

// Also true when the host stream was closed underneath the dictionary.
bool PackedStreamDictionary::isClosed() const { return m_stream == nullptr || m_stream->isClosed(); }

bool PackedStreamDictionary::open(Stream* stream, bool createNew) {
    // Any dictionary already open is closed first, which may write its table. A non-empty stream
    // is read as an existing dictionary unless createNew is set; an empty stream, or createNew,
    // gets a fresh header. The dictionary starts at the stream's current position (m_base), and
    // the offsets stored in it are absolute positions in the host stream.
    close();
    if (stream == nullptr || !stream->canRead()) {
        NURA_LOG(Debug::Error, kOpen, "Underlying stream for packed dictionary must be readable");
        return false;
    }
    if (!stream->canSeek()) {
        NURA_LOG(Debug::Error, kOpen, "Underlying stream for packed dictionary must be seekable");
        return false;
    }
    try {
        const std::uint64_t length = stream->getLength();
        if (!createNew && length != 0) {
            // m_stream must be set before the table is read, since readContentTable works through
            // it.
            m_stream = stream;
            m_base = stream->getPosition();

            // The header layout from m_base is a magic byte, a 4-byte version, an 8-byte table
            // position and an 8-byte data end, all big-endian.
            std::uint8_t magic = 0;
            if (!readFromStream(stream, magic) || magic != MAGIC) {
                NURA_LOG(Debug::Error, kOpen, "Stream does not contain a PackedStreamDictionary");
                forget();
                return false;
            }
            std::uint32_t version = 0;
            if (!readFromStream(stream, version) || version != VERSION) {
                BasicString<char> text("Version mismatch for PackedStreamDictionary, expected: ");
                text += "1";
                text += " found: ";
                text += Detail::decimal(static_cast<std::uint64_t>(version));
                NURA_LOG(Debug::Error, kOpen, text);
                forget();
                return false;
            }
            std::uint64_t tablePosition = 0;
            // A table position of 0 is what a new header holds until close() writes the table, so
            // a dictionary that was never closed is refused here. Positions inside the header or
            // past the stream end are refused as well.
            if (!readFromStream(stream, tablePosition) || tablePosition == 0 || tablePosition < m_base + HEADER_SIZE ||
                tablePosition > length) {
                NURA_LOG(Debug::Error, kOpen, "Invalid table index position, stream corrupted or not closed properly!");
                forget();
                return false;
            }
            std::uint64_t dataEnd = 0;
            // The data end bounds every entry that readContentTable checks, so it is validated
            // before the table is read.
            if (!readFromStream(stream, dataEnd) || dataEnd == 0 || dataEnd < m_base + HEADER_SIZE ||
                dataEnd > length) {
                NURA_LOG(Debug::Error, kOpen, "Invalid data end position, stream corrupted or not closed properly!");
                forget();
                return false;
            }
            m_dataEnd = dataEnd;
            if (!readContentTable(tablePosition)) {
                NURA_LOG(Debug::Error, kOpen, "Cannot read content table");
                forget();
                return false;
            }
            m_dirty = false;
            m_name = stream->getName();
            return true;
        }

        // This point is reached with createNew set or with an empty stream.
        if (!stream->canWrite()) {
            NURA_LOG(Debug::Error, kOpen,
                     "Underlying stream for packed dictionary must be writable if createNew enabled");
            return false;
        }
        m_stream = stream;
        m_base = stream->getPosition();
        unsigned char header[HEADER_SIZE];
        header[0] = MAGIC;
        putBigEndian<std::uint32_t>(header + 1, VERSION);
        // The table position and data end start at 0, and close() fills them in.
        putBigEndian<std::uint64_t>(header + 5, 0);
        putBigEndian<std::uint64_t>(header + 13, 0);
        stream->write(header, HEADER_SIZE);
        m_dataEnd = m_base + HEADER_SIZE;
        m_entries.clear();
        // Marked dirty so that close() writes a table even when no stream is ever added.
        m_dirty = true;
        m_name = stream->getName();
        return true;
    } catch (...) {
        // The stream's own failures pass to the caller; the dictionary stays closed.
        forget();
        throw;
    }
}

bool PackedStreamDictionary::readContentTable(std::uint64_t tablePosition) {
    // Seeks to the table, reads the entry count, then reads each entry as name length, name bytes,
    // start and end. Any failure clears the entries read so far and returns false, so a partial
    // table is never kept.
    m_entries.clear();
    const std::uint64_t length = m_stream->getLength();
    // Both the returned and the reported position are compared, so a host stream that stops the
    // seek short is caught.
    if (tablePosition > length ||
        m_stream->seek(static_cast<std::int64_t>(tablePosition), Stream::SORIGIN_BEGIN) != tablePosition ||
        m_stream->getPosition() != tablePosition) {
        NURA_LOG(Debug::Error, kReadTable, "Stream is not long enough or malformed content table position !");
        return false;
    }
    // One buffer of MAX_NAME_LENGTH + 1 bytes is reused for every name and given back on every
    // exit path.
    Detail::ScopedBuffer name(Detail::bufferAllocator(*this), MAX_NAME_LENGTH + 1);

    std::uint32_t count = 0;
    if (!readFromStream(m_stream, count)) return false;
    // Every entry takes at least 20 bytes, so the stream's size bounds how many
    // entries a table can honestly claim (and what reading it may allocate).
    const std::uint64_t tableBytes = length - tablePosition - 4;
    if (count > tableBytes / kMinEntrySize) {
        NURA_LOG(Debug::Error, kReadTable, "Content table claims more entries than the stream holds");
        return false;
    }
    const std::uint64_t dataStart = m_base + HEADER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t nameLength = 0;
        if (!readFromStream(m_stream, nameLength)) {
            m_entries.clear();
            return false;
        }
        if (nameLength > MAX_NAME_LENGTH) {
            NURA_LOG(Debug::Error, kReadTable, "Content table entry name exceeds the maximum name length of 4096");
            m_entries.clear();
            return false;
        }
        if (!readExact(m_stream, name.get(), nameLength)) {
            BasicString<char> text("Stream corrupted at position: ");
            text += Detail::decimal(m_stream->getPosition());
            NURA_LOG(Debug::Error, kReadValue, text);
            m_entries.clear();
            return false;
        }
        std::uint64_t start = 0, end = 0;
        if (!readFromStream(m_stream, start) || !readFromStream(m_stream, end)) {
            m_entries.clear();
            return false;
        }
        BasicString<char> entryName(name.get(), nameLength);
        // Each range must lie within the data area, from just after the header to m_dataEnd. A
        // range may be empty, with start equal to end.
        if (start < dataStart || start > end || end > m_dataEnd) {
            NURA_LOG(Debug::Error, kReadTable, "Content table entry lies outside the data: " + entryName);
            m_entries.clear();
            return false;
        }
        // A name that appears twice rejects the whole table.
        if (!m_entries.emplace(entryName, Range(start, end)).second) {
            NURA_LOG(Debug::Error, kReadTable, "Content table lists a stream twice: " + entryName);
            m_entries.clear();
            return false;
        }
    }
    return true;
}

bool PackedStreamDictionary::addStream(Stream* source, const BasicString<char>& name) {
    // Appends the source's bytes at the data end and records the range they occupy; the table is
    // not written until close(). Failed checks are logged and return false, while exceptions from
    // the streams pass through.
    if (!isWritable()) {
        NURA_LOG(Debug::Error, kAddStream, "Method addStream requires that the underlying stream is writable");
        return false;
    }
    if (name.size() > MAX_NAME_LENGTH) {
        NURA_LOG(Debug::Error, kAddStream,
                 BasicString<char>("Stream name exceeds the maximum name length of the dictionary of ") + "4096");
        return false;
    }
    if (m_entries.find(name) != m_entries.end()) {
        NURA_LOG(Debug::Error, kAddStream, "Dictionary contains already a stream with name: " + name);
        return false;
    }
    if (source == nullptr || !source->canRead()) {
        NURA_LOG(Debug::Error, kAddStream, "Method addStream requires a readable source stream");
        return false;
    }
    // A seekable source is copied up to the length it has now, so a source that
    // grows while it is copied (the dictionary's own file, say) cannot keep the
    // copy going for ever; others are copied until they have nothing more.
    std::uint64_t limit = ~static_cast<std::uint64_t>(0);
    if (source->canSeek()) {
        // A seekable source is copied from its start, whatever its position was.
        source->seek(0, Stream::SORIGIN_BEGIN);
        limit = source->getLength();
    }
    // Writing from m_dataEnd overwrites any table an earlier close() wrote there. The table is
    // written again at the new data end when the dictionary is closed.
    m_stream->seek(static_cast<std::int64_t>(m_dataEnd), Stream::SORIGIN_BEGIN);
    Detail::ScopedBuffer buffer(Detail::bufferAllocator(*this), kCopyBufferSize);
    std::uint64_t copied = 0;
    while (copied < limit) {
        const std::uint64_t want = limit - copied < kCopyBufferSize ? limit - copied : kCopyBufferSize;
        std::uint64_t got = source->read(buffer.get(), want);
        if (got == 0) break;
        // A source reporting more bytes than asked is trimmed to the amount requested.
        if (got > want) got = want;
        m_stream->write(buffer.get(), got);
        copied += got;
    }
    // The range ends where writing stopped, so it holds exactly the bytes copied. For example,
    // with m_base 0 the data starts at 21, and a first 100-byte source gets the range 21 to 121.
    const std::uint64_t newEnd = m_stream->getPosition();
    m_entries.emplace(name, Range(m_dataEnd, newEnd));
    m_dataEnd = newEnd;
    m_dirty = true;
    return true;
}

Stream* PackedStreamDictionary::openStream(const BasicString<char>& name) {
    // Returns nullptr when no host stream is attached or the name is unknown. The section reads
    // the entry's range of the host stream. With a positive read buffer size, the section is
    // wrapped in a BufferedStream that shares ownership of it.
    if (m_stream == nullptr) return nullptr;
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return nullptr;
    SectionedStream* section =
        new (getAllocator()) SectionedStream(name, m_stream, it->second.first, it->second.second, m_sectionFlag);
    if (m_readBufferSize < 1) return section;
    SharedPtr<Stream, SimpleReferenceCount> owned(section);
    return new (getAllocator()) BufferedStream(owned, static_cast<unsigned int>(m_readBufferSize));
}

bool PackedStreamDictionary::existsStream(const BasicString<char>& name) {
    return m_entries.find(name) != m_entries.end();
}

bool PackedStreamDictionary::getEntryRange(const BasicString<char>& name, std::uint64_t& start,
                                           std::uint64_t& end) const {
    // The outputs are absolute positions in the host stream, and they are left untouched when the
    // name is unknown.
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return false;
    start = it->second.first;
    end = it->second.second;
    return true;
}

void PackedStreamDictionary::getStreamNames(Container::List<BasicString<char>>& names) {
    // Appends to names without clearing it first.
    for (const auto& entry : m_entries) names.push_back(entry.first);
}

void PackedStreamDictionary::clear() {
    // On a read-only stream the table on disk could never follow; keep both as
    // they are.
    if (!isWritable()) {
        NURA_LOG(Debug::Error, kClear, "Method clear requires that the underlying stream is writable");
        return;
    }
    // Only the bookkeeping is reset. The old bytes stay in the host stream until later adds and
    // the table written at close() overwrite them.
    m_dataEnd = m_base + HEADER_SIZE;
    m_entries.clear();
    m_dirty = true;
}

void PackedStreamDictionary::writeContentTable() {
    // Sizes that the format stores in 32 bits are checked before anything is
    // written; names are already limited to 4096 bytes by addStream.
    if (m_entries.size() > 0xFFFFFFFFu) {
        NURA_LOG(Debug::Error, kClose, "Too many streams for the content table");
        throw new IOException("PackedStreamDictionary: Too many streams for the content table");
    }
    std::uint64_t size = 4;
    for (const auto& entry : m_entries) size += 4 + entry.first.size() + 16;
    const SharedPtr<Memory::Allocator> allocator = Detail::bufferAllocator(*this);
    Container::Vector<unsigned char> table{Memory::STLAllocator<unsigned char>(allocator)};
    table.resize(static_cast<std::size_t>(size));
    unsigned char* out = table.data();
    putBigEndian<std::uint32_t>(out, static_cast<std::uint32_t>(m_entries.size()));
    out += 4;
    for (const auto& entry : m_entries) {
        putBigEndian<std::uint32_t>(out, static_cast<std::uint32_t>(entry.first.size()));
        out += 4;
        for (char c : entry.first) *out++ = static_cast<unsigned char>(c);
        putBigEndian<std::uint64_t>(out, entry.second.first);
        putBigEndian<std::uint64_t>(out + 8, entry.second.second);
        out += 16;
    }
    m_stream->seek(static_cast<std::int64_t>(m_dataEnd), Stream::SORIGIN_BEGIN);
    // The table position stored in the header is whatever the host stream reports after the seek.
    const std::uint64_t tablePosition = m_stream->getPosition();
    m_stream->write(table.data(), table.size());
    m_stream->seek(static_cast<std::int64_t>(m_base + 5), Stream::SORIGIN_BEGIN);
    writeToStream<std::uint64_t>(m_stream, tablePosition);
}

void PackedStreamDictionary::close() {
    // The table is written only when something changed, but the data end is always recorded at
    // m_base + 13. Either way the dictionary detaches afterwards, and the host stream itself is
    // not closed here.
    if (m_stream == nullptr) return;
    try {
        // A stream closed behind the dictionary's back takes no table.
        if (!m_stream->isClosed() && m_stream->canWrite()) {
            if (m_dirty) writeContentTable();
            m_stream->seek(static_cast<std::int64_t>(m_base + 13), Stream::SORIGIN_BEGIN);
            writeToStream<std::uint64_t>(m_stream, m_dataEnd);
        }
    } catch (...) {
        // On failure the dictionary still lets go of the stream before the exception passes on, so
        // a second close() does nothing.
        forget();
        throw;
    }
    forget();
}

}}}  // namespace NURA::Common::IO
