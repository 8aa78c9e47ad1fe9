// Images through gdk-pixbuf: a loader fed from the Image's own memory block, pixels handed out as blue, green, red,
// alpha rows, and bitmaps saved by whichever writable format carries the asked MIME type.
#include "core/image.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

// Decodes picture bytes into a pixbuf that the image keeps, and separately writes raw bitmaps to
// disk. A load copies its input into the image's block, runs a loader over that copy and holds a
// reference to the result; size and pixel queries answer from that pixbuf, so they fail until a
// load has succeeded. Saving works on the caller's bitmap and touches no Image. Freeing is
// layered: Image_Free drops the pixbuf, Image_FreeMemory also the encoded block, Image_Destroy
// also the pixel buffer, and Image_Release ends the object itself.
struct Image {
    Class header;
    uint8_t *memory = nullptr; // the encoded bytes; only grows
    // The capacity of the block, which can exceed the length of the picture last loaded.
    uint32_t memorySize = 0;
    // An owned reference; null while nothing is decoded.
    GdkPixbuf *pixbuf = nullptr;
    // Backs the pointer that Image_CopyPixels returns, so it must outlive the call.
    std::vector<uint8_t> pixels;
};

namespace {

// Logged in place of a GError code when saving fails before gdk_pixbuf_save has run.
constexpr uint32_t kSaveStatusInvalidBitmap = 1;
// Compared with the gdk-pixbuf format name that Image_FindEncoder yields, not with a MIME type.
constexpr const char *kJpegFormat = "jpeg";

Image *Checked(Image *image) {
    CHECK_POINTER(image);
    CHECK_TAG(image, IMAGE_CLASS_ID, image->header.ClassId);
    return image;
}

// The byte count of 32-bit pixel rows, in 64 bits so that no size can wrap; false over the pixel limit.
bool PixelBytes(int64_t width, int64_t height, uint64_t *bytes) {
    // The signs are tested before the casts, since a negative size would turn into a huge unsigned
    // one. On false, *bytes is left as it was.
    if (width <= 0 || height <= 0 || (uint64_t)width * (uint64_t)height > IMAGE_MAX_PIXELS)
        return false;
    // Each row is rounded up to whole 32-bit words: a width of 3 gives (96 + 31) / 32 = 3 words,
    // or 12 bytes, so 2 rows take 24.
    constexpr uint64_t kBitsPerPixel = 32;
    *bytes = (kBitsPerPixel * (uint64_t)width + 31) / 32 * 4 * (uint64_t)height;
    return true;
}

// Carries the verdict of OnSizePrepared back to Image_LoadFromMemory; the sizes are set only when
// the picture is too large.
struct LoadState {
    bool tooLarge = false;
    int width = 0;
    int height = 0;
};

// Told the size before the loader allocates any pixel; a size of 0 asks it to stop at once.
void OnSizePrepared(GdkPixbufLoader *loader, int width, int height, gpointer data) {
    auto *state = static_cast<LoadState *>(data);
    uint64_t bytes = 0;
    if (!PixelBytes(width, height, &bytes)) {
        state->tooLarge = true;
        state->width = width;
        state->height = height;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// Divides the alpha back out, rounding to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128
// = 128. A colour above its alpha would pass 255 and is clamped; alpha 0 holds no colour to
// recover and would divide by zero.
uint8_t Unpremultiply(uint8_t colour, uint8_t alpha) {
    if (alpha == 0)
        return 0;
    return (uint8_t)std::min<uint32_t>(255, ((uint32_t)colour * 255 + alpha / 2) / alpha);
}

} // namespace

bool Image_Startup() {
    return true;
}

bool Image_Shutdown() {
    return true;
}

Image *Image_Create() {
    void *block = MEMORY_ALLOC(sizeof(Image), MEMORY_ZERO);
    if (block == nullptr)
        return nullptr;
    // The vector member needs a real constructor run in the raw block, which is why Image_Release
    // calls the destructor by hand before freeing it.
    Image *image = new (block) Image{};
    Class_Construct(image, IMAGE_CLASS_ID, nullptr);
    return image;
}

void Image_Release(Image **image) {
    CHECK_POINTER(image);
    Image *held = Checked(*image);
    // Must come before the destructor, which would release neither the pixbuf nor the encoded
    // block, both being plain pointers.
    Image_Destroy(held);
    held->~Image();
    MEMORY_FREE(held);
    *image = nullptr;
}

bool Image_LoadFromMemory(Image *image, const void *bytes, size_t count) {
    Checked(image);
    CHECK_POINTER(bytes);
    // Empty input still drops the previous picture, but the block stays for the next load.
    if (count == 0) {
        Image_Free(image);
        LOG_DEBUG("Failed to load image stream (%d)", 0);
        return false;
    }
    if (image->memorySize < count) {
        Image_FreeMemory(image);
        // The limit also keeps the cast to uint32_t below lossless. On failure the image is left
        // empty, its old picture already gone.
        image->memory = count <= INT32_MAX ? static_cast<uint8_t *>(MEMORY_ALLOC(count, 0)) : nullptr;
        if (image->memory == nullptr) {
            LOG_ERROR("Unable to create memory for image stream");
            return false;
        }
        image->memorySize = (uint32_t)count;
    } else {
        Image_Free(image);
    }
    memcpy(image->memory, bytes, count);

    LoadState state;
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    // The handler writes into this stack frame, so the loader must be finished with before the
    // function returns.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &state);
    bool loaded = gdk_pixbuf_loader_write(loader, image->memory, count, &error) != FALSE;
    // A loader is always closed, also after a failed write; the first error is the one reported.
    loaded = gdk_pixbuf_loader_close(loader, loaded ? &error : nullptr) != FALSE && loaded;
    if (loaded && !state.tooLarge) {
        // The loader owns this pixbuf; without a reference of our own it could vanish when the
        // loader is released below.
        image->pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image->pixbuf != nullptr)
            g_object_ref(image->pixbuf);
    }
    g_object_unref(loader);
    if (state.tooLarge) {
        LOG_DEBUG("Image too large to load (%d x %d)", state.width, state.height);
    } else if (image->pixbuf == nullptr) {
        LOG_DEBUG("Failed to load image stream (%d)", error != nullptr ? error->code : 0);
    }
    g_clear_error(&error);
    return image->pixbuf != nullptr;
}

// Reports the capacity, not the last input: loading 1000 bytes and then 200 still gives 1000.
uint32_t Image_GetMemorySize(Image *image) {
    return Checked(image)->memorySize;
}

// When nothing is decoded, both outputs are left untouched.
bool Image_GetSize(Image *image, int32_t *width, int32_t *height) {
    Checked(image);
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    if (image->pixbuf == nullptr)
        return false;
    *width = gdk_pixbuf_get_width(image->pixbuf);
    *height = gdk_pixbuf_get_height(image->pixbuf);
    return true;
}

// The result belongs to the image: the next call overwrites or moves it, and Image_Destroy
// releases it. Image_Free leaves it alone.
uint8_t *Image_CopyPixels(Image *image) {
    Checked(image);
    GdkPixbuf *pixbuf = image->pixbuf;
    if (pixbuf == nullptr)
        return nullptr;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    uint64_t bytes = 0;
    if (!PixelBytes(width, height, &bytes) || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        (channels != 3 && channels != 4)) {
        LOG_DEBUG("Failed to get image bitmap (%d)", 0);
        return nullptr;
    }
    image->pixels.resize(bytes);
    const uint8_t *source = gdk_pixbuf_read_pixels(pixbuf);
    // Source rows may be padded, so each is found by the stride, while the output is packed: 3 RGB
    // pixels fill 9 bytes of a row that may span 12, and become 12 bytes of output.
    const size_t rowstride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
    uint8_t *out = image->pixels.data();
    for (int y = 0; y < height; y++) {
        const uint8_t *in = source + (size_t)y * rowstride;
        for (int x = 0; x < width; x++, in += channels, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = channels == 4 ? in[3] : 255;
        }
    }
    return image->pixels.data();
}

// The length is exact because Image_CopyPixels resizes the vector to the byte count each time it
// succeeds.
std::span<const uint8_t> Image_GetPixels(Image *image) {
    const uint8_t *pixels = Image_CopyPixels(image);
    if (pixels == nullptr)
        return {};
    return {pixels, image->pixels.size()};
}

// The first writable format listing exactly this MIME type wins, case included; *format is
// unchanged when none does.
bool Image_FindEncoder(const char *mimeType, std::string *format) {
    CHECK_POINTER(mimeType);
    CHECK_POINTER(format);
    GSList *formats = gdk_pixbuf_get_formats();
    bool found = false;
    for (GSList *at = formats; at != nullptr && !found; at = at->next) {
        auto *candidate = static_cast<GdkPixbufFormat *>(at->data);
        if (!gdk_pixbuf_format_is_writable(candidate))
            continue;
        gchar **types = gdk_pixbuf_format_get_mime_types(candidate);
        // Ending the loops through `found` instead of returning lets the type array and the list
        // be freed on every path.
        for (gchar **type = types; type != nullptr && *type != nullptr && !found; type++) {
            if (strcmp(*type, mimeType) != 0)
                continue;
            gchar *name = gdk_pixbuf_format_get_name(candidate);
            *format = name;
            g_free(name);
            found = true;
        }
        g_strfreev(types);
    }
    // Frees only the list cells; the formats themselves belong to gdk-pixbuf.
    g_slist_free(formats);
    if (!found)
        LOG_ERROR("Cannot locate image encoder codec [%s]", mimeType);
    return found;
}

bool Image_SaveBitmap(const char *path, const char *mimeType, const ImageBitmap *bitmap) {
    CHECK_POINTER(path);
    CHECK_POINTER(mimeType);
    CHECK_POINTER(bitmap);
    std::string format;
    if (!Image_FindEncoder(mimeType, &format)) {
        LOG_ERROR("Unable to find encoder for mime type (%s)", mimeType);
        return false;
    }
    uint64_t bytes = 0;
    // PixelBytes serves only as the size check here. The stride is compared in 64 bits so that
    // width * 4 cannot overflow, and a negative stride fails too, the width being positive by
    // then.
    if (bitmap->pixels == nullptr || !PixelBytes(bitmap->width, bitmap->height, &bytes) ||
        (int64_t)bitmap->stride < (int64_t)bitmap->width * 4) {
        LOG_DEBUG("Failed to save image (%s) (%d:%lu)", path, (int)kSaveStatusInvalidBitmap, 0ul);
        return false;
    }
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, bitmap->width, bitmap->height);
    if (pixbuf == nullptr) {
        LOG_DEBUG("Failed to save image (%s) (%d:%lu)", path, (int)kSaveStatusInvalidBitmap, 0ul);
        return false;
    }
    uint8_t *target = gdk_pixbuf_get_pixels(pixbuf);
    const size_t rowstride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
    for (int32_t y = 0; y < bitmap->height; y++) {
        const uint8_t *in = bitmap->pixels + (size_t)y * (size_t)bitmap->stride;
        uint8_t *out = target + (size_t)y * rowstride;
        for (int32_t x = 0; x < bitmap->width; x++, in += 4, out += 4) {
            const uint8_t alpha = in[3];
            // A pixbuf holds straight alpha in red, green, blue order, so premultiplied colours
            // are divided back and the outer two channels swapped.
            out[0] = bitmap->premultiplied ? Unpremultiply(in[2], alpha) : in[2];
            out[1] = bitmap->premultiplied ? Unpremultiply(in[1], alpha) : in[1];
            out[2] = bitmap->premultiplied ? Unpremultiply(in[0], alpha) : in[0];
            out[3] = alpha;
        }
    }
    const std::string systemPath = File_MakeExpandedPath(path);
    GError *error = nullptr;
    // Cleared after the path is expanded, so that a value left by earlier work is not logged as
    // the cause of a failed save.
    errno = 0;
    const bool saved =
        format == kJpegFormat
            ? gdk_pixbuf_save(pixbuf, systemPath.c_str(), format.c_str(), &error, "quality", "100", nullptr) != FALSE
            : gdk_pixbuf_save(pixbuf, systemPath.c_str(), format.c_str(), &error, nullptr) != FALSE;
    // Read before the unref, which may change errno.
    const int savedErrno = errno;
    g_object_unref(pixbuf);
    if (!saved) {
        const unsigned long systemError = savedErrno != 0 ? Platform_MapErrno(savedErrno) : 0;
        LOG_DEBUG("Failed to save image (%s) (%d:%lu)", path, error != nullptr ? error->code : 0, systemError);
        g_clear_error(&error);
        return false;
    }
    return true;
}

void Image_Free(Image *image) {
    Checked(image);
    if (image->pixbuf != nullptr) {
        g_object_unref(image->pixbuf);
        image->pixbuf = nullptr;
    }
}

// The size is zeroed with the pointer, so the next non-empty load allocates instead of copying
// into a freed block.
void Image_FreeMemory(Image *image) {
    Image_Free(image);
    MEMORY_FREE(image->memory);
    image->memory = nullptr;
    image->memorySize = 0;
}

// The image stays usable and can be loaded again. Clearing alone would keep the vector's capacity,
// hence the request to shrink.
void Image_Destroy(Image *image) {
    Image_FreeMemory(image);
    image->pixels.clear();
    image->pixels.shrink_to_fit();
}
