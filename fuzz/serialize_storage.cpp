// Opens a binary serialize storage over arbitrary bytes and reads items of every
// type until the first exception. Checked besides the absence of crashes, leaks,
// overruns and unbounded allocations:
//   - only the storage's own exceptions come out (SerializeException and its
//     TypeMismatchException; NotSupportedException for skipping without tags);
//   - whatever was read writes back into a new storage of the same flags and byte
//     order, and that storage reads back the very same items.
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/serialize/binaryserializestorage.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NURA::Common;
using Serialize::BinarySerializeStorage;
using Serialize::SerializeStorage;

namespace {

// Aborts on a failed check so the fuzzing engine reports it as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

// Holds one item in a type-neutral form, so it can be written again and compared field by field.
// tag is the type code from 1 to 15, with 0 meaning the item is not kept.
struct Item {
    unsigned int tag = 0;
    bool named = false;
    std::string name;
    unsigned long long bits = 0;  // scalars, and the class enter's value
    std::string text;             // BString, first type name
    std::wstring wide;            // WString
    std::string second;           // second type name
};

// Copies the value's bytes into a zeroed 64-bit integer, so items compare by bit pattern: a NaN
// float still equals itself, and -1 as a signed char stays distinct from -1 as a short.
template <typename T>
unsigned long long bitsOf(T value) {
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

// Reads one item of type `tag` into `item`.
void readItem(BinarySerializeStorage& s, unsigned int tag, Item& item) {
    // After the read, name is null unless the storage supplied one, and that decides whether the
    // item is recorded as named.
    const char* name = nullptr;
    item.tag = tag;
    // The codes 1 to 15 must mean the same types here and in writeItem, because the round trip
    // reads each item back by its stored tag.
    switch (tag) {
    case 1: {
        bool v;
        s.readBool(name, v);
        item.bits = v;
        break;
    }
    case 2: {
        unsigned char v;
        s.readUInt08(name, v);
        item.bits = v;
        break;
    }
    case 3: {
        signed char v;
        s.readInt08(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 4: {
        unsigned short v;
        s.readUInt16(name, v);
        item.bits = v;
        break;
    }
    case 5: {
        short v;
        s.readInt16(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 6: {
        unsigned int v;
        s.readUInt32(name, v);
        item.bits = v;
        break;
    }
    case 7: {
        int v;
        s.readInt32(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 8: {
        unsigned long long v;
        s.readUInt64(name, v);
        item.bits = v;
        break;
    }
    case 9: {
        long long v;
        s.readInt64(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 10: {
        float v;
        s.readFloat32(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 11: {
        double v;
        s.readFloat64(name, v);
        item.bits = bitsOf(v);
        break;
    }
    case 12: {
        String v;
        s.readBString(name, v);
        item.text.assign(v.data(), v.size());
        break;
    }
    case 13: {
        WString v;
        s.readWString(name, v);
        item.wide.assign(v.data(), v.size());
        break;
    }
    case 14: {
        const char* a = nullptr;
        const char* b = nullptr;
        unsigned int v = 0;
        s.readClassEnter(name, a, b, v);
        // A class enter must yield both type names; they are copied because the pointers belong to
        // the storage.
        check(a && b);
        item.text = a;
        item.second = b;
        item.bits = v;
        break;
    }
    // A class exit carries no value, so the item keeps only its tag and name.
    case 15: s.readClassExit(); break;
    default: {
        unsigned int found = 0;
        // Any other code skips the next item whatever its type. The storage reports the type it
        // found, which must be one of the 15 known ones.
        s.skipItem(name, found);
        check(found >= 1 && found <= 15);
        // Tag 0 keeps the skipped item out of the list.
        item.tag = 0;  // skipped: not kept
    }
    }
    item.named = name != nullptr;
    if (name) item.name = name;
}

void writeItem(BinarySerializeStorage& s, const Item& item) {
    // A missing name is passed on as null, so the copy is nameless wherever the input was.
    const char* name = item.named ? item.name.c_str() : nullptr;
    switch (item.tag) {
    case 1: s.writeBool(name, item.bits != 0); break;
    case 2: s.writeUInt08(name, static_cast<unsigned char>(item.bits)); break;
    case 3: s.writeInt08(name, static_cast<signed char>(item.bits)); break;
    case 4: s.writeUInt16(name, static_cast<unsigned short>(item.bits)); break;
    case 5: s.writeInt16(name, static_cast<short>(item.bits)); break;
    case 6: s.writeUInt32(name, static_cast<unsigned int>(item.bits)); break;
    case 7: s.writeInt32(name, static_cast<int>(item.bits)); break;
    case 8: s.writeUInt64(name, item.bits); break;
    case 9: s.writeInt64(name, static_cast<long long>(item.bits)); break;
    case 10: {
        float v;
        // The float is rebuilt from its stored bit pattern, so the exact bits, NaN payloads
        // included, are written again.
        std::uint32_t b = static_cast<std::uint32_t>(item.bits);
        std::memcpy(&v, &b, 4);
        s.writeFloat32(name, v);
        break;
    }
    case 11: {
        double v;
        std::memcpy(&v, &item.bits, 8);
        s.writeFloat64(name, v);
        break;
    }
    case 12: s.writeBString(name, String(item.text)); break;
    case 13: s.writeWString(name, WString(item.wide)); break;
    case 14:
        s.writeClassEnter(name, item.text.c_str(), item.second.c_str(), static_cast<unsigned int>(item.bits));
        break;
    case 15: s.writeClassExit(); break;
    }
}

bool sameItem(const Item& a, const Item& b) {
    return a.tag == b.tag && a.named == b.named && a.name == b.name && a.bits == b.bits && a.text == b.text &&
           a.wide == b.wide && a.second == b.second;
}

// SerializeException also matches its TypeMismatchException subclass; any other exception type
// fails the check.
bool expected(Exceptions::Exception* e) {
    return dynamic_cast<Serialize::SerializeException*>(e) || dynamic_cast<Exceptions::NotSupportedException*>(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is copied into memory and the position rewound, because writing leaves it at the
    // end.
    Memory::MemoryStream memory("fuzz", 512);
    if (size > 0) memory.write(data, size);
    memory.seek(0, IO::Stream::SORIGIN_BEGIN);

    std::vector<Item> items;
    unsigned int flags = 0;
    // These defaults are what the copy is written with if open throws; items is then empty.
    Platform::Endian::Endiness order = Platform::Endian::SystemOrder;
    {
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        try {
            // When open fails there is nothing to read or compare.
            if (!reader.open(&memory)) return 0;
            // Only the low two bits of the flags are kept, and the copy is written and checked
            // with just those.
            flags = reader.getFlags() & 3;
            order = reader.getEndiness();
            // Without tags nothing says what comes next: the input's last byte picks
            // the order of the types tried.
            const unsigned int step = size ? data[size - 1] % 15 + 1 : 1;
            // At most 4096 items are read, which bounds the time spent on input that never ends.
            for (unsigned int i = 0; i < 4096; ++i) {
                unsigned int tag;
                if (flags & BinarySerializeStorage::FLAG_TAGS) {
                    // Type 0 from the peek means no item is left.
                    tag = reader.peekItemType();
                    if (tag == 0) break;
                    // Now and then the wrong type, to meet the mismatch path.
                    if (i % 13 == 12)
                        tag = tag % 15 + 1;
                    else if (tag > 15)
                        tag = 16;  // skipItem meets the unknown tag
                } else {
                    // Without tags, the type tried cycles by step. With step 4 the tags run 1, 5,
                    // 9, 13, 2, 6, and so on. With step 15 every tag is 1.
                    tag = (i * step) % 15 + 1;
                }
                Item item;
                readItem(reader, tag, item);
                // An item is kept only once its read has returned, so an item whose read throws
                // never enters the list.
                if (item.tag) items.push_back(item);
            }
        } catch (Exceptions::Exception* e) {
            // Any exception other than the expected kinds aborts the process.
            check(expected(e));
            delete e;
        }
    }

    // What was read must survive a round trip unchanged.
    Memory::MemoryStream copy("copy", 512);
    {
        // The writer uses the input's byte order and flags, so the copy has the same layout rules
        // as the input.
        BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, order);
        writer.setFlags(flags);
        check(writer.open(&copy));
        for (const Item& item : items) writeItem(writer, item);
        // The writer is closed before the copy is read back.
        writer.close();
    }
    copy.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    check(reader.open(&copy));
    // The flags must come back exactly as they were written.
    check(reader.getFlags() == flags);
    for (const Item& item : items) {
        Item again;
        // Each item is read back by its stored tag rather than by peeking, which also works for
        // storages written without tags.
        readItem(reader, item.tag, again);
        check(sameItem(item, again));
    }
    // With tags, nothing may follow the last item written.
    if (flags & BinarySerializeStorage::FLAG_TAGS) check(reader.peekItemType() == 0);
    return 0;
}
