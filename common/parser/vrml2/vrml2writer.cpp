/*
 * Writes VRML 2.0 text to a stream. open checks that the stream is writable and writes the header
 * line. writeStr and writeLine append text only while a stream is held, and close drops the
 * stream, closing it too when asked.
 */
#include <nura/common/parser/vrml2/vrml2writer.h>

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>

#include <cstring>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

VRML2Writer::~VRML2Writer() {
    // A destructor must not throw: a failing close is dropped.
    try {
        close(true);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

bool VRML2Writer::open(IO::Stream* stream) {
    // Cleared first so that a failed open leaves no stream from an earlier call.
    m_stream = nullptr;
    if (!stream || !stream->canWrite()) {
        NURA_LOG(Debug::Error, "NURA::Common::Parser::VRML2::VRML2Writer::open", "Need write access on output stream");
        return false;
    }
    m_stream = stream;
    try {
        writeLine("#VRML V2.0 utf8");
    } catch (...) {
        m_stream = nullptr;
        throw;
    }
    return true;
}

void VRML2Writer::close(bool closeStream) {
    if (!m_stream) return;
    IO::Stream* stream = m_stream;
    // Cleared before the stream closes, so a second close, or the destructor after close, finds no
    // stream and does nothing.
    m_stream = nullptr;
    if (closeStream) stream->close();
}

void VRML2Writer::writeStr(const char* text) {
    if (m_stream && text) m_stream->write(text, std::strlen(text));
}

void VRML2Writer::writeLine(const char* text) {
    writeStr(text);
    writeStr("\r\n");
}

}}}}  // namespace NURA::Common::Parser::VRML2
