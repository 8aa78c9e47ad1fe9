// Peak resident memory of `repodriver sync` installing a build of large pieces (2 of 256 MiB by default) from nginx
// on loopback, one row per kind of store: raw, gzip, an enciphered container, and deltas against the installed
// build (the update path through the pending folder and the apply copy), each delta's source its own old piece;
// and "widedelta", the same deltas each naming every installed piece as its source window, which the cost does not
// count beyond one piece (its row shows by how much such a window passes the bound). Each sync runs as a process of
// its own (a process's peak never falls, so no sync can share one), started by a small helper that reads its peak
// from wait4.
// The piece memory budget ("storage.pieceMemoryLimit") is set to the cost of one piece of the store's kind
// (Repository_GetPieceCost), so that one request is in flight and the figure tests whether the cost counts every
// buffer the decode holds; XJQ_BENCH_PIECE_BUDGET sets another budget in bytes. The baseline is the same sync of a
// build of 1 MiB pieces from the same kind of store, under that build's own one-piece budget: the program, its
// libraries and threads. Counters: peak, baseline, peak minus baseline, budget, and bound (budget + 64 MiB); the
// installed tree is checked byte for byte against the build after every sync. The builds are written once per run
// under the temporary folder and removed at exit; XJQ_BENCH_PIECE_BYTES and XJQ_BENCH_PIECE_COUNT change their
// shape. A run needs about eight times the build's bytes of free disk and is skipped with a line saying so without.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/repository.h"
#include "base/storagerequest.h"
#include "bench_harness.h"
#include "bench_nginx.h"
#include "core/str.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kSmallPiece = kMiB;
constexpr int64_t kBoundSlack = 64 * kMiB;
constexpr const char *kPassword = "sync memory password";
constexpr const char *kBuildFile = "big.bin";

int64_t PieceBytes() {
    return xjqbench::NumberSetting("XJQ_BENCH_PIECE_BYTES", 256 * kMiB);
}

// At most 255: a delta's header names its source pieces in one byte.
int64_t PieceCount() {
    return std::min<int64_t>(xjqbench::NumberSetting("XJQ_BENCH_PIECE_COUNT", 2), 255);
}

enum class Kind { Raw, Gzip, Aes, Delta, WideDelta };

struct KindInfo {
    const char *name;
    const char *connectionFlags; // the store's connection flags
    uint8_t costFlags;           // the encodings the repository counts the cost of
};

const KindInfo &Info(Kind kind) {
    static const KindInfo kInfo[] = {
        {"raw", "pad", STORAGE_FLAG_PAD},
        {"gzip", "pad,gzip", STORAGE_FLAG_PAD | STORAGE_FLAG_GZIP},
        {"aes", "pad,aes256", STORAGE_FLAG_PAD | STORAGE_FLAG_AES256},
        // A repository offering deltas counts them whatever the store's flags say.
        {"delta", "pad,vcdiff", STORAGE_FLAG_PAD | STORAGE_FLAG_VCDIFF},
        // The same deltas, each naming every piece of the installed build as its source.
        {"widedelta", "pad,vcdiff", STORAGE_FLAG_PAD | STORAGE_FLAG_VCDIFF},
    };
    return kInfo[static_cast<int>(kind)];
}

constexpr Kind kKinds[] = {Kind::Raw, Kind::Gzip, Kind::Aes, Kind::Delta, Kind::WideDelta};

bool IsDelta(Kind kind) {
    return kind == Kind::Delta || kind == Kind::WideDelta;
}

// ---- The build and its stored forms ----

void WriteFile(const fs::path &path, const void *bytes, size_t length) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(length));
}

void WriteText(const fs::path &path, const std::string &text) {
    WriteFile(path, text.data(), text.size());
}

void Append(Bytes &out, const void *bytes, size_t length) {
    out.insert(out.end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
}

void AppendBig32(Bytes &out, uint32_t value) {
    const uint8_t field[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    Append(out, field, 4);
}

// The piece header of a stored body: magic, a byte not read, the body's flags, and a delta's source pieces.
Bytes Header(uint8_t flags, uint32_t sourceIndex = 0, uint8_t sourceCount = 0) {
    Bytes out(PIECEHEADER_MAGIC, PIECEHEADER_MAGIC + 4);
    out.push_back(0);
    out.push_back(flags);
    if ((flags & STORAGE_FLAG_VCDIFF) != 0) {
        AppendBig32(out, sourceIndex);
        out.push_back(sourceCount);
    }
    return out;
}

Bytes Digest(const EVP_MD *md, const uint8_t *bytes, size_t length) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes, length, digest, &size, md, nullptr);
    return Bytes(digest, digest + size);
}

