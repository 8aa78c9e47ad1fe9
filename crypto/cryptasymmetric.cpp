// Asymmetric cipher objects: bind an RSA or ECDSA record through its operations table, forward to it, and read a
// SubjectPublicKeyInfo into it; a call through an empty slot is a caller's mistake and stops the program.
#include "crypto/cryptasymmetric.h"

#include <cstdarg>
#include <new>
#include <string>

#include "core/check.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "crypto/asn.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"

// Holds one key record behind an algorithm table and passes key operations to that table's slots.
// Binding comes first: it makes the record, and the curve, import and verify calls then work on
// that same record until a rebinding or the last release destroys it. Importing a
// SubjectPublicKeyInfo runs the whole path itself, from identifier to table, fresh record, curve
// for ECDSA and finally the key bytes. Entry points that take an object check its pointer and
// class tag before using it.
struct CryptAsymmetric {
    Class header;
    void *implementation;
    const CryptAsymmetricInterface *table;
};

namespace {

constexpr const char *kLogName = "CryptAsymmetric";
constexpr const char *kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char *kRsaEncryption = "1.2.840.113549.1.1.1";

// Adapters from the typed records to the table's untyped slots.
template <typename T> T *As(void *record) {
    // Unchecked cast: it holds because a record goes back to the table whose create slot made it.
    return static_cast<T *>(record);
}

// Slots are filled by position, so the order must follow CryptAsymmetricInterface. Encrypt and
// sign share one signature, as do the private and public imports, and swapping such a pair would
// still compile.
const CryptAsymmetricInterface kRsa = {
    "RSA",
    []() -> void * { return RSA_Create(); },
    [](void **record) { return RSA_Delete(reinterpret_cast<RSA **>(record)); },
    [](void *record, const char *oid) { return RSA_SetCurve(As<RSA>(record), oid); },
    [](void *record) { return RSA_HasPrivateKey(As<RSA>(record)); },
    [](void *record, const uint8_t *der, int32_t length) { return RSA_ImportPrivateKey(As<RSA>(record), der, length); },
    [](void *record, const uint8_t *der, int32_t length) { return RSA_ImportPublicKey(As<RSA>(record), der, length); },
    [](void *record, const BigInt *e, const BigInt *n) { return RSA_SetPublicKey(As<RSA>(record), e, n); },
    [](void *record, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
        return RSA_Encrypt(As<RSA>(record), data, length, output, capacity, outLength);
    },
    [](void *record, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
        return RSA_Sign(As<RSA>(record), data, length, output, capacity, outLength);
    },
    [](void *record, const uint8_t *digest, int32_t size, const uint8_t *signature, int32_t length, int32_t mode) {
        return RSA_Verify(As<RSA>(record), digest, size, signature, length, mode);
    },
    [](void *record) { return RSA_Clear(As<RSA>(record)); },
};

const CryptAsymmetricInterface kEcdsa = {
    "ECDSA",
    []() -> void * { return ECDSA_Create(); },
    [](void **record) { return ECDSA_Delete(reinterpret_cast<ECDSA **>(record)); },
    [](void *record, const char *oid) { return ECDSA_SetCurve(As<ECDSA>(record), oid); },
    [](void *record) { return ECDSA_HasPrivateKey(As<ECDSA>(record)); },
    [](void *record, const uint8_t *der, int32_t length) {
        return ECDSA_ImportPrivateKey(As<ECDSA>(record), der, length);
    },
    [](void *record, const uint8_t *bytes, int32_t length) {
        return ECDSA_ImportPublicKey(As<ECDSA>(record), bytes, length);
    },
    [](void *record, const BigInt *x, const BigInt *y) { return ECDSA_SetPublicKey(As<ECDSA>(record), x, y); },
    [](void *record, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
        return ECDSA_Encrypt(As<ECDSA>(record), data, length, output, capacity, outLength);
    },
    [](void *record, const uint8_t *digest, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength) {
        return ECDSA_Sign(As<ECDSA>(record), digest, length, output, capacity, outLength);
    },
    [](void *record, const uint8_t *digest, int32_t size, const uint8_t *signature, int32_t length, int32_t mode) {
        return ECDSA_Verify(As<ECDSA>(record), digest, size, signature, length, mode);
    },
    [](void *record) { return ECDSA_Clear(As<ECDSA>(record)); },
};

CryptAsymmetric *Checked(void *object) {
    CHECK_POINTER(object);
    // Stops an object of another class, passed as an untyped pointer, before the cast gives it
    // this layout.
    CHECK_TAG(object, CRYPTASYMMETRIC_CLASS_ID, Class_GetClassId(object));
    return static_cast<CryptAsymmetric *>(object);
}

void DestroyImplementation(CryptAsymmetric *object) {
    // The record must be freed by the table that made it, so this runs while that table is still
    // bound. An object never bound has neither and passes straight through.
    if (object->table != nullptr && object->implementation != nullptr)
        object->table->destroy(&object->implementation);
    object->implementation = nullptr;
}

void Delete(void **object) {
    CryptAsymmetric *key = Checked(*object);
    DestroyImplementation(key);
    // Placement new built the object in a MEMORY_ALLOC block, so the destructor is called by hand
    // and the block goes back through MEMORY_FREE. The record is freed first, while its pointer
    // can still be read.
    key->~CryptAsymmetric();
    MEMORY_FREE(key);
    *object = nullptr;
}

void Trace(CryptAsymmetric *object, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_TraceV(&object->header.Log, object, kLogName, level, format, args);
    va_end(args);
}

// The bound table with the slot present; stops when either is missing.
template <typename Slot> const CryptAsymmetricInterface *Bound(CryptAsymmetric *object, Slot slot) {
    CHECK_POINTER(object->table);
    // The slot arrives as a pointer to member, so one template serves slots of different
    // signatures. An optional slot, which binding lets through empty, is caught here.
    CHECK_POINTER(object->table->*slot);
    return object->table;
}

} // namespace

