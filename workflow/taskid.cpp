#include "workflow/taskid.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/check.h"
#include "core/random.h"

namespace {

// One AES-128 key for the process, drawn when first needed; AES is a permutation of 16-byte blocks, so distinct
// ordinals give distinct ids and each id gives back its ordinal. The contexts last as long as the process.
struct Cipher {
    std::mutex lock;
    EVP_CIPHER_CTX *forward = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *backward = EVP_CIPHER_CTX_new();
    std::atomic<uint64_t> lanes{0};
    uint64_t laneBase = 0;

    Cipher() {
        uint8_t key[16] = {};
        CHECK_ASSERT(Core_FillRandom(key, sizeof key) && Core_FillRandom(&laneBase, sizeof laneBase),
                     "No random bytes for the task id key");
        CHECK_ASSERT(forward != nullptr && backward != nullptr &&
                         EVP_EncryptInit_ex(forward, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                         EVP_DecryptInit_ex(backward, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                         EVP_CIPHER_CTX_set_padding(forward, 0) == 1 && EVP_CIPHER_CTX_set_padding(backward, 0) == 1,
                     "The task id cipher did not start");
        OPENSSL_cleanse(key, sizeof key);
    }

    // One block through the context, in place.
    void Apply(EVP_CIPHER_CTX *context, uint8_t block[16]) {
        std::lock_guard guard(lock);
        uint8_t out[16];
        int written = 0;
        CHECK_ASSERT(EVP_CipherUpdate(context, out, &written, block, 16) == 1 && written == 16,
                     "The task id cipher failed");
        memcpy(block, out, sizeof out);
    }
};

Cipher &TheCipher() {
    static Cipher *cipher = new Cipher(); // whatever still runs as the process ends may still number a task
    return *cipher;
}

} // namespace

TaskOrdinal TaskId_OrdinalOf(const uint8_t packed[16]) {
    CHECK_POINTER(packed);
    uint8_t block[16];
    memcpy(block, packed, sizeof block);
    Cipher &cipher = TheCipher();
    cipher.Apply(cipher.backward, block);
    TaskOrdinal ordinal;
    memcpy(&ordinal.lane, block, 8);
    memcpy(&ordinal.seq, block + 8, 8);
    return ordinal;
}

void TaskId_Pack(TaskOrdinal ordinal, uint8_t packed[16]) {
    CHECK_POINTER(packed);
    memcpy(packed, &ordinal.lane, 8);
    memcpy(packed + 8, &ordinal.seq, 8);
    Cipher &cipher = TheCipher();
    cipher.Apply(cipher.forward, packed);
}

bool TaskId_ParseOrdinal(std::string_view id, TaskOrdinal *ordinal) {
    CHECK_POINTER(ordinal);
    if (id.size() != CLASS_INSTANCE_ID_LENGTH)
        return false;
    char text[CLASS_INSTANCE_ID_SIZE] = {};
    id.copy(text, id.size());
    uint8_t packed[16];
    if (!Class_PackInstanceId(text, packed))
        return false;
    *ordinal = TaskId_OrdinalOf(packed);
    return true;
}

char *TaskId_Format(TaskOrdinal ordinal, char id[CLASS_INSTANCE_ID_SIZE]) {
    uint8_t packed[16];
    TaskId_Pack(ordinal, packed);
    return Class_UnpackInstanceId(packed, id);
}

uint64_t TaskId_NewLane() {
    // A random base and a count spread by an odd multiplier (a bijection of the count): no lane twice in a process.
    Cipher &cipher = TheCipher();
    const uint64_t n = cipher.lanes.fetch_add(1, std::memory_order_relaxed);
    return cipher.laneBase ^ (n * 0x9E3779B97F4A7C15ull);
}
