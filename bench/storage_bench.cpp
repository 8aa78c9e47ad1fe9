// The storage read path over 4 MiB pieces held in memory (gzip; gzip inside an enciphered container) against zlib's
// inflate and OpenSSL's AES-256-CBC alone on the same bytes, and against those two plus the digests the stored form
// obliges every reader to compute (the piece's SHA-1, and the container's integrity digest and key derivation).
// Each comparison is given in wall time and in the process's CPU time over all its threads: the latter counts the
// read path's hand-offs between the pool and the owner thread as work but not waits for a busy machine's processors,
// the former is what a user waits for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagememory.h"
#include "base/storagerequest.h"
#include "bench/bench_harness.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"

namespace {

// 4194304 bytes. The metafile describes one file and one piece of this same size, so piece 0 is
// the whole content.
constexpr int32_t kPieceSize = 4 << 20;
// Encipher, the storage and Peer's key derivation must all use the same password.
constexpr const char *kPassword = "bench password";

using Bytes = std::vector<uint8_t>;

// Compressible content: words and short random runs, about 3:1 under zlib.
Bytes MakePiece() {
    static const char *const kWords[] = {"content ", "repository ", "piece ", "storage ", "digest ", "window "};
    Bytes out;
    out.reserve(kPieceSize);
    // The fixed seed gives the same piece, and so the same compressed size, in every run. It must
    // not be zero, because the shifts and xors below would then yield zero forever.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    while (out.size() < (size_t)kPieceSize) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // About one step in four adds six raw bytes from the low 48 bits of the state, which
        // hardly compress; the others add a word.
        if (state % 4 == 0) {
            for (int i = 0; i < 6; i++)
                out.push_back((uint8_t)(state >> (8 * i)));
        } else {
            const char *word = kWords[state % 6];
            out.insert(out.end(), word, word + strlen(word));
        }
    }
    // The last word can run past the end: the longest has 11 characters, so up to 10 bytes are cut
    // off here.
    out.resize(kPieceSize);
    return out;
}

// compressBound gives the worst case, so the buffer is large enough for any input; compress2 then
// sets size to the real length. The stream has a zlib header and not a gzip one, which Peer's
// inflate setting accepts.
Bytes Deflate(const Bytes &data) {
    uLongf size = compressBound(data.size());
    Bytes out(size);
    compress2(out.data(), &size, data.data(), data.size(), 6);
    out.resize(size);
    return out;
}

// Works in place, in either direction. Padding is off, so the length must be a multiple of 16
// bytes; the update then puts out every block and no final call is needed.
bool Cbc(bool encrypt, const uint8_t *key, const uint8_t *iv, uint8_t *bytes, size_t length) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    bool ok = EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
              EVP_CipherUpdate(context, bytes, &written, bytes, (int)length) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

