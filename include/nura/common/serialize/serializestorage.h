#pragma once
// Serialize::SerializeStorage: the interface through which values are written to
// and read back from a stream as a sequence of named, typed items. Read operations
// hand back the stored item name through their first parameter (null when the
// storage keeps no names); the pointer stays valid while the storage keeps its
// stream open. Failures are thrown as Serialize::SerializeException (or its
// TypeMismatchException) pointers; the catcher deletes them.
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common {

namespace IO {
class Stream;
}

namespace Serialize {

class NURA_API SerializeStorage : public Memory::MemoryManaged {
public:
    // 1 writes (output); any other value reads (input).
    enum SerializeMode { SMODE_OUTPUT = 1, SMODE_INPUT = 2 };

    // A place in the storage's stream, to come back to with setPosition.
    class NURA_API Position : public Memory::MemoryManaged {
    public:
        ~Position() override;
        virtual bool equals(const SharedPtr<Position, SimpleReferenceCount>& other) const = 0;
    };
    using PositionPtr = SharedPtr<Position, SimpleReferenceCount>;

    ~SerializeStorage() override;

    virtual PositionPtr getPosition() = 0;
    virtual void setPosition(const PositionPtr& position) = 0;
    // False (with a log entry) when the stream does not suit the storage.
    virtual bool open(IO::Stream* stream) = 0;
    // Finishes the stream (a writer appends what a reader needs) and lets it go;
    // the stream itself is never closed.
    virtual void close() = 0;
    // Reads and discards the next item; `tag` receives its type tag.
    virtual void skipItem(const char*& name, unsigned int& tag) = 0;
    // The type tag of the next item, without consuming it.
    virtual unsigned char peekItemType() = 0;

    virtual void readClassEnter(const char*& name, const char*& typeName, const char*& secondTypeName,
                                unsigned int& value) = 0;
    virtual void readClassExit() = 0;
    virtual void readWString(const char*& name, BasicString<wchar_t>& value) = 0;
    virtual void readBString(const char*& name, BasicString<char>& value) = 0;
    virtual void readFloat64(const char*& name, double& value) = 0;
    virtual void readFloat32(const char*& name, float& value) = 0;
    virtual void readInt64(const char*& name, long long& value) = 0;
    virtual void readUInt64(const char*& name, unsigned long long& value) = 0;
    virtual void readInt32(const char*& name, int& value) = 0;
    virtual void readUInt32(const char*& name, unsigned int& value) = 0;
    virtual void readInt16(const char*& name, short& value) = 0;
    virtual void readUInt16(const char*& name, unsigned short& value) = 0;
    virtual void readInt08(const char*& name, signed char& value) = 0;
    virtual void readUInt08(const char*& name, unsigned char& value) = 0;
    virtual void readBool(const char*& name, bool& value) = 0;

    virtual void writeClassEnter(const char* name, const char* typeName, const char* secondTypeName,
                                 unsigned int value) = 0;
    virtual void writeClassExit() = 0;
    virtual void writeWString(const char* name, const BasicString<wchar_t>& value) = 0;
    virtual void writeBString(const char* name, const BasicString<char>& value) = 0;
    virtual void writeFloat64(const char* name, double value) = 0;
    virtual void writeFloat32(const char* name, float value) = 0;
    virtual void writeInt64(const char* name, long long value) = 0;
    virtual void writeUInt64(const char* name, unsigned long long value) = 0;
    virtual void writeInt32(const char* name, int value) = 0;
    virtual void writeUInt32(const char* name, unsigned int value) = 0;
    virtual void writeInt16(const char* name, short value) = 0;
    virtual void writeUInt16(const char* name, unsigned short value) = 0;
    virtual void writeInt08(const char* name, signed char value) = 0;
    virtual void writeUInt08(const char* name, unsigned char value) = 0;
    virtual void writeBool(const char* name, bool value) = 0;
};

}  // namespace Serialize
}}  // namespace NURA::Common
