// Symmetric cipher objects: the holder owns one cipher context made by its table and forwards every call to the
// table's slot; an empty slot reached here is a caller's mistake and stops the program.
#include "crypto/cryptsymmetric.h"

#include <new>

#include "core/core-class.h"
#include "core/check.h"
#include "core/memory.h"

// Pairs a cipher context with the table that made it, so callers can key it and transform buffers
// without knowing the cipher. Binding a table creates the context, the key setters prepare it, and
// encrypt and decrypt then change the caller's buffer in place through that same context.
// Rebinding or the last release destroys the context through the table it came from.
struct CryptSymmetric {
    Class header;
    void *implementation; // made by the table's create slot
    const CryptSymmetricInterface *table;
};

namespace {

CryptSymmetric *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, CRYPTSYMMETRIC_CLASS_ID, Class_GetClassId(object));
    return static_cast<CryptSymmetric *>(object);
}

void DestroyContext(CryptSymmetric *cipher) {
    // Needs the table that made the context still in place; before the first binding there is
    // nothing to free.
    if (cipher->table != nullptr && cipher->implementation != nullptr)
        cipher->table->destroy(&cipher->implementation);
    cipher->implementation = nullptr;
}

void Delete(void **object) {
    CryptSymmetric *cipher = Checked(*object);
    DestroyContext(cipher);
    // Ends the object built by placement new, after its context is gone and before the raw block
    // is returned.
    cipher->~CryptSymmetric();
    MEMORY_FREE(cipher);
    *object = nullptr;
}

// The bound table with the slot present; stops when either is missing.
template <typename Slot> const CryptSymmetricInterface *Bound(CryptSymmetric *cipher, Slot slot) {
    CHECK_POINTER(cipher->table);
    // The slot comes as a pointer to member, so the same check fits slots of different signatures.
    CHECK_POINTER(cipher->table->*slot);
    return cipher->table;
}

} // namespace

CryptSymmetric *CryptSymmetric_Create() {
    void *block = MEMORY_ALLOC(sizeof(CryptSymmetric), MEMORY_ZERO);
    CryptSymmetric *cipher = new (block) CryptSymmetric{};
    Class_Construct(cipher, CRYPTSYMMETRIC_CLASS_ID, Delete);
    return cipher;
}

bool CryptSymmetric_SetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface *table) {
    Checked(cipher);
    CHECK_POINTER(table);
    CHECK_POINTER(table->name);
    CHECK_POINTER(table->create);
    CHECK_POINTER(table->destroy);
    CHECK_POINTER(table->setMode);
    CHECK_POINTER(table->setEncryptKey);
    CHECK_POINTER(table->setDecryptKey);
    CHECK_POINTER(table->encrypt);
    CHECK_POINTER(table->decrypt);
    // The old context is given up once the required slots are known to be there, and before its
    // table is overwritten. Rebinding the same table also yields a context with no key.
    DestroyContext(cipher);
    cipher->table = table;
    cipher->implementation = table->create();
    return true;
}

const CryptSymmetricInterface *CryptSymmetric_GetInterface(CryptSymmetric *cipher) {
    return Checked(cipher)->table;
}

bool CryptSymmetric_SetEncryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                                  int32_t vectorLength) {
    Checked(cipher);
    // Key and vector lengths are passed on as given; which sizes are valid is for the bound cipher
    // to decide.
    return Bound(cipher, &CryptSymmetricInterface::setEncryptKey)
        ->setEncryptKey(cipher->implementation, key, keyLength, vector, vectorLength);
}

bool CryptSymmetric_SetDecryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                                  int32_t vectorLength) {
    Checked(cipher);
    return Bound(cipher, &CryptSymmetricInterface::setDecryptKey)
        ->setDecryptKey(cipher->implementation, key, keyLength, vector, vectorLength);
}

bool CryptSymmetric_Encrypt(CryptSymmetric *cipher, const uint8_t *additional, int32_t additionalLength,
                            uint8_t *buffer, int32_t length) {
    Checked(cipher);
    return Bound(cipher, &CryptSymmetricInterface::encrypt)
        ->encrypt(cipher->implementation, additional, additionalLength, buffer, length);
}

bool CryptSymmetric_Decrypt(CryptSymmetric *cipher, const uint8_t *additional, int32_t additionalLength,
                            uint8_t *buffer, int32_t length) {
    Checked(cipher);
    // No copy is kept: on return the buffer holds whatever the slot left in it, even when the
    // result is false.
    return Bound(cipher, &CryptSymmetricInterface::decrypt)
        ->decrypt(cipher->implementation, additional, additionalLength, buffer, length);
}
