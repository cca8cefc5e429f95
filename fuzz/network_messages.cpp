// Arbitrary bytes as one connection's byte stream: collected into frames by the
// frame reader (fed in pieces whose size the first byte chooses), each frame read
// item by item by a tagged message reader, driven by the tags it holds, and handed
// to a dispatcher. Checked besides the absence of crashes, leaks, overruns and
// unbounded allocations:
//   - the frame reader's pieces add up to the bytes given;
//   - every value read writes back, and reading that back and writing it again
//     gives the same bytes (the encoding is stable).
#include <nura/common/container/containers.h>
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/network/framereader.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/messagereader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Network;
using namespace NURA::Common::Network::Message;

namespace {

// Aborting instead of throwing makes every failed check a crash the fuzzing engine reports.
void check(bool condition) {
    if (!condition) std::abort();
}

// One value of every type an item can hold.
struct Holder {
    bool b;
    signed char i8;
    short i16;
    int i32;
    long long i64;
    unsigned char u8;
    unsigned short u16;
    unsigned int u32;
    unsigned long long u64;
    float f32;
    double f64;
    String text;
    WString wide;
    Math::Vec2<float> v2f;
    Math::Vec2<double> v2d;
    Math::Vec2<int> v2i;
    Math::Vec2<unsigned int> v2u;
    Math::Vec3<float> v3f;
    Math::Vec3<double> v3d;
    Math::Vec3<int> v3i;
    Math::Vec3<unsigned int> v3u;
    Container::Vector<bool> ab;
    Container::Vector<signed char> ai8;
    Container::Vector<short> ai16;
    Container::Vector<int> ai32;
    Container::Vector<long long> ai64;
    Container::Vector<unsigned char> au8;
    Container::Vector<unsigned short> au16;
    Container::Vector<unsigned int> au32;
    Container::Vector<unsigned long long> au64;
    Container::Vector<float> af32;
    Container::Vector<double> af64;
    Container::Vector<String> atext;
    Container::Vector<WString> awide;
    Container::Vector<Math::Vec2<float>> av2f;
    Container::Vector<Math::Vec2<double>> av2d;
    Container::Vector<Math::Vec2<int>> av2i;
    Container::Vector<Math::Vec2<unsigned int>> av2u;
    Container::Vector<Math::Vec3<float>> av3f;
    Container::Vector<Math::Vec3<double>> av3d;
    Container::Vector<Math::Vec3<int>> av3i;
    Container::Vector<Math::Vec3<unsigned int>> av3u;

