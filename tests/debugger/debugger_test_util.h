#pragma once
// Shared pieces of the debugger tests: a running server on a loopback port the
// kernel chose, and wire helpers for the requests and answers of the protocol.
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/answercode.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/library.h>
#include <nura/common/network/sockets.h>

#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/wire_client.h"

#include <chrono>
#include <string>
#include <thread>

namespace debuggertest {

namespace Dbg = NURA::Common::Debugger;
using NURA::Common::Network::Message::MessageBuilder;
using nuratest::Bytes;
using nuratest::WireClient;

using nuratest::eventually;

// An answer code as the UINT08 its answer carries.
inline unsigned char wireCode(Dbg::AnswerCode code) { return static_cast<unsigned char>(code); }

// Each test runs against a server listening on 127.0.0.1 at a port of the
// kernel's choice, with a short wait time so that stops are quick.
class RunningServerTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        nuratest::LibraryTest::SetUp();
        Dbg::Server::createInstance(NURA::Common::Library::getDebugAlloc(), 5);
        server = Dbg::Server::getInstance();
        ASSERT_TRUE(Dbg::Server::runAsync(
            NURA::Common::Network::Sockets::HostAddress(NURA::Common::Network::Sockets::IPV4(127, 0, 0, 1), 0)));
        NURA::Common::Network::Sockets::HostAddress bound;
        ASSERT_TRUE(server->getListeningAddress(bound));
        port = bound.getPort();
    }
    void TearDown() override {
        Dbg::Server::destroyInstance();
        nuratest::LibraryTest::TearDown();
    }

    // Connects a client and waits until the server has its record.
    bool connect(WireClient& client) {
        const std::size_t before = Dbg::Detail::ServerAccess::getClientCount(*server);
        return client.connect(port) &&
               eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) > before; });
    }

    Dbg::Server* server = nullptr;
    unsigned short port = 0;
};

inline Bytes identityReply(const char* name, const char* user, unsigned int version) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::IdentityReply));
        b.write(name);
        b.write(user);
        b.write(version);
    });
}

inline Bytes moduleConnect(const char* name, unsigned int version, bool force) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::ModuleConnect));
        b.write(name);
        b.write(version);
        b.write(force);
    });
}

inline Bytes moduleDisconnect(unsigned int moduleID) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::ModuleDisconnect));
        b.write(moduleID);
    });
}

// Sends IdentityReply with version 4 and reads the accepting answer.
inline bool identify(WireClient& client, const char* name, const char* user) {
    Bytes answer;
    return client.sendFrame(identityReply(name, user, 4)) &&
           client.receiveFrame(answer) == WireClient::Receive::Frame &&
           answer == Bytes({0x07, 0x01, 0x00, 0x00, 0x0F, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00});
}

}  // namespace debuggertest
