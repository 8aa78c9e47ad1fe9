// AES on the library's cipher engine: one library context per object, so that CBC chains across calls and GCM
// gathers its authentication over several calls; padding is always off, the callers keep to whole blocks.
#include "crypto/aes.h"

#include <new>

#include <openssl/evp.h>

#include "core/check.h"
#include "core/log.h"
#include "core/memory.h"

namespace {

// One object works one way per key: the direction the key was set for decides which calls Crypt
// and CryptWithTag accept.
enum class Direction : uint8_t { None, Encrypt, Decrypt };

// In bytes: 96 bits, the nonce length a GCM context has unless told otherwise, so only other
// lengths need the extra setup in SetKey.
constexpr int32_t kNonceSize = 12;
constexpr int32_t kMaxTagSize = 16;

} // namespace

// The order of use is mode, key, any number of Crypt calls and, in GCM, one CryptWithTag. After
// that tag step the object refuses work until a key is set again.
struct AES {
    uint32_t tag;
    // Owned: made in AES_Create, freed in AES_Delete. It carries the CBC chain and the GCM state
    // from one call to the next.
    EVP_CIPHER_CTX *cipher;
    // SetKey picks the cipher from this, so the mode has to be chosen before the key.
    int32_t mode;
    Direction direction; // what the current key was set for; None until a key is accepted
    bool ended;          // the GCM computation has had its tag step
};

