#pragma once
// IO::PackedStreamDictionary: a stream dictionary stored in one seekable stream
// (which may hold other data before it): a 21-byte header, the entries' bytes back
// to back, then a content table of names and byte ranges. All numbers big-endian:
//
//   base+0   1  magic 0x11
//   base+1   4  version 1
//   base+5   8  content table offset (0 until the first close that wrote one)
//   base+13  8  data end offset (0 until the first close)
//   base+21  .. the entries' bytes, in the order they were added
//   data end    entry count (4), then per entry in ascending name order:
//               name length (4), name bytes, start (8), end (8)
//
// Offsets are absolute positions in the underlying stream. Opening and adding fail
// softly: a false result and an Error entry on the "Common" log reporter.
// Existing dictionaries are checked while opened: every entry must lie inside the
// data area and the stream, so reading an entry never leaves the stream.
#include <nura/common/io/streamdictionary.h>

#include <cstdint>

namespace NURA { namespace Common { namespace IO {

class NURA_API PackedStreamDictionary : public StreamDictionary {
public:
    static constexpr unsigned char MAGIC = 0x11;
    static constexpr std::uint32_t VERSION = 1;
    static constexpr unsigned int HEADER_SIZE = 21;
    static constexpr unsigned int MAX_NAME_LENGTH = 4096;

    // `sectionFlag` is handed to every section opened (see SectionedStream);
    // `readBufferSize` >= 1 puts a BufferedStream of that size before each one.
    PackedStreamDictionary(bool sectionFlag = false, int readBufferSize = 8192);
    ~PackedStreamDictionary() override;

    // Opens the dictionary found at `stream`'s current position, or, with
    // `createNew` or on an empty stream, writes a new header there. The stream
    // must be readable and seekable (and writable to create); it is not owned
    // and must stay open until close(). An open dictionary is closed first.
    bool open(Stream* stream, bool createNew);

    bool isWritable() const override;
    bool isCompressed() const override { return false; }
    bool isClosed() const override;
    bool isEmpty() const override { return m_entries.empty(); }
    const BasicString<char>& getName() const override { return m_name; }
    bool addStream(Stream* source, const BasicString<char>& name) override;
    // Entries cannot be removed from a packed dictionary: false, nothing changes.
    bool removeStream(const BasicString<char>&) override { return false; }
    Stream* openStream(const BasicString<char>& name) override;
    bool existsStream(const BasicString<char>& name) override;
    void getStreamNames(Container::List<BasicString<char>>& names) override;
    // Forgets every entry (their bytes stay in the stream, unreachable). Refused,
    // with a log entry, when the dictionary is not writable.
    void clear() override;
    // Writes the content table and header when needed, then lets go of the stream
    // (which stays open).
    void close() override;

    // The byte range [start, end) of an entry in the underlying stream; false when
    // there is no such entry.
    bool getEntryRange(const BasicString<char>& name, std::uint64_t& start, std::uint64_t& end) const;

private:
    typedef Container::Pair<std::uint64_t, std::uint64_t> Range;

    bool readContentTable(std::uint64_t tablePosition);
    void writeContentTable();
    void forget();

    Stream* m_stream;
    BasicString<char> m_name;
    Container::LookUp<BasicString<char>, Range> m_entries;
    std::uint64_t m_dataEnd;
    std::uint64_t m_base;
    bool m_dirty;
    int m_readBufferSize;
    bool m_sectionFlag;
};

}}}  // namespace NURA::Common::IO
