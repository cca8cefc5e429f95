#pragma once
// Serialize::BinarySerializeStorage: the compact binary serialize format. A fixed
// 18-byte header, items with an optional one-byte type tag and an optional 32-bit
// index into the instance-name table, and the name tables appended at the end when
// a writer is closed. Numbers are stored in the system's byte order (Endiness 1)
// or byte-reversed (any other value); the order byte in the header tells a reader
// which.
//
//   offset 0  magic 0x12          offset 6   table offset (64-bit, 0 until closed)
//   offset 1  byte order          offset 14  flags (32-bit)
//   offset 2  version 3 (32-bit)  offset 18  items ... then the lookup tables
//
// Flags: FLAG_NAMES - every item but "Class exit" carries a name index;
// FLAG_TAGS - every item starts with its tag. A new storage uses both (3).
// Strings, names and type names are stored with 16-bit counts; longer ones are
// refused with SerializeException before anything of the item is written.
// "WString" items hold UTF-16 and their counts are counts of 16-bit units. A
// BasicString<wchar_t> holds UTF-16 on Windows (16-bit wchar_t) and is stored unit
// for unit; on Linux (32-bit wchar_t) it holds one character per unit, characters
// above U+FFFF are stored as surrogate pairs and read back joined (units that pair
// with nothing are kept as they are). The stored bytes are the same on both
// systems. readUtf16 / writeUtf16 move the units as they are on every system.
//
// A storage and its stream are used by one thread at a time. The storage never
// closes the stream; close() a writer before its stream is read.
#include <nura/common/memory/stlallocator.h>
#include <nura/common/platform/endian.h>
#include <nura/common/serialize/serializestorage.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>

namespace NURA { namespace Common { namespace Serialize {

class NURA_API BinarySerializeStorage : public SerializeStorage {
public:
    // Item tags.
    enum ItemTag : unsigned char {
        TAG_BOOL = 1,
        TAG_UINT08 = 2,
        TAG_INT08 = 3,
        TAG_UINT16 = 4,
        TAG_INT16 = 5,
        TAG_UINT32 = 6,
        TAG_INT32 = 7,
        TAG_UINT64 = 8,
        TAG_INT64 = 9,
        TAG_FLOAT32 = 10,
        TAG_FLOAT64 = 11,
        TAG_BSTRING = 12,
        TAG_WSTRING = 13,
        TAG_CLASS_ENTER = 14,
        TAG_CLASS_EXIT = 15
    };

    enum Flags : unsigned int { FLAG_NAMES = 1, FLAG_TAGS = 2 };

    static const unsigned char Magic = 0x12;
    static const unsigned int FormatVersion = 3;
    static const unsigned int HeaderSize = 18;
    // Longest string, name or type name (in characters or UTF-16 units).
    static const unsigned int MaxStringLength = 65535;

    // The position of a binary storage: an absolute stream offset.
    class NURA_API BinaryPosition : public Position {
    public:
        explicit BinaryPosition(std::uint64_t offset) : m_offset(offset) {}
        ~BinaryPosition() override;
        // Equal when the other is a BinaryPosition with the same offset.
        bool equals(const PositionPtr& other) const override;
        std::uint64_t getOffset() const { return m_offset; }

    private:
        std::uint64_t m_offset;
    };

    // Flags start as FLAG_NAMES | FLAG_TAGS.
    BinarySerializeStorage(SerializeMode mode, Platform::Endian::Endiness order = Platform::Endian::SystemOrder);
    // Lets the stream go without finishing it: close() a writer first.
    ~BinarySerializeStorage() override;

    // The type name of a tag as messages use it ("uint32", "Class enter", ...);
    // "unknown (n)" for a value outside 1..15.
    static BasicString<char> getTypeName(unsigned int tag);

    PositionPtr getPosition() override;
    void setPosition(const PositionPtr& position) override;
    bool open(IO::Stream* stream) override;
    void close() override;
    // Needs a stream with tags (NotSupportedException otherwise). A tag outside
    // 1..15 throws SerializeException.
    void skipItem(const char*& name, unsigned int& tag) override;
    // 0 when no item follows (a reader's items end where its name tables begin).
    unsigned char peekItemType() override;

    void readClassEnter(const char*& name, const char*& typeName, const char*& secondTypeName,
                        unsigned int& value) override;
    void readClassExit() override;
    void readWString(const char*& name, BasicString<wchar_t>& value) override;
    void readBString(const char*& name, BasicString<char>& value) override;
    void readFloat64(const char*& name, double& value) override;
    void readFloat32(const char*& name, float& value) override;
    void readInt64(const char*& name, long long& value) override;
    void readUInt64(const char*& name, unsigned long long& value) override;
    void readInt32(const char*& name, int& value) override;
    void readUInt32(const char*& name, unsigned int& value) override;
    void readInt16(const char*& name, short& value) override;
    void readUInt16(const char*& name, unsigned short& value) override;
    void readInt08(const char*& name, signed char& value) override;
    void readUInt08(const char*& name, unsigned char& value) override;
    void readBool(const char*& name, bool& value) override;

