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
#include "crypto/pefile.h"

#ifndef XJQ_SKINSTORE_KEY_MATERIAL
#error "XJQ_SKINSTORE_KEY_MATERIAL is set by the build (the key material of stored skins, hex)"
#endif

namespace {

// Used for sealing only; opening takes the salt's length from the envelope.
constexpr uint32_t kSaltSize = 16;
// 32 bytes select AES-256.
constexpr uint32_t kKeySize = 32;

// The key material's bytes are taken in an order of our own (a Fisher-Yates shuffle driven by a fixed linear
// congruential sequence), so the envelope alone does not show the password.
std::vector<uint8_t> Permute(const uint8_t *material, size_t length) {
    std::vector<size_t> order(length);
    for (size_t i = 0; i < length; i++)
        order[i] = i;
    // The sequence starts from the same state on every call, so the order depends on the length
    // alone. Sealing and opening need the same order: changing a constant here makes existing
    // envelopes impossible to open.
    uint32_t state = 0x2f6b41d3u;
    for (size_t i = length; i > 1; i--) {
        state = state * 1664525u + 1013904223u;
        // The low eight bits are dropped because the low bits of such a sequence repeat after
        // short periods. The index lies in 0 to i - 1; for two bytes the single draw gives 1,
        // which leaves the order as it was.
        const size_t j = (state >> 8) % i;
        std::swap(order[i - 1], order[j]);
    }
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++)
        out[i] = material[order[i]];
    return out;
}