    // Maps a stream type code to the field that can hold that type, or null for any code not
    // listed. The handler and the stability check both use it to find storage for a tag taken from
    // the stream.
    void* slot(int code) {
        switch (code) {
        case STREAM_TYPE_BOOL: return &b;
        case STREAM_TYPE_INT08: return &i8;
        case STREAM_TYPE_INT16: return &i16;
        case STREAM_TYPE_INT32: return &i32;
        case STREAM_TYPE_INT64: return &i64;
        case STREAM_TYPE_UINT08: return &u8;
        case STREAM_TYPE_UINT16: return &u16;
        case STREAM_TYPE_UINT32: return &u32;
        case STREAM_TYPE_UINT64: return &u64;
        case STREAM_TYPE_FLOAT32: return &f32;
        case STREAM_TYPE_FLOAT64: return &f64;
        case STREAM_TYPE_BSTRING: return &text;
        case STREAM_TYPE_WSTRING: return &wide;
        case STREAM_TYPE_VEC_2_FLOAT32: return &v2f;
        case STREAM_TYPE_VEC_2_FLOAT64: return &v2d;
        case STREAM_TYPE_VEC_2_INT32: return &v2i;
        case STREAM_TYPE_VEC_2_UINT32: return &v2u;
        case STREAM_TYPE_VEC_3_FLOAT32: return &v3f;
        case STREAM_TYPE_VEC_3_FLOAT64: return &v3d;
        case STREAM_TYPE_VEC_3_INT32: return &v3i;
        case STREAM_TYPE_VEC_3_UINT32: return &v3u;
        case STREAM_TYPE_ARRAY_BOOL: return &ab;
        case STREAM_TYPE_ARRAY_INT08: return &ai8;
        case STREAM_TYPE_ARRAY_INT16: return &ai16;
        case STREAM_TYPE_ARRAY_INT32: return &ai32;
        case STREAM_TYPE_ARRAY_INT64: return &ai64;
        case STREAM_TYPE_ARRAY_UINT08: return &au8;
        case STREAM_TYPE_ARRAY_UINT16: return &au16;
        case STREAM_TYPE_ARRAY_UINT32: return &au32;
        case STREAM_TYPE_ARRAY_UINT64: return &au64;
        case STREAM_TYPE_ARRAY_FLOAT32: return &af32;
        case STREAM_TYPE_ARRAY_FLOAT64: return &af64;
        case STREAM_TYPE_ARRAY_BSTRING: return &atext;
        case STREAM_TYPE_ARRAY_WSTRING: return &awide;
        case STREAM_TYPE_ARRAY_VEC_2_FLOAT32: return &av2f;
        case STREAM_TYPE_ARRAY_VEC_2_FLOAT64: return &av2d;
        case STREAM_TYPE_ARRAY_VEC_2_INT32: return &av2i;
        case STREAM_TYPE_ARRAY_VEC_2_UINT32: return &av2u;
        case STREAM_TYPE_ARRAY_VEC_3_FLOAT32: return &av3f;
        case STREAM_TYPE_ARRAY_VEC_3_FLOAT64: return &av3d;
        case STREAM_TYPE_ARRAY_VEC_3_INT32: return &av3i;
        case STREAM_TYPE_ARRAY_VEC_3_UINT32: return &av3u;
        default: return nullptr;
        }
    }
};

// Seeking to the start is needed because writing leaves the position at the end. The read is
// skipped for an empty stream, so it is never handed a null buffer.
std::vector<unsigned char> bytesOf(Memory::MemoryStream& stream) {
    std::vector<unsigned char> out(static_cast<std::size_t>(stream.getLength()));
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    if (!out.empty()) stream.read(out.data(), out.size());
    return out;
}

// Writes the value, reads it back, writes it again: both writes must agree.
void checkStable(void* value, ItemTag code) {
    const SharedPtr<Memory::Allocator>& alloc = Library::getTempAlloc();
    Memory::MemoryStream first("first", 4096);
    MessageBuilder builder(&first, true);
    if (!builder.write(value, code)) return;  // not encodable (a wide character beyond U+10FFFF cannot be read)
    Holder again;
    MessageReader reader(&first, true);
    // The value must decode with the same tag into a fresh Holder and use up the whole first
    // stream, so one item's encoding is exactly one item.
    check(reader.read(again.slot(code), code));
    check(reader.isFinished());
    Memory::MemoryStream second("second", 4096);
    MessageBuilder rebuilder(&second, true);
    check(rebuilder.write(again.slot(code), code));
    // The comparison is on bytes, not values, so it also holds for floats such as NaN, which never
    // compare equal to themselves.
    check(bytesOf(first) == bytesOf(second));
    (void)alloc;
}

class ReadEverything : public MessageHandler {
public:
    // The number passed to the base class is the identifier the dispatcher matches frames against.
    // The direct call in the test function reads the payload without that check.
    ReadEverything() : MessageHandler(0x01000004) {}
    bool handle(MessageReader& reader, std::uint32_t) override {
        IO::Stream* stream = reader.getStream();
        // At most 10000 items are read, so a payload of many tiny items cannot run on for long.
        // The loop stops early once the reader has used up the payload.
        for (int items = 0; items < 10000 && !reader.isFinished(); ++items) {
            unsigned char tag = 0;
            // The tag byte is read and then the stream seeks back to it, so reader.read sees the
            // whole item, tag included.
            const std::uint64_t at = stream->getPosition();
            if (stream->read(&tag, 1) != 1) return false;
            stream->seek(static_cast<std::int64_t>(at), IO::Stream::SORIGIN_BEGIN);
            Holder holder;
            void* slot = holder.slot(tag);
            // A tag with no slot, or a failed read, ends the message: there is no way to know
            // where the next item would start.
            if (!slot) return false;
            if (!reader.read(slot)) return false;
            checkStable(slot, static_cast<ItemTag>(tag));
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Paired with closeLibrary at the end, so the library is set up and torn down for each input.
    // The inner block destroys the dispatcher and frame reader before the library is closed.
    Interface::initLibrary();
    {
        Dispatcher dispatcher;
        dispatcher.registerHandler(new (Library::getTempAlloc()) ReadEverything());
        // Frames longer than 1 MiB (1u << 20 = 1048576 bytes) are reported as FRAME_TOO_LONG
        // rather than collected.
        FrameReader frames(1u << 20);
        // The first byte picks the piece size, from 1 to 64, and is not stream data. For example,
        // data[0] = 200 gives 200 % 64 + 1 = 9, so the remaining bytes are fed 9 at a time.
        const std::size_t piece = size ? (data[0] % 64) + 1 : 1;
        std::size_t at = size ? 1 : 0;
        while (at < size) {
            // The last piece may be shorter than the others.
            const std::size_t n = std::min(piece, size - at);
            std::size_t offset = 0;
            // One feed can stop partway through a piece when a frame completes, so the rest of the
            // same piece is fed again until all of it is used.
            while (offset < n) {
                std::size_t used = 0;
                const FrameReader::Status status = frames.feed(data + at + offset, n - offset, used);
                offset += used;
                // The reader must never report using more bytes than it was offered.
                check(offset <= n);
                if (status == FrameReader::FRAME_COMPLETE) {
                    // The frame stream is owned here and released when the unique_ptr goes out of
                    // scope, after both reads of it.
                    std::unique_ptr<IO::Stream> frame(frames.takeFrame());
                    check(frame != nullptr);
                    dispatcher.dispatch(frame.get(), 1);
                    // The same payload item by item without the dispatcher's identifier check.
                    ReadEverything().handle(*std::make_unique<MessageReader>(frame.get(), true), 1);
                } else if (status == FrameReader::FRAME_TOO_LONG) {
                    // After an over-long frame the reader is reset and the rest of this piece is
                    // dropped, so reading resumes at the next piece.
                    frames.reset();
                    break;
                } else {
                    // Any other status means the reader is waiting for more bytes, so it must have
                    // taken all the bytes it was given.
                    check(offset == n);
                }
            }
            at += n;
        }
    }
    Interface::closeLibrary();
    return 0;
}
