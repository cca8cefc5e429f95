// Who may attach: the access token, protected mode, the connection limit and the
// per-client caps, over loopback connections. Remote peers are simulated with the
// access rules' injected peer address, and, where the test may, by a network
// namespace of this machine; nothing leaves the machine.
#include "debugger_test_util.h"
#include "object_test_util.h"

#include "common/debugger/access/accesscontrol.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/rpchelper.h>
#include <nura/common/reflection/functionregistrar.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace debuggertest;
using NURA::Common::BasicString;
using NURA::Common::Network::Sockets::HostAddress;
using NURA::Common::Network::Sockets::IPV4;

namespace {

// The token the tests set. It is 23 bytes, above the 16-byte minimum that setAccessToken enforces
// in the weak-token test. The wrong token in the wrong-token test drops only its last character,
// so a prefix of the right token is still refused.
const char* const Token = "s3cret-token-0123456789";

// Builds an Authenticate payload: the message identifier as an unsigned int, then the token text.
// The server reads nothing more from it.
Bytes authenticate(const char* token) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::Authenticate));
        b.write(token);
    });
}

// A message's identifier, then a code (or refused request) and a text.
struct Refusal {
    // The first field of the matched frame. readRefusal reads it again while peeking, so it holds
    // the last identifier read, even when no frame matched.
    unsigned int id = 0;
    // For RequestRefused, this is the refused request's identifier; the tests see 0 when a
    // connection itself is refused. For AuthenticateAnswer, it is the one-byte answer code widened
    // to 32 bits. For any other identifier it is left as it was.
    unsigned int number = 0;
    std::string text;
};

// Reads frames until one with identifier `id` (the announcements of an attach
// come before it).
bool readRefusal(WireClient& client, Refusal& out, unsigned int id = Dbg::MessageIDs::RequestRefused) {
    Bytes payload;
    // At most 20 frames, each with a 5000 ms wait. A timeout, a closed connection, or 20 frames
    // without a match all return false.
    for (int frames = 0;; ++frames) {
        if (frames == 20 || client.receiveFrame(payload, 5000) != WireClient::Receive::Frame) return false;
        // A separate reader only peeks at the identifier, so a matching payload can be parsed
        // again from its start below.
        nuratest::PayloadReader peek(payload);
        if (peek.reader().read(out.id) && out.id == id) break;
    }
    // Other messages have layouts of their own. For them only the match is reported, and number
    // and text are not touched.
    if (id != Dbg::MessageIDs::RequestRefused && id != Dbg::MessageIDs::AuthenticateAnswer) return true;
    nuratest::PayloadReader r(payload);
    BasicString<char> text;
    // Reads past the identifier again before the body.
    bool ok = r.reader().read(out.id);
    if (ok && out.id == Dbg::MessageIDs::RequestRefused) {
        // RequestRefused carries a 32-bit number before its text.
        ok = r.reader().read(out.number);
    } else if (ok) {
        // AuthenticateAnswer carries a single-byte code instead, so it is read into an unsigned
        // char and then widened.
        unsigned char code = 0;
        ok = r.reader().read(code);
        out.number = code;
    }
    // The text is read only when everything before it succeeded. out.text is assigned either way,
    // so after a failed parse it may be empty.
    ok = ok && r.reader().read(text);
    out.text = text.c_str();
    return ok;
}

// The next AuthenticateAnswer's code, or -1.
int authenticateCode(WireClient& client, const char* token, std::string* text = nullptr) {
    // Sends one Authenticate frame and skips up to 20 earlier frames for the answer. It gives -1
    // when sending fails or no answer comes. Otherwise the code: 0 when the token was taken or
    // none is needed, 1 for a wrong token.
    Refusal n;
    if (!client.sendFrame(authenticate(token)) || !readRefusal(client, n, Dbg::MessageIDs::AuthenticateAnswer))
        return -1;
    if (text) *text = n.text;
    return static_cast<int>(n.number);
}

// True when some log message holds `fragment`.
bool logged(const nuratest::LogRecorder& log, const std::string& fragment) {
    // A linear scan of every recorded message with a substring match. Tests use it on fragments,
    // such as the loopback address without its port.
    for (const std::string& message : log.messages())
        if (message.find(fragment) != std::string::npos) return true;
    return false;
}

