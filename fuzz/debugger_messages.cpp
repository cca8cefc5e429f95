// Arbitrary payloads through the dispatcher into every handler of a running
// debugger server that requires an access token, has an attached module and
// three connected clients: two that authenticated and one that has not. The
// module holds groups, a sub-group, a type with variables of several kinds,
// attached instances with histories, and breakpoints with stored variables. The
// first input byte picks the sending client and the message identifier: bits 0-5
// an identifier of the catalogue's range and bit 7 the authenticated client; with
// bit 6, bits 0-2 pick an identifier outside the catalogue (Describe,
// Authenticate, ...) and bit 3 sends it as the unauthenticated client, whose
// refused requests and failed tokens end its connection (it is then connected
// again). So every registered handler and the access gate are reached; the rest
// of the input follows the identifier item. Checked besides the absence of
// crashes, leaks and unbounded allocations: the authenticated clients stay
// connected (a bad request is answered or dropped, never a reason to end their
// connection) and the module's attachment is always one of them or none. Host
// functions on the server and on the module give remote calls something to find,
// so their argument items are read and the calls run on the RPC thread.
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/interface.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/sockets.h>
#include <nura/common/reflection/functionregistrar.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

using namespace NURA::Common;

namespace {

int g_clients[3] = {-1, -1, -1};
unsigned short g_port = 0;
const char* const Token = "fuzz-token-0123456789";
Debugger::Module* g_module = nullptr;

// Host memory the module's instances are bound to.
struct HostObject {
    int hp = 10;
    float speed = 1.5f;
    BasicString<char> name = "orc";
    Container::Vector<int> path;
    Math::Vec3<float> position{1, 2, 3};
};
HostObject g_objects[3];

// Wraps like the host's own arithmetic would rather than overflow.
int add(int a, int b) { return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b)); }
BasicString<char> join(const BasicString<char>& a, const Container::Vector<float>& b) {
    return a + BasicString<char>(std::to_string(b.size()));
}
void fail(unsigned char) { throw std::runtime_error("refused"); }

void check(bool condition) {
    if (!condition) std::abort();
}

int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    return fd;
}

// Drops whatever the server sent so far, so its queues never fill; false once the
// server has ended its side of the connection.
bool drain(int fd) {
    unsigned char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {}
    return n != 0;
}

