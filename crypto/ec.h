// Named prime curves of SEC 2 and their affine point arithmetic: decoding and checking public points, addition and
// scalar multiplication for ECDSA verification. Nothing here is constant-time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bigint.h"

constexpr uint32_t EC_CLASS_ID = 0x7d400fbf;

// A point; with atInfinity set it is the neutral element and the coordinates mean nothing.
struct ECPoint {
    BigInt x;
    BigInt y;
    bool atInfinity = false;
};

struct EC {
    uint32_t classId = EC_CLASS_ID;
    char curve[24] = {}; // dotted identifier of the curve last set
    BigInt p;
    BigInt a;
    BigInt b;
    ECPoint G;
    BigInt n;
    int32_t squareRootMethod = 0; // 1 when p = 3 (mod 4); 2 and 3 for the 224-bit curves (no square root)
};

// A new record with no curve.
EC *EC_Create();
// Frees the record the variable holds and clears the variable; true.
bool EC_Delete(EC **curve);
// Selects the curve of the dotted identifier; false for an unknown or over-long identifier (numbers unchanged).
bool EC_SetCurve(EC *curve, const char *oid);
// Empties the identifier and zeroes the numbers; true.
bool EC_Clear(EC *curve);
// The base point, owned by the curve.
const ECPoint *EC_GetGenerator(const EC *curve);
// The order of the base point, owned by the curve.
const BigInt *EC_GetOrder(const EC *curve);
// x = y = 0, finite; true.
bool EC_ClearPoint(ECPoint *point);
// Decodes a SEC 1 encoding (04 x y, or 02/03 x); false when malformed, not decodable or not on the curve.
bool EC_DecodePoint(ECPoint *point, const EC *curve, const uint8_t *bytes, size_t length);
// Sets y from x with the parity asked for; false on a curve without a square-root method.
bool EC_DecompressPoint(const EC *curve, ECPoint *point, bool odd);
// True when 0 < x < p, 0 < y < p and the point satisfies the curve equation.
bool EC_IsOnCurve(const EC *curve, const ECPoint *point);
// result = P + Q; result must differ from P and Q; true.
bool EC_AddPoints(const EC *curve, ECPoint *result, const ECPoint *P, const ECPoint *Q);
// result = |k| * P; result must differ from P; true.
bool EC_Multiply(const EC *curve, ECPoint *result, const ECPoint *P, const BigInt *k);
// result = |k| * P + |l| * Q in one pass; result must differ from P and Q; true.
bool EC_MultiplyAdd(const EC *curve, ECPoint *result, const BigInt *k, const ECPoint *P, const BigInt *l,
                    const ECPoint *Q);
