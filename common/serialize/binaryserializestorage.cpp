// The binary serialize storage (format in serialize/binaryserializestorage.h).
//
// Reading trusts nothing in the stream: every read must deliver all its bytes
// ("unexpected end" otherwise), name indices are checked against the tables, the
// tables must lie inside the stream, and their counts are checked against the bytes
// left before anything is reserved, so a hostile stream ends in an exception and
// never in an allocation beyond what its own size justifies.
#include <nura/common/serialize/binaryserializestorage.h>

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>
#include <nura/common/library.h>

#include "common/serialize/utf16.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace NURA { namespace Common { namespace Serialize {

namespace {

// Source name given to every log message of open and the helpers it calls.
const char* const OpenFunction = "NURA::Common::Serialize::BinarySerializeStorage::open";

// Indexed by item tag, so its order follows the TAG_ values. Slot 0 stands for no item and is
// never read, as getTypeName only looks up tags 1 to 15.
const char* const TypeNames[16] = {nullptr,   "bool",    "uint08",      "int08",     "uint16",  "int16",
                                   "uint32",  "int32",   "uint64",      "int64",     "float32", "float64",
                                   "BString", "WString", "Class enter", "Class exit"};

// A name's length is a 16-bit field, so one name of at most 65535 bytes fits in a buffer of this
// size after compaction.
const unsigned int TableBufferSize = 65536;
// Byte offset inside the header of the 8-byte table offset that close patches.
const std::uint64_t TableOffsetField = 6;

// Exceptions in this file are thrown as pointers from new, so handlers catch a pointer.
[[noreturn]] void throwCorrupt(const char* message) { throw new SerializeException(message); }

[[noreturn]] void throwUnexpectedEnd() { throwCorrupt("The stream is corrupted. Unexpected end of the stream"); }

[[noreturn]] void throwTooLong(const char* what, std::size_t length) {
    throw new SerializeException(BasicString<char>("Cannot store ") + what + " of " +
                                 BasicString<char>(std::to_string(length)) + " characters, at most " +
                                 BasicString<char>(std::to_string(BinarySerializeStorage::MaxStringLength)) +
                                 " fit in the serialize storage");
}

// Unsigned integer of the same size, the carrier of the bytes.
template <std::size_t N>
struct Bits;
// Only these four sizes have a carrier, so a value of any other size does not compile in putValue
// or getValue.
template <>
struct Bits<1> {
    using Type = std::uint8_t;
};
template <>
struct Bits<2> {
    using Type = std::uint16_t;
};
template <>
struct Bits<4> {
    using Type = std::uint32_t;
};
template <>
struct Bits<8> {
    using Type = std::uint64_t;
};

// The value is copied into an unsigned integer so that floats can be swapped as bits. It is copied
// out with memcpy because destination has no alignment.
template <typename T>
void putValue(unsigned char* destination, T value, bool swap) {
    typename Bits<sizeof(T)>::Type bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (swap) bits = Platform::Endian::swap(bits);
    std::memcpy(destination, &bits, sizeof bits);
}

// Mirror of putValue: the bytes, swapped if needed, are copied into T, so a float comes back bit
// for bit.
template <typename T>
T getValue(const unsigned char* source, bool swap) {
    typename Bits<sizeof(T)>::Type bits;
    std::memcpy(&bits, source, sizeof bits);
    if (swap) bits = Platform::Endian::swap(bits);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Uses the storage's allocator when one is set, else a default STL allocator.
Memory::STLAllocator<char> containerAllocator(const SharedPtr<Memory::Allocator>& allocator) {
    return allocator ? Memory::STLAllocator<char>(allocator) : Memory::STLAllocator<char>();
}

// A block from `allocator` (the temporary allocator when null), given back on scope exit.
class ScratchBuffer {
public:
    // Without an allocator the temporary allocator is used, and without that one a plain nothrow
    // new. A null block from either throws before the object exists, so the destructor never sees
    // a null m_data.
    ScratchBuffer(const SharedPtr<Memory::Allocator>& allocator, unsigned int size)
        : m_allocator(allocator ? allocator : Library::getTempAlloc()) {
        m_data =
            static_cast<unsigned char*>(m_allocator ? m_allocator->allocate(size) : ::operator new(size, std::nothrow));
        if (!m_data) throw new Memory::OutOfMemoryException("No Memory available");
    }
    // Frees through the same path that allocated, which is why the allocator is kept.
    ~ScratchBuffer() {
        if (m_allocator)
            m_allocator->free(m_data);
        else
            ::operator delete(m_data);
    }
    // A copy would free the same block twice.
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    unsigned char* data() { return m_data; }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    unsigned char* m_data;
};

}  // namespace

// ---- positions ----------------------------------------------------------------

SerializeStorage::Position::~Position() = default;
SerializeStorage::~SerializeStorage() = default;
BinarySerializeStorage::BinaryPosition::~BinaryPosition() = default;

// A position of another kind, or null, is unequal. Two binary positions are equal when their
// stream offsets match, whichever storage made them.
bool BinarySerializeStorage::BinaryPosition::equals(const PositionPtr& other) const {
    const BinaryPosition* binary = dynamic_cast<const BinaryPosition*>(other.get());
    return binary && binary->m_offset == m_offset;
}

// ---- construction ---------------------------------------------------------------

BinarySerializeStorage::BinarySerializeStorage(SerializeMode mode, Platform::Endian::Endiness order)
    : m_mode(mode),
      m_orderByte(static_cast<unsigned char>(order)),
      // Decided on the byte the header stores, so that writer and reader agree.
      m_swap(m_orderByte != 1),
      m_instanceNames(containerAllocator(getAllocator())),
      m_typeNames(containerAllocator(getAllocator())),
      m_flags(FLAG_NAMES | FLAG_TAGS) {}

// The destructor does not call close. An output storage must be closed first, or its stream keeps
// a table offset of 0, which openForReading rejects.
BinarySerializeStorage::~BinarySerializeStorage() = default;

// Tags outside 1 to 15 are named with their number, as "unknown (200)".
BasicString<char> BinarySerializeStorage::getTypeName(unsigned int tag) {
    if (tag >= 1 && tag <= 15) return TypeNames[tag];
    return BasicString<char>("unknown (") + BasicString<char>(std::to_string(tag)) + ")";
}

void BinarySerializeStorage::setFlags(unsigned int flags) {
    // Flags go into the header at open and decide every item's layout, so they cannot change
    // mid-stream. For reading they are replaced by the header's flags anyway.
    if (m_stream)
        throw new Exceptions::InvalidStateException(
            "BinarySerializeStorage: The flags can only be chosen while no stream is open");
    // Only FLAG_NAMES and FLAG_TAGS are known bits; 0 is allowed and stores the bare values.
    if (flags & ~static_cast<unsigned int>(FLAG_NAMES | FLAG_TAGS))
        throw new Exceptions::ArgumentOutOfRangeException("BinarySerializeStorage: Unknown flags", "flags");
    m_flags = flags;
}

// ---- open and close ---------------------------------------------------------------

bool BinarySerializeStorage::open(IO::Stream* stream) {
    // An open stream is closed first, which for output writes its tables.
    if (m_stream) close();
    // Cleared so that indices of an earlier stream never resolve in this one.
    m_instanceNames.clear();
    m_typeNames.clear();
    if (!stream) {
        NURA_LOG(Debug::Error, OpenFunction, "No IO stream given to the serialize storage");
        return false;
    }
    try {
        // Only SMODE_OUTPUT writes; every other mode reads.
        return m_mode == SMODE_OUTPUT ? openForWriting(stream) : openForReading(stream);
    } catch (...) {
        // A throwing open leaves no stream behind, so the storage is not left half open.
        forgetStream();
        throw;
    }
}

bool BinarySerializeStorage::openForWriting(IO::Stream* stream) {
    if (!stream->canWrite()) {
        NURA_LOG(Debug::Error, OpenFunction, "IO stream has to be writable for an output serialize stream");
        return false;
    }
    // Seeking is needed because close goes back to patch the table offset into the header.
    if (!stream->canSeek()) {
        NURA_LOG(Debug::Error, OpenFunction, "IO stream has to be seekable for an output serialize stream");
        return false;
    }
    // The storage may start anywhere in the stream, and its header lies at m_base. The table
    // offset patched at close is an absolute stream position, so the storage must be read back
    // from the same place in its stream.
    m_base = stream->getPosition();
    m_stream = stream;
    // The header holds the magic byte, the order byte, a 32-bit version, the 64-bit table offset
    // and 32-bit flags, at offsets 0, 1, 2, 6 and 14.
    unsigned char header[HeaderSize];
    header[0] = Magic;
    header[1] = m_orderByte;
    putValue<std::uint32_t>(header + 2, FormatVersion, m_swap);
    // Zero until close writes the real offset; readers reject zero as a stream that was never
    // closed.
    putValue<std::uint64_t>(header + 6, 0, m_swap);
    putValue<std::uint32_t>(header + 14, m_flags, m_swap);
    // The header goes out in one write, and the items follow directly behind it.
    stream->write(header, HeaderSize);
    return true;
}

bool BinarySerializeStorage::openForReading(IO::Stream* stream) {
    if (!stream->canRead()) {
        NURA_LOG(Debug::Error, OpenFunction, "IO stream has to be readable for an input serialize stream");
        return false;
    }
    // Seeking is needed to jump to the tables at the end and back to the first item.
    if (!stream->canSeek()) {
        NURA_LOG(Debug::Error, OpenFunction, "IO stream has to be seekable for an input serialize stream");
        return false;
    }
    m_base = stream->getPosition();
    unsigned char header[HeaderSize];
    // The magic byte alone is read first, so a foreign stream is refused before more is read from
    // it.
    if (stream->read(header, 1) != 1 || header[0] != Magic) {
        NURA_LOG(Debug::Error, OpenFunction, "Wrong stream, this is no BinarySerializeStorage stream !");
        return false;
    }
    // A stream too short for its header is no storage stream either.
    if (stream->read(header + 1, HeaderSize - 1) != HeaderSize - 1) {
        NURA_LOG(Debug::Error, OpenFunction, "Wrong stream, this is no BinarySerializeStorage stream !");
        return false;
    }
    m_orderByte = header[1];
    // The same rule as in the constructor, applied to the stored byte, so reader and writer swap
    // alike.
    m_swap = m_orderByte != 1;
    if (m_swap)
        NURA_LOG(Debug::Warning, OpenFunction,
                 "PERFORMANCE WARNING: Stream stored has not the same endiness as the current system, byte swapping "
                 "enabled !");
    // Only the exact FormatVersion is accepted, older or newer alike.
    const std::uint32_t version = getValue<std::uint32_t>(header + 2, m_swap);
    if (version != FormatVersion) {
        NURA_LOG(
            Debug::Error, OpenFunction,
            BasicString<char>("The input stream has a wrong version for this serialize storage. We found version '") +
                BasicString<char>(std::to_string(version)) + "' but expected version '" + "3" + "'");
        return false;
    }
    // Set before the tables are read, because readLookupTables reads through m_stream; if it
    // throws, open forgets the stream again.
    m_stream = stream;
    readLookupTables(getValue<std::uint64_t>(header + 6, m_swap));
    // The stream's own flags replace the ones set on this object, so items are read in the layout
    // they were written with.
    m_flags = getValue<std::uint32_t>(header + 14, m_swap);
    // The tables sit after the items, so the stream returns to the first item right behind the
    // header.
    stream->seek(static_cast<std::int64_t>(m_base + HeaderSize), IO::Stream::SORIGIN_BEGIN);
    return true;
}

void BinarySerializeStorage::readLookupTables(std::uint64_t tableOffset) {
    const std::uint64_t length = m_stream->getLength();
    // The tables follow the header; an offset inside the header or past the end
    // points at no table.
    if (tableOffset == 0 || tableOffset < m_base + HeaderSize || tableOffset > length)
        throwCorrupt("Stream is corrupted, no lookup table stored in the stream");
    // Items end where the tables begin; from here on peekItemType reports no item.
    m_itemsEnd = tableOffset;
    m_stream->seek(static_cast<std::int64_t>(tableOffset), IO::Stream::SORIGIN_BEGIN);

    // The tables are read through one buffer; a name (at most 65535 bytes) always
    // fits in it whole.
    ScratchBuffer buffer(getAllocator(), TableBufferSize);
    std::uint64_t remaining = length - tableOffset;  // bytes of the stream not yet in the buffer
    unsigned int position = 0, fill = 0;
    // Makes at least count bytes readable at position. The unread rest is moved to the front, and
    // the buffer is topped up from the stream, never beyond the bytes left. With fill 65536 and
    // position 65530, asking for 2 returns at once; asking for 100 moves 6 bytes down and reads up
    // to 65530 more.
    auto available = [&](unsigned int count) {
        if (fill - position >= count) return true;
        std::memmove(buffer.data(), buffer.data() + position, fill - position);
        fill -= position;
        position = 0;
        const std::uint64_t wanted = std::min<std::uint64_t>(TableBufferSize - fill, remaining);
        if (wanted) {
            const std::uint64_t got = m_stream->read(buffer.data() + fill, wanted);
            fill += static_cast<unsigned int>(got);
            // A short read means the stream ended early: nothing more is requested, and the caller
            // sees false.
            remaining = got < wanted ? 0 : remaining - got;
        }
        return fill - position >= count;
    };
    // Each table is a 32-bit count followed by the names, each a 16-bit length and its bytes.
    auto readTable = [&](NameTable& table, const char* corruptMessage) {
        if (!available(4)) throwCorrupt(corruptMessage);
        const std::uint32_t count = getValue<std::uint32_t>(buffer.data() + position, m_swap);
        position += 4;
        // Every name takes at least its 2-byte length.
        if (count > (remaining + (fill - position)) / 2) throwCorrupt(corruptMessage);
        // A count the remaining bytes could not hold, such as more than 5 with 10 bytes left, has
        // been refused before this loop stores any name.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!available(2)) throwCorrupt(corruptMessage);
            const std::uint16_t size = getValue<std::uint16_t>(buffer.data() + position, m_swap);
            position += 2;
            if (!available(size)) throwCorrupt(corruptMessage);
            // The name is copied out because the buffer is reused for the next bytes.
            table.names.emplace_back(reinterpret_cast<const char*>(buffer.data() + position), size);
            position += size;
        }
    };
    // Instance names first, then type names, the order in which close writes them.
    readTable(m_instanceNames, "The stream is corrupted. The instance name lookup table is not valid");
    readTable(m_typeNames, "The stream is corrupted. The type name lookup table is not valid");
}