class AccessTest : public ObjectModelTest {
protected:
    // The breakpoint type must be registered on the module before an instance names it. Both must
    // come before module->attach(); the breakpoint tests show that later registrations are
    // refused.
    void SetUp() override {
        ObjectModelTest::SetUp();
        agent = module->createObjectGroup("World")->createObjectType("Agent");
        ASSERT_NE(module->registerBreakpointType("Think"), nullptr);
        think = agent->registerBreakpointInstance("Think", "think", nullptr);
        ASSERT_NE(think, nullptr);
        // The type is attached before the module, as every fixture here does.
        agent->attach();
        module->attach();
    }
    // Used by the per-client cap test, which asks for instances of this type.
    Dbg::ObjectType* agent = nullptr;
    // Used by the condition-size check, which sends its identifier.
    Dbg::BreakpointInstance* think = nullptr;
};

}  // namespace

// With no token set, Authenticate is still answered, with code 0 and an explanatory text, and
// served requests are unaffected.
TEST_F(AccessTest, WithoutATokenNothingChangesAndAuthenticateIsAnsweredAsNotNeeded) {
    WireClient client;
    ASSERT_TRUE(connect(client));
    // A client that never identifies is served as before.
    ASSERT_TRUE(client.sendFrame(moduleConnect("world", 1, false)));
    Bytes answer;
    // Consumes the ModuleConnect answer so that the next frame read belongs to Authenticate.
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    EXPECT_TRUE(eventually([&] { return module->hasClient(); }));
    std::string text;
    EXPECT_EQ(authenticateCode(client, "anything", &text), 0);
    EXPECT_EQ(text, "This debugger server requires no access token");
}

// Identify is part of the handshake and is served without a token. ModuleConnect is refused, and
// the refusal names ModuleConnect as the refused request.
TEST_F(AccessTest, WithATokenOnlyTheHandshakeIsServedUntilTheRightTokenComes) {
    nuratest::LogRecorder log;
    server->setAccessToken(Token);
    WireClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(identify(client, "pc", "dev"));
    ASSERT_TRUE(client.sendFrame(moduleConnect("world", 1, false)));
    Refusal n;
    ASSERT_TRUE(readRefusal(client, n));
    EXPECT_EQ(n.id, Dbg::MessageIDs::RequestRefused);
    EXPECT_EQ(n.number, Dbg::MessageIDs::ModuleConnect);
    EXPECT_NE(n.text.find("Authentication required"), std::string::npos) << n.text;
    // The log line names the identified pc and user and the peer's loopback address. The port is
    // left out because the kernel picks it.
    EXPECT_TRUE(logged(log, "Client (pc, dev) from 127.0.0.1:"));
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), nullptr);

    // Once the right token is answered with 0, the same ModuleConnect that was refused above is
    // served.
    EXPECT_EQ(authenticateCode(client, Token), 0);
    ASSERT_TRUE(client.sendFrame(moduleConnect("world", 1, false)));
    Bytes answer;
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    EXPECT_TRUE(eventually([&] { return module->hasClient(); }));
}

// Two ways a connection ends: one wrong token closes it at once, and MAX_REFUSED_REQUESTS refusals
// in a row close it too.
TEST_F(AccessTest, AWrongTokenOrAFewRefusedRequestsEndTheConnection) {
    nuratest::LogRecorder log;
    server->setAccessToken(Token);
    WireClient wrong;
    ASSERT_TRUE(connect(wrong));
    std::string text;
    EXPECT_EQ(authenticateCode(wrong, "s3cret-token-012345678", &text), 1);
    EXPECT_EQ(text, "Wrong access token; closing the connection");
    EXPECT_TRUE(wrong.waitClosed(5000));
    EXPECT_TRUE(logged(log, "from 127.0.0.1:") && logged(log, "gave a wrong access token"));

    WireClient pushy;
    ASSERT_TRUE(connect(pushy));
    // Each refusal is read before the next request is sent, so the count reaches the limit
    // exactly. The close is then expected only after the last one.
    for (unsigned int i = 0; i < Dbg::Server::MAX_REFUSED_REQUESTS; ++i) {
        ASSERT_TRUE(pushy.sendFrame(moduleConnect("world", 1, false)));
        Refusal n;
        ASSERT_TRUE(readRefusal(pushy, n));
        EXPECT_EQ(n.id, Dbg::MessageIDs::RequestRefused);
    }
    EXPECT_TRUE(pushy.waitClosed(5000));
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), nullptr);
}

