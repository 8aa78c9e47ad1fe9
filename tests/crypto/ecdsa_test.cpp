// Curves and ECDSA: every built-in curve's parameters hold together, point decoding (openssl's compressed points
// included), and openssl-made signatures on four curves with one-byte changes and the r/s edge values.
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto/asn.h"
#include "crypto/authenticate.h"
#include "crypto/bigint.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "support/cryptofixtures.h"

namespace {

const char *const kCurves[] = {"1.3.132.0.31", "1.2.840.10045.3.1.1", "1.3.132.0.32", "1.3.132.0.33",
                               "1.3.132.0.10", "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};

using xjqtest::DigestOf;

std::vector<uint8_t> Load(const std::string &name) {
    return xjqtest::LoadCryptoFixture(name);
}

// The curve identifier and the point of an EC SubjectPublicKeyInfo.
struct Spki {
    std::vector<uint8_t> der;
    std::string curve;
    std::vector<uint8_t> point;
    explicit Spki(const std::string &name) : der(Load(name)) {
        ASN1 *root = ASN1_Create();
        EXPECT_TRUE(ASN1_Parse(root, der.data(), der.size()));
        const ASN1 *info = ASN1_GetChild(root, 0);
        curve = ASN1_GetOidText(ASN1_GetChild(ASN1_GetChild(info, 0), 1));
        const ASN1 *bits = ASN1_GetChild(info, 1);
        point.assign(ASN1_GetData(bits) + 1, ASN1_GetData(bits) + ASN1_GetLength(bits));
        ASN1_Delete(root);
    }
};

struct Key {
    ECDSA *ecdsa = ECDSA_Create();
    ~Key() { ECDSA_Delete(&ecdsa); }
    bool Verify(const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature) {
        return ECDSA_Verify(ecdsa, digest.data(), (int32_t)digest.size(), signature.data(), (int32_t)signature.size(),
                            2);
    }
};

std::vector<uint8_t> Encode(const BigInt &x, const BigInt &y, size_t width, uint8_t prefix = 4) {
    std::vector<uint8_t> out(1 + 2 * width);
    out[0] = prefix;
    BigInt_ToBytesPadded(&x, out.data() + 1, width);
    BigInt_ToBytesPadded(&y, out.data() + 1 + width, width);
    return out;
}

TEST(EC, CurvesHoldTogether) {
    for (const char *oid : kCurves) {
        EC *curve = EC_Create();
        ASSERT_TRUE(EC_SetCurve(curve, oid)) << oid;
        const ECPoint *G = EC_GetGenerator(curve);
        EXPECT_TRUE(EC_IsOnCurve(curve, G)) << oid;
        ECPoint r;
        EC_Multiply(curve, &r, G, EC_GetOrder(curve));
        EXPECT_TRUE(r.atInfinity) << oid;
        BigInt one;
        BigInt_SetInt(&one, 1);
        EC_Multiply(curve, &r, G, &one);
        EXPECT_TRUE(BigInt_Equal(&r.x, &G->x) && BigInt_Equal(&r.y, &G->y)) << oid;
        EC_Delete(&curve);
    }
    EC *curve = EC_Create();
    EXPECT_FALSE(EC_SetCurve(curve, "1.2.840.10045.3.1.8"));
    EXPECT_FALSE(EC_SetCurve(curve, "1.2.840.10045.3.1.7.1.11")); // 24 characters
    EXPECT_TRUE(BigInt_IsZero(&curve->p));
    EC_Delete(&curve);
}

// k * P by plain affine double-and-add, one inversion per step: the reference for the windowed Jacobian product.
void PlainMultiply(const EC *curve, ECPoint *result, const ECPoint *P, const BigInt *k) {
    ECPoint doubled, zero;
    zero.atInfinity = true;
    EC_ClearPoint(result);
    result->atInfinity = true;
    for (int32_t i = BigInt_BitLength(k) - 1; i >= 0; i--) {
        EC_AddPoints(curve, &doubled, result, result);
        EC_AddPoints(curve, result, &doubled, BigInt_TestBit(k, i) ? P : &zero);
    }
}

bool SamePoint(const ECPoint &a, const ECPoint &b) {
    return a.atInfinity == b.atInfinity && (a.atInfinity || (BigInt_Equal(&a.x, &b.x) && BigInt_Equal(&a.y, &b.y)));
}

// A scalar of the given bits from a fixed stream, so that a failure repeats.
void Scalar(BigInt *k, std::mt19937_64 &random, int32_t bits) {
    std::vector<uint8_t> bytes((size_t)(bits + 7) / 8);
    for (uint8_t &byte : bytes)
        byte = (uint8_t)random();
    BigInt_FromBytes(k, bytes.data(), bytes.size());
    BigInt_ShiftRight(k, k, (int32_t)bytes.size() * 8 - bits);
}

// The fast products against the plain affine sums on every curve (a = 0 and a = -3), on a curve with another a, and
// at the scalars and points where the formulas meet their special cases: 0, 1, n - 1, n, n + 1, Q = G and Q = -G.
TEST(EC, FastProductsMatchPlainSums) {
    std::mt19937_64 random(20261214);
    for (const char *oid : kCurves) {
        EC *curve = EC_Create();
        ASSERT_TRUE(EC_SetCurve(curve, oid));
        const ECPoint *G = EC_GetGenerator(curve);
        const BigInt *n = EC_GetOrder(curve);
        int32_t bits = BigInt_BitLength(n);
        // k * G, plain and fast, for one full-size scalar; Q = k * G is the second point below.
        BigInt k, l, one, t;
        Scalar(&k, random, bits);
        ECPoint Q, plain, fast, a, b;
        PlainMultiply(curve, &plain, G, &k);
        EC_Multiply(curve, &Q, G, &k);
        EXPECT_TRUE(SamePoint(plain, Q)) << oid;
        EXPECT_TRUE(EC_IsOnCurve(curve, &Q)) << oid;

        // The joint product against two single products and one affine sum.
        BigInt_SetInt(&one, 1);
        BigInt nMinus1, nPlus1;
        BigInt_Subtract(&nMinus1, n, &one);
        BigInt_Add(&nPlus1, n, &one);
        ECPoint minusG;
        BigInt_Copy(&minusG.x, &G->x);
        BigInt_Subtract(&minusG.y, &curve->p, &G->y);
        BigInt zero;
        Scalar(&l, random, bits);
        struct Row {
            const BigInt *k;
            const ECPoint *P;
            const BigInt *l;
            const ECPoint *Q;
        } rows[] = {
            {&k, G, &l, &Q},      {&zero, G, &l, &Q}, {&k, G, &zero, &Q},  {&one, G, &nMinus1, G},
            {&k, G, &k, &minusG}, {&k, G, &k, G},     {&nPlus1, G, n, &Q}, {&nMinus1, &Q, &one, &Q},
        };
        for (const Row &row : rows) {
            EC_Multiply(curve, &a, row.P, row.k);
            EC_Multiply(curve, &b, row.Q, row.l);
            EC_AddPoints(curve, &plain, &a, &b);
            EC_MultiplyAdd(curve, &fast, row.k, row.P, row.l, row.Q);
            EXPECT_TRUE(SamePoint(plain, fast)) << oid << " " << BigInt_ToHex(row.k) << " " << BigInt_ToHex(row.l);
        }
        // (n - 1) G = -G, (n + 1) G = G.
        EC_Multiply(curve, &fast, G, &nMinus1);
        EXPECT_TRUE(SamePoint(fast, minusG)) << oid;
        EC_Multiply(curve, &fast, G, &nPlus1);
        EXPECT_TRUE(SamePoint(fast, *G)) << oid;
        EC_Delete(&curve);
    }

    // A curve through G with a neither 0 nor -3 (b chosen to fit): no order is known, so only plain against fast.
    EC *curve = EC_Create();
    ASSERT_TRUE(EC_SetCurve(curve, "1.2.840.10045.3.1.7"));
    const BigInt *p = &curve->p;
    const ECPoint *G = EC_GetGenerator(curve);
    BigInt_SetInt(&curve->a, 5);
    BigInt yy, xx, xxx, ax, rest;
    BigInt_SquareMod(&yy, &G->y, p);
    BigInt_SquareMod(&xx, &G->x, p);
    BigInt_MultiplyMod(&xxx, &xx, &G->x, p);
    BigInt_MultiplyMod(&ax, &curve->a, &G->x, p);
    BigInt_Add(&rest, &xxx, &ax);
    BigInt_Mod(&rest, &rest, p);
    BigInt_Subtract(&curve->b, &yy, &rest);
    if (BigInt_Sign(&curve->b) < 0)
        BigInt_Add(&curve->b, &curve->b, p);
    ASSERT_TRUE(EC_IsOnCurve(curve, G));
    BigInt k;
    Scalar(&k, random, 256);
    ECPoint plain, fast;
    PlainMultiply(curve, &plain, G, &k);
    EC_Multiply(curve, &fast, G, &k);
    EXPECT_TRUE(SamePoint(plain, fast));
    EC_Delete(&curve);
}

TEST(EC, PointsAndDecoding) {
    EC *curve = EC_Create();
    ASSERT_TRUE(EC_SetCurve(curve, "1.2.840.10045.3.1.7"));
    const ECPoint *G = EC_GetGenerator(curve);
    ECPoint point, sum, zero;
    std::vector<uint8_t> encoded = Encode(G->x, G->y, 32);
    ASSERT_TRUE(EC_DecodePoint(&point, curve, encoded.data(), encoded.size()));
    EXPECT_TRUE(BigInt_Equal(&point.x, &G->x) && BigInt_Equal(&point.y, &G->y));
    encoded.back() ^= 1;
    EXPECT_FALSE(EC_DecodePoint(&point, curve, encoded.data(), encoded.size()));

    // 02/03 with G's x: one of them is G, the other -G.
    bool gOdd = BigInt_TestBit(&G->y, 0);
    for (uint8_t prefix : {2, 3}) {
        std::vector<uint8_t> compressed = Encode(G->x, G->y, 32, prefix);
        compressed.resize(33);
        ASSERT_TRUE(EC_DecodePoint(&point, curve, compressed.data(), compressed.size()));
        EXPECT_EQ(BigInt_Equal(&point.y, &G->y), (prefix == 3) == gOdd);
    }
    // x = 0 and x = p are refused; so are short and unknown encodings.
    BigInt x0;
    std::vector<uint8_t> bad = Encode(x0, G->y, 32);
    EXPECT_FALSE(EC_DecodePoint(&point, curve, bad.data(), bad.size()));
    bad = Encode(curve->p, G->y, 32);
    EXPECT_FALSE(EC_DecodePoint(&point, curve, bad.data(), bad.size()));
    const uint8_t tiny[] = {4, 1}, odd[] = {5, 1, 2, 3};
    EXPECT_FALSE(EC_DecodePoint(&point, curve, tiny, sizeof(tiny)));
    EXPECT_FALSE(EC_DecodePoint(&point, curve, odd, sizeof(odd)));

    // P + (-P) is infinity; P + infinity is P; 0 * G is infinity.
    ECPoint negative;
    BigInt_Copy(&negative.x, &G->x);
    BigInt_Subtract(&negative.y, &curve->p, &G->y);
    EC_AddPoints(curve, &sum, G, &negative);
    EXPECT_TRUE(sum.atInfinity);
    zero.atInfinity = true;
    EC_AddPoints(curve, &sum, G, &zero);
    EXPECT_TRUE(!sum.atInfinity && BigInt_Equal(&sum.x, &G->x));
    BigInt k;
    EC_Multiply(curve, &sum, G, &k);
    EXPECT_TRUE(sum.atInfinity);

    // Compressed points on the 224-bit curves fail cleanly; uncompressed ones work.
    for (const char *oid : {"1.3.132.0.32", "1.3.132.0.33"}) {
        ASSERT_TRUE(EC_SetCurve(curve, oid));
        std::vector<uint8_t> full = Encode(curve->G.x, curve->G.y, 28);
        EXPECT_TRUE(EC_DecodePoint(&point, curve, full.data(), full.size())) << oid;
        full[0] = 2;
        full.resize(29);
        EXPECT_FALSE(EC_DecodePoint(&point, curve, full.data(), full.size())) << oid;
    }
    EC_Delete(&curve);
}

TEST(ECDSA, OpensslSignaturesVerify) {
    struct Case {
        const char *name, *md, *hash;
    } cases[] = {
        {"prime256v1", "sha256", "SHA256"},
        {"secp384r1", "sha384", "SHA384"},
        {"secp521r1", "sha512", "SHA512"},
        {"secp256k1", "sha256", "SHA256"},
    };
    std::vector<uint8_t> data = Load("data.txt");
    for (const Case &c : cases) {
        std::vector<uint8_t> signature = Load(std::string(c.name) + "." + c.md + ".sig");
        std::vector<uint8_t> digest = DigestOf(c.hash, data);
        for (const char *form : {".spki.der", ".compressed.der"}) {
            Spki spki(std::string(c.name) + form);
            Key key;
            ASSERT_TRUE(ECDSA_SetCurve(key.ecdsa, spki.curve.c_str())) << c.name;
            ASSERT_TRUE(ECDSA_ImportPublicKey(key.ecdsa, spki.point.data(), (int32_t)spki.point.size()))
                << c.name << form;
            EXPECT_TRUE(key.Verify(digest, signature)) << c.name << form;
            if (std::string(form) == ".compressed.der")
                continue;
            std::vector<uint8_t> changed = digest;
            changed[5] ^= 0x10;
            EXPECT_FALSE(key.Verify(changed, signature)) << c.name;
            for (size_t i : {(size_t)0, (size_t)1, (size_t)3, signature.size() / 2, signature.size() - 1}) {
                std::vector<uint8_t> bad = signature;
                bad[i] ^= 0x01;
                EXPECT_FALSE(key.Verify(digest, bad)) << c.name << " byte " << i;
            }
            // The switch does not make ECDSA lax.
            Authenticate_SetEnabled(false);
            EXPECT_FALSE(key.Verify(changed, signature));
            Authenticate_SetEnabled(true);
        }
    }
}

// DER SEQUENCE of the given INTEGER magnitudes.
std::vector<uint8_t> Signature(const std::vector<const BigInt *> &values) {
    uint8_t buffer[400] = {};
    size_t total = 0;
    for (const BigInt *value : values) {
        uint8_t element[200];
        EXPECT_TRUE(ASN1_EncodeInteger(value, element, sizeof(element)));
        size_t size = 2 + (size_t)element[1];
        if (element[1] & 0x80)
            size = 3 + element[2];
        EXPECT_TRUE(ASN1_AppendToSequence(buffer, sizeof(buffer), element, size, &total));
    }
    return std::vector<uint8_t>(buffer, buffer + total);
}

TEST(ECDSA, SignAndEdgeValues) {
    Spki spki("prime256v1.spki.der");
    Key key;
    ASSERT_TRUE(ECDSA_SetCurve(key.ecdsa, spki.curve.c_str()));
    std::vector<uint8_t> der = Load("prime256v1.key.der");
    ASSERT_TRUE(ECDSA_ImportPrivateKey(key.ecdsa, der.data(), (int32_t)der.size()));
    ASSERT_TRUE(ECDSA_ImportPublicKey(key.ecdsa, spki.point.data(), (int32_t)spki.point.size()));
    ASSERT_TRUE(ECDSA_ImportPrivateKey(key.ecdsa, der.data(), (int32_t)der.size()));
    std::vector<uint8_t> digest = DigestOf("SHA256", Load("data.txt"));
    uint8_t out[80];
    int32_t length = 0;
    ASSERT_TRUE(ECDSA_Sign(key.ecdsa, digest.data(), 32, out, sizeof(out), &length));
    EXPECT_LE(length, 72);
    std::vector<uint8_t> signature(out, out + length);
    EXPECT_TRUE(key.Verify(digest, signature));

    // r + n is reduced and passes; r or s of 0 or n fails; three INTEGERs or one fail.
    ASN1 *root = ASN1_Create();
    ASSERT_TRUE(ASN1_Parse(root, signature.data(), signature.size()));
    BigInt r, s, zero, rn;
    ASN1_GetBigInt(ASN1_GetChild(ASN1_GetChild(root, 0), 0), &r);
    ASN1_GetBigInt(ASN1_GetChild(ASN1_GetChild(root, 0), 1), &s);
    ASN1_Delete(root);
    BigInt n;
    BigInt_FromHex(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    BigInt_Add(&rn, &r, &n);
    EXPECT_TRUE(key.Verify(digest, Signature({&rn, &s})));
    EXPECT_FALSE(key.Verify(digest, Signature({&zero, &s})));
    EXPECT_FALSE(key.Verify(digest, Signature({&r, &zero})));
    EXPECT_FALSE(key.Verify(digest, Signature({&n, &s})));
    EXPECT_FALSE(key.Verify(digest, Signature({&r, &n})));
    EXPECT_FALSE(key.Verify(digest, Signature({&r, &s, &s})));
    EXPECT_FALSE(key.Verify(digest, Signature({&r})));

    // secp521r1 signs with the two-byte length form and verifies.
    Spki big("secp521r1.spki.der");
    Key wide;
    ASSERT_TRUE(ECDSA_SetCurve(wide.ecdsa, big.curve.c_str()));
    der = Load("secp521r1.key.der");
    ASSERT_TRUE(ECDSA_ImportPublicKey(wide.ecdsa, big.point.data(), (int32_t)big.point.size()));
    ASSERT_TRUE(ECDSA_ImportPrivateKey(wide.ecdsa, der.data(), (int32_t)der.size()));
    std::vector<uint8_t> digest512 = DigestOf("SHA512", Load("data.txt"));
    uint8_t wideOut[150];
    ASSERT_TRUE(ECDSA_Sign(wide.ecdsa, digest512.data(), 64, wideOut, sizeof(wideOut), &length));
    EXPECT_EQ(wideOut[1], 0x81);
    EXPECT_EQ(wideOut[2], length - 3);
    EXPECT_TRUE(wide.Verify(digest512, std::vector<uint8_t>(wideOut, wideOut + length)));

    // A key set from numbers off the curve is refused and never verifies.
    BigInt one;
    BigInt_SetInt(&one, 1);
    EXPECT_FALSE(ECDSA_SetPublicKey(key.ecdsa, &one, &one));
    EXPECT_FALSE(key.Verify(digest, signature));
}

} // namespace