// Used by both sealing and opening, so the two cannot drift apart. Callers keep the iteration
// count within INT32_MAX, since it is cast to a signed value here.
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

    // Most significant byte first: 00 00 01 00 reads as 256. On failure neither the value nor the
    // position changes.
    bool Be32(uint32_t *value) {
        if (left < 4)
            return false;
        *value = (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
        at += 4;
        left -= 4;
        return true;
    }
    // Hands out a pointer into the caller's buffer without copying, so the buffer must outlive its
    // use. The count is compared with what is left rather than added to the pointer, so a huge
    // count cannot wrap round.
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

// The counterpart of Cursor::Be32: 256 is written as 00 00 01 00.
void PutBe32(std::vector<uint8_t> &out, uint32_t value) {
    const uint8_t bytes[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    out.insert(out.end(), bytes, bytes + 4);
}

bool ReadAt(File *file, int64_t fileSize, uint64_t offset, void *buffer, uint64_t count) {
    // The offset is checked first so that the subtraction cannot wrap. In a file of 100 bytes,
    // offset 90 leaves 10, and a count of 20 is refused. The count must also fit the 32-bit length
    // of File_Read.
    if (offset > (uint64_t)fileSize || count > (uint64_t)fileSize - offset || count > UINT32_MAX ||
        !File_Seek(file, (int64_t)offset, 0))
        return false;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    // A read may deliver less than asked for, so it is repeated from where it stopped. A read of
    // nothing counts as failure; otherwise the loop would not end.
    while (done < count) {
        int32_t n = 0;
        if (!File_Read(file, bytes + done, (uint32_t)(count - done), &n) || n <= 0)
            return false;
        done += (uint64_t)n;
    }
    return true;
}

// A PE image's appended data: from the end of the section data to the certificate table, or to the end of the
// file without one. The certificate table lies outside what the signature covers, so it is never searched, even when
// it starts right after the sections. False for an image whose sections do not read or whose table lies before
// their end.
bool FindPeStretch(Stream *stream, int64_t fileSize, uint64_t *offset, uint64_t *size) {
    uint64_t end = 0;
    uint32_t certOffset = 0, certSize = 0;
    // Each of the two PE readers is given the stream rewound to its start, as the first one moves
    // the position.
    if (!Stream_Seek(stream, 0, STREAM_SEEK_SET) || !PeFile_ReadSections(stream, &end))
        return false;
    uint64_t stop = (uint64_t)fileSize;
    // A table that is absent, empty or unreadable leaves the end of the file as the limit.
    if (Stream_Seek(stream, 0, STREAM_SEEK_SET) && PeFile_GetCertificateTable(stream, &certOffset, &certSize) &&
        certSize != 0)
        stop = certOffset;
    // Sections ending at 1000 and a table at 1400 give offset 1000 and size 400. Equal ends are
    // accepted and give an empty stretch, which the caller then passes over.
    if (end > stop || stop > (uint64_t)fileSize)
        return false;
    *offset = end;
    *size = stop - end;
    return true;
}

} // namespace

// An empty result stands for every refusal, and also for an envelope whose body is empty. Bytes
// behind the tag are ignored.
std::vector<uint8_t> SkinStore_OpenEnvelope(const uint8_t *bytes, size_t length) {
    CHECK_POINTER(bytes);
    Cursor in{bytes, length};
    uint32_t iterations = 0, saltLength = 0, ivLength = 0, bodyLength = 0;
    const uint8_t *salt = nullptr, *iv = nullptr, *material = nullptr, *body = nullptr, *tag = nullptr;
    // The fields have no offsets of their own, so they must be taken in exactly the order in which
    // SkinStore_SealEnvelope writes them.
    if (!in.Be32(&iterations) || !in.Be32(&saltLength) || !in.Take(saltLength, &salt) || !in.Be32(&ivLength)) {
        LOG_ERROR("Skin store envelope cut short");
        return {};
    }
    if (ivLength < 1 || ivLength > (uint32_t)SKINSTORE_MAX_IV_SIZE) {
        LOG_ERROR("Skin store envelope refused: IV length %u", ivLength);
        return {};
    }
    // The key material's length is not stored but follows from the iteration count: 2048
    // iterations mean 64 bytes. A count below 32 would mean no material and is refused.
    const uint32_t materialLength = iterations / 32;
    if (materialLength == 0 || iterations > INT32_MAX) {
        LOG_ERROR("Skin store envelope refused: iteration count %u", iterations);
        return {};
    }
    // The body's length stands before the key material, the body itself after it. The limit of
    // INT32_MAX is there because the cipher takes signed lengths.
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
    // Decryption works in place, so it gets a copy and the caller's bytes stay as they are.
    std::vector<uint8_t> image(body, body + bodyLength);
    // An empty vector may have a null data pointer; this byte gives the cipher a valid address for
    // a length of 0.
    uint8_t none = 0;
    AES *aes = AES_Create();
    const bool opened =
        AES_SetMode(aes, AES_MODE_GCM) && AES_SetKey(aes, key, kKeySize, iv, (int32_t)ivLength) &&
        AES_DecryptWithTag(aes, image.empty() ? &none : image.data(), (int32_t)bodyLength, tag, SKINSTORE_TAG_SIZE);
    // The cipher object and the key are cleared away before the result is looked at, so success
    // and failure share the same cleanup.
    AES_Delete(&aes);
    Wipe(key);
    // GCM checks the tag over the whole body, so a changed body byte or another key ends here, as
    // does a failed cipher setup. The decrypted bytes are dropped.
    if (!opened) {
        LOG_ERROR("Skin store envelope does not authenticate");
        return {};
    }
    return image;
}

// Chooses where to search by file format: the store section of an ELF file, the appended data of a
// PE image, or the whole of any other file. Every failure gives an empty result.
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
        // A build that carries no skin of its own is an ordinary one: its skin comes from a folder.
        if (!found)
            LOG_INFO("Skin store: no .skinstore section in %s", path);
    } else if (Stream_Seek(File_GetStream(file), 0, STREAM_SEEK_SET) && PeFile_IsPeStream(File_GetStream(file))) {
        found = FindPeStretch(File_GetStream(file), fileSize, &offset, &size);
        if (!found)
            LOG_ERROR("Skin store: unreadable PE sections in %s", path);
    } else {
        // In a file of neither format the offset stays 0 and everything is searched, so a file
        // holding just the output of SkinStore_SealEnvelope can be read too.
        found = fileSize >= 0;
        size = (uint64_t)fileSize;
    }
    // The stretch must be at least as long as the magic and fit the signed lengths of Memory_Find.
    // Outside these limits the result stays empty.
    if (found && size > SKINSTORE_MAGIC.size() - 1 && size <= INT32_MAX) {
        stretch.resize(size);
        if (ReadAt(file, fileSize, offset, stretch.data(), size)) {
            const void *magic = nullptr;
            if (Memory_Find(stretch.data(), (int32_t)size, SKINSTORE_MAGIC.data(), (int32_t)SKINSTORE_MAGIC.size(),
                            &magic)) {
                // The first byte behind the magic. The envelope's end is not known here, so all
                // that remains is passed on and the envelope's own lengths decide.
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
    // Two digits make one byte, high half first: "0aff" gives 10 and 255. The condition keeps the
    // second digit of each pair inside the text.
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
    // Cleared before the checks, so a false answer leaves an empty output rather than an earlier
    // one.
    output->clear();
    // The material's limit keeps the iteration count within INT32_MAX: at most 67108863 bytes,
    // times 32, is 2147483616.
    if (keyMaterial.empty() || keyMaterial.size() > INT32_MAX / 32 || length > INT32_MAX ||
        (image == nullptr && length > 0))
        return false;
    // The inverse of the division in SkinStore_OpenEnvelope: 64 bytes of material give 2048
    // iterations. The factor must be the same in both.
    const uint32_t iterations = (uint32_t)keyMaterial.size() * 32;
    uint8_t salt[kSaltSize], iv[SKINSTORE_MAX_IV_SIZE], key[kKeySize], tag[SKINSTORE_TAG_SIZE];
    // Salt and IV are drawn anew for each envelope, because GCM must not meet the same key and IV
    // twice; sealing one image twice therefore gives different bytes.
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
    // The output is still empty at this point; it is written only once the tag exists.
    if (!sealed)
        return false;
    std::vector<uint8_t> &out = *output;
    // The magic is what SkinStore_ReadAppended searches for; it is not part of what
    // SkinStore_OpenEnvelope takes.
    out.assign(SKINSTORE_MAGIC.begin(), SKINSTORE_MAGIC.end());
    PutBe32(out, iterations);
    PutBe32(out, kSaltSize);
    out.insert(out.end(), salt, salt + kSaltSize);
    PutBe32(out, SKINSTORE_MAX_IV_SIZE);
    out.insert(out.end(), iv, iv + SKINSTORE_MAX_IV_SIZE);
    // This length is the body's, although the key material comes next; the material's own length
    // is carried by the iteration count.
    PutBe32(out, (uint32_t)length);
    out.insert(out.end(), keyMaterial.begin(), keyMaterial.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tag, tag + SKINSTORE_TAG_SIZE);
    return true;
}
