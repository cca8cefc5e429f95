/*
 * Tests MD5Builder on the standard MD5 test inputs, on copying and resetting, and on what it asks
 * of its allocator. Each digest comes from a fresh builder that adds the text and returns the
 * lowercase hex of computeSum. A recording allocator shows a 92-byte state block taken at
 * construction, and a 65535-byte buffer that each addStream call takes and returns before it
 * finishes. When the allocator returns null, the builder throws an OutOfMemoryException pointer.
 */
#include "support/library_fixture.h"

#include <nura/common/crypto/md5builder.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace NURA::Common;
using Crypto::MD5Builder;
using Crypto::MD5Sum;

namespace {

std::string digest(const SharedPtr<Memory::Allocator>& a, const std::string& text) {
    MD5Builder b(a);
    b.add(text.data(), static_cast<unsigned int>(text.size()));
    return b.computeSum().toHexString();
}

}  // namespace

class MD5Test : public nuratest::LibraryTest {};

TEST_F(MD5Test, RfcTestSuite) {
    const SharedPtr<Memory::Allocator>& a = Library::getTempAlloc();
    EXPECT_EQ(digest(a, ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest(a, "a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(digest(a, "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest(a, "message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(digest(a, "abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(digest(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(digest(a, "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST_F(MD5Test, CopyKeepsStateResetStartsAgain) {
    MD5Builder a(Library::getTempAlloc());
    a.add("message ", 8);
    // The copy carries the bytes buffered so far, so both builders end up hashing "message
    // digest".
    MD5Builder b(a);
    a.add("digest", 6);
    b.add("digest", 6);
    // computeSum does not use up the state: b is asked twice and gives the same digest, and only
    // reset returns it to the empty-input digest.
    EXPECT_EQ(a.computeSum(), b.computeSum());
    EXPECT_EQ(b.computeSum().toHexString(), "f96b697d7cb7938d525a2f31aaf161d0");
    b.reset();
    EXPECT_EQ(b.computeSum().toHexString(), "d41d8cd98f00b204e9800998ecf8427e");
}

namespace {
// Records what the builder asks of its allocator; can refuse everything.
class RecordingAllocator : public Memory::Allocator {
public:
    RecordingAllocator() : Allocator("Recording") {}
    void* allocate(unsigned int size) override {
        // A refused request returns null and is neither recorded nor counted as live.
        if (refuse) return nullptr;
        sizes.push_back(size);
        ++live;
        return std::malloc(size);
    }
    void free(void* p) override {
        // Freeing null leaves live unchanged, so live counts only blocks still outstanding.
        if (p) --live;
        std::free(p);
    }
    std::vector<unsigned int> sizes;
    int live = 0;
    bool refuse = false;
};
}  // namespace

TEST_F(MD5Test, StateAndStreamBufferComeFromTheBuildersAllocator) {
    RecordingAllocator* raw = new RecordingAllocator();
    SharedPtr<Memory::Allocator> allocator(raw);
    {
        MD5Builder b(allocator);
        ASSERT_EQ(raw->sizes.size(), 1u);
        // The state block is taken as soon as the builder is made, before any data is added.
        EXPECT_EQ(raw->sizes[0], 92u);
        Memory::MemoryStream s("s", 64);
        s.write("abc", 3);
        s.seek(0, IO::Stream::SORIGIN_BEGIN);
        EXPECT_TRUE(b.addStream(&s, -1));
        ASSERT_EQ(raw->sizes.size(), 2u);
        // The stream buffer is 65535 bytes even though the stream holds only three.
        EXPECT_EQ(raw->sizes[1], 65535u);
        EXPECT_EQ(raw->live, 1);  // the stream buffer went back at once
        EXPECT_EQ(b.computeSum().toHexString(), "900150983cd24fb0d6963f7d28e17f72");
        raw->refuse = true;
        std::string failure;
        try {
            // With every allocation refused, the stream buffer cannot be had; the exception
            // arrives as a pointer that the catcher owns and deletes.
            b.addStream(&s, -1);
        } catch (Exceptions::Exception* e) {
            failure = e->getName().str();
            delete e;
        }
        EXPECT_EQ(failure, "OutOfMemoryException");
        raw->refuse = false;
    }
    // Destroying the builder gave its state block back as well.
    EXPECT_EQ(raw->live, 0);
}