// setAccessToken returns false for an 11-byte token and for 20 blanks. Neither replaces a token
// that is already set.
TEST_F(AccessTest, AWrongGuessCostsOnlyItsOwnConnectionAndWeakTokensAreRefused) {
    nuratest::LogRecorder log;
    // Neither too short a token nor blanks replace the one set; a refusal is logged.
    EXPECT_FALSE(server->setAccessToken("short-token"));
    EXPECT_FALSE(server->hasAccessToken());
    EXPECT_TRUE(logged(log, "Refused an access token of 11 bytes: a token needs at least 16 bytes"));
    ASSERT_TRUE(server->setAccessToken(Token));
    EXPECT_FALSE(server->setAccessToken(std::string(20, ' ').c_str()));
    EXPECT_TRUE(server->hasAccessToken());

    // Guessers from this computer, one after another and a few at once: each is
    // answered late and closed, while the right token keeps being taken at once.
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // Three connections per round send a wrong token and do not read yet, so their delayed
        // answers are all pending at once.
        WireClient guessers[3];
        for (WireClient& guesser : guessers) {
            ASSERT_TRUE(guesser.connect(port));
            ASSERT_TRUE(guesser.sendFrame(authenticate("a-wrong-guess-0123456789")));
        }
        const auto asked = std::chrono::steady_clock::now();
        WireClient right;
        ASSERT_TRUE(right.connect(port));
        // The right client connects after the guessers and must be answered before
        // AUTHENTICATION_FAILURE_DELAY_MS has passed since they asked. The delay therefore holds
        // only the failing connections, not the server.
        EXPECT_EQ(authenticateCode(right, Token), 0) << round;
        const auto rightMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(rightMs, Dbg::Server::AUTHENTICATION_FAILURE_DELAY_MS) << round;
        for (WireClient& guesser : guessers) {
            Refusal n;
            // Each guesser still gets code 1 and is closed. Since the whole round, timed from its
            // start, takes at least the delay, the wrong answers were held back.
            ASSERT_TRUE(readRefusal(guesser, n, Dbg::MessageIDs::AuthenticateAnswer));
            EXPECT_EQ(n.number, 1u);
            EXPECT_TRUE(guesser.waitClosed(5000));
        }
        const auto guessMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(guessMs, Dbg::Server::AUTHENTICATION_FAILURE_DELAY_MS) << round;
    }
}

TEST_F(AccessTest, BeyondTheConnectionLimitANewConnectionIsToldWhyAndClosed) {
    nuratest::LogRecorder log;
    // A limit of 2: a and b take the places, and c is refused on connect without sending anything.
    server->setMaxConnections(2);
    WireClient a, b, c;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(c.connect(port));
    Refusal n;
    ASSERT_TRUE(readRefusal(c, n));
    EXPECT_EQ(n.id, Dbg::MessageIDs::RequestRefused);
    // Number 0 means the connection itself, not a request, was refused.
    EXPECT_EQ(n.number, 0u);
    EXPECT_NE(n.text.find("serves 2 connections already"), std::string::npos) << n.text;
    EXPECT_TRUE(c.waitClosed(5000));
    EXPECT_TRUE(logged(log, "Refused a connection from 127.0.0.1:"));
    // The refused connection is not counted, so the count stays at the limit of 2.
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientCount(*server), 2u);
    a.close();
    // Closing a frees a place once the server notices. Waiting for a count of 1 comes before d
    // connects, so d is not refused.
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 1; }));
    WireClient d;
    ASSERT_TRUE(connect(d));
    EXPECT_TRUE(identify(d, "pc", "dev"));
}

TEST_F(AccessTest, ConnectionsThatDoNotAuthenticateGoInTimeAndNeverKeepTheHostsClientsOut) {
    nuratest::LogRecorder log;
    ASSERT_TRUE(server->setAccessToken(Token));
    server->setMaxConnections(4);
    // A 60-second timeout keeps the hogs from expiring during the first part, so only the limit
    // can close hogs[0].
    server->setAuthenticationTimeout(60 * 1000);
    WireClient hogs[4];
    for (WireClient& hog : hogs) {
        ASSERT_TRUE(connect(hog));
        ASSERT_TRUE(identify(hog, "pc", "hog"));
    }
    // Full of connections that only identified: the oldest makes room for a new one.
    WireClient dev;
    // The fifth connection, beyond the limit of 4. Instead of being refused, it makes the server
    // close the oldest connection that has not authenticated, hogs[0].
    ASSERT_TRUE(dev.connect(port));
    ASSERT_TRUE(identify(dev, "pc", "dev"));
    EXPECT_EQ(authenticateCode(dev, Token), 0);
    EXPECT_TRUE(hogs[0].waitClosed(5000));
    EXPECT_TRUE(logged(log, "had not authenticated and 4 clients are connected, the limit; closing it"));

    // The others are told when their time is up and closed; the authenticated
    // client stays and is served.
    server->setAuthenticationTimeout(300);
    for (int i = 1; i < 4; ++i) {
        Refusal n;
        ASSERT_TRUE(readRefusal(hogs[i], n)) << i;
        EXPECT_EQ(n.number, 0u);
        EXPECT_NE(n.text.find("no access token was given within 300 ms"), std::string::npos) << n.text;
        EXPECT_TRUE(hogs[i].waitClosed(5000)) << i;
    }
    // Only dev is left. It authenticated before the timeout changed, so it is not touched by it.
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 1; }));
    ASSERT_TRUE(dev.sendFrame(moduleConnect("world", 1, false)));
    Bytes answer;
    ASSERT_EQ(dev.receiveFrame(answer), WireClient::Receive::Frame);
    EXPECT_TRUE(eventually([&] { return module->hasClient(); }));
}

