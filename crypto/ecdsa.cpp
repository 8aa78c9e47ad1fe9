// ECDSA signature verification and signing with the system's own curves and big integers.
#include "crypto/ecdsa.h"

#include <cstring>

#include "core/check.h"
#include "crypto/asn.h"
#include "crypto/bigint.h"
#include "crypto/ec.h"

// Signs message digests and verifies signatures with a key record that holds a curve, a private
// number and a public point. The curve has to be chosen first, because point decoding, signing and
// verification work against it. Both public-key setters drop the private-key flag while the
// private import leaves the public point alone, so a record that needs both takes the public key
// first. Signing combines the digest, a random k and d into r and s and writes them as DER;
// verification parses that DER and rebuilds the point from the public key.
struct ECDSA {
    uint32_t classId = ECDSA_CLASS_ID;
    EC *curve = nullptr;
    BigInt d;
    ECPoint Q;
    bool hasPrivateKey = false;
};

namespace {

void Check(const ECDSA *ecdsa) {
    CHECK_POINTER(ecdsa);
    CHECK_TAG(ecdsa, ECDSA_CLASS_ID, ecdsa->classId);
}

// The leftmost bit-length-of-n bits of the digest as a number.
void DigestToNumber(BigInt *e, const BigInt *n, const uint8_t *digest, int32_t length) {
    // A digest no longer than n is used whole. Otherwise its leading bytes are taken and the
    // surplus low bits shifted out: for a 163-bit n and a 32-byte digest, 21 bytes (168 bits) are
    // read and shifted right by 5. The result can still be n or more, so callers reduce it.
    int32_t bits = BigInt_BitLength(n);
    int32_t bytes = BigInt_ByteLength(n);
    if (bits < 8 * length) {
        BigInt_FromBytes(e, digest, (size_t)bytes);
        if (bits % 8 != 0)
            BigInt_ShiftRight(e, e, 8 - bits % 8);
    } else {
        BigInt_FromBytes(e, digest, (size_t)length);
    }
}

// Writes 02, the length, a 00 octet when the top bit is set (or the value is zero), and the magnitude.
size_t WriteInteger(uint8_t *out, const BigInt *value) {
    size_t length = (size_t)BigInt_ByteLength(value);
    // DER integers are signed, so a set top bit needs a leading zero octet: 0x7F becomes 02 01 7F,
    // 0x80 becomes 02 02 00 80. Zero has no magnitude bytes, and the pad alone makes it 02 01 00.
    bool pad = BigInt_BitLength(value) % 8 == 0;
    out[0] = 0x02;
    out[1] = (uint8_t)(length + (pad ? 1 : 0));
    size_t at = 2;
    if (pad)
        out[at++] = 0;
    size_t count = 0;
    BigInt_ToBytes(value, out + at, length, &count);
    return at + count;
}

} // namespace

ECDSA *ECDSA_Create() {
    ECDSA *ecdsa = new ECDSA();
    ecdsa->curve = EC_Create();
    return ecdsa;
}

bool ECDSA_Delete(ECDSA **ecdsa) {
    CHECK_POINTER(ecdsa);
    Check(*ecdsa);
    EC_Delete(&(*ecdsa)->curve);
    delete *ecdsa;
    *ecdsa = nullptr;
    return true;
}

bool ECDSA_SetCurve(ECDSA *ecdsa, const char *oid) {
    Check(ecdsa);
    return EC_SetCurve(ecdsa->curve, oid);
}

bool ECDSA_HasPrivateKey(ECDSA *ecdsa) {
    Check(ecdsa);
    return ecdsa->hasPrivateKey;
}

bool ECDSA_ImportPrivateKey(ECDSA *ecdsa, const uint8_t *der, int32_t length) {
    Check(ecdsa);
    if (der == nullptr || length <= 0)
        return false;
    ASN1 *root = ASN1_Create();
    bool ok = false;
    if (ASN1_Parse(root, der, (size_t)length)) {
        const ASN1 *element = ASN1_GetChild(root, 0);
        int32_t version = 0;
        // The checks short-circuit in order, so the key bytes are read only after the version is 1
        // and the element is an OCTET STRING. Further elements, such as a curve or public key, are
        // not read, so the public point must be set separately. A parse failure also drops the
        // flag of a key loaded earlier.
        const ASN1 *key = ASN1_GetChild(element, 1);
        ok = ASN1_GetInt(ASN1_GetChild(element, 0), &version) && version == 1 && ASN1_GetTag(key) == 4 &&
             BigInt_FromBytes(&ecdsa->d, ASN1_GetData(key), (size_t)ASN1_GetLength(key)) && !BigInt_IsZero(&ecdsa->d);
    }
    ASN1_Delete(root);
    ecdsa->hasPrivateKey = ok;
    return ok;
}

bool ECDSA_ImportPublicKey(ECDSA *ecdsa, const uint8_t *bytes, int32_t length) {
    Check(ecdsa);
    ecdsa->hasPrivateKey = false;
    if (length < 0)
        return false;
    return EC_DecodePoint(&ecdsa->Q, ecdsa->curve, bytes, (size_t)length);
}

bool ECDSA_SetPublicKey(ECDSA *ecdsa, const BigInt *x, const BigInt *y) {
    Check(ecdsa);
    ecdsa->hasPrivateKey = false;
    // The coordinates are stored before the curve check, so a refused point stays in Q;
    // ECDSA_Verify therefore repeats the check.
    BigInt_Copy(&ecdsa->Q.x, x);
    BigInt_Copy(&ecdsa->Q.y, y);
    ecdsa->Q.atInfinity = false;
    return EC_IsOnCurve(ecdsa->curve, &ecdsa->Q);
}

