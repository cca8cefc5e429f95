// The client's connection: a non-blocking TCP socket, a receive thread that
// splits frames and dispatches them, and the requests that wait for their
// answers with a time limit.
#include "client/client.h"

#include "client/wire.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/threadsafety.h>

#include "client/system.h"

#if defined(_WIN32)
// Winsock first: windows.h without WIN32_LEAN_AND_MEAN would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace NuraClient {

namespace Ids = NURA::Common::Debugger::MessageIDs;
using Clock = std::chrono::steady_clock;
namespace Platform = NURA::Common::Platform;
using Wire::Reader;
using Wire::Writer;

namespace {

// A frame longer than this ends the connection: no answer of the protocol comes
// near it, and the client does not reserve what a broken peer announces.
constexpr std::uint32_t MaxFrameLength = 64u * 1024 * 1024;

// Why a frame longer than MaxFrameLength ends the connection. A length that reads as
// text is most likely another protocol's greeting or answer ("HTTP/1.1 400 ..."): the
// peer is named as not a debugging server, with the start of its text.
std::string oversizedFrame(const std::vector<std::uint8_t>& buffer, std::size_t at, std::uint32_t length) {
    std::string text;
    for (std::size_t i = at; i < buffer.size() && text.size() < 60; ++i) {
        const std::uint8_t c = buffer[i];
        if (c == '\r' || c == '\n') break;
        if (c < 0x20 || c > 0x7E) return "the server announced a frame of " + std::to_string(length) + " bytes";
        text += static_cast<char>(c);
    }
    return "the peer is not a nura debugging server (it sent \"" + text + "\")";
}

// Events kept for nextEvent; past it the oldest go.
constexpr std::size_t MaxQueuedEvents = 10000;
// Bytes of a lent file answered to one request at most. The server asks for at
// most 64 bytes at a time but takes more from an answer, up to what the game's
// read still needs, and then asks one request at a time: a large file takes a
// few hundred round trips instead of one per 64 bytes.
constexpr std::uint32_t StreamAnswerBytes = 16 * 1024;

// Clamps at zero so an expired deadline gives poll, WSAPoll or select a zero wait; a negative
// value would make poll wait without limit.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// ---- sockets: the few calls that differ between BSD sockets and Winsock ----------

#if defined(_WIN32)
using Socket = SOCKET;
// Winsock's values for the names the shared code uses, so sendBytes, receiveLoop and open compare
// error codes the same way on both systems.
constexpr Socket NoSocket = INVALID_SOCKET;
constexpr int Interrupted = WSAEINTR;
constexpr int WouldBlock = WSAEWOULDBLOCK;
// A non-blocking connect on Winsock reports WSAEWOULDBLOCK where BSD sockets report EINPROGRESS,
// so both names hold the same code here.
constexpr int StillConnecting = WSAEWOULDBLOCK;
constexpr int SendFlags = 0;
constexpr int ShutdownBoth = SD_BOTH;

// Winsock 2.2, started once for the process before the first socket (WSAStartup
// counts its callers, so the library's own start does not interfere). It is never
// cleaned up: the process's end does that.
bool startSockets(std::string& error) {
    // The static local is initialised once, even with several threads calling, so a failed start
    // is remembered and reported again on every later call.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) error = "cannot start Winsock 2.2: " + NuraClient::systemErrorText(started);
    return started == 0;
}
int socketError() { return WSAGetLastError(); }
void closeSocket(Socket s) { ::closesocket(s); }
// A non-blocking socket that child processes do not inherit.
Socket openSocket(int family, int type, int protocol) {
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes; non-blocking mode is set
    // separately by ioctlsocket below.
    const Socket s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == NoSocket) return s;
    u_long on = 1;
    // If non-blocking mode cannot be set, ioctlsocket's error is saved across closesocket and
    // restored, so socketErrorText in the caller reports the real cause.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(error);
        return NoSocket;
    }
    return s;
}
// 1 when `events` (POLLIN, POLLOUT) are ready within `ms`, 0 when not, -1 on an error.
int pollSocket(Socket s, short events, int ms) {
    // WSAPoll returns how many descriptors are ready, so with one descriptor the result is 1, 0 or
    // -1, the same as poll.
    WSAPOLLFD p = {};
    p.fd = s;
    p.events = events;
    return ::WSAPoll(&p, 1, ms);
}
// Whether a connect under way succeeded within `ms`; `soError` is its error otherwise
// (0 for a time-out). select, not WSAPoll: before Windows 10 2004, WSAPoll does not
// report a refused connection.
bool awaitConnect(Socket s, int ms, int& soError) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Example: 2500 ms becomes {2, 500000}, two seconds and 500000 microseconds.
    timeval limit = {ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores select's first argument; a failed connect shows up in the exception set, a
    // finished one in the write set.
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    soError = 0;
    if (ready < 0) soError = WSAGetLastError();
    if (ready <= 0) return false;
    int length = sizeof(soError);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
        soError = WSAGetLastError();
    // A socket flagged in the exception set with no SO_ERROR is still a failed connect, and is
    // reported as refused.
    if (soError == 0 && FD_ISSET(s, &failed)) soError = WSAECONNREFUSED;
    return soError == 0;
}
long long sendSome(Socket s, const std::uint8_t* data, std::size_t length) {
    // send takes an int length, so one call is capped at 0x10000000 bytes; sendBytes loops for the
    // rest.
    const int n = length > 0x10000000u ? 0x10000000 : static_cast<int>(length);
    return ::send(s, reinterpret_cast<const char*>(data), n, SendFlags);
}
long long receiveSome(Socket s, std::uint8_t* data, std::size_t length) {
    // The int cast is sound here because receiveLoop always passes its 64 KiB chunk.
    return ::recv(s, reinterpret_cast<char*>(data), static_cast<int>(length), 0);
}
#else
using Socket = int;
// BSD socket values for the same names the Winsock branch defines.
constexpr Socket NoSocket = -1;
constexpr int Interrupted = EINTR;
constexpr int WouldBlock = EWOULDBLOCK;
constexpr int StillConnecting = EINPROGRESS;
// A peer that closed its end must not end the tool with SIGPIPE.
constexpr int SendFlags = MSG_NOSIGNAL;
constexpr int ShutdownBoth = SHUT_RDWR;

bool startSockets(std::string&) { return true; }
int socketError() { return errno; }
void closeSocket(Socket s) { ::close(s); }
Socket openSocket(int family, int type, int protocol) {
    // SOCK_CLOEXEC and SOCK_NONBLOCK set both properties in the socket call itself, with no
    // separate fcntl.
    return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int pollSocket(Socket s, short events, int ms) {
    // Members are fd, requested events and returned events, the last cleared before the call.
    pollfd p = {s, events, 0};
    return ::poll(&p, 1, ms);
}
// A non-blocking connect is over when the socket turns writable; whether it succeeded is then read
// from SO_ERROR. A time-out returns false with soError 0.
bool awaitConnect(Socket s, int ms, int& soError) {
    soError = 0;
    const int ready = pollSocket(s, POLLOUT, ms);
    if (ready < 0) soError = errno;
    if (ready != 1) return false;
    socklen_t length = sizeof(soError);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    return soError == 0;
}
long long sendSome(Socket s, const std::uint8_t* data, std::size_t length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
    return ::send(s, data, length, SendFlags);
}
long long receiveSome(Socket s, std::uint8_t* data, std::size_t length) { return ::recv(s, data, length, 0); }
#endif

// Both codes are accepted because EWOULDBLOCK and EAGAIN may differ on some systems.
bool wouldBlock(int code) { return code == WouldBlock || code == EAGAIN; }

// "WHAT: the system's reason" for the last socket call's failure.
std::string socketErrorText(const std::string& what) {
    // Reads the error at once, so it must be called straight after the failing call, before
    // another socket call replaces the code.
    return what + ": " + NuraClient::systemErrorText(socketError());
}

}  // namespace

// State shared by the caller's threads and the receive thread. Requests run one at a time under
// callMutex; frames are written whole under sendMutex; everything else changes under mutex and is
// signalled through changed.
struct Client::Impl {
    // A module entry can exist without being attached: announcements create one through modules[]
    // before attach or after a detach.
    struct ModuleState {
        ModuleModel model;
        bool attached = false;
    };
    // A file lent to the server under a stream identifier; the file is shared, so a read in
    // progress keeps it open even after the map entry goes.
    struct StreamFile {
        std::shared_ptr<ReadOnlyFile> file;
        std::uint32_t length = 0;
        std::string name;
        std::uint32_t served = 0;  // the furthest position answered
    };

