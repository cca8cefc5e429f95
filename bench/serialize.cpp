// Write and read throughput of the binary serialize storage for a million mixed
// items (scalars of every width, floats, short strings, wide strings and class
// brackets, with names from a small set, as serialised objects look) in a memory
// stream. Reports items per second and bytes of stream per second. The stdio
// pair is the bound: the same bytes written item by item with fwrite, and read
// item by item with fread and decoded by hand, in a memory FILE.
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/serialize/binaryserializestorage.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NURA::Common;
using Serialize::BinarySerializeStorage;
using Serialize::SerializeStorage;

namespace {

// One million items is exactly 62500 rounds of the 16 kinds, so every class entered by kind 0 is
// left again by kind 4 before the stream ends.
constexpr int Items = 1000000;
// Indexed by i & 15 like the kind, so each kind always carries the same name and the set stays at
// 16 names.
const char* const Names[] = {"count",    "value",    "x",      "y",      "z",    "name",  "flags", "id",
                             "position", "velocity", "health", "target", "team", "label", "time",  "weight"};

// The static's initialiser runs initLibrary on the first call only, and C++ makes that first
// initialisation happen once even if several threads call at the same time.
void initOnce() {
    static const bool initialised = (Interface::initLibrary(), true);
    (void)initialised;
}

// Item i of the mix; 16 kinds in turn.
void writeItem(SerializeStorage& s, int i, const String& text, const WString& wide) {
    const char* name = Names[i & 15];
    switch (i & 15) {
    // Kinds 1 to 3 are the three Float32 items written between this enter and the exit of kind 4.
    case 0: s.writeClassEnter(name, "Vec3<float>", "Datatype", 3); break;
    case 1:
    case 2:
    case 3: s.writeFloat32(name, static_cast<float>(i) * 0.5f); break;
    case 4: s.writeClassExit(); break;
    case 5: s.writeUInt32(name, static_cast<unsigned int>(i)); break;
    case 6: s.writeInt32(name, -i); break;
    case 7: s.writeFloat64(name, i * 0.25); break;
    case 8: s.writeBool(name, (i & 1) != 0); break;
    case 9: s.writeUInt16(name, static_cast<unsigned short>(i)); break;
    // The cast comes before the multiply so the product is formed in long long; for i = 999999 it
    // is about -1e15, well inside range.
    case 10: s.writeInt64(name, -static_cast<long long>(i) * 1000000007LL); break;
    case 11: s.writeBString(name, text); break;
    case 12: s.writeUInt08(name, static_cast<unsigned char>(i)); break;
    case 13: s.writeWString(name, wide); break;
    // Shifting in 64 bits: 999999 << 20 is about 1.05e12, which would not fit in 32.
    case 14: s.writeUInt64(name, static_cast<unsigned long long>(i) << 20); break;
    default: s.writeInt16(name, static_cast<short>(-i)); break;
    }
}

// Must be called with the same i sequence as writeItem, since each kind reads the type written for
// it. Values go into sink so that the reads cannot be dropped as unused.
void readItem(SerializeStorage& s, int i, String& text, WString& wide, double& sink) {
    const char* name = nullptr;
    switch (i & 15) {
    case 0: {
        const char* a;
        const char* b;
        unsigned int v;
        // Only the trailing unsigned value feeds sink; the name and the two strings are read and
        // ignored.
        s.readClassEnter(name, a, b, v);
        sink += v;
        break;
    }
    case 1:
    case 2:
    case 3: {
        float v;
        s.readFloat32(name, v);
        sink += v;
        break;
    }
    case 4: s.readClassExit(); break;
    case 5: {
        unsigned int v;
        s.readUInt32(name, v);
        sink += v;
        break;
    }
    case 6: {
        int v;
        s.readInt32(name, v);
        sink += v;
        break;
    }
    case 7: {
        double v;
        s.readFloat64(name, v);
        sink += v;
        break;
    }
    case 8: {
        bool v;
        s.readBool(name, v);
        sink += v;
        break;
    }
    case 9: {
        unsigned short v;
        s.readUInt16(name, v);
        sink += v;
        break;
    }
    case 10: {
        long long v;
        s.readInt64(name, v);
        sink += static_cast<double>(v);
        break;
    }
    // text and wide are reused for every string item, so their storage is kept from one read to
    // the next.
    case 11: s.readBString(name, text); break;
    case 12: {
        unsigned char v;
        s.readUInt08(name, v);
        sink += v;
        break;
    }
    case 13: s.readWString(name, wide); break;
    case 14: {
        unsigned long long v;
        s.readUInt64(name, v);
        sink += static_cast<double>(v);
        break;
    }
    default: {
        short v;
        s.readInt16(name, v);
        sink += v;
        break;
    }
    }
}

void writeAll(Memory::MemoryStream& stream, Platform::Endian::Endiness order) {
    const String text("a short label");
    const WString wide(L"wide text \u00e9\U0001F600");
    // Only the writer is given a byte order; BM_SerializeRead builds its reader without one.
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, order);
    writer.open(&stream);
    for (int i = 0; i < Items; ++i) writeItem(writer, i, text, wide);
    writer.close();
}

