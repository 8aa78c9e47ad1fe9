// Big integers against a table made by tools/genbigint.py (python's int as the oracle), plus the conversion rules
// and the Montgomery set-up's refusals.
#include "crypto/bigint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks big integer arithmetic against a table of known results, then the conversions, the edges
// of reduction, random values and the assertions on bad arguments. Numbers enter mostly as hex
// text and are compared as hex with the sign put in front. Each table row is run through the
// operation it names, and its result is also sent through bytes and back. A freshly declared
// number is zero, which the assertion tests rely on.
void FromHex(BigInt *x, const std::string &text) {
    ASSERT_TRUE(BigInt_FromHex(x, text.c_str()));
}

// BigInt_ToHex gives the magnitude only, so without the added sign 5 and -5 would compare equal.
std::string Signed(const BigInt *x) {
    return (BigInt_Sign(x) < 0 ? "-" : "") + BigInt_ToHex(x);
}

TEST(BigInt, OracleTable) {
    std::ifstream in(std::string(XJQ_TEST_DATA_DIR) + "/crypto/bigint_cases.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        // A row is an operation, its operands and the expected result, all numbers in hex: "mod 11
        // 5 2" would say that 17 mod 5 is 2.
        std::istringstream fields(line);
        std::string op;
        std::vector<std::string> args;
        fields >> op;
        for (std::string arg; fields >> arg;)
            args.push_back(arg);
        BigInt a, b, m, r;
        FromHex(&a, args[0]);
        // The table's hex is python's; compare in this module's canonical form.
        BigInt want;
        // Reading and writing the expected value again evens out the spelling: "a" becomes "0A".
        FromHex(&want, args.back());
        std::string expected = Signed(&want);
        if (op == "add" || op == "sub") {
            FromHex(&b, args[1]);
            op == "add" ? BigInt_Add(&r, &a, &b) : BigInt_Subtract(&r, &a, &b);
            // The result may also be one of the operands.
            BigInt alias;
            BigInt_Copy(&alias, &a);
            op == "add" ? BigInt_Add(&alias, &alias, &b) : BigInt_Subtract(&alias, &alias, &b);
            EXPECT_EQ(Signed(&alias), expected) << line;
        } else if (op == "shl" || op == "shr") {
            // The shift count is hex like the other operands, so "10" shifts by 16 bits.
            int32_t count = (int32_t)std::stol(args[1], nullptr, 16);
            op == "shl" ? BigInt_ShiftLeft(&r, &a, count) : BigInt_ShiftRight(&r, &a, count);
        } else if (op == "mod") {
            FromHex(&m, args[1]);
            BigInt_Mod(&r, &a, &m);
        } else if (op == "mulmod") {
            FromHex(&b, args[1]);
            FromHex(&m, args[2]);
            BigInt_MultiplyMod(&r, &a, &b, &m);
        } else if (op == "sqrmod") {
            FromHex(&m, args[1]);
            BigInt_SquareMod(&r, &a, &m);
        } else if (op == "inv") {
            FromHex(&m, args[1]);
            BigInt_InverseMod(&r, &a, &m);
        } else if (op == "expmod") {
            FromHex(&b, args[1]);
            FromHex(&m, args[2]);
            Montgomery context;
            // The context needs an odd modulus above 1, so expmod rows must supply one.
            ASSERT_TRUE(Montgomery_Init(&context, &m)) << line;
            BigInt_ExpMod(&r, &a, &b, &context);
        } else {
            FAIL() << "unknown case " << line;
        }
        EXPECT_EQ(Signed(&r), expected) << line;
        // Every value survives the trip through bytes.
        uint8_t bytes[1100];
        size_t count = 0;
        ASSERT_TRUE(BigInt_ToBytes(&r, bytes, sizeof(bytes), &count));
        BigInt back;
        BigInt_FromBytes(&back, bytes, count);
        EXPECT_TRUE(BigInt_Equal(&back, &r)) << line;
        cases++;
    }
    // Keeps an empty or truncated table from passing, since the loop would then check little or
    // nothing.
    EXPECT_GT(cases, 300);
}

