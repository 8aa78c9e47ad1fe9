// Images: fixtures of known pixels written by PIL load into blue, green, red, alpha rows; what is saved PIL reads back;
// the memory block only grows; oversized headers and unknown formats are refused.
#include "core/image.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// The result is a path below the test data folder, so it doesn't depend on the working directory.
fs::path Fixture(const char *name) {
    return fs::path(XjqTestDataDir()) / "image" / name;
}

// The fixtures' 3 x 2 pixels as blue, green, red, alpha (the last one half transparent in the PNG only).
const uint8_t kKnown[24] = {
    0,   0,   255, 255, 0, 255, 0, 255, 255, 0,   0,   255, //
    255, 255, 255, 255, 0, 0,   0, 255, 50,  100, 200, 128,
};

// An Image released at the end of the scope.
struct ImageHolder {
    // Each holder owns one image. The destructor also runs when a failing ASSERT leaves the test
    // early, so the image is released on that way out too.
    Image *image = Image_Create();
    ~ImageHolder() { Image_Release(&image); }
};

// The string carries raw file bytes; its size is passed along, so zero bytes inside don't cut the
// data short.
bool Load(Image *image, const std::string &bytes) {
    return Image_LoadFromMemory(image, bytes.data(), bytes.size());
}

TEST(ImageTest, FixturesLoadIntoTheirKnownPixels) {
    ASSERT_TRUE(Image_Startup());
    struct Row {
        const char *file;
        int tolerance;
        // False for the formats whose last pixel must come back opaque. The tolerance is the
        // greatest difference allowed per byte, and only the lossy JPEG needs one.
        bool withAlpha;
    } rows[] = {{"known.png", 0, true}, {"known.bmp", 0, false}, {"known.jpg", 12, false}};
    // One image takes all three files in turn, so each load also has to replace the pixels of the
    // one before.
    ImageHolder holder;
    for (const Row &row : rows) {
        ASSERT_TRUE(Load(holder.image, xjqtest::ReadText(Fixture(row.file)))) << row.file;
        int32_t width = 0, height = 0;
        EXPECT_TRUE(Image_GetSize(holder.image, &width, &height));
        EXPECT_EQ(width, 3);
        EXPECT_EQ(height, 2);
        std::span<const uint8_t> pixels = Image_GetPixels(holder.image);
        // 3 x 2 pixels of 4 bytes each make 24, so the rows follow one another without padding.
        ASSERT_EQ(pixels.size(), 24u) << row.file;
        for (size_t i = 0; i < 24; i++) {
            // Byte 23 is the alpha of the sixth pixel (5 * 4 + 3). It is 128 in kKnown, but 255 is
            // expected from the BMP and the JPEG.
            const int expected = (i == 23 && !row.withAlpha) ? 255 : kKnown[i];
            EXPECT_NEAR(pixels[i], expected, row.tolerance) << row.file << " byte " << i;
        }
    }
    EXPECT_TRUE(Image_Shutdown());
}