    // Bounds connecting, sending one frame and waiting for one answer, each on its own; atomic
    // because both threads read it.
    std::atomic<int> timeoutMs{5000};
    // Atomic because close, lose, the sending code and the receive thread all read it from
    // different threads.
    std::atomic<Socket> fd{NoSocket};
    // Cleared by lose and close; requests check it before sending and while waiting, sendBytes
    // before writing.
    std::atomic<bool> connected{false};
    // Set by close before joining, so the receive loop leaves within one 200 ms poll; open clears
    // it before starting the thread.
    std::atomic<bool> stopping{false};
    std::thread receiver;
    // Only serveStream touches it, on the receive thread, so the bytes can still be sent after the
    // mutex is released.
    std::vector<std::uint8_t> streamPiece;  // the receive thread's stream answers

    // Read by connect to decide whether to authenticate after the identity exchange.
    std::string accessToken;  // the caller's thread only

    // One request waits for its answer at a time.
    Platform::PlainMutex callMutex NURA_ACQUIRED_BEFORE(sendMutex, mutex);
    // Whole frames, from the caller and the receive thread.
    Platform::PlainMutex sendMutex NURA_ACQUIRED_BEFORE(mutex);

    // Guards every field below; also the lock that changed is waited with.
    mutable Platform::PlainMutex mutex;  // everything below
    // Notified on an answer, a refusal, a loss, an abandon, a closed connection and a queued
    // event; each waiter checks its own predicate again.
    std::condition_variable changed;
    // True while request waits; dispatch and refused only match answers while it is set.
    bool pendingActive NURA_GUARDED_BY(mutex) = false;
    // The message identifier the single request or the batch waits for.
    std::uint32_t pendingID NURA_GUARDED_BY(mutex) = 0;
    // The request's bytes from offset 5 up to its key end; a matching answer repeats them at
    // offset 5.
    std::vector<std::uint8_t> pendingKey NURA_GUARDED_BY(mutex);
    // Set by dispatch or refused; checked before the time-out so an answer that comes with a loss
    // still counts.
    bool pendingDone NURA_GUARDED_BY(mutex) = false;
    bool abandoned NURA_GUARDED_BY(mutex) = false;  // abandonRequest during the wait
    // The whole matching payload, or the server's refusal text when pendingRefused is set.
    std::vector<std::uint8_t> pendingAnswer NURA_GUARDED_BY(mutex);
    // The first reason the connection ended; lose keeps only the first, open clears it, and it
    // becomes the text of ConnectionLost results.
    std::string lostReason NURA_GUARDED_BY(mutex);
    // The server's RequestRefused for the request under way (pendingDone is set).
    bool pendingRefused NURA_GUARDED_BY(mutex) = false;
    // Requests sent together (requestAll), all answered by pendingID. The server answers
    // a connection's requests in order, so each answer is matched with the first one
    // still waiting, by its key.
    struct Batched {
        // The request's key bytes, compared at offset 5 of each answer.
        std::vector<std::uint8_t> key;
        // Set when a RequestRefused took this request's place; answer then holds the refusal text.
        bool refused = false;
        // The whole answer payload, or the refusal text.
        std::vector<std::uint8_t> answer;
    };
    // True while requestAll waits; callMutex keeps it and pendingActive from being set together.
    bool batchActive NURA_GUARDED_BY(mutex) = false;
    // One entry per request, in the order they were sent.
    std::vector<Batched> batch NURA_GUARDED_BY(mutex);
    // How many entries have their answer; only batch[batchAnswered] can be matched next.
    std::size_t batchAnswered NURA_GUARDED_BY(mutex) = 0;
    // Keyed by module identifier; entries come from attach and from announcements, and go with
    // forgetModule or close.
    std::map<std::uint32_t, ModuleState> modules NURA_GUARDED_BY(mutex);
    // Attached modules in attach order; modules() returns it and call searches functions in it.
    std::vector<std::uint32_t> attachOrder NURA_GUARDED_BY(mutex);
    // Events kept when no callback is set, at most MaxQueuedEvents.
    std::deque<Event> events NURA_GUARDED_BY(mutex);
    // When set, deliver hands each event to it on the receive thread instead of queueing it.
    std::function<void(const Event&)> callback NURA_GUARDED_BY(mutex);
    // Streams by identifier; an entry is added before its register request, so an ask that comes
    // right after the answer finds it.
    std::map<std::uint32_t, StreamFile> streams NURA_GUARDED_BY(mutex);
    // Zero means not seeded yet; registerStream seeds it from the process number on first use.
    std::uint32_t nextStreamID NURA_GUARDED_BY(mutex) = 0;

    // Closing here joins the receive thread before the members it uses are destroyed.
    ~Impl() { close(); }

    // ---- connection ---------------------------------------------------------