void BinarySerializeStorage::close() {
    // Closing a closed storage does nothing.
    if (!m_stream) return;
    // A reading storage just lets go of the stream; nothing is written.
    if (m_mode != SMODE_OUTPUT) {
        forgetStream();
        return;
    }
    // Clears m_stream on every exit, also when a write throws, so a failed close does not leave
    // the storage open.
    struct Forget {
        BinarySerializeStorage* storage;
        ~Forget() { storage->m_stream = nullptr; }
    } forget{this};
    // The current position marks the end of the items, where the tables go.
    const std::uint64_t tableOffset = m_stream->getPosition();
    writeLookupTable(m_instanceNames);
    writeLookupTable(m_typeNames);
    // The header field is patched in place at m_base.
    m_stream->seek(static_cast<std::int64_t>(m_base + TableOffsetField), IO::Stream::SORIGIN_BEGIN);
    unsigned char field[8];
    putValue<std::uint64_t>(field, tableOffset, m_swap);
    m_stream->write(field, sizeof field);
    // Back to the end, so the stream stands after the tables.
    m_stream->seek(0, IO::Stream::SORIGIN_END);
}

// Writes a table in the layout readLookupTables reads.
void BinarySerializeStorage::writeLookupTable(const NameTable& table) {
    // Names are collected in a buffer and written in large pieces.
    ScratchBuffer buffer(getAllocator(), TableBufferSize);
    unsigned int fill = 0;
    auto put = [&](const void* data, unsigned int size) {
        // A piece that would overflow the buffer first flushes what is buffered.
        if (fill + size > TableBufferSize) {
            m_stream->write(buffer.data(), fill);
            fill = 0;
        }
        std::memcpy(buffer.data() + fill, data, size);
        fill += size;
    };
    unsigned char number[4];
    putValue<std::uint32_t>(number, static_cast<std::uint32_t>(table.names.size()), m_swap);
    put(number, 4);
    for (const BasicString<char>& name : table.names) {
        // Lengths were checked when the names were entered.
        putValue<std::uint16_t>(number, static_cast<std::uint16_t>(name.size()), m_swap);
        put(number, 2);
        put(name.data(), static_cast<unsigned int>(name.size()));
    }
    // Writes the last, partly filled buffer.
    if (fill) m_stream->write(buffer.data(), fill);
}