// Callers see these copies, not the constants above, and their addresses serve as the algorithm's
// identity when a key is imported.
const CryptAsymmetricInterface RSAInterface = kRsa;
const CryptAsymmetricInterface ECDSAInterface = kEcdsa;

CryptAsymmetric *CryptAsymmetric_Create() {
    void *block = MEMORY_ALLOC(sizeof(CryptAsymmetric), MEMORY_ZERO);
    // The empty braces leave table and implementation null, the unbound state that Bound and
    // DestroyImplementation test for.
    CryptAsymmetric *object = new (block) CryptAsymmetric{};
    Class_Construct(object, CRYPTASYMMETRIC_CLASS_ID, Delete);
    return object;
}

CryptAsymmetric *CryptAsymmetric_AddRef(CryptAsymmetric *object) {
    Checked(object);
    return Class_AddRef(object);
}

int32_t CryptAsymmetric_Release(CryptAsymmetric **object) {
    CHECK_POINTER(object);
    Checked(*object);
    return Class_Release(object);
}

bool CryptAsymmetric_GetInterfaceByOid(const char *oid, const CryptAsymmetricInterface **table) {
    CHECK_POINTER(table);
    CHECK_POINTER(oid);
    std::string text(oid);
    if (text == kEcPublicKey) {
        *table = &ECDSAInterface;
        return true;
    }
    // Compares the whole text, so a longer identifier that starts the same, such as
    // 1.2.840.113549.1.1.11, does not match.
    if (text == kRsaEncryption) {
        *table = &RSAInterface;
        return true;
    }
    *table = nullptr;
    LOG_ERROR("Unsupported asymmetric cryptographic algorithm %s", oid);
    return false;
}

