// The MD5 context on the library's digest engine, fetched once per process; a reset begins the same library context
// again rather than making a new one.
#include "crypto/md5.h"

#include <new>

#include <openssl/evp.h>

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

// Wraps an OpenSSL EVP digest context in a reference-counted object whose methods check the
// pointer and class tag they are given. Create allocates the object and begins a computation,
// Update feeds it and Final ends it. The shared flag `open` ties them together: after a Final,
// Update and Final fail until a Reset succeeds.
struct MD5 {
    Class header;
    EVP_MD_CTX *digest;
    bool open; // a computation is open: begun and not yet finished
};

namespace {

constexpr size_t kDigestSize = 16;

const EVP_MD *Algorithm() {
    static const EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

MD5 *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, MD5_CLASS_ID, Class_GetClassId(object));
    return static_cast<MD5 *>(object);
}

void Delete(void **object) {
    MD5 *md5 = Checked(*object);
    *object = nullptr;
    EVP_MD_CTX_free(md5->digest);
    md5->~MD5();
    MEMORY_FREE(md5);
}

} // namespace

MD5 *MD5_Create() {
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    if (digest == nullptr)
        return nullptr;
    MD5 *md5 = new (MEMORY_ALLOC(sizeof(MD5), MEMORY_ZERO)) MD5{};
    Class_Construct(md5, MD5_CLASS_ID, Delete);
    md5->digest = digest;
    // The result is not passed on: when the library cannot begin MD5, the caller still gets an
    // object, whose Update and Final return false.
    MD5_Reset(md5);
    return md5;
}

bool MD5_Delete(MD5 **context) {
    CHECK_POINTER(context);
    Checked(*context);
    return Class_Release(reinterpret_cast<void **>(context)) == 0;
}

bool MD5_Reset(MD5 *context) {
    MD5 *md5 = Checked(context);
    const EVP_MD *algorithm = Algorithm();
    md5->open = algorithm != nullptr && EVP_DigestInit_ex2(md5->digest, algorithm, nullptr) == 1;
    return md5->open;
}

bool MD5_Update(MD5 *context, const void *bytes, size_t length) {
    MD5 *md5 = Checked(context);
    if (!md5->open)
        return false;
    if (length == 0)
        return true;
    CHECK_POINTER(bytes);
    return EVP_DigestUpdate(md5->digest, bytes, length) == 1;
}

bool MD5_Final(MD5 *context, uint8_t *output, size_t capacity) {
    MD5 *md5 = Checked(context);
    CHECK_POINTER(output);
    if (!md5->open || capacity < kDigestSize)
        return false;
    // Closed before the library call, so even a failed final needs a reset. A capacity below 16
    // has returned earlier and leaves the computation open.
    md5->open = false;
    return EVP_DigestFinal_ex(md5->digest, output, nullptr) == 1;
}
