// Base64 and Base64url: the RFC 4648 test vectors, padded groups in a row, lenient and strict decoding, cut
// encodings, the URL form, and agreement with python3's codec on random data.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {

// Checks the Base64 codec in both directions, first with fixed tables, then with seeded data
// encoded and decoded again, and last against python3 in a child process. Text and Bytes carry
// values between the codec's byte containers and the tables' strings. Only the comparison with
// python3 needs something outside the test program, and it is skipped when that gives no output.
std::string Text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The span borrows the characters of the text, so it must not outlive them. A literal's
// terminating null is not part of it.
std::span<const uint8_t> Bytes(std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(Base64, Rfc4648Vectors) {
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(Base64_Encode(Bytes(v[0])), v[1]);
        EXPECT_EQ(Base64_Encode(std::string_view(v[0])), v[1]);
        // The second argument selects lenient decoding; well-formed text gives the same bytes
        // either way.
        EXPECT_EQ(Text(Base64_Decode(v[1], false)), v[0]);
        EXPECT_EQ(Text(Base64_Decode(v[1], true)), v[0]);
        EXPECT_GE(Base64_GetDecodedSize(v[1]), strlen(v[0]));
    }
}

TEST(Base64, DecodingLenientAndStrict) {
    using namespace std::string_literals;
    struct Row {
        const char *text;
        // Lenient decoding keeps the groups before the first bad one, while strict decoding
        // returns nothing at all: "QUJDRA" gives "ABC" or "". These are std::string because the
        // bytes expected for "==QQ" begin with a zero, where a C string would end.
        std::string lenient;
        std::string strict;
    } rows[] = {
        {"QUJD", "ABC", "ABC"},
        {"QUI=", "AB", "AB"},
        {"QQ==", "A", "A"},
        {"QQ==QQ==", "AA", "AA"}, // a padded group does not end the text
        {"QUJDRA", "ABC", ""},    // characters left over
        {"QUJDR", "ABC", ""},
        {"QUJD RA==", "ABC", ""}, // a blank is invalid
        {"QUJD\r\nRA==", "ABC", ""},
        {"QU=D", "", ""},                       // '=' in the third place needs '=' in the fourth
        {"QUJ*", "", ""},                       // an invalid fourth character
        {"==QQ", "\0\x04\x10"s, "\0\x04\x10"s}, // '=' in the first two places counts as zero bits
        {"Q", "", ""},
        {"", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Text(Base64_Decode(r.text, true)), r.lenient);
        EXPECT_EQ(Text(Base64_Decode(r.text, false)), r.strict);
    }
}

TEST(Base64, DecodedSizeIsTheReservation) {
    // The size is an upper bound taken without decoding: "QUJDR" reserves 4 bytes, though lenient
    // decoding yields only 3.
    struct Row {
        const char *text;
        size_t size;
    } rows[] = {{"", 0},     {"Q", 0},      {"QQ", 1},       {"QUI", 2},   {"QUJD", 3}, {"QQ==", 1},
                {"QUI=", 2}, {"QUJDRA", 4}, {"QUJDRA==", 4}, {"QUJDR", 4}, {"Q===", 1}, {"QUJDRA==", 4}};
    for (const auto &r : rows)
        EXPECT_EQ(Base64_GetDecodedSize(r.text), r.size) << r.text;
}

TEST(Base64, EncodingCutToAMaximum) {
    // A maximum of -1 sets no limit. A cut never leaves a single character of a group, as its 6
    // bits hold no whole byte: 5 gives "QUJD" like 4 does, while 6 gives "QUJDRA", whose last two
    // characters carry the "D".
    struct Row {
        int64_t maximum;
        const char *text;
    } rows[] = {{-1, "QUJDRA=="}, {0, ""},        {1, ""},         {4, "QUJD"},     {5, "QUJD"},
                {6, "QUJDRA"},    {7, "QUJDRA="}, {8, "QUJDRA=="}, {9, "QUJDRA=="}, {1000, "QUJDRA=="}};
    for (const auto &r : rows)
        EXPECT_EQ(Base64_Encode(std::string_view("ABCD"), r.maximum), r.text) << r.maximum;
}

