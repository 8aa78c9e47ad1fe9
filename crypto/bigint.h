// The system's own multi-precision integers: sign-magnitude values on 32-bit limbs for public-key verification,
// with a Montgomery context for modular exponentiation. Nothing here is constant-time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t BIGINT_CLASS_ID = 0x1ca4d8e2;
constexpr uint32_t MONTGOMERY_CLASS_ID = 0xd64069cf;

// A plain value: embedded by value, copied with BigInt_Copy, freed by its destructor.
struct BigInt {
    uint32_t classId = BIGINT_CLASS_ID;
    uint32_t *limbs = nullptr; // least significant first; capacity + 1 limbs allocated
    int32_t capacity = 0;      // a multiple of 64 once allocated
    int32_t length = 0;        // limbs in use; 0 is the value zero
    bool negative = false;

    BigInt() = default;
    ~BigInt();
    BigInt(const BigInt &) = delete;
    BigInt &operator=(const BigInt &) = delete;
};

// What modular exponentiation needs for one odd modulus n > 1.
struct Montgomery {
    uint32_t classId = MONTGOMERY_CLASS_ID;
    int32_t k = 0; // bit length of n plus one
    BigInt n;
    BigInt R;        // 2^k
    BigInt mask;     // R - 1
    BigInt rInverse; // R^-1 mod n
    BigInt nPrime;   // n * nPrime == -1 (mod R)
};

// x = 0; true.
bool BigInt_SetZero(BigInt *x);
// x = value; true.
bool BigInt_SetInt(BigInt *x, uint32_t value);
// destination = source, sign included; true.
bool BigInt_Copy(BigInt *destination, const BigInt *source);
// True when x is zero.
bool BigInt_IsZero(const BigInt *x);
// -1 for a negative value, 1 for a positive one, 0 for zero.
int BigInt_Sign(const BigInt *x);
// Sign of a - b for non-negative a and b; a negative argument stops the program.
int BigInt_Compare(const BigInt *a, const BigInt *b);
// True when the magnitudes are equal (the sign is not compared).
bool BigInt_Equal(const BigInt *a, const BigInt *b);
// Number of significant bits; 0 for zero.
int32_t BigInt_BitLength(const BigInt *x);
// (bit length + 7) / 8.
int32_t BigInt_ByteLength(const BigInt *x);
// The value of bit index; false for a negative index or one beyond the limbs.
bool BigInt_TestBit(const BigInt *x, int32_t index);
// result = a + b; true.
bool BigInt_Add(BigInt *result, const BigInt *a, const BigInt *b);
// result = a - b; true.
bool BigInt_Subtract(BigInt *result, const BigInt *a, const BigInt *b);
// result = a * 2^count, sign of a; true.
bool BigInt_ShiftLeft(BigInt *result, const BigInt *a, int32_t count);
// result = |a| / 2^count rounded down, sign of a (zero when nothing remains); true.
bool BigInt_ShiftRight(BigInt *result, const BigInt *a, int32_t count);
// result = a mod m for a >= 0 and m != 0 (otherwise fatal); result may be a but not m; true.
bool BigInt_Mod(BigInt *result, const BigInt *a, const BigInt *m);
// result = a * b mod m; result must differ from a and b; true.
bool BigInt_MultiplyMod(BigInt *result, const BigInt *a, const BigInt *b, const BigInt *m);
// result = a^2 mod m; result must differ from a; true.
bool BigInt_SquareMod(BigInt *result, const BigInt *a, const BigInt *m);
// result = a^-1 mod m for odd m and gcd(a, m) = 1; a = 0 stops the program; true.
bool BigInt_InverseMod(BigInt *result, const BigInt *a, const BigInt *m);
// Fills the context for the modulus n; false (context untouched) unless n is odd and at least 3.
bool Montgomery_Init(Montgomery *context, const BigInt *n);
// Byte length of the context's modulus.
int32_t Montgomery_ByteLength(const Montgomery *context);
// result = base^|exponent| mod n of the context, in 0..n-1; true.
bool BigInt_ExpMod(BigInt *result, const BigInt *base, const BigInt *exponent, const Montgomery *context);
// Montgomery products on bare words, for callers keeping fixed-size numbers (the curve fields): w 64-bit words, least
// significant first, an odd modulus n of w words, R = 2^(64 w).
// -n0^-1 mod 2^64 for the odd low word n0 of a modulus: the factor BigInt_MontgomeryWords takes.
uint64_t BigInt_MontgomeryFactor(uint64_t n0);
// out = a * b * R^-1 mod n for a, b below n; scratch holds 2w words; out may be a or b; true.
bool BigInt_MontgomeryWords(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *n, int32_t w,
                            uint64_t factor, uint64_t *scratch);
// A random non-zero value below n; false when 16 draws all gave zero.
bool BigInt_Random(BigInt *result, const BigInt *n);
// x = the bytes as an unsigned big-endian number; true.
bool BigInt_FromBytes(BigInt *x, const uint8_t *bytes, size_t count);
// Writes the magnitude big-endian in BigInt_ByteLength bytes; false with count 0 when the capacity is too small.
bool BigInt_ToBytes(const BigInt *x, uint8_t *buffer, size_t capacity, size_t *count);
// Writes the magnitude big-endian right-aligned in exactly width bytes; false when it does not fit.
bool BigInt_ToBytesPadded(const BigInt *x, uint8_t *buffer, size_t width);
// x = the hexadecimal text (optional '-', digits up to the first non-digit); false for an empty text (x unchanged).
bool BigInt_FromHex(BigInt *x, const char *text);
// Upper-case hexadecimal digits, two per byte of the magnitude; empty for zero.
std::string BigInt_ToHex(const BigInt *x);