bool CryptAsymmetric_SetInterface(CryptAsymmetric *object, const CryptAsymmetricInterface *table) {
    Checked(object);
    CHECK_POINTER(table);
    CHECK_POINTER(table->name);
    CHECK_POINTER(table->create);
    CHECK_POINTER(table->destroy);
    CHECK_POINTER(table->hasPrivateKey);
    CHECK_POINTER(table->importPrivateKey);
    CHECK_POINTER(table->importPublicKey);
    CHECK_POINTER(table->encrypt);
    CHECK_POINTER(table->verify);
    // The old record goes before the table is replaced, because its own table has to free it.
    // Binding the same table again also drops the key and starts with a new record.
    DestroyImplementation(object);
    object->table = table;
    object->implementation = table->create();
    return true;
}

bool CryptAsymmetric_SetCurve(CryptAsymmetric *object, const char *oid) {
    Checked(object);
    return Bound(object, &CryptAsymmetricInterface::setCurve)->setCurve(object->implementation, oid);
}

bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *object, const uint8_t *bytes, int32_t length) {
    Checked(object);
    return Bound(object, &CryptAsymmetricInterface::importPublicKey)
        ->importPublicKey(object->implementation, bytes, length);
}

bool CryptAsymmetric_SetPublicKey(CryptAsymmetric *object, const BigInt *first, const BigInt *second) {
    Checked(object);
    return Bound(object, &CryptAsymmetricInterface::setPublicKey)->setPublicKey(object->implementation, first, second);
}

bool CryptAsymmetric_Verify(CryptAsymmetric *object, const uint8_t *digest, int32_t digestSize,
                            const uint8_t *signature, int32_t signatureLength, int32_t mode) {
    Checked(object);
    return Bound(object, &CryptAsymmetricInterface::verify)
        ->verify(object->implementation, digest, digestSize, signature, signatureLength, mode);
}

bool CryptAsymmetric_ImportSubjectPublicKeyInfo(CryptAsymmetric *object, const ASN1 *info) {
    Checked(object);
    const ASN1 *algorithm = ASN1_GetChild(info, 0);
    std::string oid = ASN1_GetOidText(ASN1_GetChild(algorithm, 0));
    if (oid.empty())
        return false;
    const CryptAsymmetricInterface *table = nullptr;
    if (!CryptAsymmetric_GetInterfaceByOid(oid.c_str(), &table)) {
        Trace(object, LOG_LEVEL_ERROR, "Unsupported public key algorithm %s", oid.c_str());
        return false;
    }
    // From here the earlier key is gone: a failure below returns false with the object bound to
    // the new table but no key imported, while a failure above leaves the old binding as it was.
    CryptAsymmetric_SetInterface(object, table);
    // An elliptic-curve key names its curve in the algorithm's parameter, and the curve is set
    // before the point is read. For RSA the parameter is not looked at.
    if (table == &ECDSAInterface) {
        std::string curve = ASN1_GetOidText(ASN1_GetChild(algorithm, 1));
        if (curve.empty() || !CryptAsymmetric_SetCurve(object, curve.c_str()))
            return false;
    }
    const ASN1 *bits = ASN1_GetChild(info, 1);
    // Tag 3 is BIT STRING, and it must hold at least one byte because its first content byte is
    // read next.
    if (ASN1_GetTag(bits) != 3 || ASN1_GetLength(bits) < 1)
        return false;
    const uint8_t *data = ASN1_GetData(bits);
    // The first byte counts the unused bits at the end; a key is made of whole bytes, so 0 is the
    // one value accepted.
    if (data[0] != 0) {
        Trace(object, LOG_LEVEL_ERROR, "Unsupported BIT STRING unused bits count (%d)", (int)data[0]);
        return false;
    }
    // Skips the count byte: an uncompressed P-256 point of 65 bytes arrives as 66 bytes of
    // content, and 65 are passed on.
    return CryptAsymmetric_ImportPublicKey(object, data + 1, ASN1_GetLength(bits) - 1);
}

bool CryptAsymmetric_SetLogCallback(CryptAsymmetric *object, void *context, CryptAsymmetricLogFunction print) {
    Checked(object);
    ClassLog *log = &object->header.Log;
    ClassLog_Attach(log, object, kLogName, print);
    // Set after the attach call, so the log ends up with the caller's pair whatever attaching
    // wrote there.
    log->Context = context;
    log->Print = print;
    return true;
}
