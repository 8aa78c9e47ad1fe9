// HMAC as RFC 2104 gives it, on two Hash objects of the chosen digest: the inner one is keyed when the key is set
// and takes the message, the outer one is keyed at the final and takes the inner digest. PBKDF2 is the library's.
#include "crypto/hmac.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/check.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/str.h"

namespace {

// A digest HMAC may run on, with the block its key is padded to.
struct Digest {
    const HashInterface *table;
    // The bytes the digest works on at a time, not its output size: SHA-256 has 64 here but a
    // digest of 32.
    int32_t blockSize;
};

// Must be no less than the largest blockSize in kDigests: the key buffers have this size and are
// filled up to blockSize with no further check.
constexpr int32_t kMaxBlockSize = 128;

const Digest kDigests[] = {
    {&MD5Interface, 64}, {&SHA1Interface, 64}, {&SHA256Interface, 64}, {&SHA384Interface, 128}, {&SHA512Interface, 128},
};

// The two pads turn one padded key into two different ones. A key byte 0x6b becomes 0x5d for the
// inner hash and 0x37 for the outer; a zero padding byte becomes the pad itself.
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

// Key material must not linger in memory that is reused; a volatile pointer keeps the stores.
void Wipe(void *data, size_t size) {
    volatile uint8_t *bytes = static_cast<volatile uint8_t *>(data);
    for (size_t n = 0; n < size; n++)
        bytes[n] = 0;
}

} // namespace

struct HMAC {
    Class header;
    const Digest *digest; // null until a digest is chosen
    Hash *inner;          // made at the first key
    Hash *outer;
    bool open;   // keyed and not yet finished
    bool failed; // a step of the open computation failed, so its final must fail too
    // Filled by HMAC_SetKey and needed until HMAC_Final; only the first blockSize bytes are used.
    uint8_t outerKey[kMaxBlockSize];
};

namespace {

HMAC *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, HMAC_CLASS_ID, Class_GetClassId(object));
    return static_cast<HMAC *>(object);
}

// Keeps the chosen digest and both Hash objects, so a new key can follow without another
// HMAC_SetHash.
void Close(HMAC *hmac) {
    hmac->open = false;
    hmac->failed = false;
    Wipe(hmac->outerKey, sizeof(hmac->outerKey));
}

void Delete(void **object) {
    HMAC *hmac = Checked(*object);
    *object = nullptr;
    // Wipes the outer key while the memory still belongs to the object; the destructor would leave
    // the array as it is.
    Close(hmac);
    if (hmac->inner != nullptr)
        Hash_Release(&hmac->inner);
    if (hmac->outer != nullptr)
        Hash_Release(&hmac->outer);
    hmac->~HMAC();
    MEMORY_FREE(hmac);
}

// The hash object in the variable, made when missing, bound to the table and started from no input.
bool Restart(Hash **hash, const HashInterface *table) {
    if (*hash == nullptr)
        *hash = Hash_Create();
    const HashInterface *bound = nullptr;
    Hash_GetInterface(*hash, &bound);
    // A Hash just created reports null here and so goes on to the binding, which opens a fresh
    // context and needs no reset.
    if (bound == table)
        return Hash_Reset(*hash);
    Hash_SetInterface(*hash, table);
    return true;
}

} // namespace

HMAC *HMAC_Create() {
    HMAC *hmac = new (MEMORY_ALLOC(sizeof(HMAC), MEMORY_ZERO)) HMAC{};
    Class_Construct(hmac, HMAC_CLASS_ID, Delete);
    return hmac;
}

bool HMAC_Release(HMAC **hmac) {
    CHECK_POINTER(hmac);
    Checked(*hmac);
    return Class_Release(reinterpret_cast<void **>(hmac)) == 0;
}

bool HMAC_SetHash(HMAC *hmac, const HashInterface *table) {
    Checked(hmac);
    // Runs before the search, so even a refused table discards the open computation. Null matches
    // no entry and is refused like CRC.
    Close(hmac);
    for (const Digest &digest : kDigests) {
        if (digest.table == table) {
            hmac->digest = &digest;
            return true;
        }
    }
    return false;
}