TEST_F(AccessTest, EachPerClientCapRefusesWithAText) {
    WireClient client;
    // attachClient leaves the client connected to the module, so the caps are the only reason for
    // the refusals below.
    ASSERT_TRUE(attachClient(client));
    const unsigned int m = module->getModuleID();
    // Client-only instances.
    server->setMaxClientInstances(1);
    ASSERT_TRUE(client.sendFrame(instanceRequest(m, agent->getID(), "mine")));
    Refusal n;
    ASSERT_TRUE(readRefusal(client, n, Dbg::MessageIDs::ObjectInstanceAnnounce));
    ASSERT_TRUE(client.sendFrame(instanceRequest(m, agent->getID(), "more")));
    ASSERT_TRUE(readRefusal(client, n));
    EXPECT_EQ(n.number, Dbg::MessageIDs::ObjectInstanceRequest);
    EXPECT_NE(n.text.find("client-only instances there, the limit"), std::string::npos) << n.text;

    // Network streams.
    server->setMaxClientStreams(1);
    // Registers streams 1 and 2 named "level", with a length of 10. Each answer echoes the name,
    // identifier and length, then a failed byte and a text; only the second fails.
    for (unsigned int id = 1; id <= 2; ++id) {
        ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([&](MessageBuilder& b) {
            b.write(static_cast<unsigned int>(Dbg::MessageIDs::NetworkStreamRegister));
            b.write("level");
            b.write(id);
            b.write(10u);
        })));
        Bytes payload;
        ASSERT_EQ(client.receiveFrame(payload), WireClient::Receive::Frame);
        nuratest::PayloadReader r(payload);
        unsigned int messageID = 0, streamID = 0, length = 0;
        BasicString<char> name, text;
        unsigned char failed = 0;
        ASSERT_TRUE(r.reader().read(messageID) && r.reader().read(name) && r.reader().read(streamID) &&
                    r.reader().read(length) && r.reader().read(failed) && r.reader().read(text));
        EXPECT_EQ(failed, id == 2 ? 1 : 0);
        if (id == 2) {
            EXPECT_NE(std::string(text.c_str()).find("1 streams registered, the limit"), std::string::npos);
        }
    }

    // A condition's size.
    server->setMaxConditionBytes(16);
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::SetBreakpointCondition));
        b.write(m);
        b.write(think->getID());
        const std::string xml(17, 'x');
        NURA::Common::Container::Vector<unsigned char> bytes(xml.begin(), xml.end());
        b.write(bytes);
    })));
    Bytes answer;
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    nuratest::PayloadReader r(answer);
    unsigned int messageID = 0, moduleID = 0, breakpointID = 0;
    unsigned char code = 0;
    ASSERT_TRUE(r.reader().read(messageID) && r.reader().read(moduleID) && r.reader().read(breakpointID) &&
                r.reader().read(code));
    EXPECT_EQ(messageID, Dbg::MessageIDs::SetBreakpointConditionAnswer);
    EXPECT_EQ(code, wireCode(Dbg::AnswerCode::ConditionTooLong));

    // Waiting remote calls.
    Dbg::RPCHelper::getInstance()->setClientLimits(0, 0);
    // The unary plus turns the captureless lambda into a plain function pointer for
    // registerFunction.
    server->getFunctionRegistrar().registerFunction(
        "add", +[](int a, int b) { return a + b; });
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::RPC));
        b.write("add");
        b.write(1);
        b.write(2);
    })));
    ASSERT_TRUE(readRefusal(client, n));
    EXPECT_EQ(n.id, Dbg::MessageIDs::RequestRefused);
    EXPECT_EQ(n.number, Dbg::MessageIDs::RPC);
    EXPECT_NE(n.text.find("the client has too many calls waiting"), std::string::npos) << n.text;
}

