// Verifies a signature over a file with the system's own public-key code, for comparing it with openssl:
// xjqsigverify --key SPKI.der --digest ALG --sig SIG DATA exits 0 when the signature holds, else 1 with the reason.
#include "core/output.h"
#include "core/programargs.h"
#include "crypto/asn.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Hashes a data file with the named digest and checks a separate signature file against that hash,
// using a public key from a DER file. main gathers four arguments, Load reads three files whole
// into memory, and CryptAsymmetric_Verify then gets the digest, not the data. A command line that
// does not fit, or an unknown digest name, goes to ProgramArgs_Refuse; later failures print a
// reason and give exit code 1.
constexpr ProgramArgs kProgram = {"xjqsigverify", "usage: xjqsigverify --key SPKI.der --digest ALG --sig SIG DATA\n"
                                                  "ALG: MD5, SHA1, SHA256, SHA384 or SHA512\n"};

// An empty file loads as an empty vector and counts as success. On false the path has been printed
// already, so main returns 1 without another message.
bool Load(const char *path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
        Output_Error("xjqsigverify: cannot read %s\n", path);
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

int Fail(const char *reason) {
    Output_Error("xjqsigverify: %s\n", reason);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const char *keyPath = nullptr, *digestName = nullptr, *sigPath = nullptr, *dataPath = nullptr;
    for (int i = 1; i < argc; i++) {
        // An option needs a word after it, so a trailing "--key" falls through to the refusal. The
        // value is taken unseen, and a repeated option keeps its last value.
        if (i + 1 < argc && strcmp(argv[i], "--key") == 0)
            keyPath = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--digest") == 0)
            digestName = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--sig") == 0)
            sigPath = argv[++i];
        else if (dataPath == nullptr && argv[i][0] != '-')
            dataPath = argv[i];
        else
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    if (keyPath == nullptr || digestName == nullptr || sigPath == nullptr || dataPath == nullptr)
        return ProgramArgs_Refuse(kProgram, argc, argv);
    const HashInterface *table = Hash_FindInterfaceByName(digestName);
    if (table == nullptr)
        return ProgramArgs_Refuse(kProgram, argc, argv);
    std::vector<uint8_t> key, signature, data;
    if (!Load(keyPath, &key) || !Load(sigPath, &signature) || !Load(dataPath, &data))
        return 1;
    uint8_t digest[HASH_MAXSIZE];
    if (!Hash_Compute(table, data.data(), data.size(), digest, sizeof(digest)))
        return Fail("the data could not be hashed");

    // Created after the early returns; the chain below stores its result instead of returning, so
    // both objects are released on every path from here.
    ASN1 *root = ASN1_Create();
    CryptAsymmetric *object = CryptAsymmetric_Create();
    int result = 0;
    if (!ASN1_Parse(root, key.data(), key.size()))
        result = Fail("the key is not DER");
    else if (!CryptAsymmetric_ImportSubjectPublicKeyInfo(object, ASN1_GetChild(root, 0)))
        result = Fail("the key is not a supported SubjectPublicKeyInfo");
    else if (!CryptAsymmetric_Verify(object, digest, table->kDigestSize, signature.data(), (int32_t)signature.size(),
                                     2))
        result = Fail("the signature does not hold");
    CryptAsymmetric_Release(&object);
    ASN1_Delete(root);
    return result;
}
