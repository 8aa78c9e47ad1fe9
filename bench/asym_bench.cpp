// Signature verifications per second: RSA-2048 (e = 65537, SHA-256) and ECDSA P-256 through the system's own
// asymmetric cipher objects, against OpenSSL's EVP_DigestVerify of the same keys and signatures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/asn.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"

namespace {

std::vector<uint8_t> Load(const std::string &name) {
    std::ifstream in(std::string(XJQ_SOURCE_DIR "/tests/data/crypto/") + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Ours(benchmark::State &state, const char *key, const char *sig) {
    std::vector<uint8_t> der = Load(key), signature = Load(sig), data = Load("data.txt");
    ASN1 *root = ASN1_Create();
    ASN1_Parse(root, der.data(), der.size());
    CryptAsymmetric *object = CryptAsymmetric_Create();
    if (!CryptAsymmetric_ImportSubjectPublicKeyInfo(object, ASN1_GetChild(root, 0)))
        state.SkipWithError("key not imported");
    uint8_t digest[32];
    Hash_Compute(Hash_GetInterfaceByName("SHA256"), data.data(), data.size(), digest, sizeof(digest));
    for (auto _ : state) {
        bool ok = CryptAsymmetric_Verify(object, digest, 32, signature.data(), (int32_t)signature.size(), 2);
        if (!ok)
            state.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    CryptAsymmetric_Release(&object);
    ASN1_Delete(root);
}

// The reference verifies the digest (EVP_PKEY_verify) so both sides do the same work: one public-key operation.
void Reference(benchmark::State &state, const char *key, const char *sig) {
    std::vector<uint8_t> der = Load(key), signature = Load(sig), data = Load("data.txt");
    const uint8_t *p = der.data();
    EVP_PKEY *pkey = d2i_PUBKEY(nullptr, &p, (long)der.size());
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        int ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size());
        if (ok != 1)
            state.SkipWithError("reference refused");
        EVP_MD_CTX_free(ctx);
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_free(pkey);
}

BENCHMARK_CAPTURE(Ours, RSA2048, "rsa2048.spki.der", "rsa2048.sha256.sig");
BENCHMARK_CAPTURE(Reference, RSA2048, "rsa2048.spki.der", "rsa2048.sha256.sig");
BENCHMARK_CAPTURE(Ours, P256, "prime256v1.spki.der", "prime256v1.sha256.sig");
BENCHMARK_CAPTURE(Reference, P256, "prime256v1.spki.der", "prime256v1.sha256.sig");

// The console table, keeping each benchmark's items per second for the ratio lines.
class ItemReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ItemReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char *name : {"RSA2048", "P256"}) {
        double ours = reporter.rates[std::string("Ours/") + name];
        double reference = reporter.rates[std::string("Reference/") + name];
        if (reference > 0)
            printf("%s: ours %.0f/s, OpenSSL %.0f/s, ratio %.3f\n", name, ours, reference, ours / reference);
    }
    return 0;
}
