// The browser inspector at work: `nura sim` with 1000 agents, `nura web` attached to it and
// its page in headless Chromium refreshing the table at 10 Hz with one agent selected (its
// variables and history too); /table shows no map, /page the whole page with the map.
// Counters: the CPU share of one core the game spends while the page watches, less what it
// spends alone (goal: under 2% for the table), the gateway's, and the page's frame times.
// Skipped without chromium or playwright-core.
#include <benchmark/benchmark.h>

#if defined(NURA_TOOL_PATH) && defined(NURA_WEB_BENCH_PAGE)
#include "tools/client/childprocess.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int Seconds = 10;

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state and 10 more fields, then utime and stime.
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool lineWith(NuraClient::ChildProcess& process, const std::string& text, std::string& line) {
    while (process.readLine(line, 30000))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void BM_InspectorAt10HzOver1000Agents(benchmark::State& state) {
    const std::string view = state.range(0) == 0 ? "table" : "page";
    state.SetLabel(view);
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) return state.SkipWithError("no /usr/bin/chromium");
    for (auto _ : state) {
        NuraClient::ChildProcess sim, web, page;
        std::string line;
        if (!sim.start(NURA_TOOL_PATH, {"sim", "--listen", "127.0.0.1:0", "--agents", "1000"}) ||
            !lineWith(sim, "listening on", line))
            return state.SkipWithError("nura sim did not start");
        const std::string game = line.substr(line.rfind(' ') + 1);
        if (!web.start(NURA_TOOL_PATH, {"web", "--listen", "127.0.0.1:0", game}) || !lineWith(web, "open", line))
            return state.SkipWithError("nura web did not start");
        const std::string url = line.substr(5, line.size() - 6);
        // The game alone, attached to by the gateway but not read.
        double simBefore = cpuSeconds(sim.pid());
        std::this_thread::sleep_for(std::chrono::seconds(Seconds));
        const double alone = (cpuSeconds(sim.pid()) - simBefore) / Seconds;
        if (!page.start("/usr/bin/env",
                        {"node", NURA_WEB_BENCH_PAGE, url, game, chromium, std::to_string(Seconds), view}) ||
            !lineWith(page, "measuring", line))
            return state.SkipWithError("the page did not open (is playwright-core installed in tools/web?)");
        simBefore = cpuSeconds(sim.pid());
        const double webBefore = cpuSeconds(web.pid());
        const auto start = std::chrono::steady_clock::now();
        if (!lineWith(page, "{", line)) return state.SkipWithError("the page measured nothing");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double watched = (cpuSeconds(sim.pid()) - simBefore) / elapsed;
        const double gateway = (cpuSeconds(web.pid()) - webBefore) / elapsed;
        state.SetIterationTime(elapsed);
        double mean = 0, p95 = 0;
        std::sscanf(line.c_str() + line.find("\"mean\":") + 7, "%lf", &mean);
        std::sscanf(line.c_str() + line.find("\"p95\":") + 6, "%lf", &p95);
        state.counters["game_alone_pct"] = 100 * alone;
        state.counters["game_watched_pct"] = 100 * watched;
        state.counters["game_inspector_pct"] = 100 * (watched - alone);
        state.counters["gateway_pct"] = 100 * gateway;
        state.counters["frame_mean_ms"] = mean;
        state.counters["frame_p95_ms"] = p95;
        page.waitExit(30);
        web.signal(SIGTERM);
        sim.signal(SIGTERM);
        web.waitExit(10);
        sim.waitExit(10);
    }
}
BENCHMARK(BM_InspectorAt10HzOver1000Agents)
    ->ArgName("map")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
#endif
