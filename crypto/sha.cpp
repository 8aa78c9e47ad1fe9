// The SHA context on the library's digest engine. Each algorithm is fetched from the library once per process and
// the context is begun again in place, so that a reset costs no allocation.
#include "crypto/sha.h"

#include <iterator>
#include <new>

#include <openssl/evp.h>

#include "core/check.h"
#include "core/memory.h"

// Runs the four SHA digests as a small state machine over the library's EVP context. Begin clears
// the finished flag, SHA_Update feeds bytes, and SHA_Final sets the flag again, so that updates
// and further finals return false until SHA_Reset or SHA_Init begins anew. A SHA object owns its
// EVP context from SHA_Create to SHA_Delete, while SHA_Digest works on a context of the calling
// thread and touches no SHA object. Both ways take the algorithm from the table that Fetched
// fills.
struct SHA {
    uint32_t tag;
    EVP_MD_CTX *digest;
    const EVP_MD *algorithm;
    int32_t digestSize;
    bool finished; // a final ends the computation until the next begin
};

namespace {

struct Algorithm {
    int32_t digestSize;
    const char *name;
};

constexpr Algorithm kAlgorithms[] = {{20, "SHA1"}, {32, "SHA2-256"}, {48, "SHA2-384"}, {64, "SHA2-512"}};

// The fetched algorithms, in the order of kAlgorithms; held until the process ends.
const EVP_MD *Fetched(int32_t digestSize) {
    // The initialiser of a local static runs once even when several threads arrive together, so no
    // caller sees a half-filled table. A fetch that fails leaves a null entry, which Begin and
    // SHA_Digest answer with false.
    static const EVP_MD *const *table = [] {
        static const EVP_MD *fetched[std::size(kAlgorithms)];
        for (size_t n = 0; n < std::size(kAlgorithms); n++)
            fetched[n] = EVP_MD_fetch(nullptr, kAlgorithms[n].name, nullptr);
        return fetched;
    }();
    for (size_t n = 0; n < std::size(kAlgorithms); n++) {
        if (kAlgorithms[n].digestSize == digestSize)
            return table[n];
    }
    return nullptr;
}

SHA *Checked(SHA *context) {
    CHECK_POINTER(context);
    CHECK_TAG(context, SHA_CLASS_ID, context->tag);
    return context;
}

// The library context of this thread's one-shot digests, made on first use and freed when the thread ends.
class ThreadDigest {
public:
    ThreadDigest() = default;
    ThreadDigest(const ThreadDigest &) = delete;
    ThreadDigest &operator=(const ThreadDigest &) = delete;
    ~ThreadDigest() { EVP_MD_CTX_free(context_); }
    EVP_MD_CTX *Get() {
        if (context_ == nullptr)
            context_ = EVP_MD_CTX_new();
        return context_;
    }

private:
    EVP_MD_CTX *context_ = nullptr;
};

bool Begin(SHA *sha) {
    sha->finished = false;
    if (sha->algorithm != nullptr && EVP_DigestInit_ex2(sha->digest, sha->algorithm, nullptr) == 1)
        return true;
    // A failed begin counts as finished, so that later updates and finals return false instead of
    // reaching an EVP context with no running digest.
    sha->finished = true;
    return false;
}

const EVP_MD *CheckedAlgorithm(int32_t digestSize) {
    if (digestSize != 20 && digestSize != 32 && digestSize != 48 && digestSize != 64)
        FATAL("Invalid SHA hash size");
    return Fetched(digestSize);
}

} // namespace

SHA *SHA_Create() {
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    if (digest == nullptr)
        return nullptr;
    SHA *sha = new (MEMORY_ALLOC(sizeof(SHA), MEMORY_ZERO)) SHA{};
    sha->tag = SHA_CLASS_ID;
    sha->digest = digest;
    sha->algorithm = Fetched(32);
    sha->digestSize = 32;
    Begin(sha);
    return sha;
}

bool SHA_Delete(SHA **context) {
    CHECK_POINTER(context);
    SHA *sha = Checked(*context);
    *context = nullptr;
    EVP_MD_CTX_free(sha->digest);
    sha->~SHA();
    MEMORY_FREE(sha);
    return true;
}

bool SHA_Init(SHA *context, int32_t digestSize) {
    SHA *sha = Checked(context);
    sha->algorithm = CheckedAlgorithm(digestSize);
    sha->digestSize = digestSize;
    return Begin(sha);
}

bool SHA_Reset(SHA *context) {
    return Begin(Checked(context));
}

bool SHA_Update(SHA *context, const void *bytes, size_t length) {
    SHA *sha = Checked(context);
    if (sha->finished || length >= ((size_t)1 << 31))
        return false;
    // Answered before the pointer check, because a null pointer is allowed with a length of 0.
    if (length == 0)
        return true;
    CHECK_POINTER(bytes);
    return EVP_DigestUpdate(sha->digest, bytes, length) == 1;
}

bool SHA_Final(SHA *context, uint8_t *output, size_t capacity) {
    SHA *sha = Checked(context);
    CHECK_POINTER(output);
    // Checked before the flag is set: offering 20 bytes to a SHA-256 context, which needs 32,
    // returns false but leaves the computation running, and a second call with a larger buffer can
    // still finish it.
    if (sha->finished || capacity < (size_t)sha->digestSize)
        return false;
    // Set ahead of the library call, so a final that fails also needs a new begin.
    sha->finished = true;
    return EVP_DigestFinal_ex(sha->digest, output, nullptr) == 1;
}

bool SHA_Digest(int32_t digestSize, const void *bytes, size_t length, uint8_t *output, size_t capacity) {
    const EVP_MD *algorithm = CheckedAlgorithm(digestSize);
    CHECK_POINTER(output);
    if (length > 0)
        CHECK_POINTER(bytes);
    if (capacity < (size_t)digestSize || length >= ((size_t)1 << 31) || algorithm == nullptr)
        return false;
    static thread_local ThreadDigest digest;
    EVP_MD_CTX *context = digest.Get();
    // The init starts the reused context afresh, so nothing carries over from an earlier call on
    // this thread, not even from one that failed halfway.
    return context != nullptr && EVP_DigestInit_ex2(context, algorithm, nullptr) == 1 &&
           EVP_DigestUpdate(context, bytes, length) == 1 && EVP_DigestFinal_ex(context, output, nullptr) == 1;
}