void Append(Bytes &out, const void *bytes, size_t length) {
    out.insert(out.end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
}

// Appends the length of the hash's name in one byte, the name, then the digest. The digest is
// finished before out grows, so bytes may point into out itself, as in Encipher's last call;
// appending first could move the buffer and leave the pointer dangling.
void AppendDigest(Bytes &out, const HashInterface *hash, const uint8_t *bytes, size_t length) {
    uint8_t digest[HASH_MAXSIZE];
    Hash_Compute(hash, bytes, length, digest, sizeof digest);
    out.push_back((uint8_t)strlen(hash->name));
    Append(out, hash->name, strlen(hash->name));
    Append(out, digest, (size_t)hash->kDigestSize);
}

// The offset and length mark the ciphertext within the body, so that Peer can cut it out. The key
// and IV are kept so that Peer can decipher without deriving them.
struct Container {
    Bytes body;
    size_t dataOffset = 0, dataLength = 0;
    uint8_t key[CONTAINER_KEY_SIZE];
    uint8_t iv[CONTAINER_IV_SIZE];
};

// The enciphered container around the bytes, as the content's writers make it.
Container Encipher(const Bytes &plain) {
    Container c;
    Bytes &body = c.body;
    // The three constants go into the low byte of a two-byte field whose high byte is zero, so
    // each must stay below 256.
    body = {0,    (uint8_t)CONTAINER_FIELD_A,
            0,    (uint8_t)CONTAINER_FIELD_B,
            0x5a, 0xa5,
            0,    (uint8_t)CONTAINER_KEYCHECK_WRITE_LENGTH};
    // A fixed pattern modulo 256 (11, 48, 85 and so on; the eighth is 270, stored as 14) in place
    // of random bytes keeps the container the same in every run. The salt and IV are read back
    // from the body below, so their offsets must lie within what has been written by then.
    for (int i = 0; i < CONTAINER_KEYCHECK_WRITE_LENGTH; i++)
        body.push_back((uint8_t)(i * 37 + 11));
    Crypto_DeriveKey(kPassword, (int32_t)strlen(kPassword), body.data() + CONTAINER_SALT_OFFSET, CONTAINER_SALT_SIZE,
                     CONTAINER_KEY_ITERATIONS, c.key, CONTAINER_KEY_SIZE);
    memcpy(c.iv, body.data() + CONTAINER_IV_OFFSET, sizeof c.iv);
    // The key check bytes are stored as they are and treated as ciphertext: the digest is taken of
    // what they decipher to, which ties it to the key derived from the password. Their count must
    // be a multiple of the cipher's block.
    Bytes check(body.begin() + CONTAINER_KEYCHECK_OFFSET, body.end());
    Cbc(false, c.key, c.iv, check.data(), check.size());
    AppendDigest(body, &SHA256Interface, check.data(), check.size());
    Bytes data = plain;
    // Zero bytes needed to reach a whole block. With blocks of 16, 100 bytes get 12 and 96 get
    // none, thanks to the outer remainder. The count is stored ahead of the length.
    const uint8_t fill = (uint8_t)((CONTAINER_BLOCK_SIZE - data.size() % CONTAINER_BLOCK_SIZE) % CONTAINER_BLOCK_SIZE);
    data.resize(data.size() + fill);
    Cbc(true, c.key, c.iv, data.data(), data.size());
    body.push_back(fill);
    // The length includes the fill and is written with its high byte first.
    const uint32_t length = (uint32_t)data.size();
    const uint8_t lengthField[4] = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8),
                                    (uint8_t)length};
    Append(body, lengthField, 4);
    c.dataOffset = body.size();
    c.dataLength = data.size();
    Append(body, data.data(), data.size());
    // Covers everything from the first header byte to the last ciphertext byte, so it has to come
    // last. Peer hashes the same range, dataOffset + dataLength.
    AppendDigest(body, &SHA512Interface, body.data(), body.size());
    return c;
}

// The order of the members matters: they are initialised as declared, and gzip is made from piece
// and container from gzip.
struct Fixture {
    Bytes piece, gzip;
    Container container;
    MetaFile *metafile = MetaFile_Create();

    Fixture() : piece(MakePiece()), gzip(Deflate(piece)), container(Encipher(gzip)) {
        uint8_t digest[20];
        // The digest is of the uncompressed piece, so one metafile serves both the compressed body
        // and the container.
        Hash_Compute(&SHA1Interface, piece.data(), piece.size(), digest, sizeof digest);
        const std::string encoded = Base64_Encode(std::span<const uint8_t>(digest, sizeof digest));
        const std::string document = R"({"id": "bench", "files": [{"name": "content", "size": )" +
                                     std::to_string(kPieceSize) + R"(}], "pieces": {"size": )" +
                                     std::to_string(kPieceSize) + R"(, "digests": [")" + encoded + R"("]}})";
        if (!MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size()))
            abort();
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

bool OnDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t) {
    *static_cast<int32_t *>(user) = error;
    return true;
}

void BM_ReadPath(benchmark::State &state) {
    Fixture &f = GetFixture();
    const bool aes = state.range(0) != 0;
    // The argument picks the body, and the connection's flags below must describe the same form.
    // The body belongs to the static fixture and so outlives the storage.
    const Bytes &body = aes ? f.container.body : f.gzip;
    Storage storage;
    Storage_Init(&storage);
    Dictionary *connection = Dictionary_Create();
    Dictionary_SetStringByKey(connection, "type", "filePiece");
    Dictionary_SetStringByKey(connection, "flags", aes ? "pad,gzip,aes256" : "pad,gzip");
    Storage_Configure(&storage, nullptr, connection, nullptr);
    Dictionary_Release(&connection);
    Storage_SetPassword(&storage, kPassword);
    StorageMemory_SetBody(&storage, 0, body.data(), body.size());
    StorageRequest *request = StorageRequest_Create();
    StorageRequest_SetMetaFile(request, f.metafile);
    auto read = [&] {
        StorageRequest_Reset(request);
        StorageRequest_AddPiece(request, 0);
        StorageRequest_AllocateBuffer(request);
        // OnDone gets a pointer to this local, which stays valid because the lambda does not
        // return before the value has been set.
        int32_t error = -1;
        Storage_Get(&storage, request, nullptr, &error, OnDone);
        while (error < 0) {
            // The result is checked again after the flush, which may have delivered it, so that a
            // finished read is not delayed by a sleep.
            if (EventQueue_Flush(nullptr) && error < 0)
                Thread_Sleep(1000);
        }
        return error;
    };
    // The peer's buffers are made and written before its loop: so are the request's buffer and its inflate input,
    // by one read outside the timed loop.
    if (read() != 0)
        state.SkipWithError("read failed");
    // Opened after the read above, so that one stays outside the counted part.
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        if (read() != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kPieceSize);
    StorageRequest_Free(&request);
    Storage_Destroy(&storage);
}