void waitForClients(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Debugger::Detail::ServerAccess::getClientCount(*Debugger::Server::getInstance()) != count) {
        check(std::chrono::steady_clock::now() < end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void dispatch(std::uint32_t clientID, unsigned int messageID, const void* data, std::size_t size) {
    Memory::MemoryStream* payload = new (Library::getDebugAlloc()) Memory::MemoryStream("stream", 1024);
    Network::Message::MessageBuilder builder(payload, true);
    builder.write(messageID);
    if (size > 0) payload->write(data, size);
    Debugger::Detail::ServerAccess::dispatchMessage(*Debugger::Server::getInstance(), payload, clientID);
    delete payload;
}

// Connects the unauthenticated client (identifier 2, the lowest one free).
void connectStranger() {
    g_clients[2] = connectLoopback(g_port);
    waitForClients(3);
    check(Debugger::Detail::ServerAccess::getClientInfo(*Debugger::Server::getInstance(), 2) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    Debugger::Server::createInstance(Library::getDebugAlloc(), 1);
    Debugger::Server* server = Debugger::Server::getInstance();
    g_module = server->createModule("fuzz", 1, 4);
    g_module->registerBreakpointType("think");
    g_module->registerBreakpointType("move");
    Debugger::ObjectGroup* actors = g_module->createObjectGroup("actors");
    Debugger::ObjectGroup* npc = actors->registerSubObjectGroup("npc");
    g_module->createObjectGroup("items");
    using namespace Network::Message;
    for (Debugger::ObjectGroup* group : {actors, npc}) {
        Debugger::ObjectType* type = group->createObjectType("orc");
        type->registerVariableType(STREAM_TYPE_INT32, "hp", false);
        type->registerVariableType(STREAM_TYPE_FLOAT32, "speed", true);
        type->registerVariableType(STREAM_TYPE_BSTRING, "name", false);
        type->registerVariableType(STREAM_TYPE_ARRAY_INT32, "path", false);
        type->registerVariableType(STREAM_TYPE_VEC_3_FLOAT32, "position", false);
        Container::List<BasicString<char>> stored;
        stored.push_back("hp");
        stored.push_back("name");
        Debugger::BreakpointInstance* decide = type->registerBreakpointInstance("think", "decide", &stored);
        Debugger::BreakpointInstance* walk = type->registerBreakpointInstance("move", "walk", nullptr);
        type->attach();
        for (int i = 0; i < 3; ++i) {
            HostObject& o = g_objects[i];
            Debugger::ObjectInstance* instance = type->createObjectInstance(BasicString<char>("o") + char('0' + i));
            instance->registerVariable("hp", &o.hp);
            instance->registerVariable("speed", &o.speed);
            instance->registerVariable("name", &o.name);
            instance->registerVariable("path", &o.path);
            if (i < 2) instance->registerVariable("position", &o.position);  // the third stays unattached
            instance->attach();
            // Passages without a client only leave records.
            decide->enterBreakpoint(instance);
            walk->enterBreakpoint(instance);
        }
    }
    g_module->attach();
    server->getFunctionRegistrar().registerFunction("add", &add);
    server->getFunctionRegistrar().registerFunction("fail", &fail);
    g_module->getFunctionRegistrar().registerFunction("join", &join);
    server->createModule("idle", 7, 1);
    server->setAccessToken(Token);
    check(Debugger::Server::runAsync(Network::Sockets::HostAddress(Network::Sockets::IPV4(127, 0, 0, 1), 0)));
    Network::Sockets::HostAddress bound;
    check(server->getListeningAddress(bound));
    g_port = bound.getPort();
    for (std::uint32_t i = 0; i < 2; ++i) {
        g_clients[i] = connectLoopback(g_port);
        waitForClients(i + 1);
        Memory::MemoryStream token("token", 64);
        Network::Message::MessageBuilder(&token, true).write(BasicString<char>(Token));
        const std::string bytes = [&] {
            std::string out(static_cast<std::size_t>(token.getLength()), '\0');
            token.seek(0, IO::Stream::SORIGIN_BEGIN);
            token.read(&out[0], token.getLength());
            return out;
        }();
        dispatch(i, Debugger::MessageIDs::Authenticate, bytes.data(), bytes.size());
        check(Debugger::Detail::ServerAccess::getClientInfo(*server, i)->authenticated);
    }
    connectStranger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Debugger::Server* server = Debugger::Server::getInstance();
    const bool outside = (data[0] & 0x40) != 0;
    const std::uint32_t clientID = outside && (data[0] & 0x08) ? 2 : data[0] >> 7;
    const unsigned int messageID = outside ? 0x01000100u + (data[0] & 0x07) : 0x01000000u + (data[0] & 0x3F);
    dispatch(clientID, messageID, data + 1, size - 1);

    check(drain(g_clients[0]) && drain(g_clients[1]));
    if (!drain(g_clients[2])) {
        // The server ended the stranger's connection: a fresh one takes its place.
        ::close(g_clients[2]);
        waitForClients(2);
        connectStranger();
    }
    check(Debugger::Detail::ServerAccess::getClientInfo(*server, 0) &&
          Debugger::Detail::ServerAccess::getClientInfo(*server, 1));
    Debugger::ClientInfo* attached = Debugger::Detail::ModuleAccess::getClient(*g_module);
    check(!attached || attached == Debugger::Detail::ServerAccess::getClientInfo(*server, 0) ||
          attached == Debugger::Detail::ServerAccess::getClientInfo(*server, 1));
    return 0;
}