    // Null names and type names are stored as empty ones.
    void writeClassEnter(const char* name, const char* typeName, const char* secondTypeName,
                         unsigned int value) override;
    void writeClassExit() override;
    void writeWString(const char* name, const BasicString<wchar_t>& value) override;
    void writeBString(const char* name, const BasicString<char>& value) override;
    void writeFloat64(const char* name, double value) override;
    void writeFloat32(const char* name, float value) override;
    void writeInt64(const char* name, long long value) override;
    void writeUInt64(const char* name, unsigned long long value) override;
    void writeInt32(const char* name, int value) override;
    void writeUInt32(const char* name, unsigned int value) override;
    void writeInt16(const char* name, short value) override;
    void writeUInt16(const char* name, unsigned short value) override;
    void writeInt08(const char* name, signed char value) override;
    void writeUInt08(const char* name, unsigned char value) override;
    void writeBool(const char* name, bool value) override;

    // A "WString" item with its UTF-16 units as stored, on every system.
    void readUtf16(const char*& name, BasicString<char16_t>& value);
    void writeUtf16(const char* name, const BasicString<char16_t>& value);

    // Chooses the flags a writer stores (bits FLAG_NAMES and FLAG_TAGS only). Only
    // while no stream is open: a reader adopts the flags of its stream.
    void setFlags(unsigned int flags);
    unsigned int getFlags() const { return m_flags; }
    SerializeMode getMode() const { return m_mode; }
    // The byte order of the open stream: SystemOrder when its order byte is 1,
    // ReversedOrder for any other byte.
    Platform::Endian::Endiness getEndiness() const {
        return m_orderByte == 1 ? Platform::Endian::SystemOrder : Platform::Endian::ReversedOrder;
    }
    // The order byte itself (for a reader: as found in the header). Any byte is
    // valid there, so it is kept as a byte and never as an Endiness value.
    unsigned char getOrderByte() const { return m_orderByte; }
    bool isOpen() const { return m_stream != nullptr; }

    // Entries of the two name tables (for diagnostics and tests).
    unsigned int getInstanceNameCount() const { return static_cast<unsigned int>(m_instanceNames.names.size()); }
    unsigned int getTypeNameCount() const { return static_cast<unsigned int>(m_typeNames.names.size()); }

private:
    // A name a writer was given at `key`, as stored, and its index.
    struct RecentName {
        const char* key;
        const char* stored;
        unsigned int index;
    };
    static bool sameName(const char* text, const RecentName& recent);

    // Names by index, and (for a writer) indices by name. The names sit in a deque,
    // whose blocks never move, so the pointers that reads hand out and the views
    // the index refers to stay valid as the table grows.
    struct NameTable {
        using Names = std::deque<BasicString<char>, Memory::STLAllocator<BasicString<char>>>;
        using Index = std::map<std::string_view, unsigned int, std::less<>,
                               Memory::STLAllocator<std::pair<const std::string_view, unsigned int>>>;
        // Writers pass the same few name pointers again and again: the last index
        // found for a pointer is kept in a small table keyed by its address, and
        // used once the stored name is seen to still match the text there.
        static const unsigned int RecentSlots = 64;  // the top 6 bits of the mixed address

        explicit NameTable(const Memory::STLAllocator<char>& allocator) : names(allocator), index(allocator) {}
        Names names;
        Index index;
        RecentName recent[RecentSlots] = {};
        void clear() {
            index.clear();
            names.clear();
            for (RecentName& r : recent) r = RecentName{};
        }
    };

    bool openForWriting(IO::Stream* stream);
    bool openForReading(IO::Stream* stream);
    void readLookupTables(std::uint64_t tableOffset);
    void writeLookupTable(const NameTable& table);
    void forgetStream();

    void requireStream(bool writing) const;
    [[noreturn]] void failWithoutStream(bool writing) const;
    unsigned int nameIndex(NameTable& table, const char* name, const char* what);
    unsigned int lookUpName(NameTable& table, const char* text, RecentName& recent, const char* what);
    // Puts tag and name index of an item into `header`; returns the bytes put.
    unsigned int itemHeader(unsigned char* header, unsigned char tag, const char* name);
    void readRaw(void* destination, std::uint64_t count);
    void beginRead(unsigned char expected, const char*& name);
    const char* readTypeName();

    template <typename String>
    void readUnits(const char*& name, String& value);
    template <typename String>
    void writeUnits(const char* name, const String& value);
    template <typename T>
    void writeScalar(unsigned char tag, const char* name, T value);
    template <typename T>
    void readScalar(unsigned char tag, const char*& name, T& value);

    SerializeMode m_mode;
    IO::Stream* m_stream = nullptr;
    unsigned char m_orderByte;
    // True when the stream's numbers are byte-reversed against the system's.
    bool m_swap;
    NameTable m_instanceNames;
    NameTable m_typeNames;
    unsigned int m_flags;
    // Offset of the header in the stream (0 unless the stream held data before).
    std::uint64_t m_base = 0;
    // For a reader: where the items end and the name tables begin.
    std::uint64_t m_itemsEnd = 0;
};

}}}  // namespace NURA::Common::Serialize