TEST(BigInt, Conversions) {
    BigInt x;
    // A null pointer is accepted together with length 0 and gives zero.
    BigInt_FromBytes(&x, nullptr, 0);
    EXPECT_TRUE(BigInt_IsZero(&x));
    // Leading zero bytes do not count: the hex form is "01".
    const uint8_t one[] = {0, 0, 1};
    BigInt_FromBytes(&x, one, 3);
    EXPECT_EQ(BigInt_ToHex(&x), "01");

    uint8_t buffer[4] = {9, 9, 9, 9};
    // Starts at 7 to show that the call writes 0, as zero takes no bytes at all.
    size_t count = 7;
    BigInt_SetZero(&x);
    EXPECT_TRUE(BigInt_ToBytes(&x, buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0u);
    // The padded form fills exactly the 3 bytes asked for; the fourth keeps its 9.
    EXPECT_TRUE(BigInt_ToBytesPadded(&x, buffer, 3));
    EXPECT_EQ(buffer[0] | buffer[1] | buffer[2], 0);
    EXPECT_EQ(buffer[3], 9);
    // The value takes 3 bytes, so both conversions refuse room for 2 rather than cut it.
    BigInt_SetInt(&x, 0x10203);
    EXPECT_FALSE(BigInt_ToBytesPadded(&x, buffer, 2));
    EXPECT_FALSE(BigInt_ToBytes(&x, buffer, 2, &count));
    EXPECT_EQ(count, 0u);

    BigInt_SetInt(&x, 255);
    EXPECT_EQ(BigInt_ToHex(&x), "FF");
    // The hex form has whole bytes, two digits each, and zero is the empty text.
    BigInt_SetInt(&x, 256);
    EXPECT_EQ(BigInt_ToHex(&x), "0100");
    BigInt_SetZero(&x);
    EXPECT_EQ(BigInt_ToHex(&x), "");

    // Reading stops at the first character that is no hex digit, leaving 1, and still counts as
    // success.
    EXPECT_TRUE(BigInt_FromHex(&x, "1g2"));
    EXPECT_EQ(BigInt_ToHex(&x), "01");
    EXPECT_TRUE(BigInt_FromHex(&x, "-ff"));
    EXPECT_EQ(Signed(&x), "-FF");
    // Text without digits is refused and leaves the old value in place.
    EXPECT_FALSE(BigInt_FromHex(&x, ""));
    EXPECT_EQ(Signed(&x), "-FF");

    BigInt_SetInt(&x, 1);
    EXPECT_EQ(BigInt_BitLength(&x), 1);
    // Bits above the value and negative positions read as clear.
    EXPECT_FALSE(BigInt_TestBit(&x, 32));
    EXPECT_FALSE(BigInt_TestBit(&x, -1));
    BigInt_FromHex(&x, "100000000");
    EXPECT_EQ(BigInt_BitLength(&x), 33);

    // Equal values built by different routes.
    BigInt a, b, sum;
    BigInt_FromHex(&a, "FFFFFFFFFFFFFFFF");
    BigInt_SetInt(&b, 1);
    // The sum carries into a 65th bit and the subtraction takes it away again; the result must
    // equal the same 64 bits read directly.
    BigInt_Add(&sum, &a, &b);
    BigInt_Subtract(&sum, &sum, &b);
    const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    BigInt_FromBytes(&x, ff, 8);
    EXPECT_TRUE(BigInt_Equal(&sum, &x));
}

TEST(BigInt, ModAndMontgomeryEdges) {
    BigInt a, m, r;
    BigInt_SetInt(&a, 5);
    BigInt_SetInt(&m, 7);
    BigInt_Mod(&r, &a, &m);
    EXPECT_EQ(BigInt_ToHex(&r), "05");
    // The result may not stay equal to the modulus: 7 mod 7 has to become 0.
    BigInt_Mod(&r, &m, &m);
    EXPECT_TRUE(BigInt_IsZero(&r));

    Montgomery context;
    // Zero, one and even moduli are all refused.
    for (uint32_t bad : {0u, 1u, 2u, 4096u}) {
        BigInt_SetInt(&m, bad);
        EXPECT_FALSE(Montgomery_Init(&context, &m)) << bad;
    }
    BigInt_SetInt(&m, 3233);
    ASSERT_TRUE(Montgomery_Init(&context, &m));
    EXPECT_EQ(Montgomery_ByteLength(&context), 2);
    BigInt e;
    // With exponent 1 only the reduction is left, on a base larger than the modulus: 70000 -
    // 21*3233 = 2107 = 0x083B.
    BigInt_SetInt(&e, 1);
    BigInt_SetInt(&a, 70000);
    BigInt_ExpMod(&r, &a, &e, &context);
    EXPECT_EQ(BigInt_ToHex(&r), "083B"); // 70000 mod 3233
}

TEST(BigInt, Random) {
    BigInt n, r;
    // Zero is not a permitted result, so a limit of 1 leaves nothing to draw.
    BigInt_SetInt(&n, 1);
    EXPECT_FALSE(BigInt_Random(&r, &n));
    BigInt_SetInt(&n, 2);
    // Below 2 only the value 1 is possible; the draw itself may fail, so the value is checked only
    // on success.
    if (BigInt_Random(&r, &n)) {
        EXPECT_EQ(BigInt_ToHex(&r), "01");
    }
    BigInt_FromHex(&n, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    ASSERT_TRUE(BigInt_Random(&r, &n));
    // The limit itself is excluded.
    EXPECT_LT(BigInt_Compare(&r, &n), 0);
}

TEST(BigIntDeath, Assertions) {
    BigInt a, zero, neg;
    BigInt_SetInt(&a, 3);
    BigInt_FromHex(&neg, "-3");
    // Each death test runs its statement in a child process, so the number 3 is unchanged for the
    // later lines.
    EXPECT_DEATH(BigInt_Mod(&a, &a, &zero), "Modulo must not be zero");
    EXPECT_DEATH(BigInt_Compare(&a, &neg), "must not be negative");
    EXPECT_DEATH(BigInt_InverseMod(&a, &zero, &a), "Argument must not be zero");
    EXPECT_DEATH(BigInt_IsZero(nullptr), "Pointer is NULL");
}

} // namespace
