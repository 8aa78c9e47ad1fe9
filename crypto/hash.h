// Every digest of the system goes through one table type per algorithm (CRC-32, MD5, SHA-1, SHA-256, SHA-384,
// SHA-512), chosen by name, digest size or ASN.1 object identifier, and driven through a Hash object or one-shot forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t HASH_CLASS_ID = 0xb3855d8f;
// The largest digest of any table, in bytes.
constexpr int32_t HASH_MAXSIZE = 64;

// The operations of one digest. Tables are constant, never freed and compared by identity.
struct HashInterface {
    const char *name;    // "CRC", "MD5", "SHA1", "SHA256", "SHA384" or "SHA512"
    int32_t kDigestSize; // digest length in bytes, 1 to HASH_MAXSIZE
    // A fresh context, or null when none can be made.
    void *(*create)();
    // Frees the context the variable holds and clears the variable.
    bool (*destroy)(void **context);
    // Called once right after create with kDigestSize. Optional.
    bool (*init)(void *context, int32_t digestSize);
    // Restarts the digest from no input.
    bool (*reset)(void *context);
    // Feeds bytes (null only with a length of 0).
    bool (*update)(void *context, const void *bytes, size_t length);
    // Writes exactly kDigestSize bytes; fails when the capacity is smaller.
    bool (*final)(void *context, uint8_t *output, size_t capacity);
};

extern const HashInterface CRCInterface;
extern const HashInterface MD5Interface;
extern const HashInterface SHA1Interface;
extern const HashInterface SHA256Interface;
extern const HashInterface SHA384Interface;
extern const HashInterface SHA512Interface;

// The table named so, ignoring ASCII case; null after the ERROR line "Unsupported hash algorithm <name>". A null name
// is fatal.
const HashInterface *Hash_GetInterfaceByName(const char *name);
// The same look-up without a log line, for names whose failure the caller reports itself.
const HashInterface *Hash_FindInterfaceByName(std::string_view name);
// The table of that digest size (4, 16, 20, 32, 48, 64); null after an ERROR line for any other size.
const HashInterface *Hash_GetInterfaceBySize(size_t size);
// The table of a dotted object identifier (digest or signature algorithm), compared exactly; null after an ERROR
// line for one it does not know.
const HashInterface *Hash_GetInterfaceByOid(std::string_view oid);

// The incremental digest object: unbound at creation, bound to one table at a time. A null object or one of another
// class is fatal in every operation.
struct Hash;

// A new unbound object with one reference.
Hash *Hash_Create();
// Drops one reference and clears the variable; true when it was the last (context destroyed, object freed).
bool Hash_Release(Hash **hash);
// Binds the table (null unbinds) and opens a fresh context; binding the table already bound only resets. True. A
// table with no name, a digest size of 0 or a missing operation (init aside) is fatal.
bool Hash_SetInterface(Hash *hash, const HashInterface *table);
// The bound table or null in *table; true.
bool Hash_GetInterface(Hash *hash, const HashInterface **table);
// The bound table's digest size; 0 when unbound.
int32_t Hash_GetDigestSize(Hash *hash);
// Restarts from no input; false when unbound or the context refuses.
bool Hash_Reset(Hash *hash);
// Feeds the bytes; false when unbound or the context refuses (MD5 and SHA after a final, until a reset).
bool Hash_Update(Hash *hash, const void *bytes, size_t length);
// Writes the digest; false when unbound, the capacity is below the digest size or the context refuses.
bool Hash_Final(Hash *hash, uint8_t *output, size_t capacity);
// The digest as lower-case hex; empty when unbound or the final fails.
std::string Hash_FinalHex(Hash *hash);
// Hash_Update as a byte sink: *written (when given) is the length, or 0 when the update failed.
bool Hash_Write(Hash *hash, const void *bytes, size_t length, size_t *written);

// One-shot digests on a private context. Bytes may be null only with a length of 0; a null table or output is fatal.

// The digest of the bytes into the output; false when the context cannot be made or refuses.
bool Hash_Compute(const HashInterface *table, const void *bytes, size_t length, uint8_t *output, size_t capacity);
// The digest as lower-case hex cut to maxDigits characters (negative: all; an odd count ends with a high digit);
// empty on failure.
std::string Hash_ComputeHex(const HashInterface *table, const void *bytes, size_t length, int64_t maxDigits = -1);
// Hash_Compute of the bytes as they are (asIs) or with ASCII letters upper-cased first; false on failure.
bool Hash_ComputeBuffer(const HashInterface *table, const void *bytes, size_t length, bool asIs, uint8_t *output,
                        size_t capacity);

// The digest macros: {sha256:text} (any of the six names, any case; no argument hashes the empty text) and
// {hash:NAME,text} give the lower-case hex digest of the text. False (not answered) for other names and for a hash
// argument without a comma or with an unknown digest name.
bool Hash_MacroProvider(const char *name, char *argument, std::string &value);
