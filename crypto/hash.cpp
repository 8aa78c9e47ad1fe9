// The digest tables and their look-ups, the Hash object over a bound table, the one-shot forms and the digest macros.
// Lookups by size and identifier are plain comparisons; the name table is built once and only read after that.
#include "crypto/hash.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "core/bitfield.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/str.h"
#include "crypto/crc.h"
#include "crypto/md5.h"
#include "crypto/sha.h"

namespace {

// Adapts a typed context operation to the table's untyped slot.
template <typename T, auto Operation> struct Slot;
// Computes CRC, MD5 and SHA digests through one table of function pointers per algorithm, so
// callers need not know which one they run. A table is found by name, digest size or object
// identifier, and then either bound to a reference-counted Hash object for piecewise input or
// handed to a one-shot function. Contexts travel as untyped pointers, and these adapters restore
// the type before calling the real operation. A context must be destroyed by the table that made
// it, so rebinding destroys the old context before the table changes. The macro provider builds on
// the one-shot hex form.
template <typename T, typename... Args, bool (*Operation)(T *, Args...)> struct Slot<T, Operation> {
    static bool Call(void *context, Args... args) { return Operation(static_cast<T *>(context), args...); }
};
// Clears the caller's pointer before deleting, and deletes through a typed local, because a
// pointer to void* cannot be passed where a pointer to T* is expected.
template <typename T, bool (*Delete)(T **)> bool DestroySlot(void **context) {
    T *typed = static_cast<T *>(*context);
    *context = nullptr;
    return Delete(&typed);
}

void *CreateCRC() {
    return CRC_Create();
}
void *CreateMD5() {
    return MD5_Create();
}
void *CreateSHA() {
    return SHA_Create();
}

// The SHA variants share the same functions; the size given here reaches SHA_Init as the digest
// size and is what tells them apart.
#define XJQ_SHA_TABLE(text, size)                                                                                      \
    {                                                                                                                  \
        text, size, CreateSHA, DestroySlot<SHA, SHA_Delete>, Slot<SHA, SHA_Init>::Call, Slot<SHA, SHA_Reset>::Call,    \
            Slot<SHA, SHA_Update>::Call, Slot<SHA, SHA_Final>::Call                                                    \
    }

} // namespace

// There is no init step for this table, so whoever creates a context must test the slot for null
// before calling it.
const HashInterface CRCInterface = {
    "CRC",
    4,
    CreateCRC,
    DestroySlot<CRC, CRC_Delete>,
    nullptr,
    Slot<CRC, CRC_Reset>::Call,
    Slot<CRC, CRC_Update>::Call,
    Slot<CRC, CRC_Final>::Call,
};
const HashInterface MD5Interface = {
    "MD5",
    16,
    CreateMD5,
    DestroySlot<MD5, MD5_Delete>,
    nullptr,
    Slot<MD5, MD5_Reset>::Call,
    Slot<MD5, MD5_Update>::Call,
    Slot<MD5, MD5_Final>::Call,
};
const HashInterface SHA1Interface = XJQ_SHA_TABLE("SHA1", 20);
const HashInterface SHA256Interface = XJQ_SHA_TABLE("SHA256", 32);
const HashInterface SHA384Interface = XJQ_SHA_TABLE("SHA384", 48);
const HashInterface SHA512Interface = XJQ_SHA_TABLE("SHA512", 64);

// The class header comes first, so a pointer to the object also serves as a pointer to its header.
// The context can be null even with a table bound, when the table's create returned null, so
// operations test the context and not the table.
struct Hash {
    Class header;
    void *context; // made by the bound table; null while unbound
    const HashInterface *table;
};