    Result open(const std::string& address) {
        // The last colon splits, so a bracketed IPv6 literal keeps its colons: "[::1]:4000" gives
        // host "[::1]" and port "4000". An empty host or port is rejected.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size())
            return Result::fail(Status::Invalid, "bad address '" + address + "' (want HOST:PORT)");
        std::string host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        // Brackets are removed only when both are present and something is between them: "[::1]"
        // becomes "::1" for getaddrinfo.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        std::string startError;
        // Only Winsock needs starting; the POSIX branch always succeeds.
        if (!startSockets(startError)) return Result::fail(Status::ConnectionLost, startError);
        addrinfo hints = {};
        // AF_UNSPEC lets the name resolve to IPv4 and IPv6 addresses; the loop below tries them in
        // the order returned.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) {
#if defined(_WIN32)
            // On Windows getaddrinfo returns a Winsock error code, which the system text covers;
            // POSIX has its own codes for gai_strerror.
            const std::string reason = NuraClient::systemErrorText(rc);
#else
            const std::string reason = gai_strerror(rc);
#endif
            return Result::fail(Status::ConnectionLost, "cannot resolve " + address + ": " + reason);
        }
        // One deadline for all addresses: a slow first address leaves less time, possibly none,
        // for the next.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs.load());
        std::string error = "cannot connect to " + address;
        // The loop ends at the first socket that connects, because that sets fd.
        for (addrinfo* a = found; a && fd == NoSocket; a = a->ai_next) {
            const Socket s = openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s == NoSocket) continue;
            int one = 1;
            // Disables Nagle's algorithm so small request frames go out at once instead of waiting
            // for earlier data to be acknowledged; a failure here is ignored.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
            // A non-blocking connect usually fails with the still-connecting code; any other
            // failure goes on to the next address.
            if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0 &&
                socketError() != StillConnecting) {
                error = socketErrorText("cannot connect to " + address);
                closeSocket(s);
                continue;
            }
            int soError = 0;
            // Each failure replaces error, so the message returned is the last address's reason.
            if (!awaitConnect(s, remainingMs(deadline), soError)) {
                error = "cannot connect to " + address +
                        (soError ? ": " + NuraClient::systemErrorText(soError) : std::string(": timed out"));
                closeSocket(s);
                continue;
            }
            // The socket is published only once connected, so nothing sends on a half-open socket.
            fd = s;
        }
        freeaddrinfo(found);
        // The resolved list is freed before this check so no path leaks it.
        if (fd == NoSocket) return Result::fail(Status::ConnectionLost, error);
        {
            // A previous connection's reason is cleared so a failure on this one is reported in
            // its own words.
            Platform::PlainLock lock(mutex);
            lostReason.clear();
        }
        // Both flags are set before the thread starts: receiveLoop exits at once on stopping, and
        // sends made from it need connected.
        stopping = false;
        connected = true;
        receiver = std::thread([this] { receiveLoop(); });
        return Result::success();
    }

    // Order matters: stopping and shutdown wake the receive thread, join waits for it, and only
    // then is the socket closed, under sendMutex so no send uses a closed descriptor. Events and
    // the callback are kept; streams, modules and attach order go.
    void close() {
        stopping = true;
        // shutdown wakes the receive thread's poll or recv without freeing the descriptor it still
        // uses.
        if (fd != NoSocket) ::shutdown(fd, ShutdownBoth);
        // Not joinable when the connection never opened or was already closed.
        if (receiver.joinable()) receiver.join();
        {
            Platform::PlainLock sending(sendMutex);
            connected = false;
            if (fd != NoSocket) closeSocket(fd);
            fd = NoSocket;
        }
        Platform::PlainLock lock(mutex);
        streams.clear();
        modules.clear();
        attachOrder.clear();
        // Wakes a waiting request, which now sees connected false.
        changed.notify_all();
    }

    // Sends one frame whole within the timeout; a failure ends the connection.
    bool sendFrame(const std::vector<std::uint8_t>& payload) {
        // Frames are built in a fresh buffer so the length prefix and the payload leave in one
        // sendBytes call.
        std::vector<std::uint8_t> frame;
        appendFrame(frame, payload);
        return sendBytes(frame);
    }
    static void appendFrame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& payload) {
        // A big-endian 4-byte length, then the payload: a 300-byte payload is preceded by 00 00 01
        // 2C.
        const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // Whole frames, within the timeout; a failure ends the connection.
    bool sendBytes(const std::vector<std::uint8_t>& frame) {
        // Requests from callers and stream answers from the receive thread both send; the lock
        // keeps their frames from interleaving.
        Platform::PlainLock lock(sendMutex);
        if (!connected) return false;
        // The deadline covers the whole buffer, however many partial sends it takes.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs.load());
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const long long k = sendSome(fd, frame.data() + sent, frame.size() - sent);
            if (k > 0) {
                sent += static_cast<std::size_t>(k);
                continue;
            }
            // An interrupted send retries at once; a full send buffer waits for room until the
            // deadline.
            const int error = k < 0 ? socketError() : 0;
            if (k < 0 && error == Interrupted) continue;
            if (k < 0 && wouldBlock(error)) {
                if (pollSocket(fd, POLLOUT, remainingMs(deadline)) == 1) continue;
                // A frame left half sent would break the framing of everything after it, so a
                // time-out or failure ends the connection instead of being retried later.
                lose("sending timed out");
                return false;
            }
            lose(socketErrorText("send failed"));
            return false;
        }
        return true;
    }

    // Marks the connection as gone; the receive thread sees it and ends.
    void lose(const std::string& why) {
        {
            Platform::PlainLock lock(mutex);
            if (lostReason.empty()) lostReason = why;
        }
        connected = false;
        // Shutting the socket down makes the receive thread's recv end, so it delivers
        // Disconnected.
        if (fd != NoSocket) ::shutdown(fd, ShutdownBoth);
        // Wakes a request waiting for an answer; its predicate sees connected false.
        changed.notify_all();
    }

    // Runs on its own thread for the life of one connection, reading the socket, cutting frames
    // from the byte stream and dispatching each. The socket is closed only by close, after this
    // returns.
    void receiveLoop() {
        // Holds bytes read but not yet consumed as whole frames; a partial frame stays until its
        // remaining bytes arrive.
        std::vector<std::uint8_t> buffer;
        std::uint8_t chunk[65536];
        std::string why = "the server closed the connection";
        while (!stopping) {
            // The 200 ms limit makes the loop see stopping at least that often even when the
            // server is silent.
            const int ready = pollSocket(fd, POLLIN, 200);
            if (ready < 0 && socketError() != Interrupted) {
                why = socketErrorText("poll failed");
                break;
            }
            // A time-out or an interrupted poll goes round again.
            if (ready <= 0) continue;
            const long long k = receiveSome(fd, chunk, sizeof(chunk));
            // Zero bytes means the peer closed its side, which keeps the default reason.
            if (k == 0) break;
            if (k < 0) {
                const int error = socketError();
                if (error == Interrupted || wouldBlock(error)) continue;
                why = socketErrorText("receive failed");
                break;
            }
            buffer.insert(buffer.end(), chunk, chunk + k);
            std::size_t at = 0;
            bool bad = false;
            // Example: 10 bytes holding a frame of length 3 consume 7 bytes, leaving 3, fewer than
            // a length prefix, so the loop waits for more.
            while (buffer.size() - at >= 4) {
                const std::uint32_t length = (std::uint32_t(buffer[at]) << 24) | (std::uint32_t(buffer[at + 1]) << 16) |
                                             (std::uint32_t(buffer[at + 2]) << 8) | buffer[at + 3];
                // Checked before waiting for the body, so a huge announced length ends the
                // connection instead of growing the buffer.
                if (length > MaxFrameLength) {
                    why = oversizedFrame(buffer, at, length);
                    bad = true;
                    break;
                }
                // The rest of this frame has not arrived yet.
                if (buffer.size() - at - 4 < length) break;
                // An empty frame carries no message identifier and is skipped.
                if (length > 0)
                    dispatch(std::vector<std::uint8_t>(buffer.begin() + at + 4, buffer.begin() + at + 4 + length));
                at += 4 + length;
            }
            if (bad) break;
            // Consumed frames are erased once per read rather than once per frame.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        }
        {
            // A send that failed first says more than the end it caused.
            Platform::PlainLock lock(mutex);
            // When close asked for the end, its reason stays "disconnected" even if a send failed
            // first.
            if (!stopping && !lostReason.empty()) why = lostReason;
        }
        // lose marks the connection gone for requests still waiting.
        lose(stopping ? "disconnected" : why);
        Event event;
        event.kind = Event::Kind::Disconnected;
        event.text = stopping ? "disconnected" : why;
        // The Disconnected event is the last one this thread delivers.
        deliver(event);
    }

    // Queues an event or hands it to the callback. The callback is copied under the lock and
    // called after it is released, so a handler that uses client methods taking mutex does not
    // block on it.
    void deliver(const Event& event) {
        std::function<void(const Event&)> handler;
        {
            Platform::PlainLock lock(mutex);
            handler = callback;
            if (!handler) {
                // A full queue drops its oldest event to keep the newest.
                if (events.size() >= MaxQueuedEvents) events.pop_front();
                events.push_back(event);
                changed.notify_all();
            }
        }
        if (handler) handler(event);
    }

    // ---- dispatch -------------------------------------------------------------

    void dispatch(std::vector<std::uint8_t> payload) {
        // Takes the payload by value so a matching answer is swapped into place without a copy.
        Reader r(payload);
        std::uint32_t id = 0;
        // A frame too short for an identifier is ignored.
        if (!r.u32(id)) return;
        if (id == Ids::RequestRefused) {
            refused(r);
            return;
        }
        {
            Platform::PlainLock lock(mutex);
            // An answer matches when its identifier is the awaited one and the bytes from offset 5
            // repeat the request's key.
            if (pendingActive && !pendingDone && id == pendingID && payload.size() >= 5 + pendingKey.size() &&
                std::equal(pendingKey.begin(), pendingKey.end(), payload.begin() + 5)) {
                pendingDone = true;
                pendingAnswer.swap(payload);
                changed.notify_all();
                return;
            }
            // Only the first unanswered batch entry can match; an answer that does not fits no
            // other entry and falls through to the switch.
            if (batchActive && batchAnswered < batch.size() && id == pendingID) {
                const std::vector<std::uint8_t>& key = batch[batchAnswered].key;
                if (payload.size() >= 5 + key.size() && std::equal(key.begin(), key.end(), payload.begin() + 5)) {
                    batch[batchAnswered++].answer.swap(payload);
                    // The waiter's predicate needs every answer, so it is woken only by the last
                    // one.
                    if (batchAnswered == batch.size()) changed.notify_all();
                    return;
                }
            }
        }
        Event event;
        std::uint32_t module = 0;
        switch (id) {
        case Ids::BreakpointHit:
            event.kind = Event::Kind::BreakpointHit;
            // A malformed event is dropped without delivery, here and in each case below.
            if (!r.u32(event.module) || !r.u32(event.instance) || !Wire::readRecord(r, event.record)) return;
            break;
        case Ids::ObjectGroupAnnounce: {
            event.kind = Event::Kind::GroupAnnounced;
            if (!r.u32(event.module) || !r.str(event.name) || !r.u32(event.group) || !r.u32(event.parent)) return;
            Platform::PlainLock lock(mutex);
            // operator[] makes an entry for a module not attached yet; attach later keeps the
            // groups and instances gathered here.
            std::vector<GroupInfo>& groups = modules[event.module].model.groups;
            GroupInfo info{event.group, event.name, event.parent};
            bool replaced = false;
            // An announced group with a known identifier replaces the old entry rather than adding
            // a second.
            for (GroupInfo& group : groups)
                if (group.id == info.id) group = info, replaced = true;
            if (!replaced) groups.push_back(info);
            break;
        }
        case Ids::ObjectInstanceAnnounce: {
            event.kind = Event::Kind::InstanceAnnounced;
            if (!r.u32(event.module) || !r.u32(event.type) || !r.str(event.name) || !r.u32(event.instance) ||
                !r.boolean(event.clientOnly))
                return;
            Platform::PlainLock lock(mutex);
            std::vector<InstanceInfo>& instances = modules[event.module].model.instances;
            InstanceInfo info{event.instance, event.name, event.type, event.clientOnly};
            bool replaced = false;
            // Same rule as groups: an announced instance with a known identifier replaces the old
            // one.
            for (InstanceInfo& instance : instances)
                if (instance.id == info.id) instance = info, replaced = true;
            if (!replaced) instances.push_back(info);
            break;
        }
        case Ids::ObjectInstanceReleased: {
            event.kind = Event::Kind::InstanceReleased;
            if (!r.u32(event.module) || !r.u32(event.instance)) return;
            Platform::PlainLock lock(mutex);
            std::vector<InstanceInfo>& instances = modules[event.module].model.instances;
            // The released instance's name and type are copied into the event before removal; an
            // unknown instance is still delivered, with them empty.
            for (auto it = instances.begin(); it != instances.end(); ++it)
                if (it->id == event.instance) {
                    event.name = it->name;
                    event.type = it->type;
                    instances.erase(it);
                    break;
                }
            break;
        }
        case Ids::ObjectInstanceOwnerChanged: {
            event.kind = Event::Kind::InstanceOwnerChanged;
            if (!r.u32(event.module) || !r.u32(event.instance) || !r.boolean(event.clientOnly)) return;
            Platform::PlainLock lock(mutex);
            // Updates ownership in place and gives the event the instance's name; an unknown
            // instance changes nothing.
            for (InstanceInfo& instance : modules[event.module].model.instances)
                if (instance.id == event.instance) {
                    instance.clientOnly = event.clientOnly;
                    event.name = instance.name;
                }
            break;
        }
        case Ids::ObjectTypeRemoved: {
            event.kind = Event::Kind::TypeRemoved;
            if (!r.u32(event.module) || !r.u32(event.type)) return;
            Platform::PlainLock lock(mutex);
            // Removing a type also drops every instance of it, then the type itself.
            ModuleModel& model = modules[event.module].model;
            std::vector<InstanceInfo> kept;
            for (const InstanceInfo& instance : model.instances)
                if (instance.type != event.type) kept.push_back(instance);
            model.instances.swap(kept);
            for (auto it = model.types.begin(); it != model.types.end(); ++it)
                if (it->id == event.type) {
                    event.name = it->name;
                    model.types.erase(it);
                    break;
                }
            break;
        }
        case Ids::ModuleTakenOver:
            event.kind = Event::Kind::ModuleTakenOver;
            if (!r.u32(event.module) || !r.str(event.name) || !r.str(event.user)) return;
            // forgetModule takes mutex itself, which is not held here.
            forgetModule(event.module);
            break;
        case Ids::ModuleDestroyed:
            event.kind = Event::Kind::ModuleDestroyed;
            if (!r.u32(event.module)) return;
            forgetModule(event.module);
            break;
        case Ids::NetworkStreamAskData: {
            std::uint32_t stream = 0, position = 0, wanted = 0;
            // Stream asks are answered at once and raise no event; a malformed ask gets no answer.
            if (r.u32(stream) && r.u32(position) && r.u32(wanted)) serveStream(stream, position, wanted);
            return;
        }
        default:
            // Late answers of requests that timed out, and messages of no interest.
            (void)module;
            return;
        }
        // Only messages that reach the end of the switch become events.
        deliver(event);
    }

    // RequestRefused: the request it names ends Refused with the server's text; a
    // refused connection (identifier 0) keeps the text as the reason it ends.
    void refused(Reader& r) {
        // A refusal that cannot be read is ignored, so the waiting request runs on to its
        // time-out.
        std::uint32_t request = 0;
        std::string text;
        if (!r.u32(request) || !r.str(text)) return;
        Platform::PlainLock lock(mutex);
        // Identifier 0 refuses the connection itself: the text becomes the loss reason, and the
        // waiting request or batch entry ends too.
        if (request == 0) lostReason = text;
        // Every request with an answer is answered by the identifier after its own.
        if (pendingActive && !pendingDone && (request == 0 || request + 1 == pendingID)) {
            pendingDone = true;
            pendingRefused = true;
            // The refusal text stands in for the answer; request turns it into a Refused result.
            pendingAnswer.assign(text.begin(), text.end());
            changed.notify_all();
        }
        // Only the next unanswered batch entry takes the refusal, matching the order the server
        // answers in.
        if (batchActive && batchAnswered < batch.size() && (request == 0 || request + 1 == pendingID)) {
            batch[batchAnswered].refused = true;
            batch[batchAnswered++].answer.assign(text.begin(), text.end());
            if (batchAnswered == batch.size()) changed.notify_all();
        }
    }

    // Drops the module's model and the first occurrence of its identifier in attachOrder.
    void forgetModule(std::uint32_t module) {
        Platform::PlainLock lock(mutex);
        modules.erase(module);
        for (auto it = attachOrder.begin(); it != attachOrder.end(); ++it)
            if (*it == module) {
                attachOrder.erase(it);
                break;
            }
    }

    // Answers NetworkStreamAskData from the file with what was asked or, when
    // the file has it, StreamAnswerBytes; an unknown stream or a position past the
    // end gets an empty answer, which ends the host's read.
    void serveStream(std::uint32_t stream, std::uint32_t position, std::uint32_t wanted) {
        // Stays 0 for an unknown stream or an exhausted read, which sends an empty answer.
        std::size_t got = 0;
        {
            Platform::PlainLock lock(mutex);
            auto it = streams.find(stream);
            if (it != streams.end() && position < it->second.length) {
                // At least StreamAnswerBytes, clamped to the file's end. Example: length 100000,
                // position 90000 and wanted 64 give 16384, clamped to 10000.
                std::uint32_t n = wanted > StreamAnswerBytes ? wanted : StreamAnswerBytes;
                if (n > it->second.length - position) n = it->second.length - position;
                streamPiece.resize(n);
                // The read happens under the mutex, so close or deregisterStream cannot drop the
                // entry while it is read.
                const long long k = it->second.file->readAt(streamPiece.data(), n, position);
                got = k > 0 ? static_cast<std::size_t>(k) : 0;
                // Records the furthest byte answered, which streamProgress reports.
                if (position + got > it->second.served) it->second.served = static_cast<std::uint32_t>(position + got);
            }
        }
        Writer w(Ids::NetworkStreamAnswer);
        w.u32(stream).bytes(streamPiece.data(), got);
        // Sent after the lock is released, since sendBytes may wait on the socket for up to the
        // timeout.
        sendFrame(w.payload());
    }

    // ---- requests ---------------------------------------------------------------

    // Sends `request` and waits for the message `answerID` whose first items repeat
    // the request's key items (those before Writer::keyEnd); `answer` gets its
    // payload and `reader` stands after the repeated items.
    Result request(const Writer& request, std::uint32_t answerID, std::vector<std::uint8_t>& answer) {
        // callMutex lets one request wait at a time; it is taken before sendMutex and mutex,
        // matching their declared order.
        Platform::PlainLock call(callMutex);
        const std::vector<std::uint8_t>& bytes = request.payload();
        {
            Platform::PlainLock lock(mutex);
            // No frame is sent on a connection already gone.
            if (!connected) return lost();
            pendingActive = true;
            pendingDone = false;
            pendingRefused = false;
            abandoned = false;
            pendingID = answerID;
            // The key is the bytes from offset 5 to the writer's key end.
            pendingKey.assign(bytes.begin() + 5, bytes.begin() + static_cast<std::ptrdiff_t>(request.keyEndOffset()));
        }
        // A failed send has already ended the connection, so the result is the loss reason.
        if (!sendFrame(bytes)) {
            Platform::PlainLock lock(mutex);
            pendingActive = false;
            return lost();
        }
        Platform::PlainLock lock(mutex);
        // waitFor returns the predicate's value when the wait ends, false on a time-out with
        // nothing set.
        const bool done = lock.waitFor(changed, std::chrono::milliseconds(timeoutMs.load()),
                                       [&]() NURA_REQUIRES(mutex) { return pendingDone || !connected || abandoned; });
        // Cleared before the result is read, so a late answer no longer matches and is dropped as
        // a message of no interest.
        pendingActive = false;
        // Checked first: an answer that arrived together with a loss, an abandon or the time-out
        // still counts.
        if (pendingDone) {
            answer.swap(pendingAnswer);
            pendingAnswer.clear();
            // Refusals carry code 255 and the server's text.
            if (pendingRefused) return Result::fail(Status::Refused, std::string(answer.begin(), answer.end()), 255);
            return Result::success();
        }
        // An abandoned wait is reported as a time-out, with its own message.
        if (!done || abandoned) return timedOut(answerID);
        return lostLocked();
    }

    // Sends `requests` at once and waits for all their answers (`answerID`), so that the
    // server reads them in a few turns rather than one turn per request. `answers[i]` is
    // request i's answer, or the server's refusal text when `refused[i]`.
    Result requestAll(const std::vector<Writer>& requests, std::uint32_t answerID,
                      std::vector<std::vector<std::uint8_t>>& answers, std::vector<bool>& refused) {
        // Same rule as request: one waiting call at a time.
        Platform::PlainLock call(callMutex);
        std::vector<std::uint8_t> frames;
        {
            Platform::PlainLock lock(mutex);
            if (!connected) return lostLocked();
            // Every key is stored before any frame is sent, so an early answer finds its entry.
            batch.assign(requests.size(), Batched());
            for (std::size_t i = 0; i < requests.size(); ++i) {
                const std::vector<std::uint8_t>& bytes = requests[i].payload();
                batch[i].key.assign(bytes.begin() + 5,
                                    bytes.begin() + static_cast<std::ptrdiff_t>(requests[i].keyEndOffset()));
                // All frames go into one buffer and out in a single sendBytes call.
                appendFrame(frames, bytes);
            }
            batchAnswered = 0;
            batchActive = true;
            abandoned = false;
            pendingID = answerID;
        }
        // Sent without mutex, since the receive thread needs it to record answers while this
        // sends.
        const bool sent = sendBytes(frames);
        Platform::PlainLock lock(mutex);
        // A failed send skips the wait; the connection has already ended.
        if (sent)
            lock.waitFor(changed, std::chrono::milliseconds(timeoutMs.load()), [&]() NURA_REQUIRES(mutex) {
                return batchAnswered == batch.size() || !connected || abandoned;
            });
        // Cleared first, so later answers no longer match batch entries.
        batchActive = false;
        if (batchAnswered == batch.size()) {
            answers.resize(batch.size());
            refused.resize(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // Swapped out rather than copied; the batch is emptied next either way.
                answers[i].swap(batch[i].answer);
                refused[i] = batch[i].refused;
            }
            batch.clear();
            return Result::success();
        }
        batch.clear();
        // Answers already received are discarded when the batch fails as a whole.
        if (!sent || !connected) return lostLocked();
        return timedOut(answerID);
    }

    // Example: with the default timeout the text reads "no " followed by the answer's name and "
    // within 5000 ms"; an unnamed identifier gives "no answer".
    Result timedOut(std::uint32_t answerID) const NURA_REQUIRES(mutex) {
        if (abandoned) return Result::fail(Status::Timeout, "the wait for the answer was given up");
        const char* name = NURA::Common::Debugger::getMessageName(answerID);
        return Result::fail(Status::Timeout, std::string("no ") + (name ? name : "answer") + " within " +
                                                 std::to_string(timeoutMs.load()) + " ms");
    }

    // GetVariableAnswer after its key items: the code, the text and the value.
    // A GetVariableAnswer whose key items (up to `keyEnd`) matched the request.
    static Result variableAnswer(const std::vector<std::uint8_t>& payload, std::size_t keyEnd, Value& out) {
        // The full decode starts at offset 5 and reads the key items again along with the code,
        // text and value.
        Wire::Msg::GetVariableAnswer answer;
        Reader r(payload, 5);
        if (Wire::Protocol::decode(r, answer)) {
            if (answer.code != AnswerCode::Ok)
                return Result::fail(Status::Refused, answer.text, static_cast<std::uint8_t>(answer.code));
            out = std::move(answer.value);
            return Result::success();
        }
        // Tells a malformed value from a malformed code or text.
        Reader head(payload, keyEnd);
        const Result result = codeAndText(head, "GetVariableAnswer");
        return result.ok() ? Result::fail(Status::Refused, "malformed GetVariableAnswer value", 255) : result;
    }

    // Sends a request that has no answer.
    Result send(const Writer& request) {
        // Holds callMutex so the frame is not sent while another call is waiting.
        Platform::PlainLock call(callMutex);
        if (!connected) return lost();
        // A send failure has ended the connection, so the reason comes from lostReason.
        return sendFrame(request.payload()) ? Result::success() : lost();
    }

    Result lost() {
        Platform::PlainLock lock(mutex);
        return lostLocked();
    }
    // "not connected" covers the case where no connection has failed yet, such as before any
    // connect.
    Result lostLocked() const NURA_REQUIRES(mutex) {
        return Result::fail(Status::ConnectionLost, lostReason.empty() ? "not connected" : lostReason);
    }

    // The code and text after the key items; Refused unless the code is 0.
    static Result codeAndText(Reader& r, const char* what) {
        std::uint8_t code = 0;
        std::string text;
        if (!r.u8(code) || !r.str(text)) return Result::fail(Status::Refused, std::string("malformed ") + what, 255);
        if (code != 0) return Result::fail(Status::Refused, text, code);
        return Result::success();
    }

    // A copy of an attached module's model.
    bool modelOf(std::uint32_t module, ModuleModel& out) const {
        Platform::PlainLock lock(mutex);
        auto it = modules.find(module);
        if (it == modules.end() || !it->second.attached) return false;
        out = it->second.model;
        return true;
    }
};

