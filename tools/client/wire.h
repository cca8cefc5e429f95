#pragma once
// Building and reading message payloads of the debugger protocol: every item is
// a tag byte and its big-endian value (docs/protocol.md "Typed items"). Internal
// to the client library.
#include "client/client.h"

#include "common/debugger/protocol/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NuraClient { namespace Wire {

constexpr std::uint8_t ByteArrayTag = Tag::Array + Tag::UInt8;

namespace Protocol = NURA::Common::Debugger::Protocol;

// The client's instance of the protocol definition: its messages hold standard
// strings and vectors and values as the client keeps them.
struct ClientTypes {
    using Text = std::string;
    using Bytes = std::vector<std::uint8_t>;
    using Value = NuraClient::Value;
    template <typename E>
    using List = std::vector<E>;
};
using Msg = Protocol::Messages<ClientTypes>;

class Writer {
public:
    explicit Writer(std::uint32_t messageID) { u32(messageID); }
    Writer& u8(std::uint8_t v) {
        m_bytes.push_back(Tag::UInt8);
        m_bytes.push_back(v);
        return *this;
    }
    Writer& u32(std::uint32_t v) {
        m_bytes.push_back(Tag::UInt32);
        put32(v);
        return *this;
    }
    Writer& boolean(bool v) {
        m_bytes.push_back(Tag::Bool);
        m_bytes.push_back(v ? 1 : 0);
        return *this;
    }
    Writer& str(const std::string& v) {
        m_bytes.push_back(Tag::BString);
        put32(static_cast<std::uint32_t>(v.size()));
        m_bytes.insert(m_bytes.end(), v.begin(), v.end());
        return *this;
    }
    Writer& blob(const std::vector<std::uint8_t>& v) { return bytes(v.data(), v.size()); }
    Writer& bytes(const std::uint8_t* data, std::size_t size) {
        m_bytes.push_back(ByteArrayTag);
        put32(static_cast<std::uint32_t>(size));
        m_bytes.insert(m_bytes.end(), data, data + size);
        return *this;
    }
    // A value as one tagged item.
    Writer& item(const Value& v) {
        writeItem(m_bytes, v);
        return *this;
    }
    // A value as one tagged item inside a byte array, as variables travel.
    Writer& wrapped(const Value& v) {
        std::vector<std::uint8_t> inner;
        writeItem(inner, v);
        return bytes(inner.data(), inner.size());
    }
    // Marks the end of the items an answer repeats (see Client::Impl::request).
    Writer& keyEnd() {
        m_keyEnd = m_bytes.size();
        return *this;
    }
    const std::vector<std::uint8_t>& payload() const { return m_bytes; }
    std::size_t keyEndOffset() const { return m_keyEnd; }

private:
    void put32(std::uint32_t v) {
        for (int i = 3; i >= 0; --i) m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_keyEnd = 5;  // just after the identifier
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size, std::size_t pos = 0) : m_p(data), m_n(size), m_pos(pos) {}
    explicit Reader(const std::vector<std::uint8_t>& payload, std::size_t pos = 0)
        : Reader(payload.data(), payload.size(), pos) {}

    bool u8(std::uint8_t& v) { return tag(Tag::UInt8) && need(1) && (v = m_p[m_pos++], true); }
    bool boolean(bool& v) { return tag(Tag::Bool) && need(1) && (v = m_p[m_pos++] != 0, true); }
    bool u32(std::uint32_t& v) { return tag(Tag::UInt32) && raw32(v); }
    bool str(std::string& v) {
        std::uint32_t n = 0;
        if (!tag(Tag::BString) || !raw32(n) || !need(n)) return false;
        v.assign(reinterpret_cast<const char*>(m_p + m_pos), n);
        m_pos += n;
        return true;
    }
    bool blob(std::vector<std::uint8_t>& v) { return bytes(v); }
    bool bytes(std::vector<std::uint8_t>& v) {
        std::uint32_t n = 0;
        if (!tag(ByteArrayTag) || !raw32(n) || !need(n)) return false;
        v.assign(m_p + m_pos, m_p + m_pos + n);
        m_pos += n;
        return true;
    }
    bool item(Value& v) {
        std::size_t used = 0;
        if (!readItem(m_p + m_pos, m_n - m_pos, v, used)) return false;
        m_pos += used;
        return true;
    }
    // A byte array holding exactly one tagged item.
    bool wrapped(Value& v) {
        std::vector<std::uint8_t> inner;
        std::size_t used = 0;
        return bytes(inner) && readItem(inner.data(), inner.size(), v, used) && used == inner.size();
    }
    // The tag of the next item (false at the end).
    bool peek(std::uint8_t& t, std::size_t ahead = 0) const {
        if (m_pos + ahead >= m_n) return false;
        t = m_p[m_pos + ahead];
        return true;
    }
    bool atEnd() const { return m_pos >= m_n; }
    // Whether a record's next stored value follows: a UINT32 item, then a byte array.
    bool recordValueFollows() const {
        std::uint8_t first = 0, second = 0;
        return peek(first) && first == Tag::UInt32 && peek(second, 5) && second == ByteArrayTag;
    }
    std::size_t position() const { return m_pos; }

private:
    bool need(std::size_t n) const { return n <= m_n - m_pos; }
    bool tag(std::uint8_t t) {
        if (!need(1) || m_p[m_pos] != t) return false;
        ++m_pos;
        return true;
    }
    bool raw32(std::uint32_t& v) {
        if (!need(4)) return false;
        v = (std::uint32_t(m_p[m_pos]) << 24) | (std::uint32_t(m_p[m_pos + 1]) << 16) |
            (std::uint32_t(m_p[m_pos + 2]) << 8) | m_p[m_pos + 3];
        m_pos += 4;
        return true;
    }
    const std::uint8_t* m_p;
    std::size_t m_n;
    std::size_t m_pos;
};

// A request of the protocol definition whose answer repeats all its items.
template <typename Request>
Writer requestOf(const Request& request) {
    Writer w(Request::ID);
    Protocol::encode(w, request);
    w.keyEnd();
    return w;
}

// A passage record (BreakpointHit, GetHistoryAnswer): its stored values end
// early at the first variable the instance has not registered (see Msg::Record).
inline bool readRecord(Reader& r, HistoryRecord& out) {
    Msg::Record record;
    if (!Protocol::decode(r, record)) return false;
    out.gameTime = record.gameTime;
    out.wallTime = record.wallTime;
    out.breakpoint = record.breakpoint;
    out.pinned = record.pinned;
    out.values.clear();
    for (Msg::StoredValue& stored : record.values)
        out.values.push_back(StoredValue{stored.variable, std::move(stored.value)});
    return true;
}

}}  // namespace NuraClient::Wire
