// The RC4 stream cipher: key schedule and output step as published, kept in a tagged context, and the cipher
// operations table that lets a symmetric cipher object run it.
#include "crypto/rc4.h"

#include <cstring>
#include <new>

#include "core/check.h"
#include "core/log.h"
#include "core/memory.h"

namespace {

// Stops on a null pointer or on a block whose tag is not the RC4 one, so a context of another
// class never reaches the cipher code through the untyped slots.
RC4 *Checked(void *context) {
    CHECK_POINTER(context);
    CHECK_TAG(context, RC4_CLASS_ID, static_cast<RC4 *>(context)->tag);
    return static_cast<RC4 *>(context);
}

void Reset(RC4 *rc4) {
    for (int x = 0; x < 256; x++)
        rc4->state[x] = (uint8_t)x;
    rc4->i = 0;
    rc4->j = 0;
    rc4->keyLength = 0;
    // Clears the whole array, so a shorter key leaves no tail of a longer earlier one behind.
    memset(rc4->key, 0, sizeof(rc4->key));
}

// Key material must not linger in freed memory; a volatile pointer keeps the compiler from dropping the stores.
void Wipe(void *data, size_t size) {
    volatile uint8_t *bytes = static_cast<volatile uint8_t *>(data);
    for (size_t n = 0; n < size; n++)
        bytes[n] = 0;
}

void *SlotCreate() {
    return RC4_Create();
}

// RC4_Delete clears only the local copy of the pointer, so the caller's variable is cleared here
// as well.
bool SlotDestroy(void **context) {
    CHECK_POINTER(context);
    RC4 *rc4 = static_cast<RC4 *>(*context);
    bool result = RC4_Delete(&rc4);
    *context = nullptr;
    return result;
}

bool SlotSetMode(void *context, int32_t mode) {
    Checked(context);
    return mode == 0;
}

// RC4 takes no initialisation vector, so the last two arguments are ignored.
bool SlotSetKey(void *context, const uint8_t *key, int32_t keyLength, const uint8_t *, int32_t) {
    return RC4_SetKey(static_cast<RC4 *>(context), key, keyLength);
}

bool SlotCrypt(void *context, const uint8_t *, int32_t, uint8_t *buffer, int32_t length) {
    return RC4_Crypt(static_cast<RC4 *>(context), buffer, length);
}

bool SlotCryptWithTag(void *context, uint8_t *buffer, int32_t length, uint8_t *, int32_t) {
    return RC4_Crypt(static_cast<RC4 *>(context), buffer, length);
}

bool SlotDecryptWithTag(void *context, uint8_t *buffer, int32_t length, const uint8_t *, int32_t) {
    return RC4_Crypt(static_cast<RC4 *>(context), buffer, length);
}

} // namespace

// XOR with the same keystream undoes itself, so one key setter and one crypt routine serve both
// directions.
const CryptSymmetricInterface RC4Interface = {
    "RC4",      0,         SlotCreate,       SlotDestroy, SlotSetMode,        SlotSetKey,
    SlotSetKey, SlotCrypt, SlotCryptWithTag, SlotCrypt,   SlotDecryptWithTag,
};

RC4 *RC4_Create() {
    void *block = MEMORY_ALLOC(sizeof(RC4), MEMORY_ZERO);
    RC4 *rc4 = new (block) RC4{};
    rc4->tag = RC4_CLASS_ID;
    Reset(rc4);
    return rc4;
}

bool RC4_Delete(RC4 **context) {
    CHECK_POINTER(context);
    RC4 *rc4 = Checked(*context);
    *context = nullptr;
    // Must come before the free, and covers the permutation and indices as well as the key.
    Wipe(rc4, sizeof(RC4));
    MEMORY_FREE(rc4);
    return true;
}

bool RC4_SetKey(RC4 *context, const uint8_t *key, int32_t keyLength) {
    RC4 *rc4 = Checked(context);
    CHECK_POINTER(key);
    // Runs before the length tests, so a refused key also discards the previous one.
    Reset(rc4);
    if (keyLength >= 256)
        FATAL("Key length too long (%zd > %d)", (ptrdiff_t)keyLength, 256);
    // The schedule takes the key modulo its length: an empty key has no schedule at all.
    if (keyLength <= 0) {
        LOG_ERROR("RC4 key refused: length %d", keyLength);
        return false;
    }
    rc4->keyLength = (uint32_t)keyLength;
    memcpy(rc4->key, key, (size_t)keyLength);
    uint8_t j = 0;
    for (int x = 0; x < 256; x++) {
        // The sum wraps modulo 256 and the key repeats. With key bytes 1, 2: x = 0 gives j = 0 + 0
        // + 1 = 1 and swaps entries 0 and 1; x = 1 then gives j = 1 + 0 + 2 = 3.
        j = (uint8_t)(j + rc4->state[x] + rc4->key[x % keyLength]);
        uint8_t swap = rc4->state[x];
        rc4->state[x] = rc4->state[j];
        rc4->state[j] = swap;
    }
    return true;
}

bool RC4_Crypt(RC4 *context, uint8_t *buffer, int32_t length) {
    RC4 *rc4 = Checked(context);
    CHECK_POINTER(buffer);
    uint8_t i = rc4->i;
    uint8_t j = rc4->j;
    uint8_t *s = rc4->state;
    for (int32_t n = 0; n < length; n++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + s[i]);
        uint8_t swap = s[i];
        s[i] = s[j];
        s[j] = swap;
        // Uses the entries after the swap, and the cast wraps their sum into the table: 200 + 100
        // = 300 picks entry 44.
        buffer[n] ^= s[(uint8_t)(s[i] + s[j])];
    }
    // Saving both indices lets the next call continue the keystream, so 10 bytes then 6 give the
    // same result as 16 at once.
    rc4->i = i;
    rc4->j = j;
    return true;
}
