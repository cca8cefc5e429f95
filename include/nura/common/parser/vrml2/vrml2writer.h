#pragma once
// Parser::VRML2::VRML2Writer: starts a VRML 2.0 file on an output stream (the
// "#VRML V2.0 utf8" header line). Lines end with "\r\n".
#include <nura/common/export.h>
#include <nura/common/io/stream.h>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

class NURA_API VRML2Writer {
public:
    VRML2Writer() = default;
    // Closes the stream if one is still held.
    ~VRML2Writer();
    VRML2Writer(const VRML2Writer&) = delete;
    VRML2Writer& operator=(const VRML2Writer&) = delete;

    // Forgets any stream held; a stream that cannot write (or none) is reported as
    // an error on the library's reporter and gives false. Otherwise the stream is
    // kept (not owned) and the header is written.
    bool open(IO::Stream* stream);
    // Forgets the stream, closing it first when `closeStream` is true.
    void close(bool closeStream);
    bool isOpen() const { return m_stream != nullptr; }

private:
    void writeStr(const char* text);
    void writeLine(const char* text);

    IO::Stream* m_stream = nullptr;
};

}}}}  // namespace NURA::Common::Parser::VRML2
