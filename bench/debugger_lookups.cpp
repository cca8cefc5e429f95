// Costs that must not grow with what clients made the server hold: a client's
// request for a client-only instance among n others of its type, and a host's
// poll for a new network stream of a name among n registered streams. Both
// should stay flat from 1,000 to 100,000.
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/threading/spinlock.h>

#include <benchmark/benchmark.h>

#include <string>

using namespace NURA::Common;
namespace Dbg = NURA::Common::Debugger;

namespace {

using Lock = Threading::ScopedLock<Platform::Mutex>;

// A server that does not listen: requests are made as its handlers make them.
struct Host {
    Host() {
        Interface::initLibrary();
        Dbg::Server::createInstance(Library::getDebugAlloc(), 50);
        server = Dbg::Server::getInstance();
        module = server->createModule("bench", 1, 4);
        type = module->createObjectGroup("g")->createObjectType("t");
    }
    ~Host() {
        Dbg::Server::destroyInstance();
        Interface::closeLibrary();
    }
    Dbg::Server* server = nullptr;
    Dbg::Module* module = nullptr;
    Dbg::ObjectType* type = nullptr;
};

BasicString<char> nameOf(const char* prefix, std::int64_t i) {
    return BasicString<char>((prefix + std::to_string(i)).c_str());
}

void BM_ClientOnlyRequest(benchmark::State& state) {
    Host host;
    Lock serverLock(host.server->getServerMutex());
    Lock moduleLock(host.module->getMutex());
    for (std::int64_t i = 0; i < state.range(0); ++i)
        Dbg::Detail::ObjectModelAccess::createObjectInstanceInternal(*host.type, nameOf("held", i), true);
    std::int64_t n = 0;
    for (auto _ : state) {
        Dbg::ObjectInstance* instance =
            Dbg::Detail::ObjectModelAccess::createObjectInstanceInternal(*host.type, nameOf("new", n++), true);
        Dbg::Detail::ObjectModelAccess::destroyClientOnlyObjectInstance(*host.type, instance->getID());
    }
}
BENCHMARK(BM_ClientOnlyRequest)->Arg(1000)->Arg(100000);

void BM_NewStreamPoll(benchmark::State& state) {
    Host host;
    Dbg::Detail::ServerAccess::addClient(*host.server, 1);
    for (std::int64_t i = 0; i < state.range(0); ++i)
        Dbg::Detail::ServerAccess::registerNetworkStream(*host.server, static_cast<std::uint32_t>(i), "level", 4, 1);
    std::uint64_t after = 0;
    std::uint32_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(host.server->nextNetworkStream("script", after, id));
}
BENCHMARK(BM_NewStreamPoll)->Arg(1000)->Arg(100000);

}  // namespace
