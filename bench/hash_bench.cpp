// Digest throughput: SHA-256 through Hash objects and CRC-32 through CRC_Compute against the library's SHA-256
// called directly and zlib's crc32, over 64 MiB in 16 KiB blocks and over 64-byte inputs.
#include "bench_harness.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "crypto/crc.h"
#include "crypto/hash.h"

namespace {

// Runs our digest code and its library peers over one shared buffer of 64 MiB. The large
// benchmarks feed the whole buffer in 16 KiB updates, so an iteration is one digest over 64 MiB.
// The small ones go through Run, which hands out one 64-byte piece per iteration and walks on
// through the buffer. Data() is called before each timed loop, so filling the buffer is not
// measured.
constexpr size_t kTotal = 64u << 20;
// This and kSmall must divide kTotal exactly, or the last piece would reach past the buffer: 64
// MiB is 4096 blocks of 16 KiB or 1,048,576 pieces of 64 bytes.
constexpr size_t kBlock = 16u << 10;
constexpr size_t kSmall = 64;

const std::vector<uint8_t> &Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kTotal);
        // The fixed seed gives the same bytes in every run, as the standard defines this
        // generator's output.
        std::mt19937 random(3);
        for (uint8_t &byte : bytes)
            byte = (uint8_t)random();
        return bytes;
    }();
    return data;
}

// Digests `size`-byte pieces of the data, one digest per piece or one over all, through the function.
template <typename Digest> void Run(benchmark::State &state, size_t size, Digest &&digest) {
    const std::vector<uint8_t> &data = Data();
    size_t at = 0;
    // Opened after Data(), so a first call that fills the buffer stays outside the scope.
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        digest(data.data() + at, size);
        // Wraps to the start: at 67,108,800 the last 64 bytes are read, and adding 64 gives
        // kTotal, which becomes 0.
        at = (at + size) % kTotal;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void HashBlocks(benchmark::State &state, size_t size) {
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, &SHA256Interface);
    uint8_t digest[32];
    const std::vector<uint8_t> &data = Data();
    for (auto _ : state) {
        // One object serves all iterations, so each digest has to begin with a reset; otherwise it
        // would carry on from the one before.
        Hash_Reset(hash);
        for (size_t at = 0; at < kTotal; at += size)
            Hash_Update(hash, data.data() + at, size);
        Hash_Final(hash, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
    Hash_Release(&hash);
}

void BM_Hash_SHA256(benchmark::State &state) {
    HashBlocks(state, kBlock);
}
BENCHMARK(BM_Hash_SHA256)->Unit(benchmark::kMillisecond);

void BM_EVP_SHA256(benchmark::State &state) {
    // Fetched once and passed to each init, so the lookup of the algorithm stays out of the timed
    // loop.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t digest[32];
    const std::vector<uint8_t> &data = Data();
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        for (size_t at = 0; at < kTotal; at += kBlock)
            EVP_DigestUpdate(ctx, data.data() + at, kBlock);
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_EVP_SHA256)->Unit(benchmark::kMillisecond);

void BM_CRC_Compute(benchmark::State &state) {
    const std::vector<uint8_t> &data = Data();
    for (auto _ : state) {
        uint32_t crc = 0;
        // Each result is the starting value of the next call, which makes the 4096 calls one
        // checksum over the whole buffer.
        for (size_t at = 0; at < kTotal; at += kBlock)
            crc = CRC_Compute(crc, data.data() + at, kBlock);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_CRC_Compute)->Unit(benchmark::kMillisecond);

void BM_Zlib_crc32(benchmark::State &state) {
    const std::vector<uint8_t> &data = Data();
    for (auto _ : state) {
        // With a null buffer zlib returns the starting value of a checksum, which is 0.
        uLong crc = crc32(0, nullptr, 0);
        for (size_t at = 0; at < kTotal; at += kBlock)
            crc = crc32(crc, data.data() + at, (uInt)kBlock);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_Zlib_crc32)->Unit(benchmark::kMillisecond);

// 64-byte inputs: one digest each, on a reused object and context.
void BM_Hash_SHA256_64(benchmark::State &state) {
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, &SHA256Interface);
    uint8_t digest[32];
    Run(state, kSmall, [&](const uint8_t *bytes, size_t size) {
        Hash_Reset(hash);
        Hash_Update(hash, bytes, size);
        Hash_Final(hash, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    });
    Hash_Release(&hash);
}
BENCHMARK(BM_Hash_SHA256_64);

void BM_EVP_SHA256_64(benchmark::State &state) {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t digest[32];
    Run(state, kSmall, [&](const uint8_t *bytes, size_t size) {
        // The init restarts the same context for each piece, the counterpart of Hash_Reset in the
        // benchmark above.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, bytes, size);
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        benchmark::DoNotOptimize(digest);
    });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_EVP_SHA256_64);

// The one-shot form makes and frees a context per digest.
void BM_Hash_ComputeSHA256_64(benchmark::State &state) {
    uint8_t digest[32];
    // No object is kept between pieces, so set-up and release are part of each measured digest.
    Run(state, kSmall, [&](const uint8_t *bytes, size_t size) {
        Hash_Compute(&SHA256Interface, bytes, size, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    });
}
BENCHMARK(BM_Hash_ComputeSHA256_64);

void BM_CRC_Compute_64(benchmark::State &state) {
    Run(state, kSmall,
        [](const uint8_t *bytes, size_t size) { benchmark::DoNotOptimize(CRC_Compute(0, bytes, size)); });
}
BENCHMARK(BM_CRC_Compute_64);

void BM_Zlib_crc32_64(benchmark::State &state) {
    Run(state, kSmall,
        [](const uint8_t *bytes, size_t size) { benchmark::DoNotOptimize(crc32(0, bytes, (uInt)size)); });
}
BENCHMARK(BM_Zlib_crc32_64);

} // namespace

int main(int argc, char **argv) {
    // Each pair names our benchmark first and its peer second. BM_EVP_SHA256_64 is the peer of
    // both small SHA-256 forms, so the one-shot form is held against a reused context.
    return xjqbench::Main(argc, argv,
                                   {{"BM_Hash_SHA256", "BM_EVP_SHA256"},
                                    {"BM_CRC_Compute", "BM_Zlib_crc32"},
                                    {"BM_Hash_SHA256_64", "BM_EVP_SHA256_64"},
                                    {"BM_Hash_ComputeSHA256_64", "BM_EVP_SHA256_64"},
                                    {"BM_CRC_Compute_64", "BM_Zlib_crc32_64"}});
}
