// Parses arbitrary bytes with the XML parser, in place and copying.
// Checked besides the absence of crashes, hangs, leaks and overruns (the buffer
// has no terminating zero, so a read past the document is a read past the block):
//   - both modes accept and refuse the same inputs and build the same tree;
//   - the document followed by a terminating zero (which the parser scans up to
//     without checking the end at every byte) gives the same tree, or the same
//     refusal at the same place;
//   - a refusal carries a message and a place inside the document;
//   - a document that parsed, written with the writer and parsed again, gives the
//     same text again (inputs holding a zero byte are left out: the written
//     strings end there).
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/parser/xml/xmlwriter.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::XML;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string written(XMLNode* root) {
    Memory::MemoryStream stream("out");
    XMLWriter writer;
    writer.writeTree(&stream, root);
    std::string text(stream.getLength(), '\0');
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    stream.read(&text[0], text.size());
    return text;
}

// Parses `bytes`; returns the written tree, or "" with `failed` set and the
// message and place in `refusal`.
std::string parse(const std::uint8_t* data, std::size_t size, bool copy, bool& failed, std::string* refusal = nullptr) {
    std::vector<char> bytes(data, data + size);
    XMLParser parser;
    try {
        XMLNodeElements* root = parser.parseBuffer(bytes.data(), static_cast<unsigned int>(bytes.size()), copy);
        check(root != nullptr && root == parser.getRootNode());
        failed = false;
        if (copy) std::memset(bytes.data(), 0x5A, bytes.size());  // a copying tree must not need the buffer
        return written(root);
    } catch (Exceptions::Exception* e) {
        unsigned int line = 0, row = 0;
        const std::string message = parser.getError(line, row);
        check(!message.empty() && message == e->getMessage().str());
        check(line >= 1 && row >= 1 && line <= size + 1 && row <= size + 1);
        if (refusal) *refusal = message + " @" + std::to_string(line) + ":" + std::to_string(row);
        delete e;
        failed = true;
        return std::string();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    Interface::initLibrary();
    bool failedInPlace = false, failedCopying = false;
    std::string refusal;
    const std::string inPlace = parse(data, size, false, failedInPlace, &refusal);
    const std::string copying = parse(data, size, true, failedCopying);
    check(failedInPlace == failedCopying);
    check(inPlace == copying);
    if (size == 0 || data[size - 1] != 0) {
        std::vector<std::uint8_t> terminated(data, data + size);
        terminated.push_back(0);
        bool failedTerminated = false;
        std::string terminatedRefusal;
        check(parse(terminated.data(), terminated.size(), false, failedTerminated, &terminatedRefusal) == inPlace);
        check(failedTerminated == failedInPlace && terminatedRefusal == refusal);
    }
    if (!failedInPlace && std::memchr(data, 0, size) == nullptr) {
        bool failedAgain = true;
        const std::string again =
            parse(reinterpret_cast<const std::uint8_t*>(inPlace.data()), inPlace.size(), false, failedAgain);
        check(!failedAgain);
        check(again == inPlace);
    }
    Interface::closeLibrary();
    return 0;
}