bool ECDSA_Encrypt(ECDSA *ecdsa, const uint8_t *, int32_t, uint8_t *, int32_t, int32_t *outLength) {
    Check(ecdsa);
    if (outLength != nullptr)
        *outLength = 0;
    return false;
}

bool ECDSA_Sign(ECDSA *ecdsa, const uint8_t *digest, int32_t length, uint8_t *output, int32_t capacity,
                int32_t *outLength) {
    Check(ecdsa);
    CHECK_POINTER(digest);
    CHECK_POINTER(outLength);
    *outLength = 0;
    const EC *curve = ecdsa->curve;
    const BigInt *n = EC_GetOrder(curve);
    if (!ecdsa->hasPrivateKey || BigInt_IsZero(n) || length < 0)
        return false;
    int32_t l = BigInt_ByteLength(n);
    // Each integer takes at most l + 3 bytes, and a body above 127 needs one more length octet.
    // With l = 32 this gives 70, and the 30 tag and length octet bring the buffer to 72, hence the
    // + 2 below.
    int32_t largest = 2 * l + 6 + (2 * l + 6 > 127 ? 1 : 0);
    CHECK_ASSERT(largest < 256, "Pre-calculated ASN.1 signature length is too large for EC: %d", largest);
    int32_t max_signature_size = capacity;
    CHECK_ASSERT(max_signature_size >= largest + 2, "Signature buffer is too small");
    BigInt k, r, kinv, t, e, s, sum;
    ECPoint R;
    do {
        if (!BigInt_Random(&k, n))
            return false;
        EC_Multiply(curve, &R, EC_GetGenerator(curve), &k);
    } while (R.atInfinity || BigInt_IsZero(&R.x));
    BigInt_Mod(&r, &R.x, n);
    BigInt_InverseMod(&kinv, &k, n);
    BigInt_MultiplyMod(&t, &ecdsa->d, &r, n);
    DigestToNumber(&e, n, digest, length);
    // The sum is formed without reduction, since e may exceed n, and is reduced once before the
    // product with the inverse of k.
    BigInt_Add(&sum, &e, &t);
    BigInt_Mod(&sum, &sum, n);
    BigInt_MultiplyMod(&s, &kinv, &sum, n);

    uint8_t body[300];
    size_t used = WriteInteger(body, &r);
    used += WriteInteger(body + used, &s);
    size_t at = 0;
    output[at++] = 0x30;
    if (largest > 127)
        output[at++] = 0x81;
    output[at++] = (uint8_t)used;
    memcpy(output + at, body, used);
    *outLength = (int32_t)(at + used);
    return true;
}

bool ECDSA_Verify(ECDSA *ecdsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                  int32_t signatureLength, int32_t) {
    Check(ecdsa);
    const EC *curve = ecdsa->curve;
    const BigInt *n = EC_GetOrder(curve);
    if (BigInt_IsZero(n) || digest == nullptr || digestSize < 0 || signature == nullptr || signatureLength <= 0)
        return false;
    // A key that failed its import is never used.
    if (!EC_IsOnCurve(curve, &ecdsa->Q))
        return false;
    BigInt r, s;
    ASN1 *root = ASN1_Create();
    const ASN1 *sequence = nullptr;
    int32_t count = 0;
    // Requiring the encoded size to equal the whole input refuses trailing bytes, and exactly two
    // children are accepted. Both numbers are read out before the tree is deleted.
    bool ok = ASN1_Parse(root, signature, (size_t)signatureLength) && (sequence = ASN1_GetChild(root, 0)) != nullptr &&
              ASN1_GetIdentifier(sequence) == 0x30 && ASN1_GetEncodedSize(sequence) == (size_t)signatureLength &&
              ASN1_GetChildCount(sequence, &count) && count == 2 && ASN1_GetBigInt(ASN1_GetChild(sequence, 0), &r) &&
              ASN1_GetBigInt(ASN1_GetChild(sequence, 1), &s);
    ASN1_Delete(root);
    if (!ok)
        return false;
    BigInt_Mod(&r, &r, n);
    BigInt_Mod(&s, &s, n);
    if (BigInt_IsZero(&r) || BigInt_IsZero(&s))
        return false;
    // Since s = (e + d·r)/k, the sum u1·G + u2·Q is k·G again. With n = 7, d = 5, k = 3, r = 4, e
    // = 2: s is 5, w is 3, u1 is 6, u2 is 5, and 6 + 5·5 = 31 leaves 3, which is k.
    BigInt w, e, u1, u2;
    BigInt_InverseMod(&w, &s, n);
    DigestToNumber(&e, n, digest, digestSize);
    BigInt_Mod(&e, &e, n);
    BigInt_MultiplyMod(&u1, &e, &w, n);
    BigInt_MultiplyMod(&u2, &r, &w, n);
    ECPoint X;
    EC_MultiplyAdd(curve, &X, &u1, EC_GetGenerator(curve), &u2, &ecdsa->Q);
    if (X.atInfinity)
        return false;
    BigInt x;
    BigInt_Mod(&x, &X.x, n);
    return BigInt_Equal(&x, &r);
}

bool ECDSA_Clear(ECDSA *ecdsa) {
    Check(ecdsa);
    // The EC object is emptied but stays allocated, so the record can be set up again.
    EC_Clear(ecdsa->curve);
    BigInt_SetZero(&ecdsa->d);
    EC_ClearPoint(&ecdsa->Q);
    ecdsa->hasPrivateKey = false;
    return true;
}