// ---- Client -------------------------------------------------------------------

Client::Client() : m_impl(new Impl) {}
// Destroying Impl closes the connection and joins the receive thread.
Client::~Client() = default;

// Values below 1 become 1 ms.
void Client::setTimeout(int milliseconds) { m_impl->timeoutMs = milliseconds > 0 ? milliseconds : 1; }
int Client::timeout() const { return m_impl->timeoutMs; }

// Lets another thread end the current wait; it does nothing when no request or batch is waiting.
void Client::abandonRequest() {
    {
        Platform::PlainLock lock(m_impl->mutex);
        if (!m_impl->pendingActive && !m_impl->batchActive) return;
        m_impl->abandoned = true;
    }
    // Notified after the lock is released so the woken waiter can take mutex at once.
    m_impl->changed.notify_all();
}

// Opens the socket, sends the identity and, when a token is set, authenticates. Any earlier
// connection is closed first, so its receive thread is joined before a new one starts.
Result Client::connect(const std::string& address, const std::string& computerName, const std::string& user) {
    disconnect();
    Result opened = m_impl->open(address);
    if (!opened.ok()) return opened;
    // IdentityAnswer repeats nothing of the request: the first one is the answer.
    Writer identity(Ids::IdentityReply);
    // The protocol version goes with the identity; the server's answer code tells whether it
    // accepts.
    identity.str(computerName).str(user).u32(ProtocolVersion);
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(identity, Ids::IdentityAnswer, answer);
    if (!result.ok()) return result;
    // Reads from offset 5 because the identity has no key items to skip.
    Reader r(answer, 5);
    std::uint8_t refused = 1;
    std::string text;
    if (!r.u8(refused) || !r.str(text)) return Result::fail(Status::Refused, "malformed IdentityAnswer", 255);
    if (refused) return Result::fail(Status::Refused, text, refused);
    // An empty token skips authentication.
    const std::string token = m_impl->accessToken;
    if (token.empty()) return Result::success();
    Writer authenticate(Ids::Authenticate);
    authenticate.str(token);
    answer.clear();
    result = m_impl->request(authenticate, Ids::AuthenticateAnswer, answer);
    if (!result.ok()) return result;
    Reader a(answer, 5);
    std::uint8_t code = 1;
    if (!a.u8(code) || !a.str(text)) return Result::fail(Status::Refused, "malformed AuthenticateAnswer", 255);
    // A non-zero code refuses the connection with the server's text.
    if (code) return Result::fail(Status::Refused, text, code);
    return Result::success();
}