// Inflate and, for the container, AES-256-CBC on the same bytes; with digests, also the hashes and the key
// derivation that reading the stored form requires.
void Peer(benchmark::State &state, bool digests) {
    Fixture &f = GetFixture();
    const bool aes = state.range(0) != 0;
    // Only the ciphertext, without the header before it or the digest after it.
    Bytes input = aes ? Bytes(f.container.body.begin() + (long)f.container.dataOffset,
                              f.container.body.begin() + (long)(f.container.dataOffset + f.container.dataLength))
                      : f.gzip;
    Bytes work(input.size());
    Bytes output(kPieceSize + STORAGEREQUEST_SLACK);
    z_stream stream{};
    // 47 is 15 + 32: the largest window, 32 KiB, and automatic detection of a zlib or gzip header.
    inflateInit2(&stream, 47);
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        // Deciphering overwrites its input, so each iteration needs a fresh copy; without one the
        // second would decipher plain bytes.
        memcpy(work.data(), input.data(), input.size());
        if (aes) {
            if (digests) {
                // The key and digest computed here are dropped and the fixture's key does the
                // deciphering: these calls are made for their cost alone.
                uint8_t key[CONTAINER_KEY_SIZE], digest[HASH_MAXSIZE];
                Hash_Compute(&SHA512Interface, f.container.body.data(), f.container.dataOffset + f.container.dataLength,
                             digest, sizeof digest);
                Crypto_DeriveKey(kPassword, (int32_t)strlen(kPassword), f.container.body.data() + CONTAINER_SALT_OFFSET,
                                 CONTAINER_SALT_SIZE, CONTAINER_KEY_ITERATIONS, key, sizeof key);
            }
            Cbc(false, f.container.key, f.container.iv, work.data(), work.size());
        }
        // Reuses the memory of the stream, so setting up inflate is not timed in each iteration.
        inflateReset(&stream);
        stream.next_in = work.data();
        // The compressed length and not that of work, which in the container case may end in fill
        // bytes.
        stream.avail_in = (uInt)f.gzip.size();
        stream.next_out = output.data();
        stream.avail_out = (uInt)output.size();
        // The whole input and enough output room are there at once, so a single call must reach
        // the end of the stream; any other result is a failure.
        if (inflate(&stream, Z_FINISH) != Z_STREAM_END) {
            state.SkipWithError("inflate failed");
            break;
        }
        if (digests) {
            uint8_t digest[20];
            // Exactly the piece's length, since output is longer by the slack.
            Hash_Compute(&SHA1Interface, output.data(), kPieceSize, digest, sizeof digest);
            benchmark::DoNotOptimize(digest);
        }
        benchmark::DoNotOptimize(output.data());
    }
    inflateEnd(&stream);
    state.SetBytesProcessed(state.iterations() * kPieceSize);
}

void BM_Peer(benchmark::State &state) {
    Peer(state, false);
}

// With argument 0 the only addition is the SHA-1 of the piece, as the container's hash and key
// derivation run just for argument 1.
void BM_PeerWithDigests(benchmark::State &state) {
    Peer(state, true);
}

BENCHMARK(BM_ReadPath)->ArgName("aes")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer)->ArgName("aes")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerWithDigests)->ArgName("aes")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // The modules come up before any benchmark uses them and go down in the reverse order at the
    // end.
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    // Must come before the benchmarks run: BM_ReadPath's "filePiece" connection is then served by
    // the memory backend that StorageMemory_SetBody fills.
    Storage_RegisterBackendOps(StorageKind::FilePiece, StorageMemory_GetOps());
    const int result = xjqbench::Main(argc, argv, {{"BM_ReadPath", "BM_Peer"}, {"BM_ReadPath", "BM_PeerWithDigests"}});
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    return result;
}
