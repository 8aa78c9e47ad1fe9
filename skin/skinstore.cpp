// The skin store's envelope: where the stored data lies in an executable, opening the envelope, and sealing one for
// the packer.
#include "skin/skinstore.h"

#include <cstring>
#include <string>

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/random.h"
#include "core/str.h"
#include "crypto/aes.h"
#include "crypto/elffile.h"
#include "crypto/hmac.h"

#ifndef XJQ_SKINSTORE_KEY_MATERIAL
#error "XJQ_SKINSTORE_KEY_MATERIAL is set by the build (the key material of stored skins, hex)"
#endif

namespace {

constexpr uint32_t kSaltSize = 16;
constexpr uint32_t kKeySize = 32;

// The key material's bytes are taken in an order of our own (a Fisher-Yates shuffle driven by a fixed linear
// congruential sequence), so the envelope alone does not show the password.
std::vector<uint8_t> Permute(const uint8_t *material, size_t length) {
    std::vector<size_t> order(length);
    for (size_t i = 0; i < length; i++)
        order[i] = i;
    uint32_t state = 0x2f6b41d3u;
    for (size_t i = length; i > 1; i--) {
        state = state * 1664525u + 1013904223u;
        const size_t j = (state >> 8) % i;
        std::swap(order[i - 1], order[j]);
    }
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++)
        out[i] = material[order[i]];
    return out;
}

bool DeriveKey(const uint8_t *material, size_t materialLength, const uint8_t *salt, uint32_t saltLength,
               uint32_t iterations, uint8_t (&key)[kKeySize]) {
    const std::vector<uint8_t> password = Permute(material, materialLength);
    return Crypto_DeriveKey(password.data(), (int32_t)password.size(), salt, (int32_t)saltLength, (int32_t)iterations,
                            key, kKeySize);
}

// Reads the envelope's fields front to back; every take is checked against what is left.
struct Cursor {
    const uint8_t *at;
    size_t left;