void Client::setAccessToken(const std::string& token) { m_impl->accessToken = token; }

// Fills token from the file, or from the environment variable when no file is named. Returns true
// with an empty token when neither gives one, false with error set on a bad file, an empty value
// or a token shorter than MinAccessTokenLength.
bool readAccessToken(const std::string& tokenFile, std::string& token, std::string& error,
                     const char* environmentVariable) {
    // Keeps the first line without edge spaces or tabs: "  abc\t\r\nxyz" gives "abc".
    const auto trim = [](std::string text) {
        const std::size_t end = text.find_first_of("\r\n");
        if (end != std::string::npos) text.erase(end);
        const std::size_t first = text.find_first_not_of(" \t");
        const std::size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    // Too short a token is cleared as well as reported, so the caller never keeps it.
    const auto strongEnough = [&](const std::string& where) {
        if (token.size() >= MinAccessTokenLength) return true;
        error = where + " holds a token of " + std::to_string(token.size()) + " bytes; a token needs at least " +
                std::to_string(MinAccessTokenLength) + " (e.g. head -c 24 /dev/urandom | base64)";
        token.clear();
        return false;
    };
    token.clear();
    // With no file named, the environment variable decides; when it is unset the result is success
    // with no token.
    if (tokenFile.empty()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the tools never change their environment
        const char* environment = std::getenv(environmentVariable);
        if (!environment) return true;
        token = trim(environment);
        if (token.empty()) {
            error = std::string(environmentVariable) + " is set but holds no token (unset it for none)";
            return false;
        }
        return strongEnough(environmentVariable);
    }
    // Opened without waiting, then checked: a FIFO or a device would hold the tool
    // up or feed it endless bytes.
    ReadOnlyFile file;
    std::string reason;
    // ReadOnlyFile::open returns without waiting on a FIFO or device and reports it as NotRegular.
    switch (file.open(tokenFile, reason)) {
    case ReadOnlyFile::Opened::Ok: break;
    case ReadOnlyFile::Opened::CannotOpen:
        error = "cannot read the token file " + tokenFile + ": " + reason;
        return false;
    case ReadOnlyFile::Opened::NotRegular:
        error = "the token file " + tokenFile + " is not a regular file";
        return false;
    }
    // Only a warning; the token is still read.
    if (file.othersMayAccess())
        std::fprintf(stderr,
                     "warning: the token file %s may be read or changed by other users of this computer "
                     "(chmod 600 %s)\n",
                     tokenFile.c_str(), tokenFile.c_str());
    // The first line is enough; a token file is small.
    std::string line;
    char buffer[4096];
    // Reads until a newline, the end or 64 KiB, whichever comes first.
    for (;;) {
        const long long got = file.read(buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.find('\n') != std::string::npos || line.size() >= 65536) break;
    }
    file.close();
    // trim keeps only the text before the first line break.
    token = trim(line);
    if (token.empty()) {
        error = "the token file " + tokenFile + " holds no token on its first line";
        return false;
    }
    return strongEnough("the token file " + tokenFile);
}

#if defined(_WIN32)
std::string defaultComputerName() {
    // MAX_COMPUTERNAME_LENGTH + 1 leaves room for the terminating null; on success length receives
    // the count without it.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &length) || length == 0) return "localhost";
    return narrow(name, length);
}

std::string defaultUserName() {
    // %USERNAME%, read as UTF-16 so that a name beyond the ANSI code page survives.
    wchar_t user[256] = L"";
    // GetEnvironmentVariableW returns the size needed when the buffer is too small, so only a
    // value under 256 is a complete name.
    const DWORD length = GetEnvironmentVariableW(L"USERNAME", user, 256);
    if (length > 0 && length < 256) return narrow(user, length);
    return "user";
}
#else
std::string defaultComputerName() {
    char name[256] = "";
    // The last byte is never written by gethostname and starts as zero, so the name always ends in
    // a null.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

std::string defaultUserName() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tools never change their environment
    const char* user = std::getenv("USER");
    if (user && *user) return user;
    passwd entry = {};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r fills the caller's buffer, so no static result is shared with other threads.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return "user";
}
#endif

// Also used by connect before it opens a new connection.
void Client::disconnect() { m_impl->close(); }

bool Client::isConnected() const { return m_impl->connected; }

// The module name and version form the key; force follows it and is not repeated in the answer. On
// success the model is filled by describe, whose result becomes attach's.
Result Client::attach(const std::string& module, std::uint32_t version, bool force, std::uint32_t& moduleID) {
    Writer w(Ids::ModuleConnect);
    w.str(module).u32(version).keyEnd().boolean(force);
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::ModuleConnectAnswer, answer);
    if (!result.ok()) return result;
    // Reading starts after the repeated key.
    Reader r(answer, w.keyEndOffset());
    result = Impl::codeAndText(r, "ModuleConnectAnswer");
    if (!result.ok()) return result;
    ModuleModel model;
    model.name = module;
    model.version = version;
    std::uint32_t count = 0;
    // Breakpoint types follow the module identifier as a counted list of name and identifier
    // pairs.
    if (!r.u32(model.id) || !r.u32(count)) return Result::fail(Status::Refused, "malformed ModuleConnectAnswer", 255);
    for (std::uint32_t i = 0; i < count; ++i) {
        BreakpointTypeInfo type;
        if (!r.str(type.name) || !r.u32(type.id))
            return Result::fail(Status::Refused, "malformed ModuleConnectAnswer", 255);
        model.breakpointTypes.push_back(type);
    }
    {
        Platform::PlainLock lock(m_impl->mutex);
        // Reuses an entry made by announcements, or creates one.
        Impl::ModuleState& state = m_impl->modules[model.id];
        // Groups and instances announced meanwhile stay.
        model.groups = state.model.groups;
        model.instances = state.model.instances;
        state.model = model;
        state.attached = true;
        // Each successful attach appends the identifier.
        m_impl->attachOrder.push_back(model.id);
    }
    moduleID = model.id;
    // moduleID is set even when describe fails afterwards.
    return describe(model.id);
}

