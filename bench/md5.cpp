// MD5 throughput of the builder against OpenSSL's MD5 over the same 64 MiB buffer.
// Goal: at least 0.85 of OpenSSL's bytes per second.
#include <nura/common/crypto/md5builder.h>
#include <nura/common/memory/defaultallocator.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

using namespace NURA::Common;

namespace {

// 64 << 20 is 67,108,864 bytes, which still fits the unsigned int length that the builder's add
// call takes.
const std::size_t kBufferSize = 64u << 20;

const std::vector<unsigned char>& buffer() {
    // Built once on first call and shared by both benchmarks, so each one hashes identical bytes
    // and the filling is never timed.
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(kBufferSize);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        // A xorshift step per byte keeps the low byte of the state, giving data that is
        // deterministic but not regular.
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<unsigned char>(x);
        }
        return v;
    }();
    return data;
}

void BM_MD5Builder(benchmark::State& state) {
    const std::vector<unsigned char>& data = buffer();
    SharedPtr<Memory::Allocator> heap(new Memory::DefaultAllocator());
    Crypto::MD5Builder builder(heap);
    for (auto _ : state) {
        // Each iteration starts from a fresh state, so each sum covers exactly one pass over the
        // buffer.
        builder.reset();
        builder.add(data.data(), static_cast<unsigned int>(data.size()));
        Crypto::MD5Sum sum = builder.computeSum();
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_OpenSSL_MD5(benchmark::State& state) {
    const std::vector<unsigned char>& data = buffer();
    // The context is allocated once outside the timed loop; EVP_DigestInit_ex resets it every
    // iteration.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        EVP_DigestFinal_ex(context, out, &length);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

}  // namespace

// With 64 MiB per iteration, milliseconds suit the reported time, and two seconds gathers enough
// passes.
BENCHMARK(BM_MD5Builder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSSL_MD5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