namespace {

// Every public function taking an existing object passes through here, so a null pointer or an
// object of another class is caught before its fields are used.
AES *Checked(void *context) {
    CHECK_POINTER(context);
    CHECK_TAG(context, AES_CLASS_ID, static_cast<AES *>(context)->tag);
    return static_cast<AES *>(context);
}

// Returns null for a key length other than 16, 24 or 32 bytes or a mode outside the table. The
// mode is the row index and the key size the column: a 24-byte key gives column 1, the 192-bit
// ciphers.
const EVP_CIPHER *CipherFor(int32_t mode, int32_t keyLength) {
    static const EVP_CIPHER *(*const kCiphers[3][3])() = {
        {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
        {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
        {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm},
    };
    const int size = keyLength == 16 ? 0 : keyLength == 24 ? 1 : keyLength == 32 ? 2 : -1;
    if (size < 0 || mode < AES_MODE_ECB || mode > AES_MODE_GCM)
        return nullptr;
    return kCiphers[mode][size]();
}

// The vector the library is given for the mode: none in ECB, 16 bytes in CBC (zero-padded); in GCM the first 12
// bytes, or a shorter nonce whole (*nonceLength tells which).
bool VectorFor(int32_t mode, const uint8_t *vector, int32_t vectorLength, uint8_t (&out)[AES_BLOCKSIZE],
               int32_t *nonceLength) {
    // A null vector is accepted only with length 0; whether an empty vector will do is then up to
    // the mode.
    if (vectorLength < 0 || vectorLength > AES_BLOCKSIZE || (vector == nullptr && vectorLength > 0))
        return false;
    switch (mode) {
    case AES_MODE_ECB:
        return vectorLength == 0;
    case AES_MODE_CBC:
        // Writes only the bytes given; the zero padding comes from SetKey, which clears the array
        // beforehand.
        for (int32_t n = 0; n < vectorLength; n++)
            out[n] = vector[n];
        return true;
    default:
        if (vectorLength < 1)
            return false;
        *nonceLength = vectorLength < kNonceSize ? vectorLength : kNonceSize;
        for (int32_t n = 0; n < *nonceLength; n++)
            out[n] = vector[n];
        return true;
    }
}

// Starts a new computation, dropping whatever chain or GCM state the object held. Any failure
// leaves the object without a key, so Crypt and CryptWithTag refuse until a later call succeeds.
bool SetKey(AES *aes, Direction direction, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
            int32_t vectorLength) {
    // Cleared before anything can fail, so a refused key can't leave the previous direction in
    // force.
    aes->direction = Direction::None;
    aes->ended = false;
    EVP_CIPHER_CTX_reset(aes->cipher);
    const EVP_CIPHER *cipher = CipherFor(aes->mode, keyLength);
    uint8_t iv[AES_BLOCKSIZE] = {};
    if (key == nullptr || cipher == nullptr) {
        LOG_ERROR("AES key refused: length %d", keyLength);
        return false;
    }
    // Preset because VectorFor sets it in GCM only.
    int32_t nonceLength = kNonceSize;
    if (!VectorFor(aes->mode, vector, vectorLength, iv, &nonceLength)) {
        LOG_ERROR("AES vector refused: length %d in mode %d", vectorLength, aes->mode);
        return false;
    }
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    // A nonce other than 96 bits is hashed into the counter block (GCM's general rule); its length goes in before it.
    const bool otherNonce = aes->mode == AES_MODE_GCM && nonceLength != kNonceSize;
    // An 8-byte nonce takes two initialisations: the first selects the cipher without a key so
    // that the length can be set, the second passes a null cipher to keep that choice and supplies
    // key and nonce. A 12-byte nonce, ECB and CBC need just the second call, with the cipher in
    // it.
    if ((otherNonce && (EVP_CipherInit_ex(aes->cipher, cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
                        EVP_CIPHER_CTX_ctrl(aes->cipher, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1)) ||
        EVP_CipherInit_ex(aes->cipher, otherNonce ? nullptr : cipher, nullptr, key,
                          aes->mode == AES_MODE_ECB ? nullptr : iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(aes->cipher, 0) != 1) {
        LOG_ERROR("AES key refused by the cipher engine");
        return false;
    }
    aes->direction = direction;
    return true;
}

// Runs the bytes through the cipher in place; true when all of them came out.
bool Process(AES *aes, uint8_t *buffer, int32_t length) {
    if (length == 0)
        return true;
    int written = 0;
    // With padding off and whole blocks, ECB and CBC hold nothing back, and GCM gives out as many
    // bytes as it takes. A smaller count therefore means failure.
    return EVP_CipherUpdate(aes->cipher, buffer, &written, buffer, length) == 1 && written == length;
}

// Handles whole blocks only, in GCM too: a 40-byte GCM message goes as 32 bytes here and the last
// 8 through CryptWithTag. The buffer must not be null even when the length is 0.
bool Crypt(AES *aes, Direction direction, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer,
           int32_t length) {
    CHECK_POINTER(buffer);
    if (length < 0 || length % AES_BLOCKSIZE != 0) {
        LOG_ERROR("Length must be a multiple of AES_BLOCKSIZE");
        return false;
    }
    if (aes->direction != direction || aes->ended) {
        LOG_ERROR("AES context is not keyed for %s", direction == Direction::Encrypt ? "enciphering" : "deciphering");
        return false;
    }
    // Additional data is authenticated but yields no output, hence the null destination. GCM takes
    // it ahead of the text, so it belongs in the calls before the first text bytes. Null or empty
    // data is skipped in every mode.
    if (additional != nullptr && additionalLength > 0) {
        int written = 0;
        if (aes->mode != AES_MODE_GCM) {
            LOG_ERROR("AES additional data needs GCM mode");
            return false;
        }
        if (EVP_CipherUpdate(aes->cipher, nullptr, &written, additional, additionalLength) != 1)
            return false;
    }
    return Process(aes, buffer, length);
}

// The GCM tag step: the last bytes, then the tag written (enciphering) or checked (deciphering).
bool CryptWithTag(AES *aes, Direction direction, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tagLength) {
    if (length > 0)
        CHECK_POINTER(buffer);
    CHECK_POINTER(tag);
    if (aes->mode != AES_MODE_GCM || aes->direction != direction || aes->ended || length < 0 || tagLength < 1 ||
        tagLength > kMaxTagSize)
        return false;
    // Set before the work, so a failed tag step also uses up the key setup.
    aes->ended = true;
    // The expected tag must be in place before the final call, which does the comparison.
    if (direction == Direction::Decrypt && EVP_CIPHER_CTX_ctrl(aes->cipher, EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1)
        return false;
    uint8_t rest[AES_BLOCKSIZE];
    int written = 0;
    // GCM has no bytes left to give at the end; the final call completes the tag or, when
    // deciphering, fails on a mismatch.
    if (!Process(aes, buffer, length) || EVP_CipherFinal_ex(aes->cipher, rest, &written) != 1 || written != 0)
        return false;
    // The tag can be read only after the final call; a tagLength below 16 yields its leading
    // bytes.
    return direction == Direction::Decrypt ||
           EVP_CIPHER_CTX_ctrl(aes->cipher, EVP_CTRL_GCM_GET_TAG, tagLength, tag) == 1;
}

void *SlotCreate() {
    return AES_Create();
}

// Clears the caller's pointer first, then deletes through a typed copy, since AES_Delete needs an
// AES ** and not a void **.
bool SlotDestroy(void **context) {
    CHECK_POINTER(context);
    AES *aes = static_cast<AES *>(*context);
    *context = nullptr;
    return AES_Delete(&aes);
}

bool SlotSetMode(void *context, int32_t mode) {
    return AES_SetMode(static_cast<AES *>(context), mode);
}

bool SlotSetEncryptKey(void *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                       int32_t vectorLength) {
    return AES_SetEncryptKey(static_cast<AES *>(context), key, keyLength, vector, vectorLength);
}

bool SlotSetDecryptKey(void *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                       int32_t vectorLength) {
    return AES_SetKey(static_cast<AES *>(context), key, keyLength, vector, vectorLength);
}

bool SlotEncrypt(void *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length) {
    return AES_Encrypt(static_cast<AES *>(context), additional, additionalLength, buffer, length);
}

bool SlotEncryptWithTag(void *context, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tagLength) {
    return AES_EncryptWithTag(static_cast<AES *>(context), buffer, length, tag, tagLength);
}

bool SlotDecrypt(void *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length) {
    return AES_Decrypt(static_cast<AES *>(context), additional, additionalLength, buffer, length);
}

bool SlotDecryptWithTag(void *context, uint8_t *buffer, int32_t length, const uint8_t *tag, int32_t tagLength) {
    return AES_DecryptWithTag(static_cast<AES *>(context), buffer, length, tag, tagLength);
}

} // namespace

// The entries are matched by position, so their order must follow the members of
// CryptSymmetricInterface. The slots only convert the context pointer; the checks happen in the
// AES_ functions.
const CryptSymmetricInterface AESInterface = {
    "AES",       AES_BLOCKSIZE,      SlotCreate,  SlotDestroy,        SlotSetMode, SlotSetEncryptKey, SlotSetDecryptKey,
    SlotEncrypt, SlotEncryptWithTag, SlotDecrypt, SlotDecryptWithTag,
};

// The object is built in memory from MEMORY_ALLOC, so it must be released with AES_Delete, not
// with delete. It starts in ECB mode without a key.
AES *AES_Create() {
    AES *aes = new (MEMORY_ALLOC(sizeof(AES), MEMORY_ZERO)) AES{};
    aes->tag = AES_CLASS_ID;
    aes->cipher = EVP_CIPHER_CTX_new();
    CHECK_POINTER(aes->cipher);
    aes->mode = AES_MODE_ECB;
    return aes;
}

bool AES_Delete(AES **context) {
    CHECK_POINTER(context);
    AES *aes = Checked(*context);
    *context = nullptr;
    EVP_CIPHER_CTX_free(aes->cipher); // cleanses the key schedule
    // Placement new needs the destructor called by hand before the memory goes back.
    aes->~AES();
    MEMORY_FREE(aes);
    return true;
}

// An unknown mode returns false and keeps the current one.
bool AES_SetMode(AES *context, int32_t mode) {
    AES *aes = Checked(context);
    if (mode < AES_MODE_ECB || mode > AES_MODE_GCM)
        return false;
    aes->mode = mode;
    return true;
}

bool AES_SetEncryptKey(AES *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                       int32_t vectorLength) {
    return SetKey(Checked(context), Direction::Encrypt, key, keyLength, vector, vectorLength);
}

// Sets the key for deciphering; AES_SetEncryptKey is its counterpart.
bool AES_SetKey(AES *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector, int32_t vectorLength) {
    return SetKey(Checked(context), Direction::Decrypt, key, keyLength, vector, vectorLength);
}

bool AES_Encrypt(AES *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length) {
    return Crypt(Checked(context), Direction::Encrypt, additional, additionalLength, buffer, length);
}

bool AES_EncryptWithTag(AES *context, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tagLength) {
    return CryptWithTag(Checked(context), Direction::Encrypt, buffer, length, tag, tagLength);
}

bool AES_Decrypt(AES *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length) {
    return Crypt(Checked(context), Direction::Decrypt, additional, additionalLength, buffer, length);
}

bool AES_DecryptWithTag(AES *context, uint8_t *buffer, int32_t length, const uint8_t *tag, int32_t tagLength) {
    // The cast lets both directions share one function; when deciphering, the tag is only read.
    return CryptWithTag(Checked(context), Direction::Decrypt, buffer, length, const_cast<uint8_t *>(tag), tagLength);
}