// The model is dropped only when the server accepts the detach.
Result Client::detach(std::uint32_t moduleID) {
    Writer w(Ids::ModuleDisconnect);
    w.u32(moduleID).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::ModuleDisconnectAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    result = Impl::codeAndText(r, "ModuleDisconnectAnswer");
    if (result.ok()) m_impl->forgetModule(moduleID);
    return result;
}

// Parses the whole answer into locals first, so a malformed answer leaves the stored model
// untouched.
Result Client::describe(std::uint32_t moduleID) {
    Writer w(Ids::Describe);
    w.u32(moduleID).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::DescribeAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    result = Impl::codeAndText(r, "DescribeAnswer");
    if (!result.ok()) return result;
    const Result malformed = Result::fail(Status::Refused, "malformed DescribeAnswer", 255);
    std::vector<TypeInfo> types;
    std::vector<FunctionInfo> functions;
    std::uint32_t typeCount = 0;
    if (!r.u32(typeCount)) return malformed;
    for (std::uint32_t t = 0; t < typeCount; ++t) {
        TypeInfo type;
        std::uint32_t count = 0;
        if (!r.u32(type.id) || !r.str(type.name) || !r.u32(count)) return malformed;
        for (std::uint32_t i = 0; i < count; ++i) {
            VariableInfo variable;
            std::uint32_t tag = 0;
            if (!r.u32(variable.id) || !r.str(variable.name) || !r.u32(tag) || !r.boolean(variable.readOnly))
                return malformed;
            // The tag is sent as a 32-bit value and kept in 8 bits.
            variable.tag = static_cast<std::uint8_t>(tag);
            type.variables.push_back(variable);
        }
        if (!r.u32(count)) return malformed;
        for (std::uint32_t i = 0; i < count; ++i) {
            BreakpointInfo breakpoint;
            std::uint32_t stored = 0;
            if (!r.u32(breakpoint.id) || !r.str(breakpoint.name) || !r.u32(breakpoint.type) || !r.u32(stored))
                return malformed;
            // Breakpoints remember which type declares them, used by setBreakpointCondition to
            // find the type.
            breakpoint.objectType = type.id;
            for (std::uint32_t k = 0; k < stored; ++k) {
                std::uint32_t variable = 0;
                if (!r.u32(variable)) return malformed;
                breakpoint.stored.push_back(variable);
            }
            type.breakpoints.push_back(breakpoint);
        }
        types.push_back(type);
    }
    std::uint32_t functionCount = 0;
    if (!r.u32(functionCount)) return malformed;
    for (std::uint32_t f = 0; f < functionCount; ++f) {
        FunctionInfo function;
        std::uint32_t count = 0;
        if (!r.str(function.scope) || !r.str(function.name) || !r.str(function.result) || !r.u32(count))
            return malformed;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string argument;
            if (!r.str(argument)) return malformed;
            function.arguments.push_back(argument);
        }
        functions.push_back(function);
    }
    // Servers that place types in groups say so after the functions.
    std::uint32_t placed = 0;
    std::map<std::uint32_t, std::uint32_t> typeGroups;
    // The group list is optional at the end; a short list keeps the pairs read before it ended.
    if (!r.atEnd() && r.u32(placed)) {
        for (std::uint32_t i = 0; i < placed; ++i) {
            std::uint32_t type = 0, group = 0;
            if (!r.u32(type) || !r.u32(group)) break;
            typeGroups[type] = group;
        }
    }
    Platform::PlainLock lock(m_impl->mutex);
    auto it = m_impl->modules.find(moduleID);
    // The module may have been detached or taken over while the answer was read.
    if (it == m_impl->modules.end() || !it->second.attached)
        return Result::fail(Status::Invalid, "not attached to module " + std::to_string(moduleID));
    ModuleModel& model = it->second.model;
    // Breakpoint type names are resolved from the list attach stored; unknown types keep their
    // name unset.
    for (TypeInfo& type : types) {
        auto placedIt = typeGroups.find(type.id);
        if (placedIt != typeGroups.end()) type.group = placedIt->second;
        for (BreakpointInfo& breakpoint : type.breakpoints)
            if (const BreakpointTypeInfo* info = model.findBreakpointType(breakpoint.type))
                breakpoint.typeName = info->name;
    }
    // Types and functions are replaced whole; groups and instances are left as they are.
    model.types.swap(types);
    model.functions.swap(functions);
    return Result::success();
}

