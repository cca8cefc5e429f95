#pragma once
// The debugger's wire protocol, defined once: one struct per request, answer and
// notice, each listing its items in wire order in one `fields` function that both
// encodes and decodes it. The server (through its message streams) and the
// client library in tools/client (through its own byte buffers) instantiate the
// same structs with their own text, list and value types, so neither can drift
// from the other or from docs/protocol.md.
//
// A side provides a writer and a reader with these members (returning bool, or
// for writers anything: a writer that cannot fail returns itself):
//   writer: u8(std::uint8_t) u32(std::uint32_t) boolean(bool) str(const Text&)
//           blob(const Bytes&) wrapped(const Value&) item(const Value&)
//   reader: the same taking references, plus atEnd() and
//           recordValueFollows() (see Record)
// `encode` writes the items after the identifier, which the side writes first
// (Message::ID); `decode` reads them after the identifier, which the side's
// dispatch has read.
//
// Header-only and free of the library's types beyond the identifiers, the
// answer codes and the protocol version, so that tools may include it.
#include <nura/common/debugger/answercode.h>
#include <nura/common/debugger/messageids.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace NURA { namespace Common { namespace Debugger { namespace Protocol {

// A top-level group's parent, and "any breakpoint type" of MakeStep.
constexpr std::uint32_t NoElementID = 0xFFFFFFFFu;

namespace Detail {

template <typename R>
bool succeeded(R&& result) {
    if constexpr (std::is_same_v<std::decay_t<R>, bool>)
        return result;
    else
        return true;
}

// The writer's side of `fields`: every item goes out as the message holds it.
template <typename Writer>
struct Out {
    Writer& w;
    static constexpr bool decoding = false;
    bool u8(std::uint8_t v) { return succeeded(w.u8(v)); }
    bool u32(std::uint32_t v) { return succeeded(w.u32(v)); }
    bool boolean(bool v) { return succeeded(w.boolean(v)); }
    bool code(AnswerCode v) { return succeeded(w.u8(static_cast<std::uint8_t>(v))); }
    template <typename T>
    bool str(const T& v) {
        return succeeded(w.str(v));
    }
    template <typename T>
    bool blob(const T& v) {
        return succeeded(w.blob(v));
    }
    template <typename T>
    bool wrapped(const T& v) {
        return succeeded(w.wrapped(v));
    }
    template <typename T>
    bool item(const T& v) {
        return succeeded(w.item(v));
    }
    // UINT32 count, then each element.
    template <typename List, typename F>
    bool list(const List& l, F each) {
        if (!u32(static_cast<std::uint32_t>(l.size()))) return false;
        for (const auto& e : l)
            if (!each(e)) return false;
        return true;
    }
    // Items up to the end of the payload, each on its own.
    template <typename List, typename F>
    bool rest(const List& l, F each) {
        for (const auto& e : l)
            if (!each(e)) return false;
        return true;
    }
    // An optional last part: written when the message holds it.
    bool present(bool has) const { return has; }
};

// The reader's side of `fields`.
template <typename Reader>
struct In {
    Reader& r;
    static constexpr bool decoding = true;
    bool u8(std::uint8_t& v) { return r.u8(v); }
    bool u32(std::uint32_t& v) { return r.u32(v); }
    bool boolean(bool& v) { return r.boolean(v); }
    bool code(AnswerCode& v) {
        std::uint8_t byte = 0;
        if (!r.u8(byte)) return false;
        v = static_cast<AnswerCode>(byte);
        return true;
    }
    template <typename T>
    bool str(T& v) {
        return r.str(v);
    }
    template <typename T>
    bool blob(T& v) {
        return r.blob(v);
    }
    template <typename T>
    bool wrapped(T& v) {
        return r.wrapped(v);
    }
    template <typename T>
    bool item(T& v) {
        return r.item(v);
    }
    // Each element is read into a new last element; a count past what the payload
    // holds fails at the first element that does not read, so nothing is reserved
    // for a count a peer announces.
    template <typename List, typename F>
    bool list(List& l, F each) {
        std::uint32_t n = 0;
        if (!u32(n)) return false;
        l.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            l.emplace_back();
            if (!each(l.back())) return false;
        }
        return true;
    }
    template <typename List, typename F>
    bool rest(List& l, F each) {
        l.clear();
        while (!r.atEnd()) {
            l.emplace_back();
            if (!each(l.back())) return false;
        }
        return true;
    }
    // An optional last part: read when the payload goes on.
    bool present(bool&) const { return !r.atEnd(); }
    bool recordValueFollows() const { return r.recordValueFollows(); }
};

}  // namespace Detail