    bool Be32(uint32_t *value) {
        if (left < 4)
            return false;
        *value = (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
        at += 4;
        left -= 4;
        return true;
    }
    bool Take(size_t count, const uint8_t **bytes) {
        if (count > left)
            return false;
        *bytes = at;
        at += count;
        left -= count;
        return true;
    }
};

// Clears a derived key before its stack slot is reused; the volatile writes are not optimised away.
void Wipe(uint8_t (&key)[kKeySize]) {
    volatile uint8_t *bytes = key;
    for (uint32_t i = 0; i < kKeySize; i++)
        bytes[i] = 0;
}

void PutBe32(std::vector<uint8_t> &out, uint32_t value) {
    const uint8_t bytes[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    out.insert(out.end(), bytes, bytes + 4);
}

uint32_t Le16(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
uint32_t Le32(const uint8_t *p) {
    return Le16(p) | Le16(p + 2) << 16;
}

bool ReadAt(File *file, int64_t fileSize, uint64_t offset, void *buffer, uint64_t count) {
    if (offset > (uint64_t)fileSize || count > (uint64_t)fileSize - offset || count > UINT32_MAX ||
        !File_Seek(file, (int64_t)offset, 0))
        return false;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < count) {
        int32_t n = 0;
        if (!File_Read(file, bytes + done, (uint32_t)(count - done), &n) || n <= 0)
            return false;
        done += (uint64_t)n;
    }
    return true;
}

enum class PeStretch { NotPe, Broken, Found };

// A PE image's appended data: from the end of the section whose raw data lies last to the certificate table (data
// directory 4), or to the end of the file when that table is missing or empty.
PeStretch FindPeStretch(File *file, int64_t fileSize, uint64_t *offset, uint64_t *size) {
    uint8_t dos[64];
    if (!ReadAt(file, fileSize, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z')
        return PeStretch::NotPe;
    const uint32_t peOffset = Le32(dos + 0x3c);
    uint8_t coff[24];
    if (!ReadAt(file, fileSize, peOffset, coff, sizeof(coff)) || memcmp(coff, "PE\0\0", 4) != 0)
        return PeStretch::NotPe;
    const uint32_t sections = Le16(coff + 6), optionalSize = Le16(coff + 20);
    const uint64_t optionalAt = (uint64_t)peOffset + sizeof(coff);
    std::vector<uint8_t> optional(optionalSize);
    if (optionalSize < 2 || !ReadAt(file, fileSize, optionalAt, optional.data(), optionalSize))
        return PeStretch::Broken;
    const uint32_t magic = Le16(optional.data());
    if (magic != 0x10b && magic != 0x20b)
        return PeStretch::Broken;
    const uint32_t directoriesAt = magic == 0x10b ? 96 : 112;
    uint64_t certOffset = 0, certSize = 0;
    if (optionalSize >= directoriesAt && Le32(optional.data() + directoriesAt - 4) > 4 &&
        optionalSize >= directoriesAt + 5 * 8) {
        certOffset = Le32(optional.data() + directoriesAt + 4 * 8);
        certSize = Le32(optional.data() + directoriesAt + 4 * 8 + 4);
    }
    uint64_t end = 0;
    for (uint32_t i = 0; i < sections; i++) {
        uint8_t header[40];
        if (!ReadAt(file, fileSize, optionalAt + optionalSize + (uint64_t)i * 40, header, sizeof(header)))
            return PeStretch::Broken;
        const uint64_t rawSize = Le32(header + 16), rawOffset = Le32(header + 20);
        if (rawSize != 0 && rawOffset + rawSize > end)
            end = rawOffset + rawSize;
    }
    // The certificate table lies outside what the signature covers, so it is never searched: a table that starts
    // right after the sections leaves nothing appended.
    uint64_t stop = (uint64_t)fileSize;
    if (certOffset != 0 && certSize != 0)
        stop = certOffset;
    if (end > stop || stop > (uint64_t)fileSize)
        return PeStretch::Broken;
    *offset = end;
    *size = stop - end;
    return PeStretch::Found;
}

} // namespace

std::vector<uint8_t> SkinStore_OpenEnvelope(const uint8_t *bytes, size_t length) {
    CHECK_POINTER(bytes);
    Cursor in{bytes, length};
    uint32_t iterations = 0, saltLength = 0, ivLength = 0, bodyLength = 0;
    const uint8_t *salt = nullptr, *iv = nullptr, *material = nullptr, *body = nullptr, *tag = nullptr;
    if (!in.Be32(&iterations) || !in.Be32(&saltLength) || !in.Take(saltLength, &salt) || !in.Be32(&ivLength)) {
        LOG_ERROR("Skin store envelope cut short");
        return {};
    }
    if (ivLength < 1 || ivLength > (uint32_t)SKINSTORE_MAX_IV_SIZE) {
        LOG_ERROR("Skin store envelope refused: IV length %u", ivLength);
        return {};
    }
    const uint32_t materialLength = iterations / 32;
    if (materialLength == 0 || iterations > INT32_MAX) {
        LOG_ERROR("Skin store envelope refused: iteration count %u", iterations);
        return {};
    }
    if (!in.Take(ivLength, &iv) || !in.Be32(&bodyLength) || !in.Take(materialLength, &material) ||
        !in.Take(bodyLength, &body) || !in.Take(SKINSTORE_TAG_SIZE, &tag) || bodyLength > INT32_MAX) {
        LOG_ERROR("Skin store envelope cut short");
        return {};
    }
    uint8_t key[kKeySize];
    if (!DeriveKey(material, materialLength, salt, saltLength, iterations, key)) {
        LOG_ERROR("Skin store key derivation failed");
        return {};
    }
    std::vector<uint8_t> image(body, body + bodyLength);
    uint8_t none = 0;
    AES *aes = AES_Create();
    const bool opened =
        AES_SetMode(aes, AES_MODE_GCM) && AES_SetKey(aes, key, kKeySize, iv, (int32_t)ivLength) &&
        AES_DecryptWithTag(aes, image.empty() ? &none : image.data(), (int32_t)bodyLength, tag, SKINSTORE_TAG_SIZE);
    AES_Delete(&aes);
    Wipe(key);
    if (!opened) {
        LOG_ERROR("Skin store envelope does not authenticate");
        return {};
    }
    return image;
}

std::vector<uint8_t> SkinStore_ReadAppended(const char *path) {
    CHECK_POINTER(path);
    File *file = File_Create();
    File_SetRetries(file, 1);
    std::vector<uint8_t> result;
    std::vector<uint8_t> stretch;
    uint64_t offset = 0, size = 0;
    bool found = false;
    if (File_IsDirectory(path) || !File_Open(file, path, FileMode_Read | FileMode_ShareRead)) {
        File_Release(&file);
        return result;
    }
    const int64_t fileSize = File_GetLength(file);
    if (ElfFile_IsElf(path)) {
        found = ElfFile_FindSkinStore(file, &offset, &size);
        if (!found)
            LOG_ERROR("Skin store: no .skinstore section in %s", path);
    } else {
        switch (FindPeStretch(file, fileSize, &offset, &size)) {
        case PeStretch::Found:
            found = true;
            break;
        case PeStretch::Broken:
            LOG_ERROR("Skin store: unreadable PE headers in %s", path);
            break;
        case PeStretch::NotPe:
            found = fileSize >= 0;
            size = (uint64_t)fileSize;
            break;
        }
    }
    if (found && size > SKINSTORE_MAGIC.size() - 1 && size <= INT32_MAX) {
        stretch.resize(size);
        if (ReadAt(file, fileSize, offset, stretch.data(), size)) {
            const void *magic = nullptr;
            if (Memory_Find(stretch.data(), (int32_t)size, SKINSTORE_MAGIC.data(), (int32_t)SKINSTORE_MAGIC.size(),
                            &magic)) {
                const size_t at =
                    (size_t)(static_cast<const uint8_t *>(magic) - stretch.data()) + SKINSTORE_MAGIC.size();
                result = SkinStore_OpenEnvelope(stretch.data() + at, stretch.size() - at);
            } else {
                LOG_ERROR("Skin store: no stored skin in %s", path);
            }
        }
    }
    File_Release(&file);
    return result;
}

std::vector<uint8_t> SkinStore_DefaultKeyMaterial() {
    std::vector<uint8_t> material;
    const std::string_view hex = XJQ_SKINSTORE_KEY_MATERIAL;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = Str_HexDigitValue(hex[i]), low = Str_HexDigitValue(hex[i + 1]);
        CHECK_ASSERT(high >= 0 && low >= 0, "XJQ_SKINSTORE_KEY_MATERIAL is hex");
        material.push_back((uint8_t)(high << 4 | low));
    }
    return material;
}

bool SkinStore_SealEnvelope(const uint8_t *image, size_t length, const std::vector<uint8_t> &keyMaterial,
                            std::vector<uint8_t> *output) {
    CHECK_POINTER(output);
    output->clear();
    if (keyMaterial.empty() || keyMaterial.size() > INT32_MAX / 32 || length > INT32_MAX ||
        (image == nullptr && length > 0))
        return false;
    const uint32_t iterations = (uint32_t)keyMaterial.size() * 32;
    uint8_t salt[kSaltSize], iv[SKINSTORE_MAX_IV_SIZE], key[kKeySize], tag[SKINSTORE_TAG_SIZE];
    if (!Core_FillRandom(salt, sizeof(salt)) || !Core_FillRandom(iv, sizeof(iv)) ||
        !DeriveKey(keyMaterial.data(), keyMaterial.size(), salt, kSaltSize, iterations, key))
        return false;
    std::vector<uint8_t> body(image, image + length);
    uint8_t none = 0;
    AES *aes = AES_Create();
    const bool sealed =
        AES_SetMode(aes, AES_MODE_GCM) && AES_SetEncryptKey(aes, key, kKeySize, iv, SKINSTORE_MAX_IV_SIZE) &&
        AES_EncryptWithTag(aes, body.empty() ? &none : body.data(), (int32_t)length, tag, SKINSTORE_TAG_SIZE);
    AES_Delete(&aes);
    Wipe(key);
    if (!sealed)
        return false;
    std::vector<uint8_t> &out = *output;
    out.assign(SKINSTORE_MAGIC.begin(), SKINSTORE_MAGIC.end());
    PutBe32(out, iterations);
    PutBe32(out, kSaltSize);
    out.insert(out.end(), salt, salt + kSaltSize);
    PutBe32(out, SKINSTORE_MAX_IV_SIZE);
    out.insert(out.end(), iv, iv + SKINSTORE_MAX_IV_SIZE);
    PutBe32(out, (uint32_t)length);
    out.insert(out.end(), keyMaterial.begin(), keyMaterial.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tag, tag + SKINSTORE_TAG_SIZE);
    return true;
}
