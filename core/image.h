// Images for the native user interface: decoding an image held in memory (a window frame's sprite sheet) into 32-bit
// pixels, and saving a window's bitmap to a file in the format of a MIME type (window screenshots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr uint32_t IMAGE_CLASS_ID = 0xa6df35fa;

// The most pixels an image may have (width x height); larger images are refused before any pixel is allocated.
constexpr uint64_t IMAGE_MAX_PIXELS = uint64_t(1) << 28;

// An image owned by one caller (opaque, not reference counted).
struct Image;

// A bitmap to save: rows from top to bottom, `stride` bytes apart, each pixel 32 bits in the byte order blue, green,
// red, alpha; with `premultiplied` the colours are multiplied by alpha (as a drawing surface holds them).
struct ImageBitmap {
    int32_t width;
    int32_t height;
    int32_t stride;
    const uint8_t *pixels;
    bool premultiplied;
};

// Starts and stops the image service; true.
bool Image_Startup();
bool Image_Shutdown();

// A new empty Image; null when memory runs out.
Image *Image_Create();
// Frees everything the Image holds, deletes it and clears the variable. A null Image or a wrong tag is fatal.
void Image_Release(Image **image);

// Decodes an encoded image (any format the system's image library reads) from the bytes, which are first copied into
// the Image's memory block; the block only grows. False (logged) when the bytes do not decode or the image has more
// than IMAGE_MAX_PIXELS pixels; the Image stays usable. Null image or bytes are fatal.
bool Image_LoadFromMemory(Image *image, const void *bytes, size_t count);
// The size of the Image's memory block in bytes (0 before the first load).
uint32_t Image_GetMemorySize(Image *image);
// Width and height of the decoded image; false when there is none. Out-pointers are required.
bool Image_GetSize(Image *image, int32_t *width, int32_t *height);
// Copies the pixels into the Image's pixel buffer (rows top to bottom, each pixel blue, green, red, alpha, not
// premultiplied); the buffer, or null (silently) when nothing was loaded.
uint8_t *Image_CopyPixels(Image *image);
// The pixels as Image_CopyPixels gives them, width x height x 4 bytes; empty when nothing was loaded.
std::span<const uint8_t> Image_GetPixels(Image *image);

// Writes the bitmap to the path in the format whose MIME type equals mimeType ("image/png", "image/bmp",
// "image/jpeg" at quality 100, ...). False (logged) when no writable format has that type, the bitmap is not valid
// or the file cannot be written. Null arguments are fatal.
bool Image_SaveBitmap(const char *path, const char *mimeType, const ImageBitmap *bitmap);
// The name of the writable format whose MIME type equals mimeType exactly; false (logged) when there is none.
bool Image_FindEncoder(const char *mimeType, std::string *format);

// Drops the decoded image.
void Image_Free(Image *image);
// Drops the decoded image and frees the memory block (size 0).
void Image_FreeMemory(Image *image);
// Image_FreeMemory, then empties the pixel buffer.
void Image_Destroy(Image *image);