// Writes the items of `message` after its identifier.
template <typename Writer, typename Message>
bool encode(Writer& writer, const Message& message) {
    Detail::Out<Writer> out{writer};
    return Message::fields(message, out);
}

// Reads the items of `message` after its identifier; false when they do not read.
template <typename Reader, typename Message>
bool decode(Reader& reader, Message& message) {
    Detail::In<Reader> in{reader};
    return Message::fields(message, in);
}

// The messages, over a side's types:
//   Text         a BSTRING's characters
//   Bytes        the bytes of a byte array (ARRAY_UINT08)
//   Value        one typed item: wrapped in a byte array (variables) or alone
//                (remote call arguments and results)
//   List<E>      a sequence with size(), clear(), emplace_back(), back()
template <typename Types>
struct Messages {
    using Text = typename Types::Text;
    using Bytes = typename Types::Bytes;
    using Value = typename Types::Value;
    template <typename E>
    using List = typename Types::template List<E>;

// The identifier a message starts with.
#define NURA_PROTOCOL_MESSAGE(name) static constexpr std::uint32_t ID = MessageIDs::name

    // ---- handshake and access ----------------------------------------------------

    struct IdentityReply {
        NURA_PROTOCOL_MESSAGE(IdentityReply);
        Text computer, user;
        std::uint32_t version = ProtocolVersion;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.computer) && c.str(m.user) && c.u32(m.version);
        }
    };
    // Refused is 1 (see AnswerCode).
    struct IdentityAnswer {
        NURA_PROTOCOL_MESSAGE(IdentityAnswer);
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.code(m.code) && c.str(m.text);
        }
    };
    struct Authenticate {
        NURA_PROTOCOL_MESSAGE(Authenticate);
        Text token;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.token);
        }
    };
    struct AuthenticateAnswer {
        NURA_PROTOCOL_MESSAGE(AuthenticateAnswer);
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.code(m.code) && c.str(m.text);
        }
    };
    // `request` 0: the connection itself.
    struct RequestRefused {
        NURA_PROTOCOL_MESSAGE(RequestRefused);
        std::uint32_t request = 0;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.request) && c.str(m.text);
        }
    };

    // ---- modules -------------------------------------------------------------------

    struct ModuleConnect {
        NURA_PROTOCOL_MESSAGE(ModuleConnect);
        Text name;
        std::uint32_t version = 0;
        bool force = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.name) && c.u32(m.version) && c.boolean(m.force);
        }
    };
    struct BreakpointTypeEntry {
        Text name;
        std::uint32_t id = 0;
    };
    // With code Ok: the module's identifier and its breakpoint types.
    struct ModuleConnectAnswer {
        NURA_PROTOCOL_MESSAGE(ModuleConnectAnswer);
        Text name;
        std::uint32_t version = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        std::uint32_t module = 0;
        List<BreakpointTypeEntry> breakpointTypes;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            if (!c.str(m.name) || !c.u32(m.version) || !c.code(m.code) || !c.str(m.text)) return false;
            if (m.code != AnswerCode::Ok) return true;
            return c.u32(m.module) && c.list(m.breakpointTypes, [&](auto& e) { return c.str(e.name) && c.u32(e.id); });
        }
    };
    struct ModuleDisconnect {
        NURA_PROTOCOL_MESSAGE(ModuleDisconnect);
        std::uint32_t module = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module);
        }
    };
    struct ModuleDisconnectAnswer {
        NURA_PROTOCOL_MESSAGE(ModuleDisconnectAnswer);
        std::uint32_t module = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.code(m.code) && c.str(m.text);
        }
    };
    // `computer` and `user` name the client that took the module over.
    struct ModuleTakenOver {
        NURA_PROTOCOL_MESSAGE(ModuleTakenOver);
        std::uint32_t module = 0;
        Text computer, user;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.str(m.computer) && c.str(m.user);
        }
    };
    struct ModuleDestroyed {
        NURA_PROTOCOL_MESSAGE(ModuleDestroyed);
        std::uint32_t module = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module);
        }
    };

    // ---- the object tree ----------------------------------------------------------

    struct ObjectGroupAnnounce {
        NURA_PROTOCOL_MESSAGE(ObjectGroupAnnounce);
        std::uint32_t module = 0;
        Text name;
        std::uint32_t group = 0, parent = NoElementID;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.str(m.name) && c.u32(m.group) && c.u32(m.parent);
        }
    };
    struct ObjectTypeRemoved {
        NURA_PROTOCOL_MESSAGE(ObjectTypeRemoved);
        std::uint32_t module = 0, type = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.type);
        }
    };
    struct ObjectInstanceAnnounce {
        NURA_PROTOCOL_MESSAGE(ObjectInstanceAnnounce);
        std::uint32_t module = 0, type = 0;
        Text name;
        std::uint32_t instance = 0;
        bool clientOnly = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.type) && c.str(m.name) && c.u32(m.instance) && c.boolean(m.clientOnly);
        }
    };
    struct ObjectInstanceReleased {
        NURA_PROTOCOL_MESSAGE(ObjectInstanceReleased);
        std::uint32_t module = 0, instance = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance);
        }
    };
    struct ObjectInstanceOwnerChanged {
        NURA_PROTOCOL_MESSAGE(ObjectInstanceOwnerChanged);
        std::uint32_t module = 0, instance = 0;
        bool clientOnly = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.boolean(m.clientOnly);
        }
    };
    struct ObjectTypeAck {
        NURA_PROTOCOL_MESSAGE(ObjectTypeAck);
        std::uint32_t module = 0, type = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.type);
        }
    };
    struct ObjectInstanceRequest {
        NURA_PROTOCOL_MESSAGE(ObjectInstanceRequest);
        std::uint32_t module = 0, type = 0;
        Text name;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.type) && c.str(m.name);
        }
    };
    struct ObjectInstanceRelease {
        NURA_PROTOCOL_MESSAGE(ObjectInstanceRelease);
        std::uint32_t module = 0, instance = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance);
        }
    };

    // ---- variables -------------------------------------------------------------------

    struct GetVariable {
        NURA_PROTOCOL_MESSAGE(GetVariable);
        std::uint32_t module = 0, instance = 0, variable = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable);
        }
    };
    // With code Ok: the value, wrapped.
    struct GetVariableAnswer {
        NURA_PROTOCOL_MESSAGE(GetVariableAnswer);
        std::uint32_t module = 0, instance = 0, variable = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        Value value{};
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable) && c.code(m.code) && c.str(m.text) &&
                   (m.code != AnswerCode::Ok || c.wrapped(m.value));
        }
    };
    struct SetVariable {
        NURA_PROTOCOL_MESSAGE(SetVariable);
        std::uint32_t module = 0, instance = 0, variable = 0;
        Value value{};
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable) && c.wrapped(m.value);
        }
    };
    struct SetVariableAnswer {
        NURA_PROTOCOL_MESSAGE(SetVariableAnswer);
        std::uint32_t module = 0, instance = 0, variable = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable) && c.code(m.code) && c.str(m.text);
        }
    };
    struct SetWatches {
        NURA_PROTOCOL_MESSAGE(SetWatches);
        std::uint32_t module = 0, instance = 0, variable = 0;
        bool watch = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable) && c.boolean(m.watch);
        }
    };
    struct SetWatchesAnswer {
        NURA_PROTOCOL_MESSAGE(SetWatchesAnswer);
        std::uint32_t module = 0, instance = 0, variable = 0;
        bool watch = false;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.u32(m.variable) && c.boolean(m.watch) && c.code(m.code) &&
                   c.str(m.text);
        }
    };

    // ---- breakpoints, stops and steps -----------------------------------------------

    struct SetBreakpoint {
        NURA_PROTOCOL_MESSAGE(SetBreakpoint);
        std::uint32_t module = 0, breakpoint = 0;
        bool on = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.breakpoint) && c.boolean(m.on);
        }
    };
    struct SetBreakpointAnswer {
        NURA_PROTOCOL_MESSAGE(SetBreakpointAnswer);
        std::uint32_t module = 0, breakpoint = 0;
        bool on = false;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.breakpoint) && c.boolean(m.on) && c.code(m.code) && c.str(m.text);
        }
    };
    // The condition's XML text as a byte array; empty: no condition.
    struct SetBreakpointCondition {
        NURA_PROTOCOL_MESSAGE(SetBreakpointCondition);
        std::uint32_t module = 0, breakpoint = 0;
        Bytes condition{};
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.breakpoint) && c.blob(m.condition);
        }
    };
    struct SetBreakpointConditionAnswer {
        NURA_PROTOCOL_MESSAGE(SetBreakpointConditionAnswer);
        std::uint32_t module = 0, breakpoint = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.breakpoint) && c.code(m.code) && c.str(m.text);
        }
    };
    struct SetBreakpointObjectInstance {
        NURA_PROTOCOL_MESSAGE(SetBreakpointObjectInstance);
        std::uint32_t module = 0, instance = 0;
        bool on = false;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.boolean(m.on);
        }
    };
    struct SetBreakpointObjectInstanceAnswer {
        NURA_PROTOCOL_MESSAGE(SetBreakpointObjectInstanceAnswer);
        std::uint32_t module = 0, instance = 0;
        bool on = false;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.boolean(m.on) && c.code(m.code) && c.str(m.text);
        }
    };
    struct SetBreakpointClient {
        NURA_PROTOCOL_MESSAGE(SetBreakpointClient);
        template <typename M, typename C>
        static bool fields(M&, C&) {
            return true;
        }
    };
    // `typeFilter` NoElementID: any breakpoint type.
    struct MakeStep {
        NURA_PROTOCOL_MESSAGE(MakeStep);
        bool sameInstance = false;
        std::uint32_t typeFilter = NoElementID;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.boolean(m.sameInstance) && c.u32(m.typeFilter);
        }
    };
    struct Continue {
        NURA_PROTOCOL_MESSAGE(Continue);
        template <typename M, typename C>
        static bool fields(M&, C&) {
            return true;
        }
    };

    // ---- history records --------------------------------------------------------------

    struct StoredValue {
        std::uint32_t variable = 0;
        Value value{};
    };
    // One passage: `declared` is the breakpoint's count of stored variables; the
    // values end early (at a variable the instance has not registered, a value that
    // cannot be encoded or the record's size cap), which a reader tells from the next
    // items: a stored value is a UINT32 followed by a byte array.
    struct Record {
        std::uint32_t gameTime = 0, wallTime = 0, breakpoint = 0;
        bool pinned = false;
        std::uint32_t declared = 0;
        List<StoredValue> values;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            if (!c.u32(m.gameTime) || !c.u32(m.wallTime) || !c.u32(m.breakpoint) || !c.boolean(m.pinned) ||
                !c.u32(m.declared))
                return false;
            if constexpr (C::decoding) {
                m.values.clear();
                for (std::uint32_t i = 0; i < m.declared && c.recordValueFollows(); ++i) {
                    m.values.emplace_back();
                    if (!c.u32(m.values.back().variable) || !c.wrapped(m.values.back().value)) return false;
                }
                return true;
            } else {
                return c.rest(m.values, [&](auto& v) { return c.u32(v.variable) && c.wrapped(v.value); });
            }
        }
    };
    struct BreakpointHit {
        NURA_PROTOCOL_MESSAGE(BreakpointHit);
        std::uint32_t module = 0, instance = 0;
        Record record;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && Record::fields(m.record, c);
        }
    };
    struct GetHistory {
        NURA_PROTOCOL_MESSAGE(GetHistory);
        std::uint32_t module = 0, instance = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance);
        }
    };
    // With code Ok: the records, oldest first.
    struct GetHistoryAnswer {
        NURA_PROTOCOL_MESSAGE(GetHistoryAnswer);
        std::uint32_t module = 0, instance = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        std::uint32_t gameTime = 0, wallTime = 0;
        List<Record> records;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module) && c.u32(m.instance) && c.code(m.code) && c.str(m.text) && c.u32(m.gameTime) &&
                   c.u32(m.wallTime) &&
                   (m.code != AnswerCode::Ok || c.list(m.records, [&](auto& r) { return Record::fields(r, c); }));
        }
    };

    // ---- network streams -----------------------------------------------------------

    struct NetworkStreamRegister {
        NURA_PROTOCOL_MESSAGE(NetworkStreamRegister);
        Text name;
        std::uint32_t stream = 0, length = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.name) && c.u32(m.stream) && c.u32(m.length);
        }
    };
    // Refused is 1 (see AnswerCode).
    struct NetworkStreamRegisterAnswer {
        NURA_PROTOCOL_MESSAGE(NetworkStreamRegisterAnswer);
        Text name;
        std::uint32_t stream = 0, length = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.name) && c.u32(m.stream) && c.u32(m.length) && c.code(m.code) && c.str(m.text);
        }
    };
    struct NetworkStreamDeregister {
        NURA_PROTOCOL_MESSAGE(NetworkStreamDeregister);
        std::uint32_t stream = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.stream);
        }
    };
    struct NetworkStreamDeregisterAnswer {
        NURA_PROTOCOL_MESSAGE(NetworkStreamDeregisterAnswer);
        std::uint32_t stream = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.stream) && c.code(m.code) && c.str(m.text);
        }
    };
    struct NetworkStreamAskData {
        NURA_PROTOCOL_MESSAGE(NetworkStreamAskData);
        std::uint32_t stream = 0, position = 0, wanted = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.stream) && c.u32(m.position) && c.u32(m.wanted);
        }
    };
    struct NetworkStreamAnswer {
        NURA_PROTOCOL_MESSAGE(NetworkStreamAnswer);
        std::uint32_t stream = 0;
        Bytes bytes{};
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.stream) && c.blob(m.bytes);
        }
    };

    // ---- remote calls ----------------------------------------------------------------

    // The arguments are typed items, one per argument, in declared order.
    struct RPC {
        NURA_PROTOCOL_MESSAGE(RPC);
        Text name;
        List<Value> arguments;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.str(m.name) && c.rest(m.arguments, [&](auto& v) { return c.item(v); });
        }
    };
    // `hasResult` false: the function returns nothing.
    struct RPCAnswer {
        NURA_PROTOCOL_MESSAGE(RPCAnswer);
        Text name;
        bool hasResult = false;
        Value result{};
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            if (!c.str(m.name)) return false;
            if constexpr (C::decoding) m.hasResult = c.present(m.hasResult);
            return !m.hasResult || c.item(m.result);
        }
    };

    // ---- module description --------------------------------------------------------

    struct Describe {
        NURA_PROTOCOL_MESSAGE(Describe);
        std::uint32_t module = 0;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            return c.u32(m.module);
        }
    };
    struct VariableDeclaration {
        std::uint32_t id = 0;
        Text name;
        std::uint32_t streamType = 0;
        bool readOnly = false;
    };
    struct BreakpointDeclaration {
        std::uint32_t id = 0;
        Text name;
        std::uint32_t type = 0;
        List<std::uint32_t> stored;
    };
    struct TypeDeclaration {
        std::uint32_t id = 0;
        Text name;
        List<VariableDeclaration> variables;
        List<BreakpointDeclaration> breakpoints;
    };
    struct FunctionDeclaration {
        Text scope, name, result;
        List<Text> arguments;
    };
    struct TypeGroup {
        std::uint32_t type = 0, group = 0;
    };
    // With code Ok: the module's declarations; the groups of the types come last
    // so that a reader that stops after the functions is not disturbed.
    struct DescribeAnswer {
        NURA_PROTOCOL_MESSAGE(DescribeAnswer);
        std::uint32_t module = 0;
        AnswerCode code = AnswerCode::Ok;
        Text text;
        List<TypeDeclaration> types;
        List<FunctionDeclaration> functions;
        List<TypeGroup> groups;
        template <typename M, typename C>
        static bool fields(M& m, C& c) {
            if (!c.u32(m.module) || !c.code(m.code) || !c.str(m.text)) return false;
            if (m.code != AnswerCode::Ok) return true;
            auto variable = [&](auto& v) {
                return c.u32(v.id) && c.str(v.name) && c.u32(v.streamType) && c.boolean(v.readOnly);
            };
            auto breakpoint = [&](auto& b) {
                return c.u32(b.id) && c.str(b.name) && c.u32(b.type) &&
                       c.list(b.stored, [&](auto& s) { return c.u32(s); });
            };
            auto type = [&](auto& t) {
                return c.u32(t.id) && c.str(t.name) && c.list(t.variables, variable) &&
                       c.list(t.breakpoints, breakpoint);
            };
            auto function = [&](auto& f) {
                return c.str(f.scope) && c.str(f.name) && c.str(f.result) &&
                       c.list(f.arguments, [&](auto& a) { return c.str(a); });
            };
            return c.list(m.types, type) && c.list(m.functions, function) &&
                   c.list(m.groups, [&](auto& g) { return c.u32(g.type) && c.u32(g.group); });
        }
    };

#undef NURA_PROTOCOL_MESSAGE
};

}}}}  // namespace NURA::Common::Debugger::Protocol