TEST(ImageTest, NothingLoadedGivesNoPixelsAndABadLoadLeavesTheImageUsable) {
    ImageHolder holder;
    // Asking an empty image for its pixels gives null without logging anything, unlike the failed
    // load further down.
    std::string log = xjqtest::ConsoleLog([&] { EXPECT_EQ(Image_CopyPixels(holder.image), nullptr); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(Image_GetPixels(holder.image).empty());
    int32_t width = 0, height = 0;
    EXPECT_FALSE(Image_GetSize(holder.image, &width, &height));

    log = xjqtest::ConsoleLog([&] { EXPECT_FALSE(Load(holder.image, "not an image at all")); });
    EXPECT_NE(log.find("Failed to load image stream ("), std::string::npos) << log;
    EXPECT_EQ(Image_CopyPixels(holder.image), nullptr);
    // The same image must still accept a good file after the failed load.
    EXPECT_TRUE(Load(holder.image, xjqtest::ReadText(Fixture("known.png"))));
    EXPECT_EQ(Image_GetPixels(holder.image).size(), 24u);
}

// A PNG of noise pixels, so that its size grows with its pixel count.
std::string NoisePng(const fs::path &folder, int side) {
    // The cast makes the multiplication run in size_t instead of int.
    std::vector<uint8_t> pixels((size_t)side * side * 4);
    // Seeding with the side gives the same pixels, and so the same picture, on every run.
    std::mt19937 random(side);
    for (uint8_t &byte : pixels)
        byte = (uint8_t)random();
    // The third value is the row length in bytes, here without a gap: 4 bytes per pixel. The last
    // one says that the colours are not premultiplied.
    const ImageBitmap bitmap{side, side, side * 4, pixels.data(), false};
    const fs::path path = folder / ("noise" + std::to_string(side) + ".png");
    EXPECT_TRUE(Image_SaveBitmap(path.c_str(), "image/png", &bitmap));
    return xjqtest::ReadText(path);
}

TEST(ImageTest, TheMemoryBlockOnlyGrows) {
    xjqtest::TempFolder dir("xjq_image.");
    // The raw pixels take 2304, 10000 and 20736 bytes. Noise hardly compresses, so the files keep
    // that order.
    const std::string small = NoisePng(dir.Path(), 24);
    const std::string medium = NoisePng(dir.Path(), 50);
    const std::string large = NoisePng(dir.Path(), 72);
    // The checks below mean nothing unless the files really differ in size in this order, so that
    // is settled first.
    ASSERT_LT(small.size(), medium.size());
    ASSERT_LT(medium.size(), large.size());

    ImageHolder holder;
    EXPECT_EQ(Image_GetMemorySize(holder.image), 0u);
    ASSERT_TRUE(Load(holder.image, medium));
    // The size equals that of the encoded file, so the block counts the PNG's bytes and not the
    // decoded pixels.
    EXPECT_EQ(Image_GetMemorySize(holder.image), medium.size());
    ASSERT_TRUE(Load(holder.image, small));
    EXPECT_EQ(Image_GetMemorySize(holder.image), medium.size()) << "a smaller image reuses the block";
    int32_t width = 0, height = 0;
    EXPECT_TRUE(Image_GetSize(holder.image, &width, &height));
    // The block kept its larger size, so the width shows that the small picture was really loaded
    // and the old one is gone.
    EXPECT_EQ(width, 24);
    ASSERT_TRUE(Load(holder.image, large));
    EXPECT_EQ(Image_GetMemorySize(holder.image), large.size());
}

// A PNG chunk: length, type, data and the CRC over type and data.
std::string PngChunk(const char type[4], const std::string &data) {
    std::string chunk;
    // PNG stores numbers with the highest byte first: 13 becomes 00 00 00 0d.
    auto put32 = [&chunk](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk += (char)(v >> shift);
    };
    // The length counts the data alone, without the type, the length field or the CRC.
    put32((uint32_t)data.size());
    const std::string body = std::string(type, 4) + data;
    chunk += body;
    put32((uint32_t)crc32(0, reinterpret_cast<const Bytef *>(body.data()), (uInt)body.size()));
    return chunk;
}

// Builds a small PNG with correct chunk lengths and CRCs whose header claims any size, so a
// refusal comes from the claimed size and not from a damaged header.
std::string PngHeaderClaiming(uint32_t width, uint32_t height) {
    std::string ihdr;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr += (char)(v >> shift);
    // Two sizes of 4 bytes and these 5 make the 13 bytes of an IHDR. The explicit length is needed
    // because the literal contains zero bytes, which would otherwise end the string.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA, no interlace
    const uint8_t empty[] = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
           PngChunk("IDAT", std::string(reinterpret_cast<const char *>(empty), sizeof empty)) + PngChunk("IEND", "");
}

std::string BmpHeaderClaiming(int32_t width, int32_t height) {
    // 54 bytes are the 14 of the file header and the 40 of the info header; fields not set below
    // stay zero.
    std::string bmp(54, '\0');
    // BMP stores numbers with the lowest byte first, the reverse of PNG: 54 becomes 36 00 00 00.
    auto put32 = [&bmp](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bmp[at + i] = (char)(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The file size, the offset of the pixels and the size of the info header agree with the bytes
    // really present, 70 in all. Only the width and height are out of proportion.
    put32(2, 54 + 16);
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)width);
    put32(22, (uint32_t)height);
    // One plane and 24 bits per pixel.
    bmp[26] = 1;
    bmp[28] = 24;
    return bmp + std::string(16, '\x7f');
}

TEST(ImageTest, HeadersClaimingTooManyPixelsAreRefusedBeforeAllocating) {
    // 16385 x 16384 is 268,451,840 pixels, a single column more than 16384 x 16384. 100000 x
    // 100000 is 10,000,000,000, which no longer fits in 32 bits, so the size check must not wrap
    // around.
    const std::pair<const char *, std::string> rows[] = {
        {"PNG 100000 x 100000", PngHeaderClaiming(100000, 100000)},
        {"PNG just over the limit", PngHeaderClaiming(16385, 16384)},
        {"BMP 100000 x 100000", BmpHeaderClaiming(100000, 100000)},
    };
    ImageHolder holder;
    for (const auto &row : rows) {
        const char *name = row.first;
        // Starts as true so that the check below can pass only if the load really returned false.
        bool loaded = true;
        const std::string log = xjqtest::ConsoleLog([&] { loaded = Load(holder.image, row.second); });
        EXPECT_FALSE(loaded) << name;
        EXPECT_NE(log.find("Image too large to load"), std::string::npos) << name << ": " << log;
        EXPECT_EQ(Image_CopyPixels(holder.image), nullptr) << name;
    }
}

// How PIL reads a file: its mode, its size and the RGBA bytes of every pixel.
struct PilReading {
    std::string mode;
    std::string size;
    std::vector<uint8_t> rgba;
};

// Reads the files with PIL in one run; empty when PIL cannot be had.
std::vector<PilReading> ReadWithPil(const fs::path &folder, const std::vector<fs::path> &files) {
    // The script prints one line per file: mode, size and the pixels as hex, separated by blanks.
    // None of the three contains a blank, which lets the loop below read them with >>.
    xjqtest::WriteText(folder / "read.py",
                       "import sys\n"
                       "from PIL import Image\n"
                       "for path in sys.argv[1:]:\n"
                       "    image = Image.open(path)\n"
                       "    print(image.mode, '%dx%d' % image.size, image.convert('RGBA').tobytes().hex())\n");
    std::string command = "/usr/bin/python3 " + (folder / "read.py").string();
    // The quotes keep a path with blanks together as one argument.
    for (const fs::path &file : files)
        command += " '" + file.string() + "'";
    std::vector<PilReading> readings;
    // Without Python or PIL the command prints nothing to stdout, so the result stays empty. A
    // file PIL can't read stops the script, and the list then comes out shorter than the list of
    // files.
    std::istringstream lines(xjqtest::CommandOutput(command + " 2>/dev/null"));
    for (PilReading reading; lines >> reading.mode >> reading.size;) {
        std::string hex;
        lines >> hex;
        // The same object serves every round, so the bytes of the previous file have to go first.
        reading.rgba.clear();
        // Two hex digits make one byte: "c9" becomes 201.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            reading.rgba.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        readings.push_back(reading);
    }
    return readings;
}

TEST(ImageTest, SavedBitmapsReadBackInPil) {
    xjqtest::TempFolder dir("xjq_image.");
    // Blue, green, red, alpha rows with a gap at each row's end, premultiplied as a drawing surface holds them: blue,
    // green, a half-transparent (100, 50, 201) on top; red, fully transparent and white below.
    const uint8_t premultiplied[2 * 16] = {
        255, 0, 0,   255, 0, 255, 0, 255, 101, 25,  50,  128, 9, 9, 9, 9, //
        0,   0, 255, 255, 0, 0,   0, 0,   255, 255, 255, 255, 9, 9, 9, 9, //
    };
    // Three pixels take 12 bytes, but a row is 16 long. The 9s fill the gap and would show up in
    // the second row if the row length were ignored. Undoing the premultiplication at alpha 128
    // takes blue 101 to 101 * 255 / 128 = 201, green 25 to 50 and red 50 to 100.
    const ImageBitmap bitmap{3, 2, 16, premultiplied, true};
    // RGBA as read back: colours divided by alpha again.
    const uint8_t expectedRgba[24] = {
        0,   0, 255, 255, 0, 255, 0, 255, 100, 50,  201, 128, //
        255, 0, 0,   255, 0, 0,   0, 0,   255, 255, 255, 255, //
    };
    // JPEG is lossy: one colour over whole blocks.
    std::vector<uint8_t> solid(16 * 16 * 4);
    // The order is blue, green, red, alpha, so PIL should read red 220, green 160 and blue 40.
    for (size_t i = 0; i < solid.size(); i += 4) {
        solid[i] = 40;
        solid[i + 1] = 160;
        solid[i + 2] = 220;
        solid[i + 3] = 255;
    }
    const ImageBitmap block{16, 16, 64, solid.data(), false};

    const fs::path png = dir / "saved.png", bmp = dir / "saved.bmp", jpg = dir / "saved.jpg";
    ASSERT_TRUE(Image_SaveBitmap(png.c_str(), "image/png", &bitmap));
    ASSERT_TRUE(Image_SaveBitmap(bmp.c_str(), "image/bmp", &bitmap));
    ASSERT_TRUE(Image_SaveBitmap(jpg.c_str(), "image/jpeg", &block));
    const std::vector<PilReading> read = ReadWithPil(dir.Path(), {png, bmp, jpg});
    // The saves were already asserted above; only the comparison with PIL is skipped.
    if (read.empty())
        GTEST_SKIP() << "no PIL";
    // Checked before indexing, since a file PIL couldn't read leaves fewer entries.
    ASSERT_EQ(read.size(), 3u);

    EXPECT_EQ(read[0].mode + " " + read[0].size, "RGBA 3x2");
    EXPECT_EQ(read[0].rgba, std::vector<uint8_t>(expectedRgba, expectedRgba + 24));

    // BMP keeps no alpha: the colours come back opaque.
    EXPECT_EQ(read[1].size, "3x2");
    ASSERT_EQ(read[1].rgba.size(), 24u);
    for (size_t i = 0; i < 24; i++) {
        // Alpha is left out of the comparison. The half-transparent pixel must still be (100, 50,
        // 201): its colour is divided by alpha as for the PNG, not blended with a background.
        if (i % 4 != 3) {
            EXPECT_EQ(read[1].rgba[i], expectedRgba[i]) << "bmp byte " << i;
        }
    }

    EXPECT_EQ(read[2].mode + " " + read[2].size, "RGB 16x16");
    ASSERT_EQ(read[2].rgba.size(), solid.size());
    for (size_t i = 0; i < solid.size(); i += 4) {
        // Red comes first in PIL's bytes, so the values appear in the opposite order to the one
        // they were stored in.
        EXPECT_NEAR(read[2].rgba[i], 220, 3);
        EXPECT_NEAR(read[2].rgba[i + 1], 160, 3);
        EXPECT_NEAR(read[2].rgba[i + 2], 40, 3);
    }
}

TEST(ImageTest, UnknownTypesAndBadBitmapsAreRefused) {
    xjqtest::TempFolder dir("xjq_image.");
    const uint8_t pixels[4] = {1, 2, 3, 255};
    // A valid bitmap, so that the unknown type alone can make the first save fail.
    const ImageBitmap one{1, 1, 4, pixels, false};
    const fs::path path = dir / "out";
    bool saved = true;
    std::string log = xjqtest::ConsoleLog([&] { saved = Image_SaveBitmap(path.c_str(), "image/x-nothing", &one); });
    EXPECT_FALSE(saved);
    // Both messages are expected from one failed save: one about the codec and one about the mime
    // type.
    EXPECT_NE(log.find("Cannot locate image encoder codec [image/x-nothing]"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to find encoder for mime type (image/x-nothing)"), std::string::npos) << log;
    std::string format;
    EXPECT_FALSE(Image_FindEncoder("IMAGE/PNG", &format)) << "types match exactly";
    EXPECT_TRUE(Image_FindEncoder("image/png", &format));
    EXPECT_EQ(format, "png");

    // Each entry breaks one rule. In the last, 1 << 17 is exactly 32768 pixels of 4 bytes, so the
    // row length is right and only the count of 2^29 pixels is too high. The buffer holds just 4
    // bytes, so the refusal must come before the pixels are read.
    const ImageBitmap bad[] = {
        {0, 1, 4, pixels, false},                   // no width
        {1, 1, 3, pixels, false},                   // rows shorter than their pixels
        {1, 1, 4, nullptr, false},                  // no pixels
        {1 << 15, 1 << 14, 1 << 17, pixels, false}, // over the pixel limit
    };
    for (const ImageBitmap &bitmap : bad) {
        log = xjqtest::ConsoleLog([&] { saved = Image_SaveBitmap(path.c_str(), "image/png", &bitmap); });
        EXPECT_FALSE(saved) << bitmap.width << "x" << bitmap.height;
        EXPECT_NE(log.find("Failed to save image (" + path.string() + ") (1:0)"), std::string::npos) << log;
    }
    // All refused saves used this path, and none of them may leave a file behind, not even an
    // empty one.
    EXPECT_FALSE(fs::exists(path));

    // The bitmap and type are fine here, but the parent folder doesn't exist; saving must fail and
    // log it.
    log = xjqtest::ConsoleLog(
        [&] { saved = Image_SaveBitmap((dir / "missing/folder/x.png").c_str(), "image/png", &one); });
    EXPECT_FALSE(saved);
    EXPECT_NE(log.find("Failed to save image ("), std::string::npos) << log;
}

} // namespace
