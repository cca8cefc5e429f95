// Process-wide start and end of the socket layer.
#include <nura/common/debug/log.h>
#include <nura/common/network/network.h>

namespace NURA { namespace Common { namespace Network {

namespace {
// The socket interface version this library speaks and reports (major, minor).
constexpr unsigned int VersionMajor = 2;
constexpr unsigned int VersionMinor = 2;
}  // namespace

bool InitializeNetwork() {
    // Nothing to start on this system: sockets are ready in every process, and
    // sends suppress the broken-pipe signal themselves.
    NURA_LOG(Debug::DbgMsg, "NURA::Common::Network::InitializeNetwork",
             BasicString<char>("Winsock initialized ! Version: ") + std::to_string(VersionMajor).c_str() + "." +
                 std::to_string(VersionMinor).c_str() + " Max Version: " + std::to_string(VersionMajor).c_str() + "." +
                 std::to_string(VersionMinor).c_str());
    return true;
}

void CloseNetwork() {}

}}}  // namespace NURA::Common::Network