TEST(Base64, UrlForm) {
    // The 16 bits split into 62, 63 and 60. The first two are the values whose characters differ
    // between the alphabets, and the two-byte length shows that the URL form drops the padding.
    const uint8_t fbff[] = {0xFB, 0xFF};
    EXPECT_EQ(Base64_EncodeUrl(fbff), "-_8");
    EXPECT_EQ(Base64_Encode(fbff), "+/8=");
    EXPECT_EQ(Base64_DecodeUrl("-_8"), std::vector<uint8_t>(fbff, fbff + 2));
    EXPECT_EQ(Base64_DecodeUrl("-_8="), std::vector<uint8_t>(fbff, fbff + 2));
    EXPECT_TRUE(Base64_DecodeUrl("Q").empty());
    EXPECT_EQ(Text(Base64_DecodeUrl("QQ")), "A");
    EXPECT_EQ(Text(Base64_DecodeUrl("QUI")), "AB");
    EXPECT_TRUE(Base64_DecodeUrl("QU I").empty()); // strict
    EXPECT_EQ(Base64_EncodeUrl(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(Base64_EncodeUrl(std::string_view("f")), "Zg");
}

TEST(Base64, RoundTripsEveryLength) {
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (size_t length = 0; length < 100; ++length) {
        std::vector<uint8_t> data(length);
        for (auto &b : data)
            b = static_cast<uint8_t>(random());
        std::string text = Base64_Encode(data);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Base64_Decode(text, false), data);
        EXPECT_GE(Base64_GetDecodedSize(text), length);
        EXPECT_EQ(Base64_DecodeUrl(Base64_EncodeUrl(data)), data);
    }
}

// The script stands between single quotes in a shell command, so it must not contain one itself.
std::string RunPython(const std::string &script) {
    std::string command = "python3 -c '" + script + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    // A failed script yields an empty string even if it printed something first, so that partial
    // output is never compared.
    if (pclose(pipe) != 0)
        return std::string();
    return output;
}

TEST(Base64, AgreesWithPython) {
    // python3 prints, for seeded random data of lengths 0 to 40, the standard and the URL-safe encodings.
    std::string output = RunPython("import base64,random\n"
                                   "r=random.Random(5)\n"
                                   "for n in range(41):\n"
                                   "  d=bytes(r.getrandbits(8) for _ in range(n))\n"
                                   "  print(d.hex(), base64.b64encode(d).decode(),"
                                   " base64.urlsafe_b64encode(d).decode().rstrip(\"=\"), sep=\",\")\n");
    // A script that worked cannot get here, because even the empty input prints a line with two
    // commas.
    if (output.empty())
        GTEST_SKIP() << "python3 is not available";
    size_t lines = 0;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        std::string line = output.substr(start, end - start);
        // Neither alphabet has a comma, so two searches separate the three fields. For the empty
        // input the line is ",,", which makes a 0, b 1 and every field empty.
        size_t a = line.find(',');
        size_t b = line.find(',', a + 1);
        std::string hex = line.substr(0, a);
        std::vector<uint8_t> data;
        // Adding to i, rather than subtracting from the size, keeps the empty string from wrapping
        // around.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(Base64_Encode(data), line.substr(a + 1, b - a - 1));
        EXPECT_EQ(Base64_EncodeUrl(data), line.substr(b + 1));
        EXPECT_EQ(Base64_Decode(line.substr(a + 1, b - a - 1), false), data);
    }
    // Lengths 0 to 40 make 41 lines; without this count, output with lines lacking would still
    // pass.
    EXPECT_EQ(lines, 41u);
}

} // namespace
