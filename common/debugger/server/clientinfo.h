#pragma once
// ClientInfo: the server's record of one connected debugger client. Name and user
// stay empty until the client has identified itself. Read and written under the
// server lock (the record has no way to name it for the analysis).
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/network/sockets.h>

namespace NURA { namespace Common { namespace Debugger {

class NURA_API ClientInfo : public Memory::MemoryManaged {
public:
    explicit ClientInfo(unsigned int clientID) : clientID(clientID) {}
    ~ClientInfo() override;

    BasicString<char> name;  // the client computer's name
    BasicString<char> user;
    unsigned int clientID;  // the connection layer's identifier of the connection
    // Set by the client to let host threads stop at its breakpoints.
    bool breakflagClient = false;
    // Set once the client has identified itself with the server's protocol version.
    bool identified = false;
    // Where the connection comes from (as the access rules saw it).
    Network::Sockets::HostAddress peer;
    // Set once the client gave the server's access token (asking while none is set does not).
    bool authenticated = false;
    // Requests refused because the client had not authenticated yet.
    unsigned int refusedRequests = 0;
    // Network streams the client has registered.
    unsigned int streams = 0;
};

}}}  // namespace NURA::Common::Debugger