// Fails for a module that is not attached, even when announcements created an entry.
bool Client::model(std::uint32_t moduleID, ModuleModel& out) const { return m_impl->modelOf(moduleID, out); }

std::vector<std::uint32_t> Client::modules() const {
    Platform::PlainLock lock(m_impl->mutex);
    // A copy, so the caller can iterate while modules change.
    return m_impl->attachOrder;
}

Result Client::getVariable(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, Value& out) {
    // The message structure fixes the key; its writer supplies keyEndOffset for matching and for
    // decoding.
    const Writer w = Wire::requestOf(Wire::Msg::GetVariable{module, instance, variable});
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Wire::Msg::GetVariableAnswer::ID, answer);
    if (!result.ok()) return result;
    return Impl::variableAnswer(answer, w.keyEndOffset(), out);
}

// Reads in windows of 64 requests per batch. Example: 150 reads make three batches, of 64, 64 and
// 22. A failed batch returns at once, and reads from earlier batches keep their results.
Result Client::getVariables(std::uint32_t module, std::vector<VariableRead>& reads) {
    // A window bounds what the server holds for this client at once.
    constexpr std::size_t Window = 64;
    for (std::size_t first = 0; first < reads.size(); first += Window) {
        const std::size_t end = std::min(reads.size(), first + Window);
        std::vector<Writer> requests;
        requests.reserve(end - first);
        for (std::size_t i = first; i < end; ++i) {
            requests.push_back(Wire::requestOf(Wire::Msg::GetVariable{module, reads[i].instance, reads[i].variable}));
        }
        std::vector<std::vector<std::uint8_t>> answers;
        std::vector<bool> refused;
        const Result result = m_impl->requestAll(requests, Wire::Msg::GetVariableAnswer::ID, answers, refused);
        if (!result.ok()) return result;
        for (std::size_t i = first; i < end; ++i) {
            std::vector<std::uint8_t>& answer = answers[i - first];
            VariableRead& read = reads[i];
            // A refused read keeps the server's text with code 255; the other reads go on.
            if (refused[i - first]) {
                read.result = Result::fail(Status::Refused, std::string(answer.begin(), answer.end()), 255);
                continue;
            }
            // Each answer is decoded at its own request's key end.
            read.result = Impl::variableAnswer(answer, requests[i - first].keyEndOffset(), read.value);
        }
    }
    return Result::success();
}

Result Client::setVariable(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, const Value& value) {
    Writer w(Ids::SetVariable);
    // The value follows the key, so the answer repeats only module, instance and variable.
    w.u32(module).u32(instance).u32(variable).keyEnd().wrapped(value);
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::SetVariableAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    return Impl::codeAndText(r, "SetVariableAnswer");
}

// Converts the text with the variable's tag from the stored model, so the module must be attached
// and described.
Result Client::setVariableText(std::uint32_t module, std::uint32_t instance, std::uint32_t variable,
                               const std::string& text) {
    ModuleModel model;
    if (!m_impl->modelOf(module, model))
        return Result::fail(Status::Invalid, "not attached to module " + std::to_string(module));
    const VariableInfo* info = model.findVariable(variable);
    if (!info) return Result::fail(Status::Invalid, "no variable " + std::to_string(variable));
    Value value;
    std::string error;
    if (!parseValue(info->tag, text, value, error))
        return Result::fail(Status::Invalid, info->name + ": " + error + " (" + tagName(info->tag) + ")");
    return setVariable(module, instance, variable, value);
}

Result Client::setBreakpoint(std::uint32_t module, std::uint32_t breakpoint, bool on) {
    Writer w(Ids::SetBreakpoint);
    // The on flag is part of the key, so the answer repeats it.
    w.u32(module).u32(breakpoint).boolean(on).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::SetBreakpointAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    return Impl::codeAndText(r, "SetBreakpointAnswer");
}

Result Client::setBreakpointCondition(std::uint32_t module, std::uint32_t breakpoint, const std::string& text) {
    // An empty condition is sent as empty XML without looking at the model.
    if (text.empty()) return setBreakpointConditionXml(module, breakpoint, std::string());
    ModuleModel model;
    if (!m_impl->modelOf(module, model))
        return Result::fail(Status::Invalid, "not attached to module " + std::to_string(module));
    const BreakpointInfo* info = model.findBreakpoint(breakpoint);
    // The breakpoint's declaring type gives the variables the condition may name.
    const TypeInfo* type = info ? model.findType(info->objectType) : nullptr;
    if (!type) return Result::fail(Status::Invalid, "no breakpoint " + std::to_string(breakpoint));
    std::string xml, error;
    if (!translateCondition(*type, text, xml, error)) return Result::fail(Status::Invalid, error);
    return setBreakpointConditionXml(module, breakpoint, xml);
}

Result Client::setBreakpointConditionXml(std::uint32_t module, std::uint32_t breakpoint, const std::string& xml) {
    Writer w(Ids::SetBreakpointCondition);
    // The XML is sent as raw bytes after the key.
    w.u32(module).u32(breakpoint).keyEnd().bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::SetBreakpointConditionAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    return Impl::codeAndText(r, "SetBreakpointConditionAnswer");
}

Result Client::setBreakpointObjectInstance(std::uint32_t module, std::uint32_t instance, bool on) {
    Writer w(Ids::SetBreakpointObjectInstance);
    // Same shape as setBreakpoint: the on flag belongs to the key.
    w.u32(module).u32(instance).boolean(on).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::SetBreakpointObjectInstanceAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    return Impl::codeAndText(r, "SetBreakpointObjectInstanceAnswer");
}

