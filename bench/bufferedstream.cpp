// 16-byte records written and read through a BufferedStream over a FileStream,
// against stdio's fwrite and fread on the same kind of file. Goal: within 1.5x of
// stdio. Both sides use a buffer of the file's block size (4096), as stdio does.
#include <nura/common/interface.h>
#include <nura/common/io/bufferedstream.h>
#include <nura/common/io/filestream.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NURA::Common;

namespace {

// Each benchmark moves 1,048,576 records of 16 bytes per iteration and reports bytes per second.
// The write benchmarks open, fill and close their own scratch file inside the timed loop, so
// opening and closing are timed too. The read benchmarks share one file that prepareReadFile
// writes once with stdio and removes at process exit. ensureLibrary must run before any FileStream
// is built; the stdio benchmarks do not need it.
const int kRecords = 1 << 20;  // 16 MiB per pass
const unsigned int kBufferSize = 4096;

struct Record {
    unsigned char bytes[16];
};

// TMPDIR is used only when set and non-empty, else /tmp; the pid keeps concurrent runs apart, e.g.
// pid 4242 and "read" give /tmp/nura-bench-4242-read.
std::string scratchFile(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/nura-bench-" + std::to_string(getpid()) + "-" + name;
}

void ensureLibrary() {
    // The static initialiser runs initLibrary on the first call only; later calls do nothing.
    static bool done = [] {
        Interface::initLibrary();
        return true;
    }();
    (void)done;
}

void BM_BufferedStream_Write(benchmark::State& state) {
    ensureLibrary();
    const std::string path = scratchFile("bs-write");
    Record r{};
    for (auto _ : state) {
        // FMODE_CREATE each iteration, so every pass starts on a fresh file.
        IO::FileStream file(path.c_str(), IO::FileStream::FACCESS_WRITE, IO::FileStream::FMODE_CREATE);
        IO::BufferedStream out(&file, kBufferSize);
        for (int i = 0; i < kRecords; ++i) {
            // Varies each record's first byte (i modulo 256) so the written data is not all the
            // same.
            r.bytes[0] = static_cast<unsigned char>(i);
            out.write(&r, sizeof(r));
        }
        // Closing inside the loop ends the buffered stream before the FileStream it wraps goes out
        // of scope.
        out.close();
    }
    std::remove(path.c_str());
    // Per iteration 1,048,576 × 16 = 16,777,216 bytes, exactly 4096 buffers of 4096.
    state.SetBytesProcessed(state.iterations() * kRecords * static_cast<std::int64_t>(sizeof(Record)));
}

void BM_Stdio_Write(benchmark::State& state) {
    const std::string path = scratchFile("stdio-write");
    Record r{};
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < kRecords; ++i) {
            r.bytes[0] = static_cast<unsigned char>(i);
            std::fwrite(&r, sizeof(r), 1, f);
        }
        std::fclose(f);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * kRecords * static_cast<std::int64_t>(sizeof(Record)));
}

std::string prepareReadFile() {
    static const std::string path = [] {
        std::string p = scratchFile("read");
        FILE* f = std::fopen(p.c_str(), "wb");
        Record r{};
        for (int i = 0; i < kRecords; ++i) {
            r.bytes[1] = static_cast<unsigned char>(i);
            std::fwrite(&r, sizeof(r), 1, f);
        }
        std::fclose(f);
        // The lambda captures nothing, as atexit needs, so it rebuilds the same name; getpid is
        // unchanged in the same process.
        std::atexit([] { std::remove(scratchFile("read").c_str()); });
        return p;
    }();
    return path;
}

void BM_BufferedStream_Read(benchmark::State& state) {
    ensureLibrary();
    const std::string path = prepareReadFile();
    Record r;
    unsigned int sum = 0;
    for (auto _ : state) {
        IO::FileStream file(path.c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
        IO::BufferedStream in(&file, kBufferSize);
        while (in.read(&r, sizeof(r)) == sizeof(r)) sum += r.bytes[1];
    }
    // Keeps the checksum live so the reads are not optimised away.
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * kRecords * static_cast<std::int64_t>(sizeof(Record)));
}

void BM_Stdio_Read(benchmark::State& state) {
    const std::string path = prepareReadFile();
    Record r;
    unsigned int sum = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        while (std::fread(&r, sizeof(r), 1, f) == 1) sum += r.bytes[1];
        std::fclose(f);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * kRecords * static_cast<std::int64_t>(sizeof(Record)));
}

}  // namespace

BENCHMARK(BM_BufferedStream_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stdio_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedStream_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stdio_Read)->Unit(benchmark::kMillisecond);