bool HMAC_SetKey(HMAC *hmac, const void *key, int32_t keyLength) {
    Checked(hmac);
    // A refusal here comes before Close, so a negative length leaves an open computation as it
    // was.
    if (hmac->digest == nullptr || keyLength < 0)
        return false;
    if (keyLength > 0)
        CHECK_POINTER(key);
    // Must precede the loop below, since Close wipes the outerKey that the loop fills.
    Close(hmac);
    const Digest &digest = *hmac->digest;
    uint8_t block[kMaxBlockSize] = {};
    bool started = true;
    // A key longer than the block is replaced by its digest; the zeroed block pads the rest. With
    // SHA-256 a 100-byte key becomes 32 digest bytes and 32 zeros, while a 64-byte key is used as
    // it is. With SHA-512 the same 100 bytes are copied and 28 zeros follow.
    if (keyLength > digest.blockSize)
        started = Hash_Compute(digest.table, key, (size_t)keyLength, block, sizeof(block));
    else if (keyLength > 0)
        memcpy(block, key, (size_t)keyLength);
    uint8_t innerKey[kMaxBlockSize];
    for (int32_t n = 0; n < digest.blockSize; n++) {
        innerKey[n] = block[n] ^ kInnerPad;
        hmac->outerKey[n] = block[n] ^ kOuterPad;
    }
    started =
        started && Restart(&hmac->inner, digest.table) && Hash_Update(hmac->inner, innerKey, (size_t)digest.blockSize);
    Wipe(block, sizeof(block));
    Wipe(innerKey, sizeof(innerKey));
    hmac->open = true;
    // A failure while keying is not returned here: the result is still true, and HMAC_Update and
    // HMAC_Final then give false.
    hmac->failed = !started;
    return true;
}

bool HMAC_Update(HMAC *hmac, const void *bytes, size_t length) {
    Checked(hmac);
    if (!hmac->open)
        return false;
    // After one failure later bytes are skipped, and each call gives false until a new key is set.
    if (!hmac->failed && !Hash_Update(hmac->inner, bytes, length))
        hmac->failed = true;
    return !hmac->failed;
}

bool HMAC_Final(HMAC *hmac, uint8_t *output, size_t capacity) {
    Checked(hmac);
    CHECK_POINTER(output);
    // The open test comes first because digest may still be null when nothing is open. A capacity
    // that is too small leaves the computation open, so the call can be repeated with a larger
    // buffer.
    if (!hmac->open || capacity < (size_t)hmac->digest->table->kDigestSize)
        return false;
    const Digest &digest = *hmac->digest;
    const size_t size = (size_t)digest.table->kDigestSize;
    uint8_t inner[HASH_MAXSIZE];
    // The order is the algorithm: the inner digest is finished, then the outer hash takes the
    // outer key and that digest, for SHA-256 64 + 32 = 96 bytes. The first failing step skips the
    // rest.
    bool done = !hmac->failed && Hash_Final(hmac->inner, inner, size) && Restart(&hmac->outer, digest.table) &&
                Hash_Update(hmac->outer, hmac->outerKey, (size_t)digest.blockSize) &&
                Hash_Update(hmac->outer, inner, size) && Hash_Final(hmac->outer, output, capacity);
    Wipe(inner, sizeof(inner));
    // Reached on failure too, so a failed final cannot be repeated without setting the key again.
    // It must follow the outer hash, which reads outerKey.
    Close(hmac);
    return done;
}

std::string HMAC_FinalHex(HMAC *hmac, int64_t maxDigits) {
    Checked(hmac);
    uint8_t digest[HASH_MAXSIZE];
    if (!HMAC_Final(hmac, digest, sizeof(digest)))
        return {};
    // The digest choice survives the Close inside HMAC_Final, so its size can still be read here.
    return Str_ToHex(digest, (size_t)hmac->digest->table->kDigestSize, true, maxDigits);
}

