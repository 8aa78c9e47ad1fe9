// The JSON Web Key Set store: a key of the set is a candidate for an algorithm and a member when its "use" is
// "sig", its "alg" names that algorithm and its member equals the value; the first candidate in set order counts.
#include "crypto/certstorejwks.h"

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "crypto/bigint.h"
#include "crypto/certstore_internal.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"
#include "crypto/jws.h"
#include "crypto/x509.h"

// Answers two questions from one key set: which public key belongs to a JWS header, and whether a
// certificate is listed. Both FindKey and IsTrusted first settle on an algorithm, then let
// FindCandidate search the set for a matching member. FindKey goes on to LoadMaterial, which turns
// the candidate's text into numbers for a new key object, while IsTrusted needs only the match.
// The set belongs to the store and is released with it, and both answers leave stop clear, so a
// miss lets the caller look further.
struct CertStoreJWKS {
    Class header;
    CertStoreInterface store;
    Dictionary *keys = nullptr;

    ~CertStoreJWKS() {
        if (keys != nullptr)
            Dictionary_Release(&keys);
    }
};

namespace {

// The first key of the set that is a candidate for the algorithm and the member's value; null when none.
Dictionary *FindCandidate(CertStoreJWKS *self, int32_t algorithm, const char *member, std::string_view value) {
    Dictionary *list = nullptr;
    // A set without a "keys" list, such as the empty one of a new store, simply has no candidates.
    if (!Dictionary_GetListByKey(Dictionary_Unwrap(self->keys), "keys", &list))
        return nullptr;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        Dictionary *key = nullptr;
        const char *use = nullptr, *alg = nullptr, *text = nullptr;
        // Entries that are not dictionaries are skipped, so one malformed entry does not hide the
        // keys after it.
        if (!Dictionary_GetItemChild(list, item, &key) || key == nullptr)
            continue;
        // The algorithm is compared by id, not by text. With two keys of "kid" "a", the first for
        // ES256 and the second for RS256, a search for RS256 passes over the first and returns the
        // second.
        if (Dictionary_GetStringByKey(key, "use", &use) && std::string_view(use) == "sig" &&
            Dictionary_GetStringByKey(key, "alg", &alg) && JWS_GetAlgorithmByName(alg) == algorithm &&
            Dictionary_GetStringByKey(key, member, &text) && value == text)
            return key;
    }
    return nullptr;
}

// Loads a candidate's "e" and "n" (RSA) or "x" and "y" (ECDSA) into the key object; false when one is missing or
// does not decode.
bool LoadMaterial(CryptAsymmetric *object, Dictionary *candidate, JWSFamily family) {
    // Accepts null so that the result of FindCandidate can be passed on unchecked.
    if (candidate == nullptr)
        return false;
    // The order matters: the first name fills values[0] and the second values[1], the order in
    // which CryptAsymmetric_SetPublicKey receives them.
    const char *names[2] = {"e", "n"};
    if (family == JWSFamily_ECDSA) {
        names[0] = "x";
        names[1] = "y";
    } else if (family != JWSFamily_RSA) {
        return false;
    }
    BigInt values[2];
    for (int i = 0; i < 2; i++) {
        const char *text = nullptr;
        if (!Dictionary_GetStringByKey(candidate, names[i], &text))
            return false;
        // The text is Base64url of a big-endian number: "AQAB" decodes to the bytes 01 00 01,
        // which gives 65537. Text that yields no bytes fails the whole candidate.
        std::vector<uint8_t> bytes = Base64_DecodeUrl(text);
        if (bytes.empty())
            return false;
        BigInt_FromBytes(&values[i], bytes.data(), bytes.size());
    }
    return CryptAsymmetric_SetPublicKey(object, &values[0], &values[1]);
}

