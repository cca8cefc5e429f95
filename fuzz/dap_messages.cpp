// The editor's side of `nura dap`: bytes as an editor (or anything else) could send them,
// read as framed messages with the nesting bound and handled as requests by an adapter
// that has no game. An attach is not handed on, so the target never opens a connection.
#include "dap/adapter.h"
#include "dap/channel.h"

#include <client/client.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NuraClient::LibraryScope library;  // expressions are translated by the library
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int input = ::memfd_create("dap-input", MFD_CLOEXEC);
    if (input < 0 || sink < 0) return 0;
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(input, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::lseek(input, 0, SEEK_SET);
    {
        nuradap::Channel channel(input, sink);
        nuradap::Adapter adapter(channel);
        // Every message costs at least its header, so the loop ends with the input.
        for (;;) {
            nlohmann::json message;
            std::string error;
            const nuradap::Channel::ReadResult result = channel.read(message, error);
            if (result == nuradap::Channel::ReadResult::End || result == nuradap::Channel::ReadResult::BadFrame) break;
            if (result != nuradap::Channel::ReadResult::Message) continue;
            if (message.value("command", nlohmann::json()) == "attach") continue;
            adapter.handle(message);
        }
    }
    ::close(input);
    return 0;
}