namespace {

// Feeds both the name map and the look-up by size. The sizes are distinct; a second table of the
// same size would never be found by size, because the first match wins.
const HashInterface *const kTables[] = {&CRCInterface,    &MD5Interface,    &SHA1Interface,
                                        &SHA256Interface, &SHA384Interface, &SHA512Interface};

struct OidRow {
    std::string_view oid;
    const HashInterface *table;
};

// Signature algorithms are listed beside plain digests, so that an identifier such as
// ecdsa-with-SHA256 leads straight to the digest it uses. Identifiers are matched exactly.
const OidRow kOids[] = {
    {"1.3.6.1.4.1.11591.14.1", &CRCInterface},
    {"1.2.840.113549.1.1.4", &MD5Interface},
    {"1.3.14.3.2.3", &MD5Interface},
    {"1.2.840.113549.2.5", &MD5Interface},
    {"1.2.840.113549.1.1.5", &SHA1Interface},
    {"1.2.840.10040.4.3", &SHA1Interface},
    {"1.3.14.3.2.29", &SHA1Interface},
    {"1.3.14.3.2.26", &SHA1Interface},
    {"1.2.840.10045.4.1", &SHA1Interface},
    {"1.2.840.113549.1.1.11", &SHA256Interface},
    {"2.16.840.1.101.3.4.2.1", &SHA256Interface},
    {"1.2.840.10045.4.3.2", &SHA256Interface},
    {"1.2.840.113549.1.1.12", &SHA384Interface},
    {"2.16.840.1.101.3.4.2.2", &SHA384Interface},
    {"1.2.840.10045.4.3.3", &SHA384Interface},
    {"1.2.840.113549.1.1.13", &SHA512Interface},
    {"2.16.840.1.101.3.4.2.3", &SHA512Interface},
    {"1.2.840.10045.4.3.4", &SHA512Interface},
};

// Must ignore case just as NoCaseEqual does: names that compare equal have to hash equal, or a
// look-up would search the wrong bucket.
struct NoCaseHash {
    size_t operator()(std::string_view text) const { return (size_t)Str_HashNoCase(text); }
};
struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (size_t n = 0; n < a.size(); n++) {
            if (Str_LowerChar(a[n]) != Str_LowerChar(b[n]))
                return false;
        }
        return true;
    }
};
using NameTable = std::unordered_map<std::string_view, const HashInterface *, NoCaseHash, NoCaseEqual>;

const NameTable &Names() {
    // A function-local static is built once even when several threads arrive together. The keys
    // are views of the names in the constant tables, which outlive the map.
    static const NameTable names = [] {
        NameTable table;
        for (const HashInterface *hash : kTables)
            table.emplace(hash->name, hash);
        return table;
    }();
    return names;
}

Hash *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, HASH_CLASS_ID, Class_GetClassId(object));
    return static_cast<Hash *>(object);
}

void DestroyContext(Hash *hash) {
    if (hash->context != nullptr)
        hash->table->destroy(&hash->context);
    hash->context = nullptr;
}

// Registered with the class header by Hash_Create. The context goes first, while the table that
// can destroy it is still readable; the destructor is called by hand because the object was placed
// in memory from MEMORY_ALLOC.
void Delete(void **object) {
    Hash *hash = Checked(*object);
    *object = nullptr;
    DestroyContext(hash);
    hash->~Hash();
    MEMORY_FREE(hash);
}

// Guards the fixed HASH_MAXSIZE stack buffers of the hex functions against a table with a larger
// digest.
void CheckDigestSize(const HashInterface *table) {
    CHECK_ASSERT(HASH_MAXSIZE >= table->kDigestSize, "Max hash digest size is too small");
}

// A context of the table for one computation, destroyed with the holder.
class PrivateContext {
public:
    explicit PrivateContext(const HashInterface *table) : table_(table) {
        // Reset is not required here, unlike in Hash_SetInterface, because the context serves a
        // single computation.
        CHECK_POINTER(table);
        CHECK_POINTER(table->create);
        CHECK_POINTER(table->destroy);
        CHECK_POINTER(table->update);
        CHECK_POINTER(table->final);
        context_ = table->create();
        // When create returns null nothing is initialised, and Update and Final then report false.
        if (context_ != nullptr && table->init != nullptr)
            table->init(context_, table->kDigestSize);
    }
    ~PrivateContext() {
        if (context_ != nullptr)
            table_->destroy(&context_);
    }
    // Copying is ruled out because two holders would destroy the same context.
    PrivateContext(const PrivateContext &) = delete;
    PrivateContext &operator=(const PrivateContext &) = delete;

    bool Update(const void *bytes, size_t length) {
        return context_ != nullptr && table_->update(context_, bytes, length);
    }
    bool Final(uint8_t *output, size_t capacity) {
        return context_ != nullptr && table_->final(context_, output, capacity);
    }

private:
    const HashInterface *table_;
    void *context_ = nullptr;
};

