#pragma once
// Wire helpers for the object model tests: a client attached to a module, the
// object-model requests and the notices the server sends about the tree.
#include "debugger_test_util.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/io/memorystream.h>

#include <memory>
#include <string>

namespace debuggertest {

using NURA::Common::BasicString;

// The first items of a server message: its identifier and the module's.
struct Notice {
    unsigned int id = 0;
    unsigned int moduleID = 0xFFFFFFFF;
    Bytes payload;
};

// Receives one frame and reads its two leading identifiers; the reader stands
// after them.
inline bool receiveNotice(WireClient& client, Notice& notice, std::unique_ptr<nuratest::PayloadReader>& reader,
                          int timeoutMs = 10000) {
    if (client.receiveFrame(notice.payload, timeoutMs) != WireClient::Receive::Frame) return false;
    reader.reset(new nuratest::PayloadReader(notice.payload));
    return reader->reader().read(notice.id) && reader->reader().read(notice.moduleID);
}

struct InstanceAnnounce {
    unsigned int typeID = 0, instanceID = 0;
    std::string name;
    bool clientOnly = false;
};

inline bool readInstanceAnnounce(WireClient& client, InstanceAnnounce& out) {
    Notice n;
    std::unique_ptr<nuratest::PayloadReader> r;
    if (!receiveNotice(client, n, r) || n.id != Dbg::MessageIDs::ObjectInstanceAnnounce) return false;
    BasicString<char> name;
    auto& m = r->reader();
    if (!m.read(out.typeID) || !m.read(name) || !m.read(out.instanceID) || !m.read(out.clientOnly)) return false;
    out.name = name.str();
    return m.isFinished();
}

struct GroupAnnounce {
    std::string name;
    unsigned int groupID = 0, parentID = 0;
};

inline bool readGroupAnnounce(WireClient& client, GroupAnnounce& out) {
    Notice n;
    std::unique_ptr<nuratest::PayloadReader> r;
    if (!receiveNotice(client, n, r) || n.id != Dbg::MessageIDs::ObjectGroupAnnounce) return false;
    BasicString<char> name;
    auto& m = r->reader();
    if (!m.read(name) || !m.read(out.groupID) || !m.read(out.parentID)) return false;
    out.name = name.str();
    return m.isFinished();
}

// Reads a notice of `id` carrying one instance identifier and, for
// ObjectInstanceOwnerChanged, the new client-only flag.
inline bool readInstanceNotice(WireClient& client, unsigned int id, unsigned int& instanceID,
                               bool* clientOnly = nullptr) {
    Notice n;
    std::unique_ptr<nuratest::PayloadReader> r;
    if (!receiveNotice(client, n, r) || n.id != id || !r->reader().read(instanceID)) return false;
    if (clientOnly && !r->reader().read(*clientOnly)) return false;
    return r->reader().isFinished();
}

inline Bytes ids(unsigned int messageID, unsigned int a, unsigned int b) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(messageID);
        m.write(a);
        m.write(b);
    });
}

inline Bytes instanceRequest(unsigned int moduleID, unsigned int typeID, const char* name) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(static_cast<unsigned int>(Dbg::MessageIDs::ObjectInstanceRequest));
        m.write(moduleID);
        m.write(typeID);
        m.write(name);
    });
}

inline Bytes getVariable(unsigned int moduleID, unsigned int instanceID, unsigned int variableID) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(static_cast<unsigned int>(Dbg::MessageIDs::GetVariable));
        m.write(moduleID);
        m.write(instanceID);
        m.write(variableID);
    });
}

// SetVariable whose value item wraps `value` (the bytes of one typed item).
inline Bytes setVariable(unsigned int moduleID, unsigned int instanceID, unsigned int variableID, const Bytes& value) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(static_cast<unsigned int>(Dbg::MessageIDs::SetVariable));
        m.write(moduleID);
        m.write(instanceID);
        m.write(variableID);
        std::unique_ptr<NURA::Common::Memory::MemoryStream> source(nuratest::makeStream(value));
        m.writeStream(source.get(), value.size(), false);
    });
}

// The bytes of one typed item.
template <typename T>
Bytes item(const T& value) {
    return nuratest::buildPayload([&](MessageBuilder& m) { m.write(value); });
}

struct VariableAnswer {
    unsigned int id = 0, moduleID = 0, instanceID = 0, variableID = 0;
    unsigned char code = 0xFF;
    std::string text;
    Bytes value;  // the wrapped item of a GetVariableAnswer with code 0
    bool complete = false;
};

inline bool readVariableAnswer(WireClient& client, VariableAnswer& a, int timeoutMs = 10000) {
    Bytes payload;
    if (client.receiveFrame(payload, timeoutMs) != WireClient::Receive::Frame) return false;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    BasicString<char> text;
    if (!r.read(a.id) || !r.read(a.moduleID) || !r.read(a.instanceID) || !r.read(a.variableID) || !r.read(a.code) ||
        !r.read(text))
        return false;
    a.text = text.str();
    if (a.id == Dbg::MessageIDs::GetVariableAnswer && a.code == 0) {
        std::unique_ptr<NURA::Common::Memory::MemoryStream> value(nuratest::makeStream({}));
        if (!r.readStream(value.get())) return false;
        a.value = nuratest::streamBytes(*value);
    }
    a.complete = r.isFinished();
    return true;
}

// A running server with one attached module "world" (version 1) and helpers to
// attach identified clients to it.
class ObjectModelTest : public RunningServerTest {
protected:
    void SetUp() override {
        RunningServerTest::SetUp();
        module = server->createModule("world", 1, 4);
        ASSERT_NE(module, nullptr);
    }

    // Connects, identifies and attaches the client to the module, reading the
    // connect answer.
    bool attachClient(WireClient& client, const char* pc = "pc", const char* user = "dev") {
        Bytes answer;
        return connect(client) && identify(client, pc, user) && client.sendFrame(moduleConnect("world", 1, false)) &&
               client.receiveFrame(answer) == WireClient::Receive::Frame &&
               eventually([&] { return module->hasClient(); });
    }

    Dbg::Module* module = nullptr;
};

}  // namespace debuggertest