std::string Base64(const Bytes &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(), (int)bytes.size());
    out.resize((size_t)length);
    return out;
}

// Content that gzip takes to about 94%: in each 64 KiB, 60 KiB of random bytes and 4 KiB of zeros. Close to the
// piece's size, the compressed body makes the decoder's input copy as large as it gets in practice.
void FillRandom(xjqbench::Random &random, uint8_t *bytes, size_t length) {
    for (size_t at = 0; at < length; at += 8) {
        const uint64_t word = random.Next();
        memcpy(bytes + at, &word, std::min<size_t>(8, length - at));
    }
}

Bytes BuildOnePiece(xjqbench::Random &random, size_t size) {
    Bytes piece(size, 0);
    constexpr size_t kBlock = 64 * 1024, kRandom = 60 * 1024;
    for (size_t at = 0; at < size; at += kBlock)
        FillRandom(random, piece.data() + at, std::min(kRandom, size - at));
    return piece;
}

// The next build's piece: in each 1 MiB (or the piece, when smaller), the first quarter new bytes, the rest kept.
Bytes EditPiece(xjqbench::Random &random, const Bytes &old) {
    Bytes piece = old;
    const size_t block = std::min<size_t>(piece.size(), (size_t)kMiB);
    for (size_t at = 0; at < piece.size(); at += block)
        FillRandom(random, piece.data() + at, std::min(block / 4, piece.size() - at));
    return piece;
}

Bytes Gzip(const Bytes &data) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<uint8_t *>(data.data());
    stream.avail_in = (uInt)data.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

bool Cbc(bool encrypt, const uint8_t *key, const uint8_t *iv, uint8_t *bytes, size_t length) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok = EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_CipherUpdate(context, bytes, &written, bytes, (int)length) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

void AppendNamedDigest(Bytes &out, const char *name, const EVP_MD *md, const uint8_t *bytes, size_t length) {
    const Bytes digest = Digest(md, bytes, length);
    out.push_back((uint8_t)strlen(name));
    Append(out, name, strlen(name));
    Append(out, digest.data(), digest.size());
}

// The enciphered container of the bytes, made with OpenSSL alone (key derivation, cipher and digests).
Bytes Encipher(const Bytes &plain) {
    Bytes body = {0, (uint8_t)CONTAINER_FIELD_A, 0, (uint8_t)CONTAINER_FIELD_B, 0x5a, 0xa5,
                  0, (uint8_t)CONTAINER_KEYCHECK_WRITE_LENGTH};
    for (int i = 0; i < CONTAINER_KEYCHECK_WRITE_LENGTH; i++)
        body.push_back((uint8_t)(i * 37 + 11));
    uint8_t key[CONTAINER_KEY_SIZE], iv[CONTAINER_IV_SIZE];
    PKCS5_PBKDF2_HMAC_SHA1(kPassword, (int)strlen(kPassword), body.data() + CONTAINER_SALT_OFFSET, CONTAINER_SALT_SIZE,
                           CONTAINER_KEY_ITERATIONS, CONTAINER_KEY_SIZE, key);
    memcpy(iv, body.data() + CONTAINER_IV_OFFSET, sizeof iv);
    Bytes check(body.begin() + CONTAINER_KEYCHECK_OFFSET, body.end());
    Cbc(false, key, iv, check.data(), check.size());
    AppendNamedDigest(body, "SHA256", EVP_sha256(), check.data(), check.size());
    const size_t fill = (CONTAINER_BLOCK_SIZE - plain.size() % CONTAINER_BLOCK_SIZE) % CONTAINER_BLOCK_SIZE;
    body.push_back((uint8_t)fill);
    AppendBig32(body, (uint32_t)(plain.size() + fill));
    const size_t dataOffset = body.size();
    Append(body, plain.data(), plain.size());
    body.resize(body.size() + fill, 0);
    Cbc(true, key, iv, body.data() + dataOffset, plain.size() + fill);
    AppendNamedDigest(body, "SHA512", EVP_sha512(), body.data(), body.size());
    return body;
}

