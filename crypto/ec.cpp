// The built-in SEC 2 curves and affine point arithmetic over the system's big integers, one inversion per point
// operation.
#include "crypto/ec.h"

#include <cstring>
#include <string>

#include "core/check.h"

namespace {

struct CurveParameters {
    const char *oid;
    const char *p;
    const char *a;
    const char *b;
    const char *g; // x then y, each half of the text
    const char *n;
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
    BigInt_Subtract(result, a, b);
    if (BigInt_Sign(result) < 0)
        BigInt_Add(result, result, p);
}

// Completes a point from lambda: R.x = l^2 - x1 - x2, R.y = l (x1 - R.x) - y1.
void Finish(const EC *curve, ECPoint *result, const BigInt *lambda, const ECPoint *P, const BigInt *x2) {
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
    BigInt_Mod(&t, &t, p);
    BigInt inverse;
    BigInt_InverseMod(&inverse, &t, p);
    BigInt_MultiplyMod(&lambda, &u, &inverse, p);
    Finish(curve, result, &lambda, P, &P->x);
}

// A point (X / Z^2, Y / Z^3); infinity flagged apart.
struct Jacobian {
    BigInt X, Y, Z;
    bool infinity = false;
};

void MulMod(BigInt *result, const BigInt *a, const BigInt *b, const BigInt *p) {
    thread_local BigInt product;
    BigInt_MultiplyMod(&product, a, b, p);
    BigInt_Copy(result, &product);
}

// result = (a + b) mod p for a, b in 0..p-1.
void AddMod(BigInt *result, const BigInt *a, const BigInt *b, const BigInt *p) {
    BigInt_Add(result, a, b);
    if (BigInt_Compare(result, p) >= 0)
        BigInt_Subtract(result, result, p);
}

void JacobianDouble(const EC *curve, Jacobian *r) {
    const BigInt *p = &curve->p;
    if (r->infinity || BigInt_IsZero(&r->Y)) {
        r->infinity = true;
        return;
    }
    // Per-thread scratch: these run hundreds of times per multiplication.
    thread_local BigInt xx, yy, yyyy, zz, s, m, t, u;
    MulMod(&xx, &r->X, &r->X, p);
    MulMod(&yy, &r->Y, &r->Y, p);
    MulMod(&yyyy, &yy, &yy, p);
    MulMod(&zz, &r->Z, &r->Z, p);
    MulMod(&s, &r->X, &yy, p);
    AddMod(&s, &s, &s, p);
    AddMod(&s, &s, &s, p); // 4 X Y^2
    AddMod(&m, &xx, &xx, p);
    AddMod(&m, &m, &xx, p); // 3 X^2
    if (!BigInt_IsZero(&curve->a)) {
        MulMod(&t, &zz, &zz, p);
        MulMod(&u, &t, &curve->a, p);
        AddMod(&m, &m, &u, p);
    }
    MulMod(&t, &m, &m, p);
    SubMod(&t, &t, &s, p);
    SubMod(&t, &t, &s, p); // X3
    MulMod(&u, &r->Y, &r->Z, p);
    AddMod(&r->Z, &u, &u, p);
    SubMod(&u, &s, &t, p);
    MulMod(&u, &m, &u, p);
    AddMod(&yyyy, &yyyy, &yyyy, p);
    AddMod(&yyyy, &yyyy, &yyyy, p);
    AddMod(&yyyy, &yyyy, &yyyy, p); // 8 Y^4
    SubMod(&r->Y, &u, &yyyy, p);
    BigInt_Copy(&r->X, &t);
}

void JacobianAddAffine(const EC *curve, Jacobian *r, const ECPoint *q) {
    const BigInt *p = &curve->p;
    if (r->infinity) {
        BigInt_Copy(&r->X, &q->x);
        BigInt_Copy(&r->Y, &q->y);
        BigInt_SetInt(&r->Z, 1);
        r->infinity = false;
        return;
    }
    thread_local BigInt z1z1, u2, s2, h, rr, hh, hhh, v, t;
    MulMod(&z1z1, &r->Z, &r->Z, p);
    MulMod(&u2, &q->x, &z1z1, p);
    MulMod(&t, &r->Z, &z1z1, p);
    MulMod(&s2, &q->y, &t, p);
    SubMod(&h, &u2, &r->X, p);
    SubMod(&rr, &s2, &r->Y, p);
    if (BigInt_IsZero(&h)) {
        if (BigInt_IsZero(&rr))
            JacobianDouble(curve, r);
        else
            r->infinity = true;
        return;
    }
    MulMod(&hh, &h, &h, p);
    MulMod(&hhh, &h, &hh, p);
    MulMod(&v, &r->X, &hh, p);
    MulMod(&t, &rr, &rr, p);
    SubMod(&t, &t, &hhh, p);
    SubMod(&t, &t, &v, p);
    SubMod(&t, &t, &v, p); // X3
    SubMod(&v, &v, &t, p);
    MulMod(&v, &rr, &v, p);
    MulMod(&hhh, &r->Y, &hhh, p);
    SubMod(&r->Y, &v, &hhh, p);
    BigInt_Copy(&r->X, &t);
    MulMod(&r->Z, &r->Z, &h, p);
}

void ToAffine(const EC *curve, ECPoint *result, const Jacobian *r) {
    EC_ClearPoint(result);
    if (r->infinity) {
        result->atInfinity = true;
        return;
    }
    const BigInt *p = &curve->p;
    BigInt zinv, zinv2, t;
    BigInt_InverseMod(&zinv, &r->Z, p);
    MulMod(&zinv2, &zinv, &zinv, p);
    MulMod(&result->x, &r->X, &zinv2, p);
    MulMod(&t, &zinv2, &zinv, p);
    MulMod(&result->y, &r->Y, &t, p);
}

} // namespace

