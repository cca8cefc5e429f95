/*
 * Frames the editor's messages as header lines carrying a Content-Length, an empty line and a JSON
 * body, and writes answers in the same framing. `read` gathers bytes into `m_buffer` through
 * `fill()`, finds the end of the header, reads Content-Length and waits for the whole body. It
 * then hands the body to `decode`. `decode` first scans the body with a SAX handler to measure its
 * nesting and capture the top-level `seq`, `type` and `command`, and builds the full JSON value
 * only when the nesting is within MaxNesting. `m_start` marks the bytes already consumed, which
 * the next `read` erases. `write` frames whole messages under a mutex.
 */
#include "channel.h"

#include <cstdlib>

namespace nuradap {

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

// Scans a body without building it: how deep it nests, and the top-level scalar members
// that identify a request. The parser behind the scan keeps its state on the heap, so any
// depth is safe here.
class NestingScan final : public nlohmann::json::json_sax_t {
public:
    using json = nlohmann::json;

    // Counts levels entered: the top-level object is level 1, so `{"a":[1]}` gives 2.
    std::size_t deepest = 0;
    bool object = false;  // the body is an object
    bool valid = false;   // the scan reached the end without a syntax error
    json identity = json::object();

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(value); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        if (m_depth == 0) object = true;
        return enter();
    }
    bool key(string_t& name) override {
        // Only keys of the top-level object are kept, so a nested key never replaces the member
        // being read.
        if (m_depth == 1) m_key = name;
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // Returning false stops the parse, so sax_parse returns false and `valid` stays false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    template <typename T>
    bool scalar(T value) {
        // Only scalar values of top-level members are kept. A `seq` whose value is an object or
        // array is entered at level 2 and never captured.
        if (m_depth == 1 && (m_key == "seq" || m_key == "type" || m_key == "command")) identity[m_key] = value;
        return true;
    }
    bool enter() {
        if (++m_depth > deepest) deepest = m_depth;
        if (m_depth == 2) m_key.clear();
        return true;
    }
    bool leave() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    std::string m_key;
};

}  // namespace

Channel::ReadResult Channel::decode(const char* body, std::size_t length, nlohmann::json& message, std::string& error) {
    message = nlohmann::json();
    NestingScan scan;
    scan.valid = nlohmann::json::sax_parse(body, body + length, &scan);
    // A syntax error or a body that is an array, number or string ends as BadBody. The frame was
    // consumed, so reading goes on.
    if (!scan.valid || !scan.object) {
        error = "message body is not a JSON object";
        return ReadResult::BadBody;
    }
    // A deeper body is never built into a tree: only the captured identity goes back, which is
    // enough for the adapter to answer a request.
    if (scan.deepest > MaxNesting) {
        error = "message nested " + std::to_string(scan.deepest) + " levels deep, over the limit of " +
                std::to_string(MaxNesting);
        message = std::move(scan.identity);
        return ReadResult::TooDeep;
    }
    // With exceptions off, a bad body comes back as a discarded value instead of throwing.
    message = nlohmann::json::parse(body, body + length, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        message = nlohmann::json();
        error = "message body is not a JSON object";
        return ReadResult::BadBody;
    }
    return ReadResult::Message;
}

Channel::ReadResult Channel::read(nlohmann::json& message, std::string& error) {
    // Drop what earlier messages consumed, so that offsets below stay put while reading.
    m_buffer.erase(0, m_start);
    m_start = 0;
    // The header section ends with an empty line; each line ends with CR LF.
    std::size_t headerEnd;
    for (;;) {
        headerEnd = m_buffer.find("\r\n\r\n", m_start);
        if (headerEnd != std::string::npos) break;
        // While no blank line has arrived, buffered header bytes beyond MaxHeaderBytes end the
        // stream as BadFrame instead of waiting on.
        if (m_buffer.size() - m_start > MaxHeaderBytes) {
            error = "header longer than " + std::to_string(MaxHeaderBytes) + " bytes";
            return ReadResult::BadFrame;
        }
        const bool empty = m_buffer.size() == m_start;
        if (!fill()) {
            // Input that ends between messages, or after `interrupt`, is a clean End. Input that
            // ends inside a header is a broken frame.
            if (empty || m_interrupted.load()) return ReadResult::End;
            error = "input ended inside a header";
            return ReadResult::BadFrame;
        }
    }
    // One fill may bring a complete header that is still over the limit.
    if (headerEnd - m_start > MaxHeaderBytes) {
        error = "header longer than " + std::to_string(MaxHeaderBytes) + " bytes";
        return ReadResult::BadFrame;
    }
    bool haveLength = false;
    std::size_t length = 0;
    std::size_t lineStart = m_start;
    while (lineStart < headerEnd) {
        std::size_t lineEnd = m_buffer.find("\r\n", lineStart);
        // The last line's own CR LF is the one at `headerEnd`, so the line is cut there.
        if (lineEnd == std::string::npos || lineEnd > headerEnd) lineEnd = headerEnd;
        const std::string line = m_buffer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error = "header line without a colon";
            return ReadResult::BadFrame;
        }
        // The header name is compared trimmed and case-insensitively. If Content-Length repeats,
        // the last one wins.
        if (lower(trim(line.substr(0, colon))) != "content-length") continue;  // other headers are allowed
        const std::string value = trim(line.substr(colon + 1));
        // Nine digits at most keeps the value below 10^9, within any unsigned long, so strtoul
        // cannot overflow.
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
    // The size limit is checked before any body bytes are awaited.
    if (length > MaxBodyBytes) {
        error = "message of " + std::to_string(length) + " bytes is over the limit of " + std::to_string(MaxBodyBytes);
        return ReadResult::BadFrame;
    }
    // Skips the CR LF CR LF that ends the header.
    const std::size_t bodyStart = headerEnd + 4;
    while (m_buffer.size() < bodyStart + length) {
        if (!fill()) {
            error = "input ended inside a message body";
            return ReadResult::BadFrame;
        }
    }
    // Set before decoding, so a body refused as BadBody or TooDeep is still consumed and the next
    // read starts after it.
    m_start = bodyStart + length;
    return decode(m_buffer.data() + bodyStart, length, message, error);
}

bool Channel::write(const nlohmann::json& message) {
    // Invalid UTF-8 from the game's strings is replaced instead of throwing.
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The frame is built outside the lock, and the lock makes each frame go out whole when several
    // threads write.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // Once a write has failed, every later call returns false without writing.
    if (m_writeFailed) return false;
    if (!writeBytes(frame.data(), frame.size())) m_writeFailed = true;
    return !m_writeFailed;
}

}  // namespace nuradap