// Only the pointer is dropped; no tables are written.
void BinarySerializeStorage::forgetStream() { m_stream = nullptr; }

// ---- positions --------------------------------------------------------------------

SerializeStorage::PositionPtr BinarySerializeStorage::getPosition() {
    if (!m_stream) throw new Exceptions::InvalidStateException("BinarySerializeStorage: No stream is open");
    // The position object is allocated from the storage's allocator, or from the temporary one
    // when none is set.
    const SharedPtr<Memory::Allocator>& allocator = getAllocator() ? getAllocator() : Library::getTempAlloc();
    // Records the absolute stream offset.
    return PositionPtr(new (allocator) BinaryPosition(m_stream->getPosition()));
}

void BinarySerializeStorage::setPosition(const PositionPtr& position) {
    if (!m_stream) throw new Exceptions::InvalidStateException("BinarySerializeStorage: No stream is open");
    // Positions made by other storage kinds are refused.
    const BinaryPosition* binary = dynamic_cast<const BinaryPosition*>(position.get());
    if (!binary)
        throw new Exceptions::ArgumentException("BinarySerializeStorage: The position is not a binary storage position",
                                                "position");
    // The offset is not checked against the items; reading resumes wherever it points.
    m_stream->seek(static_cast<std::int64_t>(binary->getOffset()), IO::Stream::SORIGIN_BEGIN);
}