void AppendVarint(Bytes &out, uint64_t value) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = (uint8_t)(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (count-- > 0)
        out.push_back((uint8_t)(groups[count] | (count > 0 ? 0x80 : 0)));
}

// One window of the repository's delta format turning the old piece into the new one: each run of bytes that differ
// is an ADD, each run that is the same a COPY from the old piece, which starts at `at` of a source of `sourceSize`
// bytes.
Bytes MakeDelta(const Bytes &source, const Bytes &target, uint64_t sourceAt, uint64_t sourceSize) {
    constexpr uint8_t kAddOpcode = 1;   // ADD, size in the instructions
    constexpr uint8_t kCopyOpcode = 19; // COPY in the absolute mode, size in the instructions
    Bytes data, instructions, addresses;
    size_t at = 0;
    while (at < target.size()) {
        const auto equal = [&](size_t k) { return source[k] == target[k]; };
        const bool same = equal(at);
        size_t end = at;
        // A COPY takes equal bytes alone; an ADD also takes the short runs of equal bytes inside new ones.
        while (end < target.size() &&
               (same ? equal(end) : !equal(end) || (end + 64 < target.size() && !equal(end + 64))))
            end++;
        if (same) {
            instructions.push_back(kCopyOpcode);
            AppendVarint(instructions, end - at);
            AppendVarint(addresses, sourceAt + at);
        } else {
            instructions.push_back(kAddOpcode);
            AppendVarint(instructions, end - at);
            Append(data, target.data() + at, end - at);
        }
        at = end;
    }
    Bytes window = {0};
    for (uint64_t value : {sourceSize, uint64_t{0}, (uint64_t)target.size(), uint64_t{0},
                           (uint64_t)data.size(), (uint64_t)instructions.size(), (uint64_t)addresses.size()})
        AppendVarint(window, value);
    Append(window, data.data(), data.size());
    Append(window, instructions.data(), instructions.size());
    Append(window, addresses.data(), addresses.size());
    return window;
}

void WriteStored(const fs::path &path, const Bytes &header, const Bytes &body) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header.data()), (std::streamsize)header.size());
    out.write(reinterpret_cast<const char *>(body.data()), (std::streamsize)body.size());
}

std::string MetafileText(const std::string &id, int64_t pieceSize, const std::vector<std::string> &digests) {
    std::string list;
    for (const std::string &digest : digests)
        list += (list.empty() ? "\"" : ", \"") + digest + "\"";
    return R"({"id": ")" + id + R"(", "files": [{"name": ")" + kBuildFile + R"(", "size": )" +
           std::to_string(pieceSize * (int64_t)digests.size()) +
           R"(, "mtime": 1650000000.0, "pad": 0}], "pieces": {"size": )" + std::to_string(pieceSize) +
           R"(, "algorithm": "SHA1", "hashPadding": true, "digests": [)" + list + "]}}";
}