// One buffer's digest. The SHA tables run on a context each thread keeps for this, so that the many small digests of
// pieces and names pay for no set-up.
bool ComputeOnce(const HashInterface *table, const void *bytes, size_t length, uint8_t *output, size_t capacity) {
    CHECK_POINTER(table);
    // Tables are recognised by address, so a caller's own table takes the general path below even
    // if it carries a SHA name.
    if (table == &SHA1Interface || table == &SHA256Interface || table == &SHA384Interface || table == &SHA512Interface)
        return SHA_Digest(table->kDigestSize, bytes, length, output, capacity);
    PrivateContext context(table);
    return context.Update(bytes, length) && context.Final(output, capacity);
}

std::string HexOf(const uint8_t *digest, int32_t size, int64_t maxDigits) {
    return Str_ToHex(digest, (size_t)size, true, maxDigits);
}

} // namespace

// The logging form of Hash_FindInterfaceByName, for callers to whom an unknown name is an error.
const HashInterface *Hash_GetInterfaceByName(const char *name) {
    CHECK_POINTER(name);
    const HashInterface *table = Hash_FindInterfaceByName(name);
    if (table == nullptr)
        LOG_ERROR("Unsupported hash algorithm %s", name);
    return table;
}

const HashInterface *Hash_FindInterfaceByName(std::string_view name) {
    const NameTable &names = Names();
    auto found = names.find(name);
    return found != names.end() ? found->second : nullptr;
}

const HashInterface *Hash_GetInterfaceBySize(size_t size) {
    for (const HashInterface *table : kTables) {
        if ((size_t)table->kDigestSize == size)
            return table;
    }
    LOG_ERROR("Unsupported hash digest size %zd", (ptrdiff_t)size);
    return nullptr;
}

const HashInterface *Hash_GetInterfaceByOid(std::string_view oid) {
    for (const OidRow &row : kOids) {
        if (row.oid == oid)
            return row.table;
    }
    // The view need not end in a NUL, so its length is passed along with the text.
    LOG_ERROR("Unsupported hash algorithm %.*s", (int)oid.size(), oid.data());
    return nullptr;
}

Hash *Hash_Create() {
    // The object starts without a table or context; Reset, Update and Final return false until
    // Hash_SetInterface binds one.
    Hash *hash = new (MEMORY_ALLOC(sizeof(Hash), MEMORY_ZERO)) Hash{};
    Class_Construct(hash, HASH_CLASS_ID, Delete);
    return hash;
}

bool Hash_Release(Hash **hash) {
    CHECK_POINTER(hash);
    Checked(*hash);
    // True only when Class_Release reports 0, so false can simply mean that other references
    // remain.
    return Class_Release(reinterpret_cast<void **>(hash)) == 0;
}

bool Hash_SetInterface(Hash *hash, const HashInterface *table) {
    Checked(hash);
    // Binding the same table again keeps the context and only resets it, which spares a destroy
    // and a create. The data hashed so far is discarded either way.
    if (table != nullptr && table == hash->table) {
        Hash_Reset(hash);
        return true;
    }
    // Has to run before the table is replaced, since the old table's destroy is what frees the
    // context. A null table then leaves the object unbound.
    DestroyContext(hash);
    hash->table = table;
    if (table == nullptr)
        return true;
    CHECK_POINTER(table->name);
    if (table->kDigestSize == 0)
        FATAL("Assertion failed (%s) %s: DigestSize must not be zero", "hash_interface->kDigestSize != 0",
              "Hash_SetInterface");
    CHECK_POINTER(table->create);
    CHECK_POINTER(table->destroy);
    CHECK_POINTER(table->reset);
    CHECK_POINTER(table->update);
    CHECK_POINTER(table->final);
    // A create that returns null still gives true here; the failure shows when the next operation
    // returns false.
    hash->context = table->create();
    if (hash->context != nullptr && table->init != nullptr)
        table->init(hash->context, table->kDigestSize);
    return true;
}

bool Hash_GetInterface(Hash *hash, const HashInterface **table) {
    Checked(hash);
    CHECK_POINTER(table);
    *table = hash->table;
    return true;
}

