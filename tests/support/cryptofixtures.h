// Helpers the public-key tests share: the openssl-made fixtures under tests/data/crypto/ and digests of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/hash.h"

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

} // namespace xjqtest
