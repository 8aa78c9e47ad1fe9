// Helpers the public-key tests share: the openssl-made fixtures under tests/data/crypto/ and digests of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/platform.h"
#include "crypto/certstorei.h"
#include "crypto/hash.h"
#include "crypto/x509.h"

namespace xjqtest {

// The path of a fixture in tests/data/crypto/.
inline std::string CryptoFixturePath(const std::string &name) {
    return (std::string(XJQ_TEST_DATA_DIR) + "/crypto/") + name;
}

// The bytes of a fixture (a test failure and no bytes when it cannot be read).
inline std::vector<uint8_t> LoadCryptoFixture(const std::string &name) {
    std::ifstream in(CryptoFixturePath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The digest of the bytes with the named algorithm ("SHA256", ...).
inline std::vector<uint8_t> DigestOf(const char *algorithm, const std::vector<uint8_t> &data) {
    const HashInterface *table = Hash_GetInterfaceByName(algorithm);
    std::vector<uint8_t> digest((size_t)table->kDigestSize);
    EXPECT_TRUE(Hash_Compute(table, data.data(), data.size(), digest.data(), digest.size()));
    return digest;
}

// The path of a fixture of the test PKI in tests/data/x509/ (made by tools/gencertfixtures.sh).
inline std::string X509FixturePath(const std::string &name) {
    return (std::string(XJQ_TEST_DATA_DIR) + "/x509/") + name;
}

// A new certificate read from a PEM fixture of the test PKI (a test failure when it does not load).
inline X509 *LoadX509Fixture(const std::string &name) {
    std::ifstream in(X509FixturePath(name), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    X509 *certificate = X509_Create();
    EXPECT_TRUE(X509_FromPem(certificate, text.data(), text.size())) << name;
    return certificate;
}

// The DER bytes of a PEM fixture of the test PKI.
inline std::vector<uint8_t> X509FixtureDer(const std::string &name) {
    X509 *certificate = LoadX509Fixture(name);
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    X509_GetDer(certificate, &bytes, &size);
    std::vector<uint8_t> der(bytes, bytes + size);
    X509_Delete(certificate);
    return der;
}

// A new Dictionary holding the parsed JSON text (a test failure when it does not parse); the caller releases it.
inline Dictionary *ParseJsonText(const std::string &text) {
    Dictionary *dictionary = Dictionary_Create();
    Json json;
    Json_Init(&json, dictionary, false);
    EXPECT_TRUE(Json_ParseText(&json, text)) << text;
    return dictionary;
}

// The lines written through CaptureLine, a printer for the objects' log callbacks (one thread at a time).
inline std::vector<std::string> &CapturedLines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void CaptureLine(void *, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    CapturedLines().push_back(line);
}
// A captured line without the log's object prefix (the text after the first " - ").
inline std::string LineText(const std::string &line) {
    size_t at = line.find(" - ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

// A store that trusts certificates by subject common name.
struct NameStore {
    CertStoreInterface store;
    std::set<std::string> trusted;

    explicit NameStore(std::set<std::string> names) : trusted(std::move(names)) {
        CertStoreInterface_Init(&store);
        CertStoreInterface_SetIsTrustedCallback(&store, this, IsTrusted);
    }
    NameStore(const NameStore &) = delete;
    NameStore &operator=(const NameStore &) = delete;
    static bool IsTrusted(CertStoreInterface *, void *user, X509 *certificate, bool *) {
        return static_cast<NameStore *>(user)->trusted.count(X509_GetSubject(certificate)->commonName) != 0;
    }
};

// Makes the test PKI's root a root of the system's trust store for this process. The store is read once, at the
// first trust question, so call this before any.
inline void UseTestRoot() {
    Platform_SetEnvironmentVariable("SSL_CERT_FILE", X509FixturePath("root.pem").c_str());
}

// Makes the store a fresh interface that trusts the test PKI's root (by its name) and nothing else.
inline void InitTestRootStore(CertStoreInterface *store) {
    CertStoreInterface_Init(store);
    CertStoreInterface_SetIsTrustedCallback(store, nullptr, [](CertStoreInterface *, void *, X509 *c, bool *) {
        return X509_GetSubject(c)->commonName == "Example Test Root";
    });
}

} // namespace xjqtest