// ---- writing ----------------------------------------------------------------------

inline void BinarySerializeStorage::requireStream(bool writing) const {
    // Writing needs an open output storage; reading needs an open storage of any other mode.
    if (m_stream && writing == (m_mode == SMODE_OUTPUT)) return;
    failWithoutStream(writing);
}

void BinarySerializeStorage::failWithoutStream(bool writing) const {
    // The two causes are told apart: no stream at all, or one open in the other mode.
    if (!m_stream) throw new Exceptions::InvalidStateException("BinarySerializeStorage: No stream is open");
    // Open, in the other mode.
    throw new Exceptions::InvalidStateException(writing ? "BinarySerializeStorage: The storage is open for reading"
                                                        : "BinarySerializeStorage: The storage is open for writing");
}

// Whether the text at `text` is still the name of `recent`, compared inline:
// names are short, and the text is read no further than it matches.
inline bool BinarySerializeStorage::sameName(const char* text, const RecentName& recent) {
    const char* stored = recent.stored;
    // Walks both strings while they agree. They match only if both end together, so stored "pos"
    // against "position" fails.
    while (*stored && *stored == *text) {
        ++stored;
        ++text;
    }
    return *stored == *text;
}

// Inline (the definition is private to this file): every item comes here.
inline unsigned int BinarySerializeStorage::nameIndex(NameTable& table, const char* name, const char* what) {
    // A null name is stored as the empty name, so null and "" share one index.
    const char* text = name ? name : "";
    // Literals lie packed next to each other: the address is mixed before it
    // picks a slot, so that neighbours do not share one.
    const std::uint64_t mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text)) * 0x9E3779B97F4A7C15ull;
    // The top six bits of the mixed address choose one of 64 recent slots.
    RecentName& recent = table.recent[mixed >> 58];
    // The text at the address may have changed since: it must still be the stored name.
    if (recent.key == text && sameName(text, recent)) return recent.index;
    return lookUpName(table, text, recent, what);
}

