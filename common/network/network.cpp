// Process-wide start and end of the socket layer.
#include <nura/common/debug/log.h>
#include <nura/common/network/network.h>
#include <nura/common/network/sockets.h>

#include "common/network/socketcalls.h"

#include <mutex>

namespace NURA { namespace Common { namespace Network {

namespace {
// The socket interface version this library speaks and reports (major, minor).
constexpr unsigned int VersionMajor = 2;
constexpr unsigned int VersionMinor = 2;

// InitializeNetwork calls not yet ended by CloseNetwork: each holds one start of
// the system's socket interface, so nested pairs of calls match, and a
// CloseNetwork without its InitializeNetwork ends nothing that others hold.
std::mutex s_startsLock;
unsigned int s_starts = 0;
}  // namespace

bool InitializeNetwork() {
    {
        std::lock_guard<std::mutex> lock(s_startsLock);
        const int error = Detail::startSockets();
        if (error != 0) {
            NURA_LOG(Debug::Error, "NURA::Common::Network::InitializeNetwork",
                     BasicString<char>("Winsock could not be started: ") + Sockets::getSocketErrorText(error) + " (" +
                         std::to_string(error).c_str() + ")");
            return false;
        }
        ++s_starts;
    }
    NURA_LOG(Debug::DbgMsg, "NURA::Common::Network::InitializeNetwork",
             BasicString<char>("Winsock initialized ! Version: ") + std::to_string(VersionMajor).c_str() + "." +
                 std::to_string(VersionMinor).c_str() + " Max Version: " + std::to_string(VersionMajor).c_str() + "." +
                 std::to_string(VersionMinor).c_str());
    return true;
}

void CloseNetwork() {
    std::lock_guard<std::mutex> lock(s_startsLock);
    if (s_starts == 0) return;
    --s_starts;
    Detail::stopSockets();
}

}}}  // namespace NURA::Common::Network