void BM_SerializeWrite(benchmark::State& state) {
    initOnce();
    // The registered arguments 1 and 2 become the system order and the reversed order.
    const auto order = static_cast<Platform::Endian::Endiness>(state.range(0));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // A new stream in each iteration, so every pass writes into an empty stream and its
        // creation is timed too.
        Memory::MemoryStream stream("bench", 65536);
        writeAll(stream, order);
        // Every pass writes the same items, so the last pass's length stands for all of them.
        bytes = stream.getLength();
    }
    state.SetItemsProcessed(state.iterations() * Items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_SerializeRead(benchmark::State& state) {
    initOnce();
    const auto order = static_cast<Platform::Endian::Endiness>(state.range(0));
    // Written once before timing starts; only decoding is measured.
    Memory::MemoryStream stream("bench", 65536);
    writeAll(stream, order);
    const std::uint64_t bytes = stream.getLength();
    String text;
    WString wide;
    double sink = 0;
    for (auto _ : state) {
        // Each pass rewinds and opens a fresh reader, so it reads the stream from its first byte,
        // header included.
        stream.seek(0, IO::Stream::SORIGIN_BEGIN);
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        reader.open(&stream);
        for (int i = 0; i < Items; ++i) readItem(reader, i, text, wide, sink);
        reader.close();
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * Items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The stream of writeAll in the system's order, and where each item ends in it
// (the header before the first item, the name tables after the last).
struct Encoded {
    // The whole stream after close, header and name tables included.
    std::vector<unsigned char> bytes;
    // Items + 1 entries: item i spans [ends[i], ends[i + 1]), and ends[Items] is where the name
    // tables begin.
    std::vector<std::uint64_t> ends;  // ends[0]: the header's end
    Encoded() {
        initOnce();
        const String text("a short label");
        const WString wide(L"wide text \u00e9\U0001F600");
        Memory::MemoryStream stream("bench", 65536);
        // System order, so the hand decoder can read values straight into native types.
        BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, Platform::Endian::SystemOrder);
        writer.open(&stream);
        // Taken after open and before any item, which makes it the header's end.
        ends.push_back(stream.getLength());
        for (int i = 0; i < Items; ++i) {
            writeItem(writer, i, text, wide);
            ends.push_back(stream.getLength());
        }
        writer.close();
        bytes.resize(stream.getLength());
        stream.seek(0, IO::Stream::SORIGIN_BEGIN);
        stream.read(bytes.data(), bytes.size());
    }
};
// Built on the first call, which each stdio benchmark makes before its timed loop, so encoding is
// never timed.
const Encoded& encoded() {
    static const Encoded e;
    return e;
}

void BM_StdioWrite(benchmark::State& state) {
    const Encoded& e = encoded();
    // Room past the encoded size so that the memory FILE is larger than all that is written into
    // it.
    std::vector<char> target(e.bytes.size() + 4096);
    for (auto _ : state) {
        FILE* f = fmemopen(target.data(), target.size(), "wb");
        std::fwrite(e.bytes.data(), 1, e.ends[0], f);
        // One fwrite per item, splitting the stream at the same places as the storage's writes.
        for (int i = 0; i < Items; ++i) std::fwrite(e.bytes.data() + e.ends[i], 1, e.ends[i + 1] - e.ends[i], f);
        std::fwrite(e.bytes.data() + e.ends[Items], 1, e.bytes.size() - e.ends[Items], f);
        std::fclose(f);
        // Keeps the writes into target from being treated as unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}

// Reads sizeof(T) raw bytes in host order; any short read aborts, so a decoder that loses its
// place stops the run.
template <typename T>
T take(FILE* f) {
    T value;
    if (std::fread(&value, sizeof value, 1, f) != 1) std::abort();
    return value;
}

// Reads item i as a hand-written reader of the format would: tag and name index,
// then the value (strings: their length, then the characters).
void readByHand(FILE* f, int i, std::vector<char>& text, double& sink) {
    // A class exit has a single header byte, every other kind five.
    const bool exit = (i & 15) == 4;
    unsigned char header[5];
    if (std::fread(header, exit ? 1 : 5, 1, f) != 1) std::abort();
    switch (i & 15) {
    case 0: {
        // A class enter carries three 4-byte unsigned values after its header.
        for (int k = 0; k < 2; ++k) sink += take<unsigned int>(f);
        sink += take<unsigned int>(f);
        break;
    }
    case 1:
    case 2:
    case 3: sink += take<float>(f); break;
    case 4: break;
    case 5: sink += take<unsigned int>(f); break;
    case 6: sink += take<int>(f); break;
    case 7: sink += take<double>(f); break;
    case 8: sink += take<unsigned char>(f); break;
    case 9: sink += take<unsigned short>(f); break;
    case 10: sink += static_cast<double>(take<long long>(f)); break;
    case 11:
    case 13: {
        // The count is in characters; a wide string takes two bytes each, so a count of 12 means
        // 24 bytes.
        const unsigned short count = take<unsigned short>(f);
        text.resize(count * ((i & 15) == 13 ? 2 : 1));
        // An empty string is skipped because fread of zero bytes returns 0 and would abort.
        if (!text.empty() && std::fread(text.data(), text.size(), 1, f) != 1) std::abort();
        sink += static_cast<double>(text.size());
        break;
    }
    case 12: sink += take<unsigned char>(f); break;
    case 14: sink += static_cast<double>(take<unsigned long long>(f)); break;
    default: sink += take<short>(f); break;
    }
}

void BM_StdioRead(benchmark::State& state) {
    const Encoded& e = encoded();
    // A private copy, since fmemopen takes a buffer it may write to even when reading.
    std::vector<unsigned char> source(e.bytes);
    std::vector<char> text;
    double sink = 0;
    for (auto _ : state) {
        FILE* f = fmemopen(source.data(), source.size(), "rb");
        // Skips the header, which readByHand does not decode.
        std::fseek(f, static_cast<long>(e.ends[0]), SEEK_SET);
        for (int i = 0; i < Items; ++i) readByHand(f, i, text, sink);
        // After the last item the position must be exactly where the name tables start; anything
        // else means an item was decoded with the wrong size.
        if (static_cast<std::uint64_t>(std::ftell(f)) != e.ends[Items]) state.SkipWithError("misread");
        std::fclose(f);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * Items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}

}  // namespace

// Argument: the byte order (1 = the system's, 2 = reversed).
BENCHMARK(BM_SerializeWrite)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// The stdio pair runs without an argument because Encoded holds only the system order.
BENCHMARK(BM_StdioWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioRead)->Unit(benchmark::kMillisecond);