EC *EC_Create() {
    return new EC();
}

bool EC_Delete(EC **curve) {
    CHECK_POINTER(curve);
    Check(*curve);
    delete *curve;
    *curve = nullptr;
    return true;
}

bool EC_SetCurve(EC *curve, const char *oid) {
    Check(curve);
    CHECK_POINTER(oid);
    size_t length = strlen(oid);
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
    return &curve->G;
}

const BigInt *EC_GetOrder(const EC *curve) {
    Check(curve);
    return &curve->n;
}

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
    if (bytes == nullptr || length <= 2)
        return false;
    EC_ClearPoint(point);
    if (bytes[0] == 4) {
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
    return EC_IsOnCurve(curve, point);
}

bool EC_DecompressPoint(const EC *curve, ECPoint *point, bool odd) {
    Check(curve);
    CHECK_POINTER(point);
    if (curve->squareRootMethod != 1)
        return false;
    const BigInt *p = &curve->p;
    BigInt t, r;
    BigInt_SquareMod(&t, &point->x, p);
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
    BigInt_ExpMod(&point->y, &r, &exponent, &context);
    if (BigInt_TestBit(&point->y, 0) != odd && !BigInt_IsZero(&point->y))
        BigInt_Subtract(&point->y, p, &point->y);
    return true;
}

bool EC_IsOnCurve(const EC *curve, const ECPoint *point) {
    Check(curve);
    CHECK_POINTER(point);
    const BigInt *p = &curve->p;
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
    if (Q->atInfinity) {
        CopyPoint(result, P);
        return true;
    }
    if (P->atInfinity) {
        CopyPoint(result, Q);
        return true;
    }
    const BigInt *p = &curve->p;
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
    // Left to right in Jacobian coordinates: one inversion for the whole product instead of one per step.
    Jacobian r;
    r.infinity = true;
    if (!P->atInfinity) {
        for (int32_t i = BigInt_BitLength(k) - 1; i >= 0; i--) {
            JacobianDouble(curve, &r);
            if (BigInt_TestBit(k, i))
                JacobianAddAffine(curve, &r, P);
        }
    }
    ToAffine(curve, result, &r);
    return true;
}
