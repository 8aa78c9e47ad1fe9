// RSA with the system's own big integers: DER key import, strict PKCS#1 v1.5 verification (the whole encoded block
// rebuilt and compared), and PKCS#1 v1.5 signing and enciphering for completeness of the operations table.
#include "crypto/rsa.h"

#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/random.h"
#include "crypto/asn.h"
#include "crypto/authenticate.h"
#include "crypto/bigint.h"

struct RSA {
    uint32_t classId = RSA_CLASS_ID;
    Montgomery *modulus = nullptr;
    BigInt e;
    BigInt d;
    BigInt input;
    BigInt output;
    bool hasPrivateKey = false;
};

namespace {

constexpr const char *kRsaEncryption = "1.2.840.113549.1.1.1";
// The verification block's size bounds the modulus.
constexpr int32_t kBlockSize = 1024;
// PKCS#1 asks for at least eight padding bytes.
constexpr int32_t kMinPadding = 8;

void Check(const RSA *rsa) {
    CHECK_POINTER(rsa);
    CHECK_TAG(rsa, RSA_CLASS_ID, rsa->classId);
}

// The DER content octets of each digest algorithm's identifier, chosen by digest size.
struct DigestOid {
    int32_t size;
    std::vector<uint8_t> oid;
};

const DigestOid kDigestOids[] = {
    {16, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}},       // MD5
    {20, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},                         // SHA-1
    {32, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}}, // SHA-256
    {48, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}}, // SHA-384
    {64, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}}, // SHA-512
};

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL (optional) }, OCTET STRING digest }.
std::vector<uint8_t> DigestInfo(const DigestOid &algorithm, const uint8_t *digest, bool withNull) {
    uint8_t oidLength = (uint8_t)algorithm.oid.size();
    uint8_t algLength = (uint8_t)(2 + oidLength + (withNull ? 2 : 0));
    std::vector<uint8_t> info = {0x30, (uint8_t)(2 + algLength + 2 + algorithm.size), 0x30, algLength, 0x06, oidLength};
    info.insert(info.end(), algorithm.oid.begin(), algorithm.oid.end());
    if (withNull)
        info.insert(info.end(), {0x05, 0x00});
    info.insert(info.end(), {0x04, (uint8_t)algorithm.size});
    info.insert(info.end(), digest, digest + algorithm.size);
    return info;
}

// True when block (k bytes) is exactly 00 01 FF..FF 00 payload.
bool MatchesBlock(const uint8_t *block, int32_t k, const uint8_t *payload, int32_t length) {
    int32_t padding = k - 3 - length;
    if (padding < kMinPadding)
        return false;
    if (block[0] != 0 || block[1] != 1 || block[2 + padding] != 0)
        return false;
    for (int32_t i = 0; i < padding; i++)
        if (block[2 + i] != 0xFF)
            return false;
    return memcmp(block + 3 + padding, payload, (size_t)length) == 0;
}

// Refuses moduli the Montgomery set-up cannot take and that do not fit the verification block.
bool SetModulus(RSA *rsa, const BigInt *n) {
    if (BigInt_Sign(n) <= 0 || !BigInt_TestBit(n, 0) || BigInt_BitLength(n) < 2 ||
        BigInt_BitLength(n) > RSA_MAX_MODULUS_BITS)
        return false;
    Montgomery *context = new Montgomery();
    if (!Montgomery_Init(context, n)) {
        delete context;
        return false;
    }
    delete rsa->modulus;
    rsa->modulus = context;
    return true;
}

// An exponent of zero, one or an even one is no usable RSA key.
bool SetExponent(BigInt *target, const BigInt *e) {
    if (BigInt_Sign(e) <= 0 || BigInt_BitLength(e) < 2 || !BigInt_TestBit(e, 0))
        return false;
    return BigInt_Copy(target, e);
}

bool ReadInteger(const ASN1 *node, BigInt *value) {
    return node != nullptr && ASN1_GetBigInt(node, value);
}

// Reads a key in either of its DER forms. Wrapped, the algorithm naming rsaEncryption stands at child `at` and the
// key follows it in a string whose content is read again: a BIT STRING after its unused-bits octet in a
// SubjectPublicKeyInfo, an OCTET STRING in a PrivateKeyInfo. Bare, the integers start at child `at`: modulus, public
// exponent and, in a private key, the private exponent (an RSAPrivateKey's version comes first). A failure keeps
// whatever was already set.
bool ImportKey(RSA *rsa, const uint8_t *der, int32_t length, bool isPrivate) {
    if (der == nullptr || length < 1)
        return false;
    const int32_t at = isPrivate ? 1 : 0;
    const uint8_t stringTag = isPrivate ? 4 : 3;
    const int32_t skip = isPrivate ? 0 : 1;
    ASN1 *root = ASN1_Create();
    bool ok = false;
    const ASN1 *element = nullptr;
    if (ASN1_Parse(root, der, (size_t)length) && (element = ASN1_GetChild(root, 0)) != nullptr) {
        const ASN1 *first = ASN1_GetChild(element, at);
        const ASN1 *found = nullptr;
        if (ASN1_GetOidText(first) == kRsaEncryption || ASN1_FindOid(first, kRsaEncryption, 1, &found)) {
            const ASN1 *wrapped = ASN1_GetChild(element, at + 1);
            if (ASN1_GetTag(wrapped) == stringTag && ASN1_GetLength(wrapped) > skip)
                ok = ImportKey(rsa, ASN1_GetData(wrapped) + skip, ASN1_GetLength(wrapped) - skip, isPrivate);
        } else {
            BigInt n, e;
            ok = ReadInteger(first, &n) && SetModulus(rsa, &n) && ReadInteger(ASN1_GetChild(element, at + 1), &e) &&
                 SetExponent(&rsa->e, &e);
            if (ok && isPrivate) {
                ok = ReadInteger(ASN1_GetChild(element, at + 2), &rsa->d) && !BigInt_IsZero(&rsa->d);
                if (ok)
                    rsa->hasPrivateKey = true;
            }
        }
    }
    ASN1_Delete(root);
    return ok;
}