int32_t Hash_GetDigestSize(Hash *hash) {
    Checked(hash);
    return hash->table != nullptr ? hash->table->kDigestSize : 0;
}

bool Hash_Reset(Hash *hash) {
    Checked(hash);
    return hash->context != nullptr && hash->table->reset(hash->context);
}

bool Hash_Update(Hash *hash, const void *bytes, size_t length) {
    Checked(hash);
    return hash->context != nullptr && hash->table->update(hash->context, bytes, length);
}

bool Hash_Final(Hash *hash, uint8_t *output, size_t capacity) {
    Checked(hash);
    CHECK_POINTER(output);
    return hash->context != nullptr && hash->table->final(hash->context, output, capacity);
}

std::string Hash_FinalHex(Hash *hash) {
    Checked(hash);
    if (hash->table == nullptr)
        return {};
    CheckDigestSize(hash->table);
    uint8_t digest[HASH_MAXSIZE];
    // The capacity is the table's digest size, not that of the buffer, so the hex text covers
    // exactly the digest.
    if (!Hash_Final(hash, digest, (size_t)hash->table->kDigestSize))
        return {};
    return HexOf(digest, hash->table->kDigestSize, -1);
}

bool Hash_Write(Hash *hash, const void *bytes, size_t length, size_t *written) {
    bool updated = Hash_Update(hash, bytes, length);
    // All or nothing: a failed update counts as 0 bytes written, never as a part.
    if (written != nullptr)
        *written = updated ? length : 0;
    return updated;
}

bool Hash_Compute(const HashInterface *table, const void *bytes, size_t length, uint8_t *output, size_t capacity) {
    CHECK_POINTER(output);
    return ComputeOnce(table, bytes, length, output, capacity);
}

std::string Hash_ComputeHex(const HashInterface *table, const void *bytes, size_t length, int64_t maxDigits) {
    CHECK_POINTER(table);
    CheckDigestSize(table);
    uint8_t digest[HASH_MAXSIZE];
    if (!ComputeOnce(table, bytes, length, digest, (size_t)table->kDigestSize))
        return {};
    return HexOf(digest, table->kDigestSize, maxDigits);
}

bool Hash_ComputeBuffer(const HashInterface *table, const void *bytes, size_t length, bool asIs, uint8_t *output,
                        size_t capacity) {
    CHECK_POINTER(output);
    if (asIs)
        return ComputeOnce(table, bytes, length, output, capacity);
    // Folding needs piecewise updates, so even the SHA tables use a private context here instead
    // of the one-shot path.
    PrivateContext context(table);
    const uint8_t *source = static_cast<const uint8_t *>(bytes);
    uint8_t chunk[1024];
    // Upper-cases through a small buffer, leaving the caller's bytes unchanged: 2500 bytes go in
    // as 1024, 1024 and 452. With a zero length the loop is skipped and the result is the digest
    // of empty input.
    while (length > 0) {
        const size_t count = length < sizeof(chunk) ? length : sizeof(chunk);
        for (size_t n = 0; n < count; n++)
            chunk[n] = (uint8_t)Str_UpperChar((char)source[n]);
        if (!context.Update(chunk, count))
            return false;
        source += count;
        length -= count;
    }
    return context.Final(output, capacity);
}

// Takes either an algorithm as the macro name, with the whole argument as text, or the name hash
// with the algorithm before the first comma. So hash with "md5,a,b" gives the MD5 of "a,b"; later
// commas and any spaces belong to the text. The silent look-up is used because an unknown name may
// just be some other macro.
bool Hash_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    std::string_view text = argument != nullptr ? std::string_view(argument) : std::string_view();
    const HashInterface *table = Hash_FindInterfaceByName(name);
    if (table == nullptr) {
        if (!Str_EqualNoCase(name, "hash"))
            return false;
        const size_t comma = text.find(',');
        if (comma == std::string_view::npos)
            return false;
        table = Hash_FindInterfaceByName(text.substr(0, comma));
        if (table == nullptr)
            return false;
        text.remove_prefix(comma + 1);
    }
    std::string hex = Hash_ComputeHex(table, text.data(), text.size());
    if (hex.empty())
        return false;
    // The digest is appended, so text already in the value stays, and failures leave it untouched.
    value.append(hex);
    return true;
}
