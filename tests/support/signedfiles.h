// Signed and unsigned executables for the tests of the file checks: copies of /bin/true with a reserved data store,
// signed by tools/elfsign, and the tiny PE images of tests/data/pe/ signed by osslsigncode, with the test PKI
// (tests/data/x509/).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "crypto/crc.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace xjqtest {

// A copy of /bin/true named `name` in the folder with the (section name, content) pairs added by objcopy.
inline std::filesystem::path CopyWithSections(const std::filesystem::path &folder, const std::string &name,
                                              const std::vector<std::pair<std::string, std::string>> &sections) {
    const std::filesystem::path copy = folder / name;
    std::filesystem::copy_file("/bin/true", copy, std::filesystem::copy_options::overwrite_existing);
    if (sections.empty())
        return copy;
    std::string command = "objcopy";
    for (const auto &[section, content] : sections) {
        const std::filesystem::path file = folder / (name + section);
        WriteText(file, content);
        command += " --add-section " + section + "=" + file.string();
    }
    EXPECT_EQ(std::system((command + " " + copy.string()).c_str()), 0);
    return copy;
}

// A version 2 data store block of 4 KiB holding the payload (its area filled up with 'Z'), as a signing tool writes
// it into an executable's data store region.
inline std::string DataStoreBlock(const std::string &payload) {
    auto big = [](std::string &out, uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--)
            out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
    };
    std::string block = "XJQDS2";
    big(block, 4, 2);
    big(block, static_cast<uint32_t>(payload.size()), 4);
    std::string area(4096, 'Z');
    area.replace(0, payload.size(), payload);
    uint32_t crc = CRC_Compute(0, block.data(), block.size());
    crc = CRC_Compute(crc, "\0\0\0\0", 4);
    crc = CRC_Compute(crc, area.data(), area.size());
    big(block, crc, 4);
    return block + area;
}

// A compact JWS (RS256) over the JSON payload, signed by openssl with the key file; empty when openssl fails.
inline std::string SignJwsWithOpenssl(const std::filesystem::path &folder, const std::string &payloadJson,
                                      const std::string &keyFile) {
    auto url = [](std::string text) {
        for (char &c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        return text;
    };
    const std::string input = url(Base64_Encode(std::string_view(R"({"alg":"RS256","typ":"JWT"})"))) + "." +
                              url(Base64_Encode(std::string_view(payloadJson)));
    const std::filesystem::path in = folder / "jws.input", signature = folder / "jws.sig";
    WriteText(in, input);
    const std::string command =
        "openssl dgst -sha256 -sign " + keyFile + " -out " + signature.string() + " " + in.string();
    if (std::system(command.c_str()) != 0)
        return {};
    return input + "." + url(Base64_Encode(std::string_view(ReadText(signature))));
}

// A copy of /bin/true named `name` in the folder, with a ".datastore" section of `reserved` zero bytes (none for 0).
inline std::filesystem::path MakeElfProgram(const std::filesystem::path &folder, const std::string &name,
                                            size_t reserved = 64) {
    if (reserved == 0)
        return CopyWithSections(folder, name, {});
    return CopyWithSections(folder, name, {{".datastore", std::string(reserved, '\0')}});
}

// Signs the file with the test PKI's "leaf" (its intermediate and root embedded), or with "otherleaf" under the
// untrusted "other" root when `trusted` is false; the elfsign exit code.
inline int SignElf(const std::filesystem::path &file, bool trusted = true) {
    const std::filesystem::path chain = file.parent_path() / "chain.pem";
    if (trusted)
        WriteText(chain, ReadText(X509FixturePath("inter.pem")) + ReadText(X509FixturePath("root.pem")));
    const std::string signer = trusted ? "leaf" : "otherleaf";
    const std::string command = ToolPath("elfsign").string() + " --certfile " +
                                (trusted ? chain.string() : X509FixturePath("other.pem")) + " " +
                                X509FixturePath(signer + ".pem") + " " + X509FixturePath(signer + ".key") + " " +
                                file.string() + " 2>/dev/null";
    return std::system(command.c_str());
}

// The path of a tiny PE image of tests/data/pe/ ("tiny32.exe", "tiny64.exe").
inline std::string PeFixturePath(const std::string &name) {
    return std::string(XJQ_TEST_DATA_DIR) + "/pe/" + name;
}

// Signs the PE image with osslsigncode as the test PKI's "leaf" (its chain embedded) into `output`; the exit code.
inline int SignPe(const std::string &input, const std::filesystem::path &output) {
    const std::filesystem::path chain = output.parent_path() / "pechain.pem";
    WriteText(chain, ReadText(X509FixturePath("leaf.pem")) + ReadText(X509FixturePath("inter.pem")) +
                         ReadText(X509FixturePath("root.pem")));
    const std::string command = "osslsigncode sign -h sha256 -certs " + chain.string() + " -key " +
                                X509FixturePath("leaf.key") + " -in " + input + " -out " + output.string() +
                                " >/dev/null 2>&1";
    return std::system(command.c_str());
}

// Writes the DER form of a PEM certificate of the test PKI to the path.
inline void WriteCertificateDer(const std::filesystem::path &path, const std::string &pemName) {
    const std::vector<uint8_t> der = X509FixtureDer(pemName);
    WriteText(path, std::string(der.begin(), der.end()));
}

} // namespace xjqtest