// A server on loopback with the peer address injected, so the rules for remote
// peers are tried while the connections themselves stay on loopback.
class ProtectedModeTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        nuratest::LibraryTest::SetUp();
        // An address that is never connected to. The server only sees it as the peer of each
        // loopback connection.
        remote = HostAddress(IPV4(192, 0, 2, 1), 50000);  // a documentation address, never reached
        ASSERT_TRUE(start(IPV4::LOOPBACK, &remote));
    }
    // A server listening at `address` on a port the kernel picks.
    bool start(const IPV4& address, const HostAddress* injectedPeer) {
        // Any server left by the base fixture or an earlier start is destroyed before a new
        // instance is made.
        Dbg::Server::destroyInstance();
        Dbg::Server::createInstance(NURA::Common::Library::getDebugAlloc(), 5);
        server = Dbg::Server::getInstance();
        // The override is set before runAsync, so even the first connection is judged by the
        // injected peer address. Passing nullptr uses the real peer.
        Dbg::Detail::ServerAccess::getAccessControl(*server).setPeerAddressOverride(injectedPeer);
        HostAddress bound;
        // Port 0 lets the kernel choose, and getListeningAddress reports the port that was
        // actually bound.
        if (!Dbg::Server::runAsync(HostAddress(address, 0)) || !server->getListeningAddress(bound)) return false;
        port = bound.getPort();
        return true;
    }
    void TearDown() override {
        Dbg::Server::destroyInstance();
        nuratest::LibraryTest::TearDown();
    }
    // True when a fresh connection gets an answer to identify, which is the handshake even a
    // token-guarded server serves.
    bool served() {
        WireClient client;
        return client.connect(port) && identify(client, "pc", "dev");
    }
    Dbg::Server* server = nullptr;
    HostAddress remote;
    unsigned short port = 0;
};

TEST_F(ProtectedModeTest, ARemotePeerIsToldWhyAndDisconnectedWhileNoTokenIsSet) {
    nuratest::LogRecorder log;
    // Protected mode is on by default, right after start.
    EXPECT_TRUE(server->isProtectedMode());
    WireClient client;
    // The refusal arrives on connect, before the client sends anything. Its text names both
    // setAccessToken and setProtectedMode(false) as the ways out.
    ASSERT_TRUE(client.connect(port));
    Refusal n;
    ASSERT_TRUE(readRefusal(client, n));
    EXPECT_EQ(n.id, Dbg::MessageIDs::RequestRefused);
    EXPECT_EQ(n.number, 0u);
    EXPECT_NE(n.text.find("protected mode"), std::string::npos) << n.text;
    EXPECT_NE(n.text.find("setAccessToken"), std::string::npos);
    EXPECT_NE(n.text.find("setProtectedMode(false)"), std::string::npos);
    EXPECT_TRUE(client.waitClosed(5000));
    // The log shows the injected address and port, not the loopback one.
    EXPECT_TRUE(logged(log, "Refused a connection from 192.0.2.1:50000: protected mode"));
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientCount(*server), 0u);
}

TEST_F(ProtectedModeTest, ATokenOrTurningProtectionOffServesRemotePeersAndLoopbackIsAlwaysServed) {
    server->setProtectedMode(false);
    EXPECT_TRUE(served());
    server->setProtectedMode(true);
    server->setAccessToken(Token);
    EXPECT_TRUE(served());
    // An empty string clears the token. Removing the override then makes the peer really loopback,
    // which is served in protected mode without a token.
    server->setAccessToken("");
    Dbg::Detail::ServerAccess::getAccessControl(*server).setPeerAddressOverride(nullptr);
    EXPECT_TRUE(served());
}