bool FindKey(CertStoreInterface *, void *user, Dictionary *header, CryptAsymmetric **key, bool *stop) {
    CertStoreJWKS *self = CertStore_Of<CertStoreJWKS>(user);
    *key = nullptr;
    *stop = false;
    int32_t id = 0;
    if (header == nullptr || !JWS_GetAlgorithm(header, &id))
        return false;
    const JWSAlgorithmInfo *algorithm = JWS_GetAlgorithmInfo(id);
    // The object is made before the search because LoadMaterial writes into it; from here on each
    // path must either hand it to the caller or release it.
    CryptAsymmetric *object = CryptAsymmetric_Create();
    if (algorithm->family == JWSFamily_ECDSA) {
        CryptAsymmetric_SetInterface(object, &ECDSAInterface);
        CryptAsymmetric_SetCurve(object, algorithm->curve);
    } else {
        // Any family other than ECDSA gets this interface, but LoadMaterial rejects those that are
        // not RSA, so such a header ends without a key.
        CryptAsymmetric_SetInterface(object, &RSAInterface);
    }
    auto tryMember = [&](const char *member, std::string_view value) {
        return LoadMaterial(object, FindCandidate(self, id, member, value), algorithm->family);
    };
    const char *text = nullptr;
    bool found = false;
    // Identifiers are tried in this order until one gives a loaded key. A candidate whose material
    // does not load counts as not found, so the next identifier gets its turn, not the next key
    // with the same value.
    for (const char *member : {"kid", "x5t#S256", "x5t"})
        if (!found && Dictionary_GetStringByKey(header, member, &text))
            found = tryMember(member, text);
    // The certificate in the header only supplies a thumbprint to search with; the key material
    // still comes from the set. SHA-1 is computed only when SHA-256 led to no key.
    if (!found && Dictionary_HasKey(header, "x5c")) {
        std::string s256 = JWS_GetX5cThumbprint(header, &SHA256Interface);
        found = !s256.empty() && tryMember("x5t#S256", s256);
        std::string s1 = found ? std::string() : JWS_GetX5cThumbprint(header, &SHA1Interface);
        found = found || (!s1.empty() && tryMember("x5t", s1));
    }
    if (!found) {
        CryptAsymmetric_Release(&object);
        return false;
    }
    *key = object;
    return true;
}

bool IsTrusted(CertStoreInterface *, void *user, X509 *certificate, bool *stop) {
    CertStoreJWKS *self = CertStore_Of<CertStoreJWKS>(user);
    *stop = false;
    const HashInterface *table = nullptr;
    if (!X509_GetSignatureHash(certificate, &table))
        return false;
    // Hash tables are told apart by address. A certificate signed with SHA-384 can only match keys
    // whose "alg" is RS384; any other hash than these three gives no decision.
    int32_t id = table == &SHA256Interface   ? JWSAlgorithm_RS256
                 : table == &SHA384Interface ? JWSAlgorithm_RS384
                 : table == &SHA512Interface ? JWSAlgorithm_RS512
                                             : JWSAlgorithm_Unknown;
    if (id == JWSAlgorithm_Unknown)
        return false;
    for (auto [digest, member] : {std::pair{&SHA256Interface, "x5t#S256"}, std::pair{&SHA1Interface, "x5t"}}) {
        uint8_t thumbprint[HASH_MAXSIZE];
        if (!X509_GetThumbprint(certificate, digest, thumbprint, sizeof(thumbprint)))
            continue;
        // Only the digest's own length is encoded, 32 bytes for SHA-256 or 20 for SHA-1, not the
        // whole buffer, or the text would never equal the member.
        std::string text = Base64_EncodeUrl(std::span<const uint8_t>(thumbprint, (size_t)digest->kDigestSize));
        if (FindCandidate(self, id, member, text) != nullptr)
            return true;
    }
    return false;
}

} // namespace

CertStoreJWKS *CertStoreJWKS_Create() {
    // The get key cell is left empty, so the interface answers false when asked for raw bytes.
    CertStoreJWKS *self = CertStore_New<CertStoreJWKS>(CERTSTOREJWKS_CLASS_ID);
    self->keys = Dictionary_Create();
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, IsTrusted);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, FindKey);
    return self;
}

bool CertStoreJWKS_SetKeys(CertStoreJWKS *store, Dictionary *keys) {
    CertStore_Checked(store, CERTSTOREJWKS_CLASS_ID);
    CHECK_POINTER(keys);
    // Updates the dictionary the store already owns instead of taking over the caller's, which the
    // caller keeps.
    return Dictionary_Sync(store->keys, keys, nullptr, nullptr);
}

CertStoreInterface *CertStoreJWKS_GetInterface(CertStoreJWKS *store) {
    return CertStore_GetInterface(store, CERTSTOREJWKS_CLASS_ID);
}

int32_t CertStoreJWKS_Release(CertStoreJWKS **store) {
    return CertStore_Release(store, CERTSTOREJWKS_CLASS_ID);
}