// Indices are handed out in order of first use: "a", "b", "a" get 0, 1, 0.
unsigned int BinarySerializeStorage::lookUpName(NameTable& table, const char* text, RecentName& recent,
                                                const char* what) {
    const std::string_view key(text);
    unsigned int index = 0;
    auto found = table.index.find(key);
    if (found != table.index.end()) {
        index = found->second;
    } else {
        // An over-long name throws before the table changes.
        if (key.size() > MaxStringLength) throwTooLong(what, key.size());
        index = static_cast<unsigned int>(table.names.size());
        table.names.emplace_back(key.data(), key.size());
        const BasicString<char>& stored = table.names.back();
        // The map is keyed by a view of the stored copy, not of the caller's text, which may
        // change later.
        table.index.emplace(std::string_view(stored.data(), stored.size()), index);
    }
    const BasicString<char>& stored = table.names[index];
    // The slot is refreshed with the caller's address for the next call.
    recent = RecentName{text, stored.c_str(), index};
    return index;
}

// Builds the item prefix: a tag byte when FLAG_TAGS is set, then the 4-byte instance-name index
// when FLAG_NAMES is set, except for class exit. The returned size is 5 with both flags, 1 with
// tags only, 4 with names only and 0 with none.
inline unsigned int BinarySerializeStorage::itemHeader(unsigned char* header, unsigned char tag, const char* name) {
    unsigned int size = 0;
    if (m_flags & FLAG_TAGS) header[size++] = tag;
    if ((m_flags & FLAG_NAMES) && tag != TAG_CLASS_EXIT) {
        putValue<std::uint32_t>(header + size, nameIndex(m_instanceNames, name, "a name"), m_swap);
        size += 4;
    }
    return size;
}

template <typename T>
void BinarySerializeStorage::writeScalar(unsigned char tag, const char* name, T value) {
    requireStream(true);
    // Room for the largest header and the value, so every scalar goes out in one write.
    unsigned char item[1 + 4 + sizeof(T)];
    unsigned int size = itemHeader(item, tag, name);
    putValue<T>(item + size, value, m_swap);
    m_stream->write(item, size + sizeof(T));
}

void BinarySerializeStorage::writeBool(const char* name, bool value) {
    // Stored as one byte, 1 or 0.
    writeScalar<std::uint8_t>(TAG_BOOL, name, value ? 1 : 0);
}
void BinarySerializeStorage::writeUInt08(const char* name, unsigned char value) {
    writeScalar(TAG_UINT08, name, value);
}
void BinarySerializeStorage::writeInt08(const char* name, signed char value) { writeScalar(TAG_INT08, name, value); }
void BinarySerializeStorage::writeUInt16(const char* name, unsigned short value) {
    writeScalar(TAG_UINT16, name, value);
}
void BinarySerializeStorage::writeInt16(const char* name, short value) { writeScalar(TAG_INT16, name, value); }
void BinarySerializeStorage::writeUInt32(const char* name, unsigned int value) { writeScalar(TAG_UINT32, name, value); }
void BinarySerializeStorage::writeInt32(const char* name, int value) { writeScalar(TAG_INT32, name, value); }
void BinarySerializeStorage::writeUInt64(const char* name, unsigned long long value) {
    writeScalar(TAG_UINT64, name, value);
}
void BinarySerializeStorage::writeInt64(const char* name, long long value) { writeScalar(TAG_INT64, name, value); }
void BinarySerializeStorage::writeFloat32(const char* name, float value) { writeScalar(TAG_FLOAT32, name, value); }
void BinarySerializeStorage::writeFloat64(const char* name, double value) { writeScalar(TAG_FLOAT64, name, value); }

