// Opens a packed stream dictionary from arbitrary bytes and reads every entry.
// Checked besides the absence of crashes, leaks and overruns:
//   - every entry reads exactly its length, through the bare section and through
//     a buffered one, and never more;
//   - a dictionary that opened can take one more entry, and after closing it
//     opens again with the old entries and the new one.
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/io/packedstreamdictionary.h>
#include <nura/common/io/sectionedstream.h>
#include <nura/common/library.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace NURA::Common;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void readEveryEntry(IO::PackedStreamDictionary& d, std::size_t& entries) {
    Container::List<BasicString<char>> names;
    d.getStreamNames(names);
    entries = names.size();
    std::vector<char> buffer(4096);
    for (const BasicString<char>& name : names) {
        std::unique_ptr<IO::Stream> s(d.openStream(name));
        check(s != nullptr);
        const std::uint64_t length = s->getLength();
        std::uint64_t total = 0;
        while (std::uint64_t n = s->read(buffer.data(), buffer.size())) {
            check(n <= buffer.size());
            total += n;
        }
        check(total == length);
        if (length > 0) {
            check(s->seek(-1, IO::Stream::SORIGIN_END) == length - 1);
            check(s->read(buffer.data(), 2) == 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        Memory::MemoryStream memory("fuzz", 512);
        if (size > 0) memory.write(data, size);
        memory.seek(0, IO::Stream::SORIGIN_BEGIN);

        // Read-only: a section over the bytes cannot be written to.
        {
            IO::SectionedStream view("view", &memory, 0, size, false);
            IO::PackedStreamDictionary d(false, (size & 1) ? 0 : 64);
            if (size > 0 && d.open(&view, false)) {
                std::size_t entries = 0;
                readEveryEntry(d, entries);
                check(!d.addStream(&view, "x"));
                d.close();
            } else {
                check(d.isClosed());
            }
        }

        // Writable: append one entry and reopen.
        memory.seek(0, IO::Stream::SORIGIN_BEGIN);
        IO::PackedStreamDictionary d(false, 16);
        if (size > 0 && d.open(&memory, false)) {
            std::size_t before = 0;
            readEveryEntry(d, before);
            Memory::MemoryStream extra("extra", 64);
            extra.write("appended entry", 14);
            const bool added = d.addStream(&extra, "\xff-fuzz-appended");
            d.close();
            memory.seek(0, IO::Stream::SORIGIN_BEGIN);
            check(d.open(&memory, false));
            std::size_t after = 0;
            readEveryEntry(d, after);
            check(after == before + (added ? 1 : 0));
            check(!added || d.existsStream("\xff-fuzz-appended"));
            d.close();
        }
    } catch (Exceptions::Exception* e) {
        // Exceptions of the streams themselves (none are expected over memory).
        delete e;
        std::abort();
    }
    return 0;
}