TEST_F(ProtectedModeTest, ChangingTheTokenClosesTheConnectionsThatHaveNotAuthenticated) {
    ASSERT_TRUE(server->setAccessToken(Token));
    WireClient waiting, proven;
    ASSERT_TRUE(waiting.connect(port));
    ASSERT_TRUE(identify(waiting, "pc", "waiting"));
    ASSERT_TRUE(proven.connect(port));
    ASSERT_EQ(authenticateCode(proven, Token), 0);
    // Cleared: the remote peer that proved nothing would be served in full.
    ASSERT_TRUE(server->setAccessToken(""));
    Refusal n;
    ASSERT_TRUE(readRefusal(waiting, n));
    EXPECT_NE(n.text.find("changed the debugger server's access token"), std::string::npos) << n.text;
    EXPECT_TRUE(waiting.waitClosed(5000));
    EXPECT_TRUE(identify(proven, "pc", "proven"));

    // Set while peers are served without one, even one that asked to authenticate
    // then: they must come again with it.
    server->setProtectedMode(false);
    WireClient open;
    ASSERT_TRUE(open.connect(port));
    ASSERT_EQ(authenticateCode(open, "no-token-is-set-yet"), 0);
    ASSERT_TRUE(server->setAccessToken("another-token-0123456789"));
    EXPECT_TRUE(open.waitClosed(5000));
    EXPECT_TRUE(identify(proven, "pc", "proven"));
}

#if !defined(_WIN32)
// A real remote peer: a network namespace of this machine joined to it by a veth
// pair. It needs root and `ip`; elsewhere the injected address above stands in.
class NamespacePeer {
public:
    NamespacePeer() {
        // The process id modulo 100000 keeps names short. The longest, the link name with its "p"
        // suffix, has 12 characters, within Linux's interface-name limit. The namespace and the
        // link share a name because the two live in separate name spaces.
        const std::string id = std::to_string(::getpid() % 100000);
        m_namespace = "nurapm" + id;
        m_link = "nurapm" + id;
        // Without root or the ip command, the constructor returns with m_ready false and the test
        // skips.
        if (::geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) return;
        const std::string peerLink = m_link + "p";
        m_ready = run("ip netns add " + m_namespace) &&
                  run("ip link add " + m_link + " type veth peer name " + peerLink) &&
                  run("ip link set " + peerLink + " netns " + m_namespace) &&
                  run("ip addr add 10.213.7.1/30 dev " + m_link) && run("ip link set " + m_link + " up") &&
                  run("ip -n " + m_namespace + " addr add 10.213.7.2/30 dev " + peerLink) &&
                  run("ip -n " + m_namespace + " link set " + peerLink + " up");
    }
    // Runs even when setup failed part way. Failures are ignored, and deleting one end of a veth
    // pair removes both.
    ~NamespacePeer() {
        run("ip link del " + m_link);
        run("ip netns del " + m_namespace);
    }
    bool ready() const { return m_ready; }
    // Connects from inside the namespace to this machine's end of the pair.
    bool connect(WireClient& client, unsigned short port) {
        bool connected = false;
        // setns changes only the calling thread's network namespace, so a short-lived thread joins
        // it and the test thread stays in the host namespace. The socket made there keeps the
        // namespace after the thread ends.
        std::thread joiner([&] {
            const int handle = ::open(("/var/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC);
            // If the namespace file cannot be opened, connected stays false.
            if (handle < 0) return;
            if (::setns(handle, CLONE_NEWNET) == 0) connected = client.connect(port, 0x0AD50701u);  // 10.213.7.1
            ::close(handle);
        });
        joiner.join();
        return connected;
    }

private:
    // Output is discarded. Success means an exit status of 0.
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string m_namespace, m_link;
    bool m_ready = false;
};
#endif

TEST_F(ProtectedModeTest, APeerInAnotherNetworkNamespaceIsRefusedUntilATokenIsSet) {
#if defined(_WIN32)
    GTEST_SKIP() << "network namespaces are Linux's; the injected address above stands in";
#else
    NamespacePeer peer;
    if (!peer.ready()) GTEST_SKIP() << "needs root and ip to make a network namespace";
    // Bound to this machine's end of the pair with no injected peer, so the refusal depends on the
    // real peer address 10.213.7.2.
    ASSERT_TRUE(start(IPV4(10, 213, 7, 1), nullptr));  // this machine's end of the pair
    nuratest::LogRecorder log;
    WireClient client;
    ASSERT_TRUE(peer.connect(client, port));
    Refusal n;
    ASSERT_TRUE(readRefusal(client, n));
    EXPECT_EQ(n.number, 0u);
    EXPECT_NE(n.text.find("protected mode"), std::string::npos) << n.text;
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_TRUE(logged(log, "Refused a connection from 10.213.7.2:"));

    // Once a token is set, the same namespace peer is served and authenticates with code 0.
    server->setAccessToken(Token);
    WireClient authenticated;
    ASSERT_TRUE(peer.connect(authenticated, port));
    EXPECT_EQ(authenticateCode(authenticated, Token), 0);
#endif
}
