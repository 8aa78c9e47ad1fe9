// The built-in SEC 2 curves: affine point addition over the system's big integers, and point multiplication on
// fixed-size Montgomery field elements in Jacobian coordinates with one inversion per product.
#include "crypto/ec.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/check.h"

namespace {

// The numbers are hexadecimal text and stay so until EC_SetCurve parses the row whose identifier
// matches.
struct CurveParameters {
    const char *oid;
    const char *p;
    const char *a;
    const char *b;
    // Both coordinates need the same number of digits, leading zeros included, because EC_SetCurve
    // cuts the text exactly in the middle.
    const char *g; // x then y, each half of the text
    const char *n;
    // Copied to squareRootMethod; EC_DecompressPoint works only for 1, so rows with 2 or 3 accept
    // uncompressed points alone.
    int32_t method;
};

const CurveParameters kCurves[] = {
    {"1.3.132.0.31", // secp192k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "0", "3",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", 1},
    {"1.2.840.10045.3.1.1", // secp192r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF101207192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", 1},
    {"1.3.132.0.32", // secp224k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "0", "5",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", 2},
    {"1.3.132.0.33", // secp224r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", 3},
    {"1.3.132.0.10", // secp256k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", "0", "7",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199"
     "C47"
     "D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 1},
    {"1.2.840.10045.3.1.7", // secp256r1
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECE"
     "CBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 1},
    {"1.3.132.0.34", // secp384r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB73617DE4A96262C6F"
     "5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 1},
    {"1.3.132.0.35", // secp521r1
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C3"
     "4F1E"
     "F451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A4"
     "29B"
     "F97E7E31C2E5BD66011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0"
     "761"
     "353C7086A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C4"
     "7AEB"
     "B6FB71E91386409",
     1},
};

// The pointer is checked first because the tag check reads through it. The exported functions that
// take a curve call this before they use any of its fields.
void Check(const EC *curve) {
    CHECK_POINTER(curve);
    CHECK_TAG(curve, EC_CLASS_ID, curve->classId);
}

void CopyPoint(ECPoint *to, const ECPoint *from) {
    BigInt_Copy(&to->x, &from->x);
    BigInt_Copy(&to->y, &from->y);
    to->atInfinity = from->atInfinity;
}

// result = (a - b) mod p for a, b in 0..p-1.
void SubMod(BigInt *result, const BigInt *a, const BigInt *b, const BigInt *p) {
    // With both inputs in 0..p-1 the difference lies above -p, so adding p once is enough: for p =
    // 7, 2 - 5 = -3 becomes 4. Inputs outside that range could leave the result outside it too.
    BigInt_Subtract(result, a, b);
    if (BigInt_Sign(result) < 0)
        BigInt_Add(result, result, p);
}

// Completes a point from lambda: R.x = l^2 - x1 - x2, R.y = l (x1 - R.x) - y1.
void Finish(const EC *curve, ECPoint *result, const BigInt *lambda, const ECPoint *P, const BigInt *x2) {
    // Shared by addition and doubling, which differ only in lambda and in x2; doubling passes P's
    // own x. P->x and P->y are still read after result->x is written, so result must not be P.
    const BigInt *p = &curve->p;
    BigInt t, u;
    BigInt_SquareMod(&t, lambda, p);
    SubMod(&u, &t, &P->x, p);
    SubMod(&result->x, &u, x2, p);
    SubMod(&t, &P->x, &result->x, p);
    BigInt_MultiplyMod(&u, lambda, &t, p);
    SubMod(&result->y, &u, &P->y, p);
    result->atInfinity = false;
}

// Tangent case of the affine addition: lambda = (3 x^2 + a) / (2 y). A point with y = 0 is its own
// negative, so its double is infinity, and returning early also keeps a zero out of the inversion.
void Double(const EC *curve, ECPoint *result, const ECPoint *P) {
    if (P->atInfinity || BigInt_IsZero(&P->y)) {
        EC_ClearPoint(result);
        result->atInfinity = true;
        return;
    }
    const BigInt *p = &curve->p;
    BigInt t, u, three, lambda;
    BigInt_SetInt(&three, 3);
    BigInt_SquareMod(&t, &P->x, p);
    BigInt_MultiplyMod(&u, &t, &three, p);
    BigInt_Add(&t, &u, &curve->a);
    BigInt_Mod(&u, &t, p);
    BigInt_Add(&t, &P->y, &P->y);
    // With p an odd prime and y in 1..p-1, 2y is not a multiple of p, so the inverse below exists.
    BigInt_Mod(&t, &t, p);
    BigInt inverse;
    BigInt_InverseMod(&inverse, &t, p);
    BigInt_MultiplyMod(&lambda, &u, &inverse, p);
    Finish(curve, result, &lambda, P, &P->x);
}

// Point multiplication runs on fixed-size field elements in Montgomery form (the word products of the big-integer
// module), in Jacobian coordinates, with signed windows (wNAF) over tables of odd multiples. Only the result is
// converted back, with one inversion; the affine point is unique, so it is the one the plain formulas give.
constexpr int32_t kMaxWords = 9; // the 521-bit field

// Wide enough for a word sum with its carry. A difference that goes below zero wraps and fills the
// upper half with ones, which is how the borrow is read.
typedef unsigned __int128 U128;

// Words run from least to most significant, and only the first w of the field are used. The
// functions below expect values fully reduced below p and keep them so; a fresh Fe without an
// initializer holds no defined value.
struct Fe {
    uint64_t v[kMaxWords];
};

// Selects how the Jacobian doubling computes its slope term M; the result is the same point
// whichever form is used.
enum class CurveA { Zero, MinusThree, Other };

// The field of one curve: p, R = 2^(64 w), and the constants the conversions and the doubling need.
struct Field {
    // Words per element: 3 for a 192-bit prime, 4 for 224 or 256 bits, 9 for 521.
    int32_t w = 0;
    uint64_t p[kMaxWords] = {};
    // The Montgomery reduction constant, derived from the lowest word of p alone.
    uint64_t factor = 0;
    uint64_t pMinus2[kMaxWords] = {}; // the exponent of inversion by Fermat's little theorem
    Fe rr = {};                       // R^2 mod p: a product with it enters Montgomery form
    Fe unit = {};                     // plain 1: a product with it leaves Montgomery form
    Fe one = {};                      // 1 in Montgomery form
    // The curve's a in Montgomery form; the doubling reads it only when aKind is Other.
    Fe a = {};
    CurveA aKind = CurveA::Other;
};

// Goes through a big-endian byte string padded to 8w bytes, so short numbers get zero upper words.
// With w = 3, words[0] comes from bytes 16 to 23, the last eight. x must fit in w words and w must
// not exceed kMaxWords.
void LoadWords(uint64_t *words, int32_t w, const BigInt *x) {
    uint8_t bytes[8 * kMaxWords] = {};
    BigInt_ToBytesPadded(x, bytes, (size_t)(8 * w));
    for (int32_t i = 0; i < w; i++) {
        uint64_t word = 0;
        for (int32_t j = 0; j < 8; j++)
            word = word << 8 | bytes[8 * (w - 1 - i) + j];
        words[i] = word;
    }
}

// The inverse of LoadWords: the highest word is written first, giving the big-endian order that
// BigInt_FromBytes reads.
void StoreWords(BigInt *x, const uint64_t *words, int32_t w) {
    uint8_t bytes[8 * kMaxWords];
    for (int32_t i = 0; i < w; i++)
        for (int32_t j = 0; j < 8; j++)
            bytes[8 * (w - 1 - i) + j] = (uint8_t)(words[i] >> (56 - 8 * j));
    BigInt_FromBytes(x, bytes, (size_t)(8 * w));
}

// Yields a * b / R mod p, so the product of two Montgomery values is again in Montgomery form.
// Callers often pass the same element as input and output, so the word routine must keep accepting
// an out that overlaps its inputs.
void Mul(const Field &f, Fe &out, const Fe &a, const Fe &b) {
    uint64_t scratch[2 * kMaxWords];
    BigInt_MontgomeryWords(out.v, a.v, b.v, f.p, f.w, f.factor, scratch);
}

void Sqr(const Field &f, Fe &out, const Fe &a) {
    Mul(f, out, a, a);
}

// Zero is the same in plain and Montgomery form, so no conversion is needed. The test relies on
// full reduction: an element holding p itself would not be seen as zero.
bool IsZero(const Field &f, const Fe &a) {
    uint64_t any = 0;
    for (int32_t i = 0; i < f.w; i++)
        any |= a.v[i];
    return any == 0;
}

// a >= p, for a below 2^(64 w).
bool NotBelowP(const Field &f, const uint64_t *a) {
    // Walks down from the top word to the first one that differs, or to word 0. Equality counts as
    // not below, so a sum of exactly p is reduced to 0.
    int32_t i = f.w - 1;
    while (i > 0 && a[i] == f.p[i])
        i--;
    return a[i] >= f.p[i];
}

// The sum of two reduced values is below 2p, so one subtraction of p reduces it.
void Add(const Field &f, Fe &out, const Fe &a, const Fe &b) {
    uint64_t carry = 0;
    for (int32_t i = 0; i < f.w; i++) {
        U128 s = (U128)a.v[i] + b.v[i] + carry;
        out.v[i] = (uint64_t)s;
        carry = (uint64_t)(s >> 64);
    }
    // When p fills its top word the sum can pass 2^(64 w); out then looks small although p must
    // still come off, so the carry is tested as well as the words. The last borrow of the
    // subtraction cancels that carry and is dropped.
    if (carry != 0 || NotBelowP(f, out.v)) {
        uint64_t borrow = 0;
        for (int32_t i = 0; i < f.w; i++) {
            U128 d = (U128)out.v[i] - f.p[i] - borrow;
            out.v[i] = (uint64_t)d;
            borrow = (uint64_t)(d >> 64) & 1;
        }
    }
}

// A negative difference wraps modulo 2^(64 w), and adding p wraps it back into 0..p-1; the final
// carry is meant to be lost. With p = 7, 2 - 5 is stored as 2^(64 w) - 3, and adding 7 leaves 4.
void Sub(const Field &f, Fe &out, const Fe &a, const Fe &b) {
    uint64_t borrow = 0;
    for (int32_t i = 0; i < f.w; i++) {
        U128 d = (U128)a.v[i] - b.v[i] - borrow;
        out.v[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    if (borrow != 0) {
        uint64_t carry = 0;
        for (int32_t i = 0; i < f.w; i++) {
            U128 s = (U128)out.v[i] + f.p[i] + carry;
            out.v[i] = (uint64_t)s;
            carry = (uint64_t)(s >> 64);
        }
    }
}

// out = a^(p-2) = a^-1 (0 for 0), four exponent bits at a time.
void Invert(const Field &f, Fe &out, const Fe &a) {
    // powers[i] holds a^i for 1 to 15. Entry 0 is never filled, and the loop skips zero digits so
    // that it is never read.
    Fe powers[16];
    Sqr(f, powers[2], a);
    powers[1] = a;
    for (int32_t i = 3; i < 16; i++)
        Mul(f, powers[i], powers[i - 1], a);
    // Until the first non-zero digit r holds plain zero, not one, so that digit has to assign r
    // instead of multiplying it; squarings before it are skipped.
    bool started = false;
    Fe r = {};
    // Positions are multiples of four and so is the word size, so a digit never straddles two
    // words. For w = 4 the first digit is bits 252 to 255.
    for (int32_t bit = 64 * f.w - 4; bit >= 0; bit -= 4) {
        uint32_t digit = (uint32_t)(f.pMinus2[bit / 64] >> (bit % 64)) & 15;
        if (started)
            for (int32_t i = 0; i < 4; i++)
                Sqr(f, r, r);
        if (digit != 0) {
            if (started)
                Mul(f, r, r, powers[digit]);
            else
                r = powers[digit];
            started = true;
        }
    }
    // Written last, so out may be the same element as a.
    out = r;
}

// x mod p in Montgomery form.
void ToField(const Field &f, Fe &out, const BigInt *x, const BigInt *p) {
    // One scratch number per thread, reused between calls; the copy replaces its old value before
    // anything reads it.
    thread_local BigInt reduced;
    BigInt_Copy(&reduced, x);
    // Only the magnitude enters the field: -5 is taken as 5, not as p - 5.
    reduced.negative = false;
    BigInt_Mod(&reduced, &reduced, p);
    Fe plain = {};
    LoadWords(plain.v, f.w, &reduced);
    // Multiplying by R^2 and dividing by R leaves x * R mod p, the Montgomery form.
    Mul(f, out, plain, f.rr);
}

void FromField(const Field &f, BigInt *out, const Fe &a) {
    Fe plain;
    Mul(f, plain, a, f.unit);
    StoreWords(out, plain.v, f.w);
}

// The order matters: Mul needs w, p and factor, one needs rr, and ToField needs rr too. False for
// a prime of 0, as in a record with no curve set, for an even one, and for one that does not fit
// kMaxWords words.
bool SetUpField(Field *f, const EC *curve) {
    const BigInt *p = &curve->p;
    int32_t bits = BigInt_BitLength(p);
    if (bits < 2 || bits > 64 * kMaxWords || !BigInt_TestBit(p, 0))
        return false;
    // Rounds up to whole words: 521 bits give 584 / 64 = 9, and 224 bits give 287 / 64 = 4.
    f->w = (bits + 63) / 64;
    LoadWords(f->p, f->w, p);
    f->factor = BigInt_MontgomeryFactor(f->p[0]);
    BigInt t, one;
    BigInt_SetInt(&one, 1);
    // R is 2^(64 w), so R^2 is 2^(128 w); for w = 9 this number has 1153 bits before the
    // reduction.
    BigInt_ShiftLeft(&t, &one, 128 * f->w);
    BigInt_Mod(&t, &t, p);
    LoadWords(f->rr.v, f->w, &t);
    f->unit = {};
    f->unit.v[0] = 1;
    // 1 * R^2 / R = R mod p, which stands for 1 in Montgomery form.
    Mul(*f, f->one, f->unit, f->rr);
    BigInt_SetInt(&t, 2);
    BigInt_Subtract(&t, p, &t);
    LoadWords(f->pMinus2, f->w, &t);
    ToField(*f, f->a, &curve->a, p);
    BigInt_SetInt(&t, 3);
    // a = -3 is stored as p - 3, so a + 3 equals p exactly in that case. Another representation
    // would only select the general formula, which is slower but gives the same point.
    BigInt_Add(&t, &t, &curve->a);
    f->aKind = BigInt_IsZero(&curve->a) ? CurveA::Zero : BigInt_Equal(&t, p) ? CurveA::MinusThree : CurveA::Other;
    return true;
}

// A point (X / Z^2, Y / Z^3) in Montgomery form; infinity flagged apart.
struct Jacobian {
    // Undefined while infinity is set, so every user must test the flag before reading them.
    Fe X, Y, Z;
    bool infinity = true;
    // Set where Z is made one, in SetUpTerm and MakeAffine; any operation that changes Z has to
    // clear it, or AddJacobian would skip factors it needs.
    bool affine = false; // Z is 1, which spares an addend's products
};

// Doubles in place: S = 4 X Y^2, X' = M^2 - 2 S, Y' = M (S - X') - 8 Y^4, Z' = 2 Y Z. Infinity and
// points with Y = 0 both give infinity.
void Double(const Field &f, Jacobian &r) {
    if (r.infinity || IsZero(f, r.Y)) {
        r.infinity = true;
        return;
    }
    Fe yy, yyyy, zz, s, m, t;
    Sqr(f, yy, r.Y);
    Sqr(f, yyyy, yy);
    Sqr(f, zz, r.Z);
    Mul(f, s, r.X, yy);
    Add(f, s, s, s);
    Add(f, s, s, s); // 4 X Y^2
    // M = 3 X^2 + a Z^4; with a = -3 that is 3 (X - Z^2)(X + Z^2).
    if (f.aKind == CurveA::MinusThree) {
        Sub(f, t, r.X, zz);
        Add(f, m, r.X, zz);
        Mul(f, m, m, t);
        // Tripling by two additions, which cost far less than a product: t = 2m, then m + t.
        Add(f, t, m, m);
        Add(f, m, m, t);
    } else {
        Sqr(f, m, r.X);
        Add(f, t, m, m);
        Add(f, m, m, t);
        if (f.aKind == CurveA::Other) {
            Sqr(f, t, zz);
            Mul(f, t, t, f.a);
            Add(f, m, m, t);
        }
    }
    // Must come before r.Y is overwritten below, because the new Z needs the old Y.
    Mul(f, r.Z, r.Y, r.Z);
    Add(f, r.Z, r.Z, r.Z);
    Sqr(f, t, m);
    Sub(f, t, t, s);
    Sub(f, r.X, t, s); // M^2 - 2 S
    Sub(f, s, s, r.X);
    Mul(f, s, m, s);
    Add(f, yyyy, yyyy, yyyy);
    Add(f, yyyy, yyyy, yyyy);
    Add(f, yyyy, yyyy, yyyy); // 8 Y^4
    Sub(f, r.Y, s, yyyy);
    r.affine = false;
}

// r = r + q, either at infinity, equal or opposite.
void AddJacobian(const Field &f, Jacobian &r, const Jacobian &q) {
    // Brings both points to a common denominator: U1 = X1 Z2^2 and S1 = Y1 Z2^3 against U2 = X2
    // Z1^2 and S2 = Y2 Z1^3. H = U2 - U1 and rr = S2 - S1 then act as the differences in x and y.
    if (q.infinity)
        return;
    if (r.infinity) {
        r = q;
        return;
    }
    Fe z1z1, u1, u2, s1, s2, h, rr, t;
    // With Z2 = 1, r's coordinates already are U1 and S1. Together with the product skipped at the
    // end this spares five field multiplications.
    if (q.affine) {
        u1 = r.X;
        s1 = r.Y;
    } else {
        Fe z2z2;
        Sqr(f, z2z2, q.Z);
        Mul(f, u1, r.X, z2z2);
        Mul(f, t, q.Z, z2z2);
        Mul(f, s1, r.Y, t);
    }
    Sqr(f, z1z1, r.Z);
    Mul(f, u2, q.X, z1z1);
    Mul(f, t, r.Z, z1z1);
    Mul(f, s2, q.Y, t);
    Sub(f, h, u2, u1);
    Sub(f, rr, s2, s1);
    // H = 0 means equal x: the points are then equal, which needs the doubling formula, or
    // opposite, which sums to infinity. The general formula would give Z = 0 for both without
    // setting the flag.
    if (IsZero(f, h)) {
        if (IsZero(f, rr))
            Double(f, r);
        else
            r.infinity = true;
        return;
    }
    Fe hh, hhh, v;
    Sqr(f, hh, h);
    Mul(f, hhh, h, hh);
    Mul(f, v, u1, hh);
    Sqr(f, t, rr);
    Sub(f, t, t, hhh);
    Sub(f, t, t, v);
    Sub(f, r.X, t, v); // r^2 - H^3 - 2 V
    Sub(f, v, v, r.X);
    Mul(f, v, rr, v);
    Mul(f, hhh, s1, hhh);
    Sub(f, r.Y, v, hhh);
    // The new Z is Z1 Z2 H; H is non-zero here, so a finite result keeps a non-zero Z.
    if (!q.affine)
        Mul(f, r.Z, r.Z, q.Z);
    Mul(f, r.Z, r.Z, h);
    r.affine = false;
}

constexpr int32_t kWindow = 5;                     // digits odd in -15..15
// 1 << 3 = 8 entries; the largest digit, 15, uses the last one, at index 15 / 2 = 7.
constexpr int32_t kTableSize = 1 << (kWindow - 2); // P, 3P, ... 15P
// The generator's table is made once per thread and curve, so it can afford a wider window.
constexpr int32_t kGeneratorWindow = 7;
// 1 << 5 = 32 entries, up to 63 times the generator.
constexpr int32_t kGeneratorTableSize = 1 << (kGeneratorWindow - 2);

// The signed-window digits of |k|, least significant first: each non-zero digit odd and below 2^(window-1) in size,
// followed by at least window - 1 zeros.
std::vector<int8_t> Recode(const BigInt *k, int32_t window) {
    int32_t bits = BigInt_BitLength(k);
    // One digit more than the bits, because a negative digit pushes a carry upward. With window 5,
    // k = 31 has 5 bits but becomes -1 at position 0 and 1 at position 5: 32 - 1.
    std::vector<int8_t> digits((size_t)bits + 1, 0);
    // The spare word takes that carry when the bit length is a multiple of 32, and keeps v[0]
    // present for k = 0, whose result is a single zero digit.
    std::vector<uint32_t> v((size_t)(bits + 31) / 32 + 1, 0);
    for (int32_t i = 0; i < bits; i++)
        if (BigInt_TestBit(k, i))
            v[(size_t)i / 32] |= 1u << (i % 32);
    for (size_t i = 0; i < digits.size(); i++) {
        if (v[0] & 1) {
            // Takes the low window bits as a signed residue. With window 5, 23 is at least 16, so
            // d = 23 - 32 = -9; v becomes 32 and the next non-zero digit is 1 at position 5,
            // giving 32 - 9 = 23.
            int32_t d = (int32_t)(v[0] & ((1u << window) - 1));
            if (d >= 1 << (window - 1))
                d -= 1 << window;
            // Window 7 gives digits from -63 to 63, which fit int8_t; a window above 8 would not.
            digits[i] = (int8_t)d;
            // v -= d leaves the low window bits zero.
            if (d > 0) {
                // d equals the low bits of v[0] here, so no borrow arises and the loop stops after
                // the first word.
                uint64_t c = (uint64_t)d;
                for (size_t j = 0; j < v.size() && c != 0; j++) {
                    uint64_t x = v[j];
                    v[j] = (uint32_t)(x - c);
                    c = x < c ? 1 : 0;
                }
            } else {
                // Adding |d| can carry through a run of full words, which is why this loop may
                // travel up the whole array.
                uint64_t c = (uint64_t)(-d);
                for (size_t j = 0; j < v.size() && c != 0; j++) {
                    uint64_t x = (uint64_t)v[j] + c;
                    v[j] = (uint32_t)x;
                    c = x >> 32;
                }
            }
        }
        // Halves v across its words, so that the digit at index i always has weight 2^i.
        for (size_t j = 0; j < v.size(); j++)
            v[j] = v[j] >> 1 | (j + 1 < v.size() ? v[j + 1] << 31 : 0);
    }
    return digits;
}

// table = P, 3P, 5P, ... (count points).
void OddMultiples(const Field &f, Jacobian *table, int32_t count, const Jacobian &P) {
    table[0] = P;
    // Adding 2P to the entry before gives table[i] = (2i + 1) P, so an odd multiple d is found at
    // index d / 2. AddJacobian copes with small-order points whose multiples coincide or reach
    // infinity.
    Jacobian twice = P;
    Double(f, twice);
    for (int32_t i = 1; i < count; i++) {
        table[i] = table[i - 1];
        AddJacobian(f, table[i], twice);
    }
}

// Brings every finite point to Z = 1 with a single inversion: the running products of the Z values are inverted once
// and unwound from the end.
void MakeAffine(const Field &f, Jacobian *points, int32_t count) {
    std::vector<Fe> prefix((size_t)count);
    Fe running = f.one;
    for (int32_t i = 0; i < count; i++) {
        if (!points[i].infinity)
            Mul(f, running, running, points[i].Z);
        // An infinite point contributes no factor and repeats the product so far, so its undefined
        // Z cannot spoil the others.
        prefix[(size_t)i] = running;
    }
    Fe inverse, zInverse, zz;
    Invert(f, inverse, running); // the inverse of the product of Z[0..i]
    for (int32_t i = count - 1; i >= 0; i--) {
        Jacobian &point = points[i];
        if (point.infinity)
            continue;
        // For Z values 2, 3, 5 the prefixes are 2, 6, 30 and the single inverse is 1/30. Times 6
        // it gives 1/5, and times 5 it becomes 1/6, ready for the point before.
        if (i > 0)
            Mul(f, zInverse, inverse, prefix[(size_t)i - 1]);
        else
            zInverse = inverse;
        // Needs the old Z, so it must precede the assignment of one below.
        Mul(f, inverse, inverse, point.Z);
        Sqr(f, zz, zInverse);
        Mul(f, point.X, point.X, zz);
        Mul(f, zz, zz, zInverse);
        Mul(f, point.Y, point.Y, zz);
        point.Z = f.one;
        point.affine = true;
    }
}

// The generator's odd multiples for one curve, affine, and what they were made for.
struct GeneratorTable {
    // The key of the cached table. The curve's b is not needed, since neither doubling nor
    // addition uses it.
    BigInt p, a, x, y;
    Jacobian points[kGeneratorTableSize];
};

// The odd multiples of the curve's generator G, kept per thread for the last few curves used.
const Jacobian *GeneratorMultiples(const Field &f, const EC *curve, const Jacobian &G) {
    // Slots are refilled in rotation, whatever their last use. A returned table stays valid until
    // the same thread refills its slot, so callers should use it at once and not keep the pointer.
    constexpr int32_t kSlots = 4;
    thread_local std::unique_ptr<GeneratorTable> slots[kSlots];
    thread_local int32_t next = 0;
    for (const std::unique_ptr<GeneratorTable> &slot : slots)
        if (slot && BigInt_Equal(&slot->p, &curve->p) && BigInt_Equal(&slot->a, &curve->a) &&
            BigInt_Equal(&slot->x, &curve->G.x) && BigInt_Equal(&slot->y, &curve->G.y))
            return slot->points;
    std::unique_ptr<GeneratorTable> &slot = slots[next];
    next = (next + 1) % kSlots;
    if (!slot)
        slot = std::make_unique<GeneratorTable>();
    BigInt_Copy(&slot->p, &curve->p);
    BigInt_Copy(&slot->a, &curve->a);
    BigInt_Copy(&slot->x, &curve->G.x);
    BigInt_Copy(&slot->y, &curve->G.y);
    // The stored points are in Montgomery form, which depends only on p, so they serve later calls
    // that build their own Field for the same curve.
    OddMultiples(f, slot->points, kGeneratorTableSize, G);
    MakeAffine(f, slot->points, kGeneratorTableSize);
    return slot->points;
}

// One scalar's share of a multiplication: its digits and the odd multiples of its point (the generator's shared
// table, or a small one of its own).
struct Term {
    std::vector<int8_t> digits;
    // Can point into this very object's own array, so a copied Term would still refer to the table
    // of the original.
    const Jacobian *table = nullptr;
    Jacobian own[kTableSize];
};

void SetUpTerm(const Field &f, Term &term, const EC *curve, const ECPoint *P, const BigInt *k) {
    // Infinity contributes nothing: with no digits, Combine skips the term and never follows its
    // null table.
    if (P->atInfinity) {
        term.digits.clear();
        return;
    }
    Jacobian first;
    ToField(f, first.X, &P->x, &curve->p);
    ToField(f, first.Y, &P->y, &curve->p);
    first.Z = f.one;
    first.infinity = false;
    first.affine = true;
    // Recognized by coordinates, not by address, so a copy of the generator also gets the cached
    // table. The window passed to Recode must match the table's size, or digits would index past
    // its end.
    if (BigInt_Equal(&P->x, &curve->G.x) && BigInt_Equal(&P->y, &curve->G.y)) {
        term.digits = Recode(k, kGeneratorWindow);
        term.table = GeneratorMultiples(f, curve, first);
    } else {
        term.digits = Recode(k, kWindow);
        OddMultiples(f, term.own, kTableSize, first);
        term.table = term.own;
    }
}

// result = the sum of the terms' products, left to right over all digits at once (one doubling per bit in all).
void Combine(const Field &f, ECPoint *result, Term *terms, int32_t count) {
    size_t length = 0;
    for (int32_t i = 0; i < count; i++)
        length = terms[i].digits.size() > length ? terms[i].digits.size() : length;
    Jacobian r;
    // Counts down from length - 1 to 0; testing before the decrement keeps the unsigned index from
    // wrapping, also when there are no digits at all.
    for (size_t bit = length; bit-- > 0;) {
        // While r is still infinity this returns at once, so leading zero digits cost nothing.
        Double(f, r);
        for (int32_t i = 0; i < count; i++) {
            if (bit >= terms[i].digits.size() || terms[i].digits[bit] == 0)
                continue;
            int32_t d = terms[i].digits[bit];
            // Digit 7 or -7 selects index 3, which holds 7P.
            const Jacobian &multiple = terms[i].table[(d < 0 ? -d : d) / 2];
            if (d > 0) {
                AddJacobian(f, r, multiple);
            } else {
                // -(X, Y, Z) is (X, -Y, Z), so tables need no negative multiples. The copy is
                // needed because the table may be the shared one of the generator.
                Jacobian negative = multiple;
                Sub(f, negative.Y, Fe{}, multiple.Y);
                AddJacobian(f, r, negative);
            }
        }
    }
    EC_ClearPoint(result);
    // Reached for a zero scalar or a multiple of the point's order, for example.
    if (r.infinity) {
        result->atInfinity = true;
        return;
    }
    Fe zInverse, zz, t;
    // Back to affine: x = X / Z^2 and y = Y / Z^3, both from the one inverse.
    Invert(f, zInverse, r.Z);
    Sqr(f, zz, zInverse);
    Mul(f, t, r.X, zz);
    FromField(f, &result->x, t);
    Mul(f, zz, zz, zInverse);
    Mul(f, t, r.Y, zz);
    FromField(f, &result->y, t);
}

// The products of the terms for the curve; a curve without a usable field is a caller's error.
void MultiplyTerms(const EC *curve, ECPoint *result, const ECPoint *const *points, const BigInt *const *scalars,
                   int32_t count) {
    Field f;
    // The set-up itself runs inside the check, so the macro has to evaluate its condition in every
    // build.
    CHECK_ASSERT(SetUpField(&f, curve), "Curve must have an odd prime of at most 576 bits!");
    // Room for two terms, which bounds count; the callers pass 1 or 2.
    Term terms[2];
    for (int32_t i = 0; i < count; i++)
        SetUpTerm(f, terms[i], curve, points[i], scalars[i]);
    Combine(f, result, terms, count);
}

} // namespace

EC *EC_Create() {
    return new EC();
}

bool EC_Delete(EC **curve) {
    CHECK_POINTER(curve);
    // The record is checked too, so a variable already cleared by an earlier EC_Delete meets the
    // null check instead of being deleted again.
    Check(*curve);
    delete *curve;
    *curve = nullptr;
    return true;
}

bool EC_SetCurve(EC *curve, const char *oid) {
    Check(curve);
    CHECK_POINTER(oid);
    size_t length = strlen(oid);
    // The text is stored before the lookup, cut to 23 characters if longer. After a false return
    // it therefore names the rejected identifier while the numbers are still those of the previous
    // curve.
    size_t kept = length < sizeof(curve->curve) ? length : sizeof(curve->curve) - 1;
    memcpy(curve->curve, oid, kept);
    curve->curve[kept] = 0;
    if (length >= sizeof(curve->curve))
        return false;
    for (const CurveParameters &c : kCurves) {
        if (strcmp(c.oid, oid) != 0)
            continue;
        BigInt_FromHex(&curve->p, c.p);
        BigInt_FromHex(&curve->a, c.a);
        BigInt_FromHex(&curve->b, c.b);
        BigInt_FromHex(&curve->n, c.n);
        // For secp192k1 the text has 96 digits, so 48 go to each coordinate.
        size_t half = strlen(c.g) / 2;
        std::string g(c.g);
        BigInt_FromHex(&curve->G.x, g.substr(0, half).c_str());
        BigInt_FromHex(&curve->G.y, g.substr(half).c_str());
        curve->G.atInfinity = false;
        curve->squareRootMethod = c.method;
        return true;
    }
    return false;
}

// Leaves squareRootMethod as it was; p = 0 is what marks the record as having no curve, and
// decoding, the curve check and multiplication each refuse it.
bool EC_Clear(EC *curve) {
    Check(curve);
    curve->curve[0] = 0;
    BigInt_SetZero(&curve->p);
    BigInt_SetZero(&curve->a);
    BigInt_SetZero(&curve->b);
    EC_ClearPoint(&curve->G);
    BigInt_SetZero(&curve->n);
    return true;
}

const ECPoint *EC_GetGenerator(const EC *curve) {
    Check(curve);
    // Points into the record, so its contents change with the next EC_SetCurve or EC_Clear and it
    // ends with EC_Delete.
    return &curve->G;
}

const BigInt *EC_GetOrder(const EC *curve) {
    Check(curve);
    return &curve->n;
}

// The cleared point is finite, so code that wants infinity must set atInfinity after this call,
// not before.
bool EC_ClearPoint(ECPoint *point) {
    CHECK_POINTER(point);
    BigInt_SetZero(&point->x);
    BigInt_SetZero(&point->y);
    point->atInfinity = false;
    return true;
}

bool EC_DecodePoint(ECPoint *point, const EC *curve, const uint8_t *bytes, size_t length) {
    Check(curve);
    CHECK_POINTER(point);
    // Also turns away the one-byte encoding of infinity.
    if (bytes == nullptr || length <= 2)
        return false;
    // From here on a false return can leave a partly filled point, so the coordinates count only
    // when the result is true.
    EC_ClearPoint(point);
    if (bytes[0] == 4) {
        // A 65-byte encoding gives half = 32: x is bytes 1 to 32 and y bytes 33 to 64.
        size_t half = (length - 1) / 2;
        BigInt_FromBytes(&point->x, bytes + 1, half);
        BigInt_FromBytes(&point->y, bytes + 1 + half, half);
    } else if (bytes[0] == 2 || bytes[0] == 3) {
        BigInt_FromBytes(&point->x, bytes + 1, length - 1);
        // Out-of-range x would only feed the square root garbage; the curve check below refuses it anyway.
        if (BigInt_IsZero(&curve->p) || BigInt_Compare(&point->x, &curve->p) >= 0)
            return false;
        if (!EC_DecompressPoint(curve, point, bytes[0] == 3))
            return false;
    } else {
        return false;
    }
    // The uncompressed form has had no range check before this, so this call is what bounds its
    // coordinates as well as testing the equation.
    return EC_IsOnCurve(curve, point);
}

bool EC_DecompressPoint(const EC *curve, ECPoint *point, bool odd) {
    Check(curve);
    CHECK_POINTER(point);
    // The root below is r^((p + 1) / 4), which is valid only for p = 3 (mod 4).
    if (curve->squareRootMethod != 1)
        return false;
    const BigInt *p = &curve->p;
    BigInt t, r;
    BigInt_SquareMod(&t, &point->x, p);
    // Evaluates x^3 + a x + b as (x^2 + a) x + b, saving a product.
    BigInt_Add(&t, &t, &curve->a);
    BigInt_MultiplyMod(&r, &t, &point->x, p);
    BigInt_Add(&r, &r, &curve->b);
    BigInt_Mod(&r, &r, p);
    Montgomery context;
    if (!Montgomery_Init(&context, p))
        return false;
    BigInt one, exponent;
    BigInt_SetInt(&one, 1);
    BigInt_Add(&exponent, p, &one);
    BigInt_ShiftRight(&exponent, &exponent, 2);
    // For p = 7 and r = 2 the exponent is 2 and y = 4, since 16 mod 7 = 2. If r is not a square
    // the power is no root at all, yet the function still returns true, so callers must follow
    // with EC_IsOnCurve, as EC_DecodePoint does.
    BigInt_ExpMod(&point->y, &r, &exponent, &context);
    // p is odd, so y and p - y differ in parity: with p = 7, asking for odd turns 4 into 3. Zero
    // is left alone because p - 0 would fall out of range.
    if (BigInt_TestBit(&point->y, 0) != odd && !BigInt_IsZero(&point->y))
        BigInt_Subtract(&point->y, p, &point->y);
    return true;
}

bool EC_IsOnCurve(const EC *curve, const ECPoint *point) {
    Check(curve);
    CHECK_POINTER(point);
    const BigInt *p = &curve->p;
    // The atInfinity flag is not consulted; infinity as the arithmetic here leaves it has zero
    // coordinates and is refused by the sign tests.
    if (BigInt_IsZero(p) || BigInt_Sign(&point->x) <= 0 || BigInt_Sign(&point->y) <= 0 ||
        BigInt_Compare(&point->x, p) >= 0 || BigInt_Compare(&point->y, p) >= 0)
        return false;
    BigInt left, t, right;
    BigInt_SquareMod(&left, &point->y, p);
    BigInt_SquareMod(&t, &point->x, p);
    BigInt_Add(&t, &t, &curve->a);
    BigInt_MultiplyMod(&right, &t, &point->x, p);
    BigInt_Add(&right, &right, &curve->b);
    BigInt_Mod(&right, &right, p);
    return BigInt_Equal(&left, &right);
}

bool EC_AddPoints(const EC *curve, ECPoint *result, const ECPoint *P, const ECPoint *Q) {
    Check(curve);
    CHECK_POINTER(result);
    CHECK_POINTER(P);
    CHECK_POINTER(Q);
    // Infinity is settled first because its coordinates must not reach the comparisons below.
    if (Q->atInfinity) {
        CopyPoint(result, P);
        return true;
    }
    if (P->atInfinity) {
        CopyPoint(result, Q);
        return true;
    }
    const BigInt *p = &curve->p;
    // The comparison does not reduce, so both points need coordinates in 0..p-1. Equal x would
    // make dx zero, which has no inverse.
    if (BigInt_Equal(&P->x, &Q->x)) {
        if (BigInt_Equal(&P->y, &Q->y)) {
            Double(curve, result, P);
            return true;
        }
        // Same x, other y: Q = -P.
        EC_ClearPoint(result);
        result->atInfinity = true;
        return true;
    }
    // lambda = (y1 - y2) / (x1 - x2), the slope of the line through both points.
    BigInt dy, dx, inverse, lambda;
    SubMod(&dy, &P->y, &Q->y, p);
    SubMod(&dx, &P->x, &Q->x, p);
    BigInt_InverseMod(&inverse, &dx, p);
    BigInt_MultiplyMod(&lambda, &dy, &inverse, p);
    Finish(curve, result, &lambda, P, &Q->x);
    return true;
}

bool EC_Multiply(const EC *curve, ECPoint *result, const ECPoint *P, const BigInt *k) {
    Check(curve);
    CHECK_POINTER(result);
    CHECK_POINTER(P);
    CHECK_POINTER(k);
    // The addresses of the two parameters serve as arrays of one element.
    MultiplyTerms(curve, result, &P, &k, 1);
    return true;
}

bool EC_MultiplyAdd(const EC *curve, ECPoint *result, const BigInt *k, const ECPoint *P, const BigInt *l,
                    const ECPoint *Q) {
    Check(curve);
    CHECK_POINTER(result);
    CHECK_POINTER(P);
    CHECK_POINTER(Q);
    // Point and scalar are paired by index. Both products share one run of doublings, so two
    // 256-bit scalars need at most 257 in the main loop, not twice that.
    const ECPoint *points[] = {P, Q};
    const BigInt *scalars[] = {k, l};
    MultiplyTerms(curve, result, points, scalars, 2);
    return true;
}