// Sent without waiting for an answer.
Result Client::breakAll() { return m_impl->send(Writer(Ids::SetBreakpointClient)); }

Result Client::makeStep(bool sameInstance, std::uint32_t breakpointType) {
    Writer w(Ids::MakeStep);
    // Sent without waiting for an answer; what follows arrives as events.
    w.boolean(sameInstance).u32(breakpointType);
    return m_impl->send(w);
}

// Sent without waiting for an answer.
Result Client::continueRun() { return m_impl->send(Writer(Ids::Continue)); }

Result Client::getHistory(std::uint32_t module, std::uint32_t instance, History& out) {
    Writer w(Ids::GetHistory);
    w.u32(module).u32(instance).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::GetHistoryAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    result = Impl::codeAndText(r, "GetHistoryAnswer");
    if (!result.ok()) return result;
    const Result malformed = Result::fail(Status::Refused, "malformed GetHistoryAnswer", 255);
    std::uint32_t count = 0;
    // Times come first, then a count of records.
    if (!r.u32(out.gameTime) || !r.u32(out.wallTime) || !r.u32(count)) return malformed;
    // The records are cleared only after the header has been read.
    out.records.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        HistoryRecord record;
        if (!Wire::readRecord(r, record)) return malformed;
        out.records.push_back(std::move(record));
    }
    return result;
}

Result Client::setWatch(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, bool on) {
    Writer w(Ids::SetWatches);
    // The flag belongs to the key, like the breakpoint calls.
    w.u32(module).u32(instance).u32(variable).boolean(on).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::SetWatchesAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    return Impl::codeAndText(r, "SetWatchesAnswer");
}

// Finds the function in the first attached module that has it, in attach order, then converts each
// argument text to the value its declared datatype calls for.
Result Client::call(const std::string& function, const std::vector<std::string>& arguments, CallResult& out) {
    const FunctionInfo* info = nullptr;
    ModuleModel model;
    for (std::uint32_t module : modules())
        if (m_impl->modelOf(module, model) && (info = model.findFunction(function))) break;
    if (!info) return Result::fail(Status::Invalid, "no remote function '" + function + "' in the attached modules");
    if (arguments.size() != info->arguments.size())
        return Result::fail(Status::Invalid, function + " takes " + std::to_string(info->arguments.size()) +
                                                 " argument(s), not " + std::to_string(arguments.size()));
    std::vector<Value> values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::uint8_t tag = 0;
        Value value;
        std::string error;
        // A datatype with no item type cannot be sent as an argument.
        if (!tagOfDatatype(info->arguments[i], tag))
            return Result::fail(Status::Invalid, "argument " + std::to_string(i + 1) + " of " + function +
                                                     " has datatype " + info->arguments[i] +
                                                     ", which has no item type");
        if (!parseValue(tag, arguments[i], value, error))
            return Result::fail(Status::Invalid, "argument " + std::to_string(i + 1) + " of " + function + ": " +
                                                     error + " (" + info->arguments[i] + ")");
        values.push_back(value);
    }
    return callTyped(function, values, out);
}

Result Client::callTyped(const std::string& function, const std::vector<Value>& arguments, CallResult& out) {
    // Only the function name is key; the arguments follow as items.
    Writer w(Ids::RPC);
    w.str(function).keyEnd();
    for (const Value& value : arguments) w.item(value);
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::RPCAnswer, answer);
    if (!result.ok()) return result;
    Reader r(answer, w.keyEndOffset());
    out.function = function;
    // The answer carries no code; bytes after the repeated key are the returned value, none means
    // no value.
    out.hasValue = !r.atEnd();
    if (out.hasValue && !r.item(out.value)) return Result::fail(Status::Refused, "malformed RPCAnswer", 255);
    return result;
}

// Lends a local file to the server under a new identifier. The file is opened first; each
// identifier is entered locally before its register request, and removed again when the server
// does not accept it.
Result Client::registerStream(const std::string& name, const std::string& path, std::uint32_t& streamID) {
    // A FIFO that no one writes would block the open for ever: ReadOnlyFile refuses
    // it (and anything else that is not a regular file) without waiting.
    auto file = std::make_shared<ReadOnlyFile>();
    std::string reason;
    const ReadOnlyFile::Opened opened = file->open(path, reason);
    if (opened == ReadOnlyFile::Opened::CannotOpen)
        return Result::fail(Status::Invalid, "cannot open " + path + ": " + reason);
    // Stream lengths are 32 bits on the wire, so larger files are refused.
    if (opened != ReadOnlyFile::Opened::Ok || file->size() > 0xFFFFFFFFull)
        return Result::fail(Status::Invalid, path + " is not a regular file of at most 4 GiB");
    const std::uint32_t length = static_cast<std::uint32_t>(file->size());
    // Identifiers are shared by every client of the server: start from the process
    // number, so two clients on one machine rarely pick the same, and try the next
    // few when the server says one is taken (answer code 1).
    Result result;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t id = 0;
        {
            Platform::PlainLock lock(m_impl->mutex);
            // Example: process number 0x1234 seeds 0x1234000, so the first identifier is
            // 0x1234001.
            if (m_impl->nextStreamID == 0) m_impl->nextStreamID = (processID() & 0xFFFFu) << 12;
            id = ++m_impl->nextStreamID;
            // Entered before the request, so an ask that follows the answer at once finds it.
            m_impl->streams[id] = Impl::StreamFile{file, length, name};
        }
        Writer w(Ids::NetworkStreamRegister);
        w.str(name).u32(id).u32(length).keyEnd();
        std::vector<std::uint8_t> answer;
        // result keeps the last attempt's outcome for the return after the loop.
        result = m_impl->request(w, Ids::NetworkStreamRegisterAnswer, answer);
        if (result.ok()) {
            Reader r(answer, w.keyEndOffset());
            result = Impl::codeAndText(r, "NetworkStreamRegisterAnswer");
        }
        if (result.ok()) {
            streamID = id;
            return result;
        }
        Platform::PlainLock lock(m_impl->mutex);
        // A disconnect meanwhile has closed the file already.
        if (!m_impl->streams.erase(id)) return result;
        // Only "taken" (AnswerCode::Refused) tries the next identifier; anything else stops.
        if (!result.refused(AnswerCode::Refused)) break;
    }
    return result;
}

// The local entry is kept when the server refuses, so asks can still be answered.
Result Client::deregisterStream(std::uint32_t streamID) {
    Writer w(Ids::NetworkStreamDeregister);
    w.u32(streamID).keyEnd();
    std::vector<std::uint8_t> answer;
    Result result = m_impl->request(w, Ids::NetworkStreamDeregisterAnswer, answer);
    if (result.ok()) {
        Reader r(answer, w.keyEndOffset());
        result = Impl::codeAndText(r, "NetworkStreamDeregisterAnswer");
    }
    if (result.ok()) {
        Platform::PlainLock lock(m_impl->mutex);
        auto it = m_impl->streams.find(streamID);
        if (it != m_impl->streams.end()) m_impl->streams.erase(it);
    }
    return result;
}

// False for an unknown identifier; served and length are then left as they were.
bool Client::streamProgress(std::uint32_t streamID, std::uint32_t& served, std::uint32_t& length) const {
    Platform::PlainLock lock(m_impl->mutex);
    auto it = m_impl->streams.find(streamID);
    if (it == m_impl->streams.end()) return false;
    served = it->second.served;
    length = it->second.length;
    return true;
}

// A timeout of 0 or below only checks the queue once; events delivered to a callback never reach
// it.
bool Client::nextEvent(Event& out, int timeoutMs) {
    Platform::PlainLock lock(m_impl->mutex);
    if (!lock.waitFor(m_impl->changed, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                      [&]() NURA_REQUIRES(m_impl->mutex) { return !m_impl->events.empty(); }))
        return false;
    out = std::move(m_impl->events.front());
    m_impl->events.pop_front();
    return true;
}

// Events already queued stay for nextEvent; later ones go to the callback while it is set.
void Client::setEventCallback(std::function<void(const Event&)> callback) {
    Platform::PlainLock lock(m_impl->mutex);
    m_impl->callback = std::move(callback);
}

}  // namespace NuraClient