bool HMAC_Compute(const HashInterface *table, const void *data, size_t dataLength, const void *key, int32_t keyLength,
                  uint8_t *output, size_t capacity) {
    HMAC *hmac = HMAC_Create();
    // Each step runs only if the one before it succeeded; the release below runs either way and
    // wipes an outer key that no final has cleared.
    bool done = HMAC_SetHash(hmac, table) && HMAC_SetKey(hmac, key, keyLength) && HMAC_Update(hmac, data, dataLength) &&
                HMAC_Final(hmac, output, capacity);
    HMAC_Release(&hmac);
    return done;
}

std::string HMAC_ComputeHex(const HashInterface *table, const void *data, size_t dataLength, const void *key,
                            int32_t keyLength) {
    uint8_t digest[HASH_MAXSIZE];
    if (table == nullptr || !HMAC_Compute(table, data, dataLength, key, keyLength, digest, sizeof(digest)))
        return {};
    return Str_ToHex(digest, (size_t)table->kDigestSize, true);
}

bool Crypto_DeriveKey(const void *password, int32_t passwordLength, const void *salt, int32_t saltLength,
                      int32_t iterations, uint8_t *output, uint16_t outputLength) {
    // Unlike an HMAC key, a null password or salt is refused even with a length of 0. The output
    // is untouched on this path.
    if (password == nullptr || salt == nullptr || output == nullptr || passwordLength < 0 || saltLength < 0 ||
        iterations < 1)
        return false;
    // The caller's earlier bytes are gone even when the library call fails.
    memset(output, 0, outputLength);
    if (outputLength == 0)
        return true;
    return PKCS5_PBKDF2_HMAC_SHA1(static_cast<const char *>(password), passwordLength,
                                  static_cast<const unsigned char *>(salt), saltLength, iterations, outputLength,
                                  output) == 1;
}

bool HMAC_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    if (!Str_StartsWithNoCase(name, "hmac"))
        return false;
    if (argument == nullptr || *argument == '\0') {
        LOG_ERROR("Macro %s needs an argument", name);
        return false;
    }
    // The argument holds a key: failures are logged with the macro's name and never with any of it.
    std::string_view rest(argument);
    const HashInterface *table = nullptr;
    // A name of six or more characters carries its digest: "hmacsha256" + 4 gives "sha256".
    // Shorter ones take it from the front of the argument.
    if (strlen(name) > 5) {
        table = Hash_GetInterfaceByName(name + 4);
        // The look-up has already logged the failure, and what it logs comes from the macro's
        // name, not from the argument.
        if (table == nullptr)
            return true;
    } else {
        const size_t comma = rest.find(',');
        // Uses the silent look-up, because this text comes from the argument and could be part of
        // a key if the digest name was left out.
        if (comma != std::string_view::npos)
            table = Hash_FindInterfaceByName(rest.substr(0, std::min<size_t>(comma, 31)));
        if (table == nullptr) {
            LOG_ERROR("Unsupported hash algorithm in macro %s", name);
            return true;
        }
        // The comma is known to exist here, since table is set only when one was found.
        // "SHA256,key,a,b" leaves "key,a,b", which splits below into the key "key" and the text
        // "a,b".
        rest.remove_prefix(comma + 1);
    }
    const size_t comma = rest.find(',');
    // The upper limit keeps the cast of the key size to int32_t exact. A comma at position 0 is
    // accepted and means an empty key.
    if (comma == std::string_view::npos || comma > (size_t)INT32_MAX) {
        LOG_ERROR("Macro %s needs a key and a text", name);
        return true;
    }
    const std::string_view key = rest.substr(0, comma);
    const std::string_view text = rest.substr(comma + 1);
    const std::string hex = HMAC_ComputeHex(table, text.data(), text.size(), key.data(), (int32_t)key.size());
    // CRC gets this far, as the name look-ups know it, but HMAC_SetHash refuses it and the hex
    // comes back empty.
    if (hex.empty())
        LOG_ERROR("Macro %s names a digest without HMAC", name);
    value.append(hex);
    return true;
}

// Only length bytes are compared, so the caller must already know that both digests have that
// length; a length of 0 counts as equal.
bool HMAC_Equal(const void *a, const void *b, size_t length) {
    if (length == 0)
        return true;
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return CRYPTO_memcmp(a, b, length) == 0;
}