// Encodes data as a PKCS#1 v1.5 block of the given type in output and exponentiates it with the exponent.
bool EncodeAndRaise(RSA *rsa, uint8_t type, const BigInt *exponent, const uint8_t *data, int32_t length,
                    uint8_t *output, int32_t capacity, int32_t *outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    if (rsa->modulus == nullptr || length < 0 || (length > 0 && data == nullptr) || output == nullptr)
        return false;
    int32_t k = Montgomery_ByteLength(rsa->modulus);
    int32_t fill = k - length - 3 > 0 ? k - length - 3 : 0;
    if ((int64_t)length + fill + 3 >= capacity || k + 1 > capacity)
        return false;
    output[0] = 0;
    output[1] = type;
    if (type == 1) {
        memset(output + 2, 0xFF, (size_t)fill);
    } else {
        Core_FillRandom(output + 2, (size_t)fill);
        for (int32_t i = 0; i < fill; i++)
            if (output[2 + i] == 0)
                output[2 + i] = 1;
    }
    output[2 + fill] = 0;
    if (length > 0)
        memcpy(output + 3 + fill, data, (size_t)length);
    BigInt_FromBytes(&rsa->input, output, (size_t)k);
    BigInt_ExpMod(&rsa->output, &rsa->input, exponent, rsa->modulus);
    BigInt_ToBytesPadded(&rsa->output, output, (size_t)k);
    if (outLength != nullptr)
        *outLength = k;
    return true;
}

} // namespace

RSA *RSA_Create() {
    return new RSA();
}

bool RSA_Delete(RSA **rsa) {
    CHECK_POINTER(rsa);
    Check(*rsa);
    delete (*rsa)->modulus;
    delete *rsa;
    *rsa = nullptr;
    return true;
}

bool RSA_SetCurve(RSA *rsa, const char *) {
    Check(rsa);
    return true;
}

bool RSA_HasPrivateKey(RSA *rsa) {
    Check(rsa);
    return rsa->hasPrivateKey;
}

bool RSA_ImportPublicKey(RSA *rsa, const uint8_t *der, int32_t length) {
    Check(rsa);
    rsa->hasPrivateKey = false;
    return ImportKey(rsa, der, length, false);
}

bool RSA_ImportPrivateKey(RSA *rsa, const uint8_t *der, int32_t length) {
    Check(rsa);
    return ImportKey(rsa, der, length, true);
}

bool RSA_SetPublicKey(RSA *rsa, const BigInt *e, const BigInt *n) {
    Check(rsa);
    return SetExponent(&rsa->e, e) && SetModulus(rsa, n);
}

bool RSA_Encrypt(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
    Check(rsa);
    return EncodeAndRaise(rsa, 2, &rsa->e, data, length, output, capacity, outLength);
}

bool RSA_Sign(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
    Check(rsa);
    if (!rsa->hasPrivateKey) {
        if (outLength != nullptr)
            *outLength = 0;
        return false;
    }
    return EncodeAndRaise(rsa, 1, &rsa->d, data, length, output, capacity, outLength);
}

bool RSA_Verify(RSA *rsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature, int32_t signatureLength,
                int32_t mode) {
    Check(rsa);
    if (!Authenticate_Enabled())
        return true;
    if (rsa->modulus == nullptr || digest == nullptr || digestSize <= 0 || digestSize >= kBlockSize ||
        signatureLength < 0 || (signatureLength > 0 && signature == nullptr))
        return false;
    int32_t k = Montgomery_ByteLength(rsa->modulus);
    if (k > kBlockSize)
        return false;
    // Leading zero bytes carry nothing; a signature longer than the modulus was not made with this key.
    while (signatureLength > 0 && signature[0] == 0) {
        signature++;
        signatureLength--;
    }
    if (signatureLength > k)
        return false;
    uint8_t block[kBlockSize] = {};
    BigInt_FromBytes(&rsa->input, signature, (size_t)signatureLength);
    BigInt_ExpMod(&rsa->output, &rsa->input, &rsa->e, rsa->modulus);
    if (!BigInt_ToBytesPadded(&rsa->output, block, (size_t)k))
        return false;
    if (mode == 1)
        return MatchesBlock(block, k, digest, digestSize);
    for (const DigestOid &algorithm : kDigestOids) {
        if (algorithm.size != digestSize)
            continue;
        for (bool withNull : {true, false}) {
            std::vector<uint8_t> info = DigestInfo(algorithm, digest, withNull);
            if (MatchesBlock(block, k, info.data(), (int32_t)info.size()))
                return true;
        }
    }
    return false;
}

bool RSA_Clear(RSA *rsa) {
    Check(rsa);
    rsa->hasPrivateKey = false;
    delete rsa->modulus;
    rsa->modulus = nullptr;
    BigInt_SetZero(&rsa->e);
    BigInt_SetZero(&rsa->d);
    BigInt_SetZero(&rsa->input);
    BigInt_SetZero(&rsa->output);
    return true;
}