// Writes under `root`: build1/ and build2/ as installed trees with their metafiles, and for each kind of store its
// folder of build 2's pieces (the delta store: deltas against build 1) and its catalog, naming the server {baseUrl}
// and the store as `url` below it.
void WriteBuilds(const fs::path &root, const std::string &url, int64_t pieceSize, int64_t count) {
    xjqbench::Random random;
    std::vector<std::string> digests1, digests2;
    fs::create_directories(root / "build1");
    fs::create_directories(root / "build2");
    std::ofstream build1(root / "build1" / kBuildFile, std::ios::binary);
    std::ofstream build2(root / "build2" / kBuildFile, std::ios::binary);
    for (int64_t i = 0; i < count; i++) {
        const Bytes old = BuildOnePiece(random, (size_t)pieceSize);
        const Bytes piece = EditPiece(random, old);
        build1.write(reinterpret_cast<const char *>(old.data()), (std::streamsize)old.size());
        build2.write(reinterpret_cast<const char *>(piece.data()), (std::streamsize)piece.size());
        digests1.push_back(Base64(Digest(EVP_sha1(), old.data(), old.size())));
        const Bytes digest = Digest(EVP_sha1(), piece.data(), piece.size());
        digests2.push_back(Base64(digest));
        const std::string hex = Str_ToHex(digest.data(), digest.size(), true);
        const fs::path name = fs::path("pieces") / hex.substr(0, 2) / (hex + ".vexelpiece");
        WriteStored(root / "raw" / name, Header(STORAGE_FLAG_PAD), piece);
        WriteStored(root / "gzip" / name, Header(STORAGE_FLAG_PAD | STORAGE_FLAG_GZIP), Gzip(piece));
        WriteStored(root / "aes" / name, Header(STORAGE_FLAG_PAD | STORAGE_FLAG_AES256), Encipher(piece));
        WriteStored(root / "delta" / "delta" / "build-2" / "build-1" / (hex + ".vexeldelta"),
                    Header(STORAGE_FLAG_VCDIFF, (uint32_t)i, 1), MakeDelta(old, piece, 0, old.size()));
        WriteStored(root / "widedelta" / "delta" / "build-2" / "build-1" / (hex + ".vexeldelta"),
                    Header(STORAGE_FLAG_VCDIFF, 0, (uint8_t)count),
                    MakeDelta(old, piece, (uint64_t)(i * pieceSize), (uint64_t)(count * pieceSize)));
        // The whole pieces too, for a delta the reader does not take.
        fs::create_directories((root / "widedelta" / name).parent_path());
        fs::create_hard_link(root / "raw" / name, root / "widedelta" / name);
    }
    WriteText(root / "build1.json", MetafileText("build-1", pieceSize, digests1));
    WriteText(root / "build2.json", MetafileText("build-2", pieceSize, digests2));
    for (Kind kind : kKinds) {
        const KindInfo &info = Info(kind);
        const std::string catalog = R"({"id": "build-2", "metafile": "{baseUrl})" + url + R"(build2.json", )" +
                                    R"("config": {"remote": {"type": "httpPiece", "flags": ")" + info.connectionFlags +
                                    R"(", "url": "{baseUrl})" + url + info.name + R"(/"}}})";
        WriteText(root / info.name / "base" / "build-2" / (IsDelta(kind) ? "build-1/catalog.json" : "catalog.json"),
                  catalog);
    }
}

// The two builds: "big" of the pieces measured, "small" of 1 MiB pieces for the baseline.
std::string g_skipReason;

void Fill(const fs::path &www) {
    const int64_t bytes = PieceBytes() * PieceCount();
    // Both builds, three stores of the new one and the deltas, then the installed tree and the pending pieces of a
    // sync: about eight times the build.
    const int64_t needed = 8 * bytes + 256 * kMiB;
    std::error_code error;
    const fs::space_info space = fs::space(www, error);
    if (error || (int64_t)space.available < needed) {
        g_skipReason = "not enough disk under " + www.parent_path().string() + ": " + std::to_string(needed >> 20) +
                       " MiB wanted, " + std::to_string((int64_t)space.available >> 20) + " MiB free";
        return;
    }
    WriteBuilds(www / "big", "big/", PieceBytes(), PieceCount());
    WriteBuilds(www / "small", "small/", kSmallPiece, PieceCount());
    std::ofstream(www / "probe") << "up";
}

struct Server {
    xjqbench::NginxServer nginx{"syncmemory_bench", Fill, "probe"};
    fs::path www = nginx.Folder() / "www";
    fs::path work = nginx.Folder() / "work";
};

Server &TheServer() {
    static Server server;
    return server;
}

// ---- One sync as a process of its own ----

struct SyncResult {
    bool ok = false;
    int64_t peakBytes = 0;
    std::string failure;
};

// The file's bytes equal the reference file's.
bool SameBytes(const fs::path &a, const fs::path &b) {
    std::error_code error;
    if (fs::file_size(a, error) != fs::file_size(b, error) || error)
        return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), (std::streamsize)p.size());
        y.read(q.data(), (std::streamsize)q.size());
        if (x.gcount() != y.gcount() || memcmp(p.data(), q.data(), (size_t)x.gcount()) != 0)
            return false;
    }
    return true;
}

