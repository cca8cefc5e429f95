#include "channel.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace nuradap {

Channel::Channel(int inFd, int outFd) : m_in(inFd), m_out(outFd) {}

bool Channel::fill() {
    char chunk[65536];
    for (;;) {
        if (m_interrupted.load()) return false;
        pollfd wanted = {m_in, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(m_in, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

Channel::ReadResult Channel::read(nlohmann::json& message, std::string& error) {
    // Drop what earlier messages consumed, so that offsets below stay put while reading.
    m_buffer.erase(0, m_start);
    m_start = 0;
    // The header section ends with an empty line; each line ends with CR LF.
    std::size_t headerEnd;
    for (;;) {
        headerEnd = m_buffer.find("\r\n\r\n", m_start);
        if (headerEnd != std::string::npos) break;
        if (m_buffer.size() - m_start > MaxHeaderBytes) {
            error = "header longer than " + std::to_string(MaxHeaderBytes) + " bytes";
            return ReadResult::BadFrame;
        }
        const bool empty = m_buffer.size() == m_start;
        if (!fill()) {
            if (empty || m_interrupted.load()) return ReadResult::End;
            error = "input ended inside a header";
            return ReadResult::BadFrame;
        }
    }
    if (headerEnd - m_start > MaxHeaderBytes) {
        error = "header longer than " + std::to_string(MaxHeaderBytes) + " bytes";
        return ReadResult::BadFrame;
    }
    bool haveLength = false;
    std::size_t length = 0;
    std::size_t lineStart = m_start;
    while (lineStart < headerEnd) {
        std::size_t lineEnd = m_buffer.find("\r\n", lineStart);
        if (lineEnd == std::string::npos || lineEnd > headerEnd) lineEnd = headerEnd;
        const std::string line = m_buffer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error = "header line without a colon";
            return ReadResult::BadFrame;
        }
        if (lower(trim(line.substr(0, colon))) != "content-length") continue;  // other headers are allowed
        const std::string value = trim(line.substr(colon + 1));
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
            error = "bad Content-Length '" + value + "'";
            return ReadResult::BadFrame;
        }
        length = std::strtoul(value.c_str(), nullptr, 10);
        haveLength = true;
    }
    if (!haveLength) {
        error = "header without Content-Length";
        return ReadResult::BadFrame;
    }
    if (length > MaxBodyBytes) {
        error = "message of " + std::to_string(length) + " bytes is over the limit of " + std::to_string(MaxBodyBytes);
        return ReadResult::BadFrame;
    }
    const std::size_t bodyStart = headerEnd + 4;
    while (m_buffer.size() < bodyStart + length) {
        if (!fill()) {
            error = "input ended inside a message body";
            return ReadResult::BadFrame;
        }
    }
    const char* body = m_buffer.data() + bodyStart;
    m_start = bodyStart + length;
    message = nlohmann::json::parse(body, body + length, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        message = nlohmann::json();
        error = "message body is not a JSON object";
        return ReadResult::BadBody;
    }
    return ReadResult::Message;
}

bool Channel::write(const nlohmann::json& message) {
    // Invalid UTF-8 from the game's strings is replaced instead of throwing.
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (m_writeFailed) return false;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::write(m_out, frame.data() + sent, frame.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_writeFailed = true;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace nuradap
