#pragma once
// IO::StreamDictionary: many named streams stored inside one underlying stream.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/io/stream.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace IO {

class NURA_API StreamDictionary : public Memory::MemoryManaged {
public:
    ~StreamDictionary() override;

    virtual bool isWritable() const = 0;
    // True when entries are stored compressed.
    virtual bool isCompressed() const = 0;
    virtual bool isClosed() const = 0;
    virtual bool isEmpty() const = 0;
    virtual const BasicString<char>& getName() const = 0;
    // Stores the whole of `source` (from its beginning) under `name`.
    virtual bool addStream(Stream* source, const BasicString<char>& name) = 0;
    // Removes an entry; false when the dictionary cannot do so.
    virtual bool removeStream(const BasicString<char>& name) = 0;
    // A new read-only stream over the entry (the caller deletes it), or null.
    virtual Stream* openStream(const BasicString<char>& name) = 0;
    virtual bool existsStream(const BasicString<char>& name) = 0;
    // Appends every entry name in ascending order.
    virtual void getStreamNames(Container::List<BasicString<char>>& names) = 0;
    virtual void clear() = 0;
    virtual void close() = 0;
};

}}}  // namespace NURA::Common::IO
