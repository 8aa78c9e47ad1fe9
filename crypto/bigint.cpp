// Multi-precision integers for public-key verification: sign-magnitude limbs, Comba products on 64-bit words,
// word-wise long division, binary inversion, and sliding-window exponentiation with word-wise Montgomery products.
#include "crypto/bigint.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/check.h"
#include "core/random.h"

namespace {

void Check(const BigInt *x) {
    CHECK_POINTER(x);
    CHECK_TAG(x, BIGINT_CLASS_ID, x->classId);
}

void Check(const Montgomery *x) {
    CHECK_POINTER(x);
    CHECK_TAG(x, MONTGOMERY_CLASS_ID, x->classId);
}

// Makes room for n limbs; limbs from the length up to n - 1 read as zero afterwards.
void Reserve(BigInt *x, int32_t n) {
    if (n > x->capacity) {
        int32_t capacity = (n + 63) / 64 * 64;
        uint32_t *limbs = (uint32_t *)calloc((size_t)capacity + 1, sizeof(uint32_t));
        CHECK_POINTER(limbs);
        if (x->length > 0)
            memcpy(limbs, x->limbs, (size_t)x->length * sizeof(uint32_t));
        free(x->limbs);
        x->limbs = limbs;
        x->capacity = capacity;
    } else if (n > x->length) {
        memset(x->limbs + x->length, 0, (size_t)(n - x->length) * sizeof(uint32_t));
    }
}

void Normalise(BigInt *x) {
    while (x->length > 0 && x->limbs[x->length - 1] == 0)
        x->length--;
    if (x->length == 0)
        x->negative = false;
}

int CompareMagnitude(const BigInt *a, const BigInt *b) {
    if (a->length != b->length)
        return a->length < b->length ? -1 : 1;
    for (int32_t i = a->length - 1; i >= 0; i--)
        if (a->limbs[i] != b->limbs[i])
            return a->limbs[i] < b->limbs[i] ? -1 : 1;
    return 0;
}

// result = |a| + |b| (sign left to the caller).
void AddMagnitude(BigInt *result, const BigInt *a, const BigInt *b) {
    if (a->length < b->length) {
        const BigInt *t = a;
        a = b;
        b = t;
    }
    int32_t la = a->length, lb = b->length;
    Reserve(result, la + 1);
    uint64_t carry = 0;
    int32_t i = 0;
    for (; i < lb; i++) {
        carry += (uint64_t)a->limbs[i] + b->limbs[i];
        result->limbs[i] = (uint32_t)carry;
        carry >>= 32;
    }
    for (; i < la; i++) {
        carry += a->limbs[i];
        result->limbs[i] = (uint32_t)carry;
        carry >>= 32;
    }
    result->limbs[la] = (uint32_t)carry;
    result->length = la + 1;
}

// result = |a| - |b| with |a| >= |b|.
void SubtractMagnitude(BigInt *result, const BigInt *a, const BigInt *b) {
    int32_t la = a->length, lb = b->length;
    Reserve(result, la);
    int64_t borrow = 0;
    int32_t i = 0;
    for (; i < lb; i++) {
        int64_t d = (int64_t)a->limbs[i] - b->limbs[i] - borrow;
        borrow = d < 0;
        result->limbs[i] = (uint32_t)d;
    }
    for (; i < la; i++) {
        int64_t d = (int64_t)a->limbs[i] - borrow;
        borrow = d < 0;
        result->limbs[i] = (uint32_t)d;
    }
    result->length = la;
}

// Signed sum of a and (b with its sign flipped when flip is set).
void AddSigned(BigInt *result, const BigInt *a, const BigInt *b, bool flip) {
    bool bNegative = b->negative != flip && b->length > 0;
    if (a->negative == bNegative) {
        bool negative = a->negative;
        AddMagnitude(result, a, b);
        result->negative = negative;
    } else if (CompareMagnitude(a, b) >= 0) {
        bool negative = a->negative;
        SubtractMagnitude(result, a, b);
        result->negative = negative;
    } else {
        SubtractMagnitude(result, b, a);
        result->negative = bNegative;
    }
    Normalise(result);
}

typedef unsigned __int128 U128;

uint64_t Word(const uint32_t *limbs, int32_t i) {
    return (uint64_t)limbs[2 * i] | (uint64_t)limbs[2 * i + 1] << 32;
}

// Column-wise product of the two limb arrays (both padded to the even count l) into 2l limbs of out.
void Comba(uint32_t *out, const uint32_t *x, const uint32_t *y, int32_t l, bool square) {
    int32_t w = l / 2;
    uint64_t lo = 0, hi = 0, carry = 0;
    for (int32_t col = 0; col < 2 * w - 1; col++) {
        int32_t from = col < w ? 0 : col - w + 1;
        int32_t to = col < w ? col : w - 1;
        if (square) {
            uint64_t dlo = 0, dhi = 0, dcarry = 0;
            for (int32_t j = from, i2 = to; j < i2; j++, i2--) {
                U128 p = (U128)Word(x, j) * Word(x, i2);
                U128 s = (U128)dlo + (uint64_t)p;
                dlo = (uint64_t)s;
                s = (U128)dhi + (uint64_t)(p >> 64) + (uint64_t)(s >> 64);
                dhi = (uint64_t)s;
                dcarry += (uint64_t)(s >> 64);
            }
            // Each cross product counts twice.
            dcarry = dcarry << 1 | dhi >> 63;
            dhi = dhi << 1 | dlo >> 63;
            dlo <<= 1;
            if ((col & 1) == 0) {
                U128 p = (U128)Word(x, col / 2) * Word(x, col / 2);
                U128 s = (U128)dlo + (uint64_t)p;
                dlo = (uint64_t)s;
                s = (U128)dhi + (uint64_t)(p >> 64) + (uint64_t)(s >> 64);
                dhi = (uint64_t)s;
                dcarry += (uint64_t)(s >> 64);
            }
            U128 s = (U128)lo + dlo;
            lo = (uint64_t)s;
            s = (U128)hi + dhi + (uint64_t)(s >> 64);
            hi = (uint64_t)s;
            carry += dcarry + (uint64_t)(s >> 64);
        } else {
            for (int32_t j = from; j <= to; j++) {
                U128 p = (U128)Word(x, j) * Word(y, col - j);
                U128 s = (U128)lo + (uint64_t)p;
                lo = (uint64_t)s;
                s = (U128)hi + (uint64_t)(p >> 64) + (uint64_t)(s >> 64);
                hi = (uint64_t)s;
                carry += (uint64_t)(s >> 64);
            }
        }
        out[2 * col] = (uint32_t)lo;
        out[2 * col + 1] = (uint32_t)(lo >> 32);
        lo = hi;
        hi = carry;
        carry = 0;
    }
    out[4 * w - 2] = (uint32_t)lo;
    out[4 * w - 1] = (uint32_t)(lo >> 32);
}

// result = a * b (result may not be a or b).
void Multiply(BigInt *result, const BigInt *a, const BigInt *b) {
    if (a->length == 0 || b->length == 0) {
        BigInt_SetZero(result);
        return;
    }
    int32_t l = a->length > b->length ? a->length : b->length;
    l += l & 1;
    Reserve(const_cast<BigInt *>(a), l);
    Reserve(const_cast<BigInt *>(b), l);
    Reserve(result, 2 * l);
    Comba(result->limbs, a->limbs, b->limbs, l, a == b);
    result->length = 2 * l;
    result->negative = a->negative != b->negative;
    Normalise(result);
}

// x = x mod 2^bits for non-negative x.
void Truncate(BigInt *x, int32_t bits) {
    int32_t limbs = (bits + 31) / 32;
    if (x->length > limbs)
        x->length = limbs;
    if (x->length == limbs && (bits & 31) != 0)
        x->limbs[limbs - 1] &= (1u << (bits & 31)) - 1;
    Normalise(x);
}

// x = x / 2 mod m for odd m and 0 <= x < m.
void HalveMod(BigInt *x, const BigInt *m) {
    if (BigInt_TestBit(x, 0))
        AddSigned(x, x, m, false);
    BigInt_ShiftRight(x, x, 1);
}

// Word-wise Montgomery arithmetic for BigInt_ExpMod and the curve fields, on 64-bit words with R = 2^(64 w) for a
// modulus of w words. Every value stays fully reduced (below n), so the results are those of the plain definition.

// out = r + top 2^(64 w), less n when that is at least n: a Montgomery product below 2n brought below n. The count is
// a run-time int32_t or a compile-time constant.
template <class Count> void SubtractOnce(uint64_t *out, const uint64_t *r, uint64_t top, const uint64_t *n, Count w) {
    bool subtract = top != 0;
    if (!subtract) {
        int32_t i = w - 1;
        while (i > 0 && r[i] == n[i])
            i--;
        subtract = r[i] >= n[i];
    }
    uint64_t borrow = 0;
    for (int32_t i = 0; i < w; i++) {
        uint64_t v = r[i];
        if (subtract) {
            U128 d = (U128)v - n[i] - borrow;
            v = (uint64_t)d;
            borrow = (uint64_t)(d >> 64) & 1;
        }
        out[i] = v;
    }
}

// (a2 a1 a0) += x * y.
inline void MultiplyAccumulate(uint64_t &a0, uint64_t &a1, uint64_t &a2, uint64_t x, uint64_t y) {
    U128 p = (U128)x * y;
    U128 s = ((U128)a1 << 64 | a0) + p;
    a2 += s < p;
    a0 = (uint64_t)s;
    a1 = (uint64_t)(s >> 64);
}

// out = a * b * R^-1 mod n, column by column with the reduction folded into each column, so that the whole sum runs
// through a three-word accumulator the compiler keeps in registers; m and r hold w words each. The count is a run-time
// int32_t, or a compile-time constant that unrolls the loops for the small fields of the curves.
template <class Count>
void ColumnMontgomeryProduct(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *n, Count w,
                             uint64_t factor, uint64_t *m, uint64_t *r) {
    uint64_t a0 = 0, a1 = 0, a2 = 0;
    for (int32_t i = 0; i < w; i++) {
        for (int32_t j = 0; j < i; j++) {
            MultiplyAccumulate(a0, a1, a2, a[j], b[i - j]);
            MultiplyAccumulate(a0, a1, a2, m[j], n[i - j]);
        }
        MultiplyAccumulate(a0, a1, a2, a[i], b[0]);
        // The multiple of n that clears this column's low word, which the shift by one word then drops.
        m[i] = a0 * factor;
        MultiplyAccumulate(a0, a1, a2, m[i], n[0]);
        a0 = a1;
        a1 = a2;
        a2 = 0;
    }
    for (int32_t i = w; i < 2 * w; i++) {
        for (int32_t j = i - w + 1; j < w; j++) {
            MultiplyAccumulate(a0, a1, a2, a[j], b[i - j]);
            MultiplyAccumulate(a0, a1, a2, m[j], n[i - j]);
        }
        r[i - w] = a0;
        a0 = a1;
        a1 = a2;
        a2 = 0;
    }
    SubtractOnce(out, r, a0, n, w);
}

// The product for a fixed word count, its working words on the stack.
template <int32_t W>
void FixedMontgomeryProduct(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *n, uint64_t factor,
                            uint64_t *) {
    uint64_t m[W], r[W];
    ColumnMontgomeryProduct(out, a, b, n, std::integral_constant<int32_t, W>(), factor, m, r);
}

// Products for moduli up to 576 bits (every curve field), by word count.
constexpr void (*kFixedProducts[])(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *, uint64_t,
                                   uint64_t *) = {
    nullptr,
    FixedMontgomeryProduct<1>,
    FixedMontgomeryProduct<2>,
    FixedMontgomeryProduct<3>,
    FixedMontgomeryProduct<4>,
    FixedMontgomeryProduct<5>,
    FixedMontgomeryProduct<6>,
    FixedMontgomeryProduct<7>,
    FixedMontgomeryProduct<8>,
    FixedMontgomeryProduct<9>,
};
constexpr int32_t kFixedWords = (int32_t)(sizeof(kFixedProducts) / sizeof(kFixedProducts[0])) - 1;

// The words of |x| into w words (x below 2^(64 w)).
void LoadWords(uint64_t *words, const BigInt *x, int32_t w) {
    for (int32_t i = 0; i < w; i++)
        words[i] = (2 * i < x->length ? x->limbs[2 * i] : 0) |
                   (uint64_t)(2 * i + 1 < x->length ? x->limbs[2 * i + 1] : 0) << 32;
}

void StoreWords(BigInt *x, const uint64_t *words, int32_t w) {
    Reserve(x, 2 * w);
    for (int32_t i = 0; i < w; i++) {
        x->limbs[2 * i] = (uint32_t)words[i];
        x->limbs[2 * i + 1] = (uint32_t)(words[i] >> 32);
    }
    x->length = 2 * w;
    x->negative = false;
    Normalise(x);
}

// Bits per window of the left-to-right sliding-window exponentiation, from the exponent's length: a short public
// exponent gains nothing from a table.
int32_t WindowBits(int32_t exponentBits) {
    if (exponentBits >= 512)
        return 5;
    if (exponentBits >= 128)
        return 4;
    if (exponentBits >= 24)
        return 3;
    return 1;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

BigInt::~BigInt() {
    free(limbs);
}

bool BigInt_SetZero(BigInt *x) {
    Check(x);
    x->length = 0;
    x->negative = false;
    return true;
}

bool BigInt_SetInt(BigInt *x, uint32_t value) {
    Check(x);
    x->negative = false;
    x->length = 0;
    if (value != 0) {
        Reserve(x, 1);
        x->limbs[0] = value;
        x->length = 1;
    }
    return true;
}

bool BigInt_Copy(BigInt *destination, const BigInt *source) {
    Check(destination);
    Check(source);
    if (destination == source)
        return true;
    destination->length = 0;
    Reserve(destination, source->length);
    if (source->length > 0)
        memcpy(destination->limbs, source->limbs, (size_t)source->length * sizeof(uint32_t));
    destination->length = source->length;
    destination->negative = source->negative;
    return true;
}

bool BigInt_IsZero(const BigInt *x) {
    Check(x);
    return x->length == 0;
}

int BigInt_Sign(const BigInt *x) {
    Check(x);
    if (x->negative)
        return -1;
    return x->length > 0 ? 1 : 0;
}

int BigInt_Compare(const BigInt *a, const BigInt *b) {
    Check(a);
    Check(b);
    CHECK_ASSERT(!a->negative && !b->negative, "Arguments for comparison must not be negative!");
    return CompareMagnitude(a, b);
}

bool BigInt_Equal(const BigInt *a, const BigInt *b) {
    Check(a);
    Check(b);
    return CompareMagnitude(a, b) == 0;
}

int32_t BigInt_BitLength(const BigInt *x) {
    Check(x);
    if (x->length == 0)
        return 0;
    static constexpr auto kByteBits = [] {
        struct Table {
            uint8_t bits[256];
        } table{};
        for (int i = 1; i < 256; i++)
            table.bits[i] = (uint8_t)(table.bits[i / 2] + 1);
        return table;
    }();
    uint32_t top = x->limbs[x->length - 1];
    int32_t shift = top >> 24 ? 24 : top >> 16 ? 16 : top >> 8 ? 8 : 0;
    return 32 * (x->length - 1) + shift + kByteBits.bits[top >> shift];
}

int32_t BigInt_ByteLength(const BigInt *x) {
    return (BigInt_BitLength(x) + 7) / 8;
}

bool BigInt_TestBit(const BigInt *x, int32_t index) {
    Check(x);
    if (index < 0 || index / 32 >= x->length)
        return false;
    return (x->limbs[index / 32] >> (index % 32)) & 1;
}

bool BigInt_Add(BigInt *result, const BigInt *a, const BigInt *b) {
    Check(result);
    Check(a);
    Check(b);
    AddSigned(result, a, b, false);
    return true;
}

bool BigInt_Subtract(BigInt *result, const BigInt *a, const BigInt *b) {
    Check(result);
    Check(a);
    Check(b);
    AddSigned(result, a, b, true);
    return true;
}

bool BigInt_ShiftLeft(BigInt *result, const BigInt *a, int32_t count) {
    Check(result);
    Check(a);
    if (a->length == 0 || count <= 0)
        return BigInt_Copy(result, a);
    int32_t words = count / 32, bits = count % 32, la = a->length;
    bool negative = a->negative;
    Reserve(result, la + words + 1);
    result->limbs[la + words] = 0;
    for (int32_t i = la - 1; i >= 0; i--) {
        uint32_t limb = a->limbs[i];
        if (bits) {
            result->limbs[i + words + 1] |= limb >> (32 - bits);
            result->limbs[i + words] = limb << bits;
        } else {
            result->limbs[i + words] = limb;
        }
    }
    for (int32_t i = 0; i < words; i++)
        result->limbs[i] = 0;
    result->length = la + words + 1;
    result->negative = negative;
    Normalise(result);
    return true;
}

bool BigInt_ShiftRight(BigInt *result, const BigInt *a, int32_t count) {
    Check(result);
    Check(a);
    if (count <= 0)
        return BigInt_Copy(result, a);
    int32_t words = count / 32, bits = count % 32, la = a->length;
    if (words >= la)
        return BigInt_SetZero(result);
    bool negative = a->negative;
    int32_t length = la - words;
    Reserve(result, length);
    for (int32_t i = 0; i < length; i++) {
        uint32_t limb = a->limbs[i + words];
        if (bits) {
            limb >>= bits;
            if (i + words + 1 < la)
                limb |= a->limbs[i + words + 1] << (32 - bits);
        }
        result->limbs[i] = limb;
    }
    result->length = length;
    result->negative = negative;
    Normalise(result);
    return true;
}

bool BigInt_Mod(BigInt *result, const BigInt *a, const BigInt *m) {
    Check(result);
    Check(a);
    Check(m);
    CHECK_ASSERT(!BigInt_IsZero(m), "Modulo must not be zero!");
    CHECK_ASSERT(!a->negative, "Argument must be zero or positive!");
    if (CompareMagnitude(a, m) < 0)
        return BigInt_Copy(result, a);
    if (m->length == 1) {
        uint64_t r = 0;
        for (int32_t i = a->length - 1; i >= 0; i--)
            r = (r << 32 | a->limbs[i]) % m->limbs[0];
        return BigInt_SetInt(result, (uint32_t)r);
    }
    // Word-wise long division (Knuth's algorithm D), keeping only the remainder: the same result as reducing bit
    // by bit, at a fraction of the cost.
    int32_t shift = 32 - (BigInt_BitLength(m) - 32 * (m->length - 1));
    // Per-thread scratch: reduction runs in every modular product, and allocating here each time dominated.
    thread_local BigInt u, v;
    BigInt_ShiftLeft(&u, a, shift);
    BigInt_ShiftLeft(&v, m, shift);
    u.negative = v.negative = false;
    int32_t n = v.length;
    int32_t top_index = a->length; // the shifted dividend fits in limbs 0..a->length
    Reserve(&u, top_index + 1);
    uint64_t top = v.limbs[n - 1], next = v.limbs[n - 2];
    for (int32_t j = top_index - n; j >= 0; j--) {
        uint64_t numerator = (uint64_t)u.limbs[j + n] << 32 | u.limbs[j + n - 1];
        uint64_t qhat = numerator / top, rhat = numerator % top;
        while (qhat > 0xFFFFFFFFull || (U128)qhat * next > (U128)(rhat << 32 | u.limbs[j + n - 2])) {
            qhat--;
            rhat += top;
            if (rhat > 0xFFFFFFFFull)
                break;
        }
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (int32_t i = 0; i < n; i++) {
            uint64_t product = qhat * v.limbs[i] + carry;
            carry = product >> 32;
            int64_t d = (int64_t)u.limbs[i + j] - (int64_t)(uint32_t)product - borrow;
            u.limbs[i + j] = (uint32_t)d;
            borrow = d < 0;
        }
        int64_t d = (int64_t)u.limbs[j + n] - (int64_t)carry - borrow;
        u.limbs[j + n] = (uint32_t)d;
        if (d < 0) {
            // qhat was one too large: add the divisor back.
            uint64_t c = 0;
            for (int32_t i = 0; i < n; i++) {
                c += (uint64_t)u.limbs[i + j] + v.limbs[i];
                u.limbs[i + j] = (uint32_t)c;
                c >>= 32;
            }
            u.limbs[j + n] += (uint32_t)c;
        }
    }
    u.length = n;
    Normalise(&u);
    return BigInt_ShiftRight(result, &u, shift);
}

bool BigInt_MultiplyMod(BigInt *result, const BigInt *a, const BigInt *b, const BigInt *m) {
    Check(result);
    Check(a);
    Check(b);
    Check(m);
    thread_local BigInt product;
    Multiply(&product, a, b);
    return BigInt_Mod(result, &product, m);
}

bool BigInt_SquareMod(BigInt *result, const BigInt *a, const BigInt *m) {
    return BigInt_MultiplyMod(result, a, a, m);
}

bool BigInt_InverseMod(BigInt *result, const BigInt *a, const BigInt *m) {
    Check(result);
    Check(a);
    Check(m);
    CHECK_ASSERT(!BigInt_IsZero(a), "Argument must not be zero!");
    BigInt u, v, x1, x2;
    BigInt_Copy(&u, a);
    BigInt_Copy(&v, m);
    BigInt_SetInt(&x1, 1);
    BigInt_SetZero(&x2);
    while (!BigInt_Equal(&u, &v)) {
        if (!BigInt_TestBit(&u, 0)) {
            BigInt_ShiftRight(&u, &u, 1);
            HalveMod(&x1, m);
        } else if (!BigInt_TestBit(&v, 0)) {
            BigInt_ShiftRight(&v, &v, 1);
            HalveMod(&x2, m);
        } else if (CompareMagnitude(&u, &v) <= 0) {
            SubtractMagnitude(&v, &v, &u);
            Normalise(&v);
            BigInt_ShiftRight(&v, &v, 1);
            if (CompareMagnitude(&x2, &x1) < 0)
                AddSigned(&x2, &x2, m, false);
            AddSigned(&x2, &x2, &x1, true);
            HalveMod(&x2, m);
        } else {
            SubtractMagnitude(&u, &u, &v);
            Normalise(&u);
            BigInt_ShiftRight(&u, &u, 1);
            if (CompareMagnitude(&x1, &x2) < 0)
                AddSigned(&x1, &x1, m, false);
            AddSigned(&x1, &x1, &x2, true);
            HalveMod(&x1, m);
        }
    }
    return BigInt_Copy(result, &x1);
}

bool Montgomery_Init(Montgomery *context, const BigInt *n) {
    Check(context);
    Check(n);
    // The set-up needs gcd(R, n) = 1; refuse what would never finish.
    if (n->negative || !BigInt_TestBit(n, 0) || BigInt_BitLength(n) < 2)
        return false;
    int32_t k = BigInt_BitLength(n) + 1;
    context->k = k;
    BigInt_Copy(&context->n, n);
    BigInt one;
    BigInt_SetInt(&one, 1);
    BigInt_ShiftLeft(&context->R, &one, k);
    BigInt_Subtract(&context->mask, &context->R, &one);

    // x = n^-1 mod 2^k by Newton's iteration, which doubles the correct low bits each round (n * n == 1 mod 8).
    BigInt x, t, two;
    BigInt_Copy(&x, n);
    Truncate(&x, 3);
    BigInt_SetInt(&two, 2);
    for (int32_t bits = 3; bits < k; bits *= 2) {
        int32_t next = bits * 2 < k ? bits * 2 : k;
        BigInt nx;
        Multiply(&nx, n, &x);
        Truncate(&nx, next);
        BigInt_ShiftLeft(&t, &two, 0);
        // t = 2 - n*x mod 2^next, kept non-negative by adding 2^next
        BigInt r;
        BigInt_ShiftLeft(&r, &one, next);
        AddSigned(&t, &t, &r, false);
        AddSigned(&t, &t, &nx, true);
        Truncate(&t, next);
        BigInt p;
        Multiply(&p, &x, &t);
        Truncate(&p, next);
        BigInt_Copy(&x, &p);
    }
    Truncate(&x, k);
    // n' = R - x; then n * n' + 1 = R * C with C the inverse of R modulo n.
    BigInt_Subtract(&context->nPrime, &context->R, &x);
    Truncate(&context->nPrime, k);
    Multiply(&t, n, &context->nPrime);
    AddSigned(&t, &t, &one, false);
    BigInt_ShiftRight(&t, &t, k);
    BigInt_Mod(&context->rInverse, &t, n);
    return true;
}

int32_t Montgomery_ByteLength(const Montgomery *context) {
    Check(context);
    return BigInt_ByteLength(&context->n);
}

uint64_t BigInt_MontgomeryFactor(uint64_t n0) {
    // Newton's iteration doubles the correct low bits of n0^-1 each round, starting from three (n0 * n0 == 1 mod 8).
    uint64_t x = n0;
    for (int i = 0; i < 5; i++)
        x *= 2 - n0 * x;
    return 0 - x;
}

bool BigInt_MontgomeryWords(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *n, int32_t w,
                            uint64_t factor, uint64_t *scratch) {
    if (w >= 1 && w <= kFixedWords)
        kFixedProducts[w](out, a, b, n, factor, scratch);
    else
        ColumnMontgomeryProduct(out, a, b, n, w, factor, scratch, scratch + w);
    return true;
}

bool BigInt_ExpMod(BigInt *result, const BigInt *base, const BigInt *exponent, const Montgomery *context) {
    Check(result);
    Check(base);
    Check(exponent);
    Check(context);
    const BigInt *n = &context->n;
    const int32_t w = (n->length + 1) / 2;
    // R^2 mod n, kept per thread for the last modulus: a key verifies many signatures, and the division that makes it
    // would otherwise cost as much as a short exponent's whole exponentiation.
    thread_local BigInt lastModulus, rSquared;
    if (BigInt_IsZero(&lastModulus) || !BigInt_Equal(&lastModulus, n)) {
        BigInt one;
        BigInt_SetInt(&one, 1);
        BigInt_ShiftLeft(&rSquared, &one, 128 * w);
        BigInt_Mod(&rSquared, &rSquared, n);
        BigInt_Copy(&lastModulus, n);
    }
    thread_local BigInt reduced;
    BigInt_Copy(&reduced, base);
    reduced.negative = false;
    BigInt_Mod(&reduced, &reduced, n);

    const int32_t bits = BigInt_BitLength(exponent);
    const int32_t window = WindowBits(bits);
    const int32_t powers = 1 << (window - 1);
    // Per-thread scratch, grown once: the modulus, a double-width product, the accumulator and the odd powers
    // base^1, base^3, ... base^(2 powers - 1).
    thread_local std::vector<uint64_t> scratch;
    scratch.resize((size_t)w * (4 + powers));
    uint64_t *nWords = scratch.data(), *t = nWords + w, *acc = t + 2 * w, *table = acc + w;
    LoadWords(nWords, n, w);
    const uint64_t n0 = BigInt_MontgomeryFactor(nWords[0]);
    // The base in Montgomery form: (|base| mod n) * R^2 * R^-1.
    LoadWords(acc, &rSquared, w);
    LoadWords(table, &reduced, w);
    BigInt_MontgomeryWords(table, table, acc, nWords, w, n0, t);
    if (powers > 1) {
        BigInt_MontgomeryWords(acc, table, table, nWords, w, n0, t); // base^2
        for (int32_t i = 1; i < powers; i++)
            BigInt_MontgomeryWords(table + (size_t)i * w, table + (size_t)(i - 1) * w, acc, nWords, w, n0, t);
    }

    bool one = true; // the accumulator is still 1 (in Montgomery form), so squaring it is skipped
    for (int32_t i = bits - 1; i >= 0;) {
        if (!BigInt_TestBit(exponent, i)) {
            if (!one)
                BigInt_MontgomeryWords(acc, acc, acc, nWords, w, n0, t);
            i--;
            continue;
        }
        // The longest window from bit i down that ends in a set bit.
        int32_t low = i - window + 1 > 0 ? i - window + 1 : 0;
        while (!BigInt_TestBit(exponent, low))
            low++;
        int32_t value = 0;
        for (int32_t j = i; j >= low; j--)
            value = value << 1 | (BigInt_TestBit(exponent, j) ? 1 : 0);
        const uint64_t *power = table + (size_t)(value >> 1) * w;
        if (one) {
            memcpy(acc, power, (size_t)w * sizeof(uint64_t));
            one = false;
        } else {
            for (int32_t j = i; j >= low; j--)
                BigInt_MontgomeryWords(acc, acc, acc, nWords, w, n0, t);
            BigInt_MontgomeryWords(acc, acc, power, nWords, w, n0, t);
        }
        i = low - 1;
    }
    if (one)
        return BigInt_SetInt(result, 1); // n >= 3, so 1 is reduced
    // Out of Montgomery form: acc * 1 * R^-1.
    uint64_t *unit = table;
    memset(unit, 0, (size_t)w * sizeof(uint64_t));
    unit[0] = 1;
    BigInt_MontgomeryWords(acc, acc, unit, nWords, w, n0, t);
    StoreWords(result, acc, w);
    return true;
}

bool BigInt_Random(BigInt *result, const BigInt *n) {
    Check(result);
    Check(n);
    int32_t limbs = n->length;
    for (int attempt = 0; attempt < 16; attempt++) {
        Reserve(result, limbs);
        result->length = limbs;
        result->negative = false;
        if (limbs > 0)
            Core_FillRandom(result->limbs, (size_t)limbs * sizeof(uint32_t));
        Normalise(result);
        if (!BigInt_IsZero(n))
            BigInt_Mod(result, result, n);
        else
            BigInt_SetZero(result);
        if (!BigInt_IsZero(result))
            return true;
    }
    return false;
}

bool BigInt_FromBytes(BigInt *x, const uint8_t *bytes, size_t count) {
    Check(x);
    x->length = 0;
    x->negative = false;
    if (count == 0)
        return true;
    CHECK_POINTER(bytes);
    int32_t limbs = (int32_t)((count + 3) / 4);
    Reserve(x, limbs);
    for (size_t i = 0; i < count; i++)
        x->limbs[i / 4] |= (uint32_t)bytes[count - 1 - i] << (8 * (i % 4));
    x->length = limbs;
    Normalise(x);
    return true;
}

bool BigInt_ToBytes(const BigInt *x, uint8_t *buffer, size_t capacity, size_t *count) {
    Check(x);
    CHECK_POINTER(count);
    *count = 0;
    size_t length = (size_t)BigInt_ByteLength(x);
    if (length > capacity)
        return false;
    for (size_t i = 0; i < length; i++)
        buffer[length - 1 - i] = (uint8_t)(x->limbs[i / 4] >> (8 * (i % 4)));
    *count = length;
    return true;
}

bool BigInt_ToBytesPadded(const BigInt *x, uint8_t *buffer, size_t width) {
    Check(x);
    size_t length = (size_t)BigInt_ByteLength(x);
    if (length > width)
        return false;
    if (width == 0)
        return true;
    memset(buffer, 0, width - length);
    size_t count = 0;
    return BigInt_ToBytes(x, buffer + (width - length), length, &count);
}

bool BigInt_FromHex(BigInt *x, const char *text) {
    Check(x);
    CHECK_POINTER(text);
    if (*text == 0)
        return false;
    bool negative = *text == '-';
    if (negative)
        text++;
    size_t digits = 0;
    while (HexValue(text[digits]) >= 0)
        digits++;
    x->length = 0;
    int32_t limbs = (int32_t)((digits + 7) / 8);
    Reserve(x, limbs);
    for (size_t i = 0; i < digits; i++)
        x->limbs[i / 8] |= (uint32_t)HexValue(text[digits - 1 - i]) << (4 * (i % 8));
    x->length = limbs;
    x->negative = negative;
    Normalise(x);
    return true;
}

std::string BigInt_ToHex(const BigInt *x) {
    Check(x);
    static const char kDigits[] = "0123456789ABCDEF";
    size_t length = (size_t)BigInt_ByteLength(x);
    std::string text;
    text.reserve(2 * length);
    for (size_t i = length; i-- > 0;) {
        uint8_t byte = (uint8_t)(x->limbs[i / 4] >> (8 * (i % 4)));
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}