// The installed tree holds the build's one file and nothing else, byte for byte.
std::string CheckTree(const fs::path &out, const fs::path &build) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(out, error), end; !error && it != end; it.increment(error))
        if (!it->is_directory())
            names.push_back(fs::relative(it->path(), out).string());
    if (names != std::vector<std::string>{kBuildFile})
        return "the installed tree holds " + std::to_string(names.size()) + " files, not the build's one";
    if (!SameBytes(out / kBuildFile, build / kBuildFile))
        return "the installed file differs from the build";
    return {};
}

std::string Tail(const fs::path &path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

constexpr const char *kPeakOf = "--peak-of";

std::string SelfPath() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

// Starts the program (arguments[0], its arguments after it) with its output and errors to the files when given,
// waits for it, and gives its wait status and, when asked, its peak resident memory in KiB. False when it did not
// start.
bool SpawnAndWait(std::vector<std::string> arguments, const char *out, const char *err, int *status,
                  int64_t *peakKiB) {
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out != nullptr)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err != nullptr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    struct rusage usage {};
    if (wait4(child, status, 0, &usage) != child)
        return false;
    if (peakKiB != nullptr)
        *peakKiB = usage.ru_maxrss;
    return true;
}

// The helper: `--peak-of PEAKFILE OUT ERR PROGRAM ARGS...` runs the program and writes its peak resident memory in
// KiB and its exit code to PEAKFILE. A child's peak as wait4 reports it is at least the resident size of the process
// it was started from (the kernel counts the parent's pages at the start as the child's): started from the benchmark,
// which holds the builds it wrote in its heap, it would be the benchmark's; started from this helper, a process of a
// few MiB, it is the program's own.
int RunPeakOf(int argc, char **argv) {
    if (argc < 6)
        return 2;
    int status = 0;
    int64_t peak = -1;
    const bool ran = SpawnAndWait(std::vector<std::string>(argv + 5, argv + argc), argv[3], argv[4], &status, &peak);
    const int code = !ran ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ofstream(argv[2]) << peak << ' ' << code << '\n';
    return code;
}

// Runs repodriver sync of the kind's store of the build (`tag`: "big" or "small") under the budget from a fresh
// work folder; its peak resident memory from wait4, and the installed tree checked against the build.
SyncResult Sync(Kind kind, const std::string &tag, int64_t budget) {
    Server &server = TheServer();
    const KindInfo &info = Info(kind);
    const fs::path work = server.work, root = server.www / tag;
    fs::remove_all(work);
    fs::create_directories(work / "state");
    std::string config = R"({"repository": "bench", "remoteId": "build-2", "catalog": ")" + server.nginx.Base() + tag +
                         "/" + info.name + R"(/base/", "local": {"type": "file", "path": ")" + (work / "out").string() +
                         R"("}, "pending": {"type": "filePiece", "flags": "pad", "path": ")" +
                         (work / "pending").string() + "\"}";
    if (IsDelta(kind)) {
        // Build 1 installed, with its metafile where the repository keeps it.
        fs::create_directories(work / "out");
        fs::copy_file(root / "build1" / kBuildFile, work / "out" / kBuildFile);
        fs::copy_file(root / "build1.json", work / "state" / "bench.json");
        config += R"(, "metafile": ")" + (work / "state" / "bench.json").string() + "\"";
    }
    WriteText(work / "config.json", config + "}");
    WriteText(work / "global.json", R"({"storage": {"pieceMemoryLimit": )" + std::to_string(budget) + "}}");

    const std::string configPath = (work / "config.json").string(), globalPath = (work / "global.json").string();
    const std::string macro = "baseUrl=" + server.nginx.Base();
    std::vector<std::string> arguments = {XJQ_REPODRIVER, "sync",    configPath, "--global", globalPath,
                                          "--no-authenticate", "--timeout", "300", "--macro", macro};
    if (kind == Kind::Aes)
        arguments.insert(arguments.end(), {"--password", kPassword});
    // Through a helper: this program started again, small, which starts repodriver and reads its peak.
    arguments.insert(arguments.begin(), {SelfPath(), kPeakOf, (work / "peak.txt").string(),
                                         (work / "status.json").string(), (work / "stderr.txt").string()});
    SyncResult result;
    int status = 0;
    if (!SpawnAndWait(arguments, nullptr, nullptr, &status, nullptr)) {
        result.failure = "the helper did not start";
        return result;
    }
    std::ifstream peak(work / "peak.txt");
    int64_t kib = -1;
    int code = -1;
    peak >> kib >> code;
    result.peakBytes = kib * 1024;
    if (kib <= 0 || code != 0) {
        result.failure = "repodriver sync failed (" + std::to_string(code) + "): " + Tail(work / "stderr.txt");
        return result;
    }
    result.failure = CheckTree(work / "out", root / "build2");
    result.ok = result.failure.empty();
    fs::remove_all(work);
    return result;
}