void BinarySerializeStorage::writeBString(const char* name, const BasicString<char>& value) {
    requireStream(true);
    // Checked before the header is built, so a refused string adds no name to the table.
    if (value.size() > MaxStringLength) throwTooLong("a string", value.size());
    // A short string goes to the stream in one piece with its header.
    unsigned char item[1 + 4 + 2 + 120];
    unsigned int size = itemHeader(item, TAG_BSTRING, name);
    putValue<std::uint16_t>(item + size, static_cast<std::uint16_t>(value.size()), m_swap);
    size += 2;
    // The free room is 127 bytes minus the header and length. A string of up to 120 bytes is one
    // write with both flags, and up to 125 with no flags.
    if (value.size() <= sizeof item - size) {
        std::memcpy(item + size, value.data(), value.size());
        m_stream->write(item, size + value.size());
        return;
    }
    // A longer string goes out as the header, then its bytes.
    m_stream->write(item, size);
    m_stream->write(value.data(), value.size());
}

template <typename String>
void BinarySerializeStorage::writeUnits(const char* name, const String& value) {
    requireStream(true);
    // First pass: the count of UTF-16 units, and whether every character has one.
    std::uint64_t units = 0;
    // countUnits fails for a character beyond U+10FFFF, which UTF-16 cannot hold; nothing has been
    // written at that point.
    if (!Utf16::countUnits(value.data(), value.size(), units))
        throw new SerializeException("Cannot store a wide string holding a character beyond U+10FFFF as UTF-16");
    // The limit counts UTF-16 units, and a character above U+FFFF takes two.
    if (units > MaxStringLength) throwTooLong("a wide string", static_cast<std::size_t>(units));
    // The header and the units go out through one buffer: a short string is
    // one write.
    unsigned char chunk[1024];
    unsigned int fill = itemHeader(chunk, TAG_WSTRING, name);
    putValue<std::uint16_t>(chunk + fill, static_cast<std::uint16_t>(units), m_swap);
    fill += 2;
    Utf16::forEachUnit(value.data(), value.size(), [&](std::uint16_t unit) {
        // The chunk is flushed when fewer than 2 bytes are free, so the header and the first units
        // share the first write.
        if (fill > sizeof chunk - 2) {
            m_stream->write(chunk, fill);
            fill = 0;
        }
        putValue<std::uint16_t>(chunk + fill, unit, m_swap);
        fill += 2;
    });
    if (fill) m_stream->write(chunk, fill);
}

void BinarySerializeStorage::writeWString(const char* name, const BasicString<wchar_t>& value) {
    writeUnits(name, value);
}
void BinarySerializeStorage::writeUtf16(const char* name, const BasicString<char16_t>& value) {
    writeUnits(name, value);
}

// The type names are entered before the item is built, and each null type name becomes the empty
// name.
void BinarySerializeStorage::writeClassEnter(const char* name, const char* typeName, const char* secondTypeName,
                                             unsigned int value) {
    requireStream(true);
    const unsigned int first = nameIndex(m_typeNames, typeName, "a type name");
    const unsigned int second = nameIndex(m_typeNames, secondTypeName, "a type name");
    // Room for the largest header plus three 32-bit fields: the first type index, the second type
    // index and the value.
    unsigned char item[1 + 4 + 12];
    unsigned int size = itemHeader(item, TAG_CLASS_ENTER, name);
    putValue<std::uint32_t>(item + size, first, m_swap);
    putValue<std::uint32_t>(item + size + 4, second, m_swap);
    putValue<std::uint32_t>(item + size + 8, value, m_swap);
    m_stream->write(item, size + 12);
}

void BinarySerializeStorage::writeClassExit() {
    requireStream(true);
    // Without FLAG_TAGS a class exit writes nothing, and readClassExit reads nothing.
    if (m_flags & FLAG_TAGS) {
        const unsigned char tag = TAG_CLASS_EXIT;
        m_stream->write(&tag, 1);
    }
}

// ---- reading ----------------------------------------------------------------------

