// A 16 MiB file lent by `nura dbg stream` and read whole by `nura sim` as its
// script (goal: at least 50 MB/s end to end), both tools as child processes on
// loopback. The time runs from the moment `nura dbg` reports the stream
// registered until `nura sim` reports the script read; `startup_ms` adds the
// time from starting `nura dbg` to that report.
#include <benchmark/benchmark.h>

#ifdef NURA_TOOL_PATH
#include "tools/client/childprocess.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t FileBytes = 16u << 20;

std::string writeFile() {
    char path[] = "/tmp/nura_bench_streamXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    std::vector<char> bytes(FileBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

bool lineWith(NuraClient::ChildProcess& process, const std::string& text, std::string& line) {
    while (process.readLine(line, 20000))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void BM_SimReadsAStreamLentByDbg(benchmark::State& state) {
    const std::string file = writeFile();
    if (file.empty()) return state.SkipWithError("cannot write the file");
    double startupMs = 0;
    for (auto _ : state) {
        NuraClient::ChildProcess sim, dbg;
        std::string line;
        if (!sim.start(NURA_TOOL_PATH, {"sim", "--listen", "127.0.0.1:0", "--frame-ms", "1"}) ||
            !lineWith(sim, "listening on", line))
            return state.SkipWithError("nura sim did not start");
        const std::string address = line.substr(line.rfind(' ') + 1);
        const auto start = std::chrono::steady_clock::now();
        if (!dbg.start(NURA_TOOL_PATH, {"dbg", address, "-c", "stream script " + file, "-c", "sleep 30s"}) ||
            !lineWith(dbg, "serves", line))
            return state.SkipWithError("nura dbg did not lend the stream");
        const auto registered = std::chrono::steady_clock::now();
        if (!lineWith(sim, "script: " + std::to_string(FileBytes) + " bytes", line))
            return state.SkipWithError("nura sim did not read the whole stream");
        const auto read = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(read - registered).count());
        startupMs += std::chrono::duration<double, std::milli>(registered - start).count();
    }
    std::remove(file.c_str());
    state.counters["startup_ms"] = startupMs / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes));
}
BENCHMARK(BM_SimReadsAStreamLentByDbg)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
