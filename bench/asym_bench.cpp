// Signature verification time: RSA-2048 (e = 65537, SHA-256) and ECDSA P-256 through the system's own asymmetric
// cipher objects, against OpenSSL's EVP_PKEY_verify of the same keys, digests and signatures.
#include "bench_harness.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/asn.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"

namespace {

std::vector<uint8_t> Load(const std::string &name) {
    std::ifstream in(std::string(XJQ_SOURCE_DIR) + "/tests/data/crypto/" + name, std::ios::binary);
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
    CryptAsymmetric_Release(&object);
    ASN1_Delete(root);
}

// The reference does the same work as ours: the check of a signature over a digest made beforehand, on a key and a
// verification context both set up once, as a program that checks many signatures with one key would use the library.
void Reference(benchmark::State &state, const char *key, const char *sig) {
    std::vector<uint8_t> der = Load(key), signature = Load(sig), data = Load("data.txt");
    uint8_t digest[32];
    Hash_Compute(Hash_GetInterfaceByName("SHA256"), data.data(), data.size(), digest, sizeof(digest));
    const uint8_t *p = der.data();
    EVP_PKEY *pkey = d2i_PUBKEY(nullptr, &p, (long)der.size());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 ||
        (EVP_PKEY_is_a(pkey, "RSA") && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1)
        state.SkipWithError("reference not set up");
    for (auto _ : state) {
        int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, sizeof(digest));
        if (ok != 1)
            state.SkipWithError("reference refused");
        benchmark::DoNotOptimize(ok);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
}

BENCHMARK_CAPTURE(Ours, RSA2048, "rsa2048.spki.der", "rsa2048.sha256.sig");
BENCHMARK_CAPTURE(Reference, RSA2048, "rsa2048.spki.der", "rsa2048.sha256.sig");
BENCHMARK_CAPTURE(Ours, P256, "prime256v1.spki.der", "prime256v1.sha256.sig");
BENCHMARK_CAPTURE(Reference, P256, "prime256v1.spki.der", "prime256v1.sha256.sig");

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"Ours/RSA2048", "Reference/RSA2048"}, {"Ours/P256", "Reference/P256"}});
}