void BinarySerializeStorage::readRaw(void* destination, std::uint64_t count) {
    // A zero count reads nothing; any short read throws the unexpected-end exception.
    if (count && m_stream->read(destination, count) != count) throwUnexpectedEnd();
}

void BinarySerializeStorage::beginRead(unsigned char expected, const char*& name) {
    requireStream(false);
    // Without FLAG_TAGS the item type cannot be checked, and the bytes are taken as what the
    // caller expects.
    if (m_flags & FLAG_TAGS) {
        unsigned char tag = 0;
        readRaw(&tag, 1);
        // The tag byte is consumed even when it does not match. Reading int32 at a float32 item
        // reports "Expected an item of type: 'int32' but found an item of type: 'float32'".
        if (tag != expected) {
            const BasicString<char> found = getTypeName(tag);
            const BasicString<char> wanted = getTypeName(expected);
            throw new TypeMismatchException(BasicString<char>("Expected an item of type: '") + wanted +
                                                "' but found an item of type: '" + found + "'",
                                            found, wanted);
        }
    }
    // name stays null when no names are stored, and for class exits.
    name = nullptr;
    if ((m_flags & FLAG_NAMES) && expected != TAG_CLASS_EXIT) {
        unsigned char field[4];
        readRaw(field, 4);
        const std::uint32_t index = getValue<std::uint32_t>(field, m_swap);
        // An index past the table is refused before it is used.
        if (index >= m_instanceNames.names.size())
            throwCorrupt("The stream is corrupted. The instance name lookup table is not valid");
        // The pointer points into the instance table and stays valid until the next open clears
        // the tables.
        name = m_instanceNames.names[index].c_str();
    }
}

template <typename T>
void BinarySerializeStorage::readScalar(unsigned char tag, const char*& name, T& value) {
    beginRead(tag, name);
    unsigned char payload[sizeof(T)];
    readRaw(payload, sizeof payload);
    value = getValue<T>(payload, m_swap);
}

// Any nonzero byte reads as true.
void BinarySerializeStorage::readBool(const char*& name, bool& value) {
    std::uint8_t byte = 0;
    readScalar(TAG_BOOL, name, byte);
    value = byte != 0;
}
void BinarySerializeStorage::readUInt08(const char*& name, unsigned char& value) {
    readScalar(TAG_UINT08, name, value);
}
void BinarySerializeStorage::readInt08(const char*& name, signed char& value) { readScalar(TAG_INT08, name, value); }
void BinarySerializeStorage::readUInt16(const char*& name, unsigned short& value) {
    readScalar(TAG_UINT16, name, value);
}
void BinarySerializeStorage::readInt16(const char*& name, short& value) { readScalar(TAG_INT16, name, value); }
void BinarySerializeStorage::readUInt32(const char*& name, unsigned int& value) { readScalar(TAG_UINT32, name, value); }
void BinarySerializeStorage::readInt32(const char*& name, int& value) { readScalar(TAG_INT32, name, value); }
void BinarySerializeStorage::readUInt64(const char*& name, unsigned long long& value) {
    readScalar(TAG_UINT64, name, value);
}
void BinarySerializeStorage::readInt64(const char*& name, long long& value) { readScalar(TAG_INT64, name, value); }
void BinarySerializeStorage::readFloat32(const char*& name, float& value) { readScalar(TAG_FLOAT32, name, value); }
void BinarySerializeStorage::readFloat64(const char*& name, double& value) { readScalar(TAG_FLOAT64, name, value); }

void BinarySerializeStorage::readBString(const char*& name, BasicString<char>& value) {
    unsigned short count = 0;
    // The 16-bit length is read as the scalar of the string item, so the allocation is at most
    // 65535 bytes.
    readScalar(TAG_BSTRING, name, count);
    // The bytes land in a new string, and value is replaced only once all of them have arrived, so
    // a failed read leaves value unchanged.
    BasicString<char> text(count, '\0');
    readRaw(&text[0], count);
    value.swap(text);
}

template <typename String>
void BinarySerializeStorage::readUnits(const char*& name, String& value) {
    unsigned short count = 0;
    // count is the number of UTF-16 units, so the reservation below is bounded by the 16-bit
    // field.
    readScalar(TAG_WSTRING, name, count);
    String text;
    text.reserve(count);
    // Read in pieces; a high surrogate at the end of a piece waits for the next.
    unsigned char chunk[1024];
    Utf16::UnitReader<String> reader;
    unsigned int left = count;
    while (left) {
        // At most 512 units per read.
        const unsigned int units = std::min<unsigned int>(left, sizeof chunk / 2);
        readRaw(chunk, units * 2);
        left -= units;
        for (unsigned int i = 0; i < units; ++i) reader.put(text, getValue<std::uint16_t>(chunk + 2 * i, m_swap));
    }
    reader.finish(text);
    // Replaced only after every unit was read, as in readBString.
    value.swap(text);
}