// The budget of a row: the cost of one piece of the kind's store, unless XJQ_BENCH_PIECE_BUDGET names one.
int64_t Budget(Kind kind, int64_t pieceSize, bool measured) {
    const int64_t chosen = xjqbench::NumberSetting("XJQ_BENCH_PIECE_BUDGET", 0);
    return measured && chosen > 0 ? chosen : Repository_GetPieceCost(pieceSize, Info(kind).costFlags);
}

struct Row {
    int64_t peak = 0, baseline = 0, budget = 0;
};
std::map<std::string, Row> g_rows;

void BM_SyncPeakMemory(benchmark::State &state, Kind kind) {
    Server &server = TheServer();
    if (!g_skipReason.empty() || !fs::exists(server.www / "probe")) {
        state.SkipWithError(g_skipReason.empty() ? "the builds were not written" : g_skipReason.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const int64_t budget = Budget(kind, PieceBytes(), true);
    Row row;
    for (auto _ : state) {
        state.PauseTiming();
        const SyncResult small = Sync(kind, "small", Budget(kind, kSmallPiece, false));
        state.ResumeTiming();
        const SyncResult big = Sync(kind, "big", budget);
        if (!small.ok || !big.ok) {
            state.SkipWithError((small.ok ? big.failure : "baseline: " + small.failure).c_str());
            return;
        }
        row = {big.peakBytes, small.peakBytes, budget};
    }
    g_rows[Info(kind).name] = row;
    const auto bytes = [](int64_t value) {
        return benchmark::Counter((double)value, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    };
    state.counters["peak"] = bytes(row.peak);
    state.counters["baseline"] = bytes(row.baseline);
    state.counters["peak_minus_baseline"] = bytes(row.peak - row.baseline);
    state.counters["budget"] = bytes(row.budget);
    state.counters["bound"] = bytes(row.budget + kBoundSlack);
    state.SetBytesProcessed(state.iterations() * PieceBytes() * PieceCount());
}
BENCHMARK_CAPTURE(BM_SyncPeakMemory, raw, Kind::Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SyncPeakMemory, gzip, Kind::Gzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SyncPeakMemory, aes, Kind::Aes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SyncPeakMemory, delta, Kind::Delta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SyncPeakMemory, widedelta, Kind::WideDelta)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], kPeakOf) == 0)
        return RunPeakOf(argc, argv);
    // One round and no warm-up unless asked for: a peak is the same in every round, and each row moves the build
    // twice over.
    std::vector<char *> arguments = {argv[0], const_cast<char *>("--benchmark_repetitions=1"),
                                     const_cast<char *>("--benchmark_min_warmup_time=0")};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    const int result = xjqbench::Main((int)arguments.size(), arguments.data(), {});
    printf("\npeak resident memory of repodriver sync, %lld pieces of %lld MiB (budget: one piece's cost unless "
           "XJQ_BENCH_PIECE_BUDGET; bound: budget + 64 MiB; baseline: the same sync of 1 MiB pieces)\n",
           (long long)PieceCount(), (long long)(PieceBytes() >> 20));
    for (const auto &[name, row] : g_rows)
        printf("%-6s peak %7.1f MiB  baseline %6.1f MiB  peak-baseline %7.1f MiB  budget %7.1f MiB  %s\n",
               name.c_str(), (double)row.peak / kMiB, (double)row.baseline / kMiB,
               (double)(row.peak - row.baseline) / kMiB, (double)row.budget / kMiB,
               row.peak <= row.budget + kBoundSlack
                   ? "within the bound"
                   : ("OVER the bound by " + std::to_string((row.peak - row.budget - kBoundSlack) >> 20) + " MiB")
                         .c_str());
    return result;
}
