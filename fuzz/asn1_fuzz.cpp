// DER from anywhere: parsing, walking every node with the typed readers, and importing the bytes as a
// SubjectPublicKeyInfo, an RSA key and an EC key must neither crash, stop the program nor read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/asn.h"
#include "crypto/bigint.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"

namespace {

void Walk(const ASN1 *node, int depth) {
    if (depth > 200)
        abort(); // the parser's nesting limit was passed
    BigInt value;
    int32_t small = 0;
    double seconds = 0;
    ASN1_GetBigInt(node, &value);
    ASN1_GetInt(node, &small);
    ASN1_GetOidText(node);
    ASN1_GetString(node);
    ASN1_GetTime(node, &seconds);
    if (ASN1_GetEncodedSize(node) > 0 && ASN1_GetLength(node) < 0)
        abort();
    int32_t count = 0;
    ASN1_GetChildCount(node, &count);
    for (int32_t i = 0; i < count; i++)
        Walk(ASN1_GetChild(node, i), depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ASN1 *root = ASN1_Create();
    if (ASN1_Parse(root, data, size)) {
        Walk(root, 0);
        const ASN1 *found = nullptr;
        ASN1_FindOid(root, "1.2.840.113549.1.1.1", -1, &found);
        CryptAsymmetric *object = CryptAsymmetric_Create();
        CryptAsymmetric_ImportSubjectPublicKeyInfo(object, ASN1_GetChild(root, 0));
        CryptAsymmetric_Release(&object);
    }
    ASN1_Delete(root);

    const int32_t length = (int32_t)(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
    RSA *rsa = RSA_Create();
    RSA_ImportPublicKey(rsa, data, length);
    RSA_ImportPrivateKey(rsa, data, length);
    RSA_Delete(&rsa);
    ECDSA *ecdsa = ECDSA_Create();
    ECDSA_SetCurve(ecdsa, "1.2.840.10045.3.1.7");
    ECDSA_ImportPublicKey(ecdsa, data, length);
    ECDSA_ImportPrivateKey(ecdsa, data, length);
    const uint8_t digest[32] = {1};
    ECDSA_Verify(ecdsa, digest, sizeof(digest), data, length, 2);
    ECDSA_Delete(&ecdsa);
    return 0;
}