void BinarySerializeStorage::readWString(const char*& name, BasicString<wchar_t>& value) { readUnits(name, value); }
void BinarySerializeStorage::readUtf16(const char*& name, BasicString<char16_t>& value) { readUnits(name, value); }

// Reads one 32-bit type index and resolves it against the type table, refusing an index past its
// end.
const char* BinarySerializeStorage::readTypeName() {
    unsigned char field[4];
    readRaw(field, 4);
    const std::uint32_t index = getValue<std::uint32_t>(field, m_swap);
    if (index >= m_typeNames.names.size())
        throwCorrupt("The stream is corrupted. The type name lookup table is not valid");
    return m_typeNames.names[index].c_str();
}

void BinarySerializeStorage::readClassEnter(const char*& name, const char*& typeName, const char*& secondTypeName,
                                            unsigned int& value) {
    beginRead(TAG_CLASS_ENTER, name);
    const char* first = readTypeName();
    const char* second = readTypeName();
    unsigned char field[4];
    readRaw(field, 4);
    // The outputs are assigned only after all reads succeed; name is already set by beginRead.
    typeName = first;
    secondTypeName = second;
    value = getValue<std::uint32_t>(field, m_swap);
}

// The exit item has no name.
void BinarySerializeStorage::readClassExit() {
    const char* name = nullptr;
    beginRead(TAG_CLASS_EXIT, name);
}

unsigned char BinarySerializeStorage::peekItemType() {
    requireStream(false);
    unsigned char tag = 0;
    // Returns 0 at the tables or at the stream's end. Otherwise the tag byte is read and stepped
    // back over, so nothing is consumed; without FLAG_TAGS that byte is not a tag.
    if (m_stream->getPosition() >= m_itemsEnd || m_stream->read(&tag, 1) != 1) return 0;
    m_stream->seek(-1, IO::Stream::SORIGIN_CURRENT);
    return tag;
}

// Skips one item by reading it into a throwaway value, and tag receives its type.
void BinarySerializeStorage::skipItem(const char*& name, unsigned int& tag) {
    requireStream(false);
    // Without tags an item's type, and so its size, cannot be known.
    if (!(m_flags & FLAG_TAGS))
        throw new Exceptions::NotSupportedException(
            "BinarySerializeStorage: Items can only be skipped in a stream that stores their types");
    tag = peekItemType();
    switch (tag) {
    case TAG_BOOL: {
        bool v;
        readBool(name, v);
        break;
    }
    case TAG_UINT08: {
        unsigned char v;
        readUInt08(name, v);
        break;
    }
    case TAG_INT08: {
        signed char v;
        readInt08(name, v);
        break;
    }
    case TAG_UINT16: {
        unsigned short v;
        readUInt16(name, v);
        break;
    }
    case TAG_INT16: {
        short v;
        readInt16(name, v);
        break;
    }
    case TAG_UINT32: {
        unsigned int v;
        readUInt32(name, v);
        break;
    }
    case TAG_INT32: {
        int v;
        readInt32(name, v);
        break;
    }
    case TAG_UINT64: {
        unsigned long long v;
        readUInt64(name, v);
        break;
    }
    case TAG_INT64: {
        long long v;
        readInt64(name, v);
        break;
    }
    case TAG_FLOAT32: {
        float v;
        readFloat32(name, v);
        break;
    }
    case TAG_FLOAT64: {
        double v;
        readFloat64(name, v);
        break;
    }
    case TAG_BSTRING: {
        BasicString<char> v;
        readBString(name, v);
        break;
    }
    case TAG_WSTRING: {
        BasicString<wchar_t> v;
        readWString(name, v);
        break;
    }
    // Skipping a class enter consumes only that item. Its members and the class exit come as
    // further items and need further calls.
    case TAG_CLASS_ENTER: {
        const char* first = nullptr;
        const char* second = nullptr;
        unsigned int v;
        readClassEnter(name, first, second, v);
        break;
    }
    case TAG_CLASS_EXIT:
        // A class exit has no name.
        name = nullptr;
        readClassExit();
        break;
    default:
        // Also the end of the items (tag 0): nothing was consumed.
        if (m_stream->getPosition() >= m_itemsEnd) throwUnexpectedEnd();
        // Any other tag, including 0 found before the end of the items, is reported as corrupt.
        throw new SerializeException(BasicString<char>("The stream is corrupted. Unknown item type: '") +
                                     getTypeName(tag) + "'");
    }
}

}}}  // namespace NURA::Common::Serialize
