// JSON Web Signatures: the compact form is split into its decoded parts, the signature checked by the way the header
// names its key (a key the store finds, the store's HMAC secret or the store's raw public key), and the payload
// parsed. Nothing outlives a call; outside input only ever gives false with the reader's error code.
#include "crypto/jws.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "crypto/asn.h"
#include "crypto/bigint.h"
#include "crypto/certstorei.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/jwsclaims.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

namespace {

// JWS_GetAlgorithmInfo uses the id as an index into this table, so each row must stand at the
// position of its enum value: ES256 has the value 7 and is row 7. A new algorithm goes at the end
// of both. Row 0 doubles as the answer for ids outside the table; its hash is null, so code must
// test the family before it touches the hash.
const JWSAlgorithmInfo kAlgorithms[] = {
    {JWSAlgorithm_Unknown, "Unknown", JWSFamily_None, nullptr, nullptr},
    {JWSAlgorithm_HS256, "HS256", JWSFamily_HMAC, &SHA256Interface, nullptr},
    {JWSAlgorithm_HS384, "HS384", JWSFamily_HMAC, &SHA384Interface, nullptr},
    {JWSAlgorithm_HS512, "HS512", JWSFamily_HMAC, &SHA512Interface, nullptr},
    {JWSAlgorithm_RS256, "RS256", JWSFamily_RSA, &SHA256Interface, nullptr},
    {JWSAlgorithm_RS384, "RS384", JWSFamily_RSA, &SHA384Interface, nullptr},
    {JWSAlgorithm_RS512, "RS512", JWSFamily_RSA, &SHA512Interface, nullptr},
    {JWSAlgorithm_ES256, "ES256", JWSFamily_ECDSA, &SHA256Interface, "1.2.840.10045.3.1.7"},
    {JWSAlgorithm_ES384, "ES384", JWSFamily_ECDSA, &SHA384Interface, "1.3.132.0.34"},
    {JWSAlgorithm_ES512, "ES512", JWSFamily_ECDSA, &SHA512Interface, "1.3.132.0.35"},
};

// Header members that name the signing key; any of them sends the check to the store's find signing key.
constexpr const char *kKeyMembers[] = {"x5c", "kid", "x5t", "x5t#S256"};
// Room for one DER INTEGER of an ES512 half and for the SEQUENCE of two.
constexpr size_t kEcdsaBufferSize = 320;

// The decoded parts of one compact JWS.
struct Segments {
    // Owned by this struct. Split creates it before parsing, so it is set even when the header
    // turns out not to be JSON.
    Dictionary *header = nullptr; // the parsed root
    // Set when the header has an "enc" member; payload and signature then stay empty.
    bool encrypted = false;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> signature;
    // Length of the signature as Base64url text, not of the decoded bytes. Verify needs it to cut
    // the signed input out of the original text.
    size_t signatureTextLength = 0;

    // Split can fail after the header was created, and this releases it on those paths too. A copy
    // would release the same reference twice, so the struct is passed by pointer or reference.
    ~Segments() {
        if (header != nullptr)
            Dictionary_Release(&header);
    }
};

// Callers take an empty result as failure, so a part that decodes to no bytes is refused as well.
std::vector<uint8_t> DecodePart(std::string_view text) {
    return Base64_DecodeUrl(std::string(text));
}

// Cuts at the first dot for the header and looks at the header's members to learn which form the
// rest has. In "H.P.S" the rest is "P.S", cut again at its last dot.
bool Split(std::string_view text, Segments *segments) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return false;
    std::vector<uint8_t> headerText = DecodePart(text.substr(0, dot));
    if (headerText.empty())
        return false;
    segments->header = Dictionary_Create();
    Json json;
    Json_Init(&json, segments->header, false);
    if (!Json_ParseBuffer(&json, headerText.data(), (int64_t)headerText.size()))
        return false;
    std::string_view rest = text.substr(dot + 1);
    if (Dictionary_HasKey(Dictionary_Unwrap(segments->header), "enc")) {
        // Encrypted key, initialisation vector, [additional data.] ciphertext, tag: all must decode; nothing here
        // decrypts, so none of them is kept.
        segments->encrypted = true;
        // For a rest of "K.IV.C.T" the dots are at first = 1, second = 4 and last = 6. When there
        // is no first dot, second takes over npos, because npos + 1 would wrap to 0 and restart
        // the search. A last dot that is not beyond the second means too few parts.
        size_t first = rest.find('.');
        size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
        size_t last = rest.rfind('.');
        if (second == std::string_view::npos || last <= second)
            return false;
        // What lies between the second and the last dot is the ciphertext alone, or additional
        // data, a dot and the ciphertext: "A.C" gives inner = 1 and the ciphertext "C". Additional
        // data may be left out, but a dot with nothing before it is refused.
        std::string_view middle = rest.substr(second + 1, last - second - 1);
        size_t inner = middle.rfind('.');
        std::string_view ciphertext = inner == std::string_view::npos ? middle : middle.substr(inner + 1);
        if (inner != std::string_view::npos && middle.substr(0, inner).empty())
            return false;
        for (std::string_view part :
             {rest.substr(0, first), rest.substr(first + 1, second - first - 1), ciphertext, rest.substr(last + 1)})
            if (DecodePart(part).empty())
                return false;
        return true;
    }
    size_t last = rest.rfind('.');
    if (last == std::string_view::npos)
        return false;
    segments->payload = DecodePart(rest.substr(0, last));
    segments->signature = DecodePart(rest.substr(last + 1));
    segments->signatureTextLength = rest.size() - last - 1;
    return !segments->payload.empty() && !segments->signature.empty();
}

// Header plus content size of the DER element written at the buffer's start (definite length).
size_t EncodedSize(const uint8_t *element) {
    // Short form: the bytes 02 20 announce 32 content bytes, 34 in total. In the long form the low
    // seven bits count the length octets: 02 81 80 has one octet holding 128, so 2 + 1 + 128 =
    // 131.
    if (element[1] < 0x80)
        return 2 + (size_t)element[1];
    size_t octets = element[1] & 0x7F, length = 0;
    // The caller takes 0 as failure. The limit of four octets also keeps the shifts below from
    // overflowing a 64-bit size.
    if (octets > 4)
        return 0;
    for (size_t i = 0; i < octets; i++)
        length = (length << 8) | element[2 + i];
    return 2 + octets + length;
}

// ECDSA's r || s halves as the DER SEQUENCE of two INTEGERs the key objects verify.
bool EcdsaSignatureToDer(const std::vector<uint8_t> &signature, std::vector<uint8_t> *der) {
    // The halves have equal width, so an odd length cannot be split. A 64-byte signature gives r
    // in bytes 0 to 31 and s in bytes 32 to 63.
    if (signature.empty() || signature.size() % 2 != 0)
        return false;
    size_t half = signature.size() / 2;
    uint8_t sequence[kEcdsaBufferSize] = {};
    // Carries the size of the sequence from one append to the next, so both INTEGERs must go
    // through the same buffer and counter, r before s.
    size_t total = 0;
    for (size_t offset : {(size_t)0, half}) {
        BigInt value;
        uint8_t integer[kEcdsaBufferSize] = {};
        BigInt_FromBytes(&value, signature.data() + offset, half);
        if (!ASN1_EncodeInteger(&value, integer, sizeof(integer)))
            return false;
        // The size is read back from the element, not assumed from the half's width: a DER INTEGER
        // drops needless leading zeros and gains a zero byte when its top bit is set.
        size_t size = EncodedSize(integer);
        if (size == 0 || size > sizeof(integer) ||
            !ASN1_AppendToSequence(sequence, sizeof(sequence), integer, size, &total))
            return false;
    }
    der->assign(sequence, sequence + total);
    return true;
}

bool VerifyWithKey(CryptAsymmetric *key, const JWSAlgorithmInfo *algorithm, std::string_view input,
                   const std::vector<uint8_t> &signature) {
    // Must come first: the Unknown row has no hash to compute with. It also keeps an HMAC
    // algorithm from being checked with an asymmetric key.
    if (algorithm->family != JWSFamily_RSA && algorithm->family != JWSFamily_ECDSA)
        return false;
    uint8_t digest[HASH_MAXSIZE];
    if (!Hash_Compute(algorithm->hash, input.data(), input.size(), digest, sizeof(digest)))
        return false;
    // Declared outside the branch because handed may point to it until the verify call at the end.
    std::vector<uint8_t> encoded;
    const std::vector<uint8_t> *handed = &signature;
    if (algorithm->family == JWSFamily_ECDSA) {
        if (!EcdsaSignatureToDer(signature, &encoded))
            return false;
        handed = &encoded;
    }
    // The verify call takes a 32-bit length, so the cast below must not change the value.
    if (handed->size() > 0x7FFFFFFF)
        return false;
    return CryptAsymmetric_Verify(key, digest, algorithm->hash->kDigestSize, handed->data(), (int32_t)handed->size(),
                                  2);
}

bool HeaderKeyCheck(CertStoreInterface *store, Dictionary *header, const JWSAlgorithmInfo *algorithm,
                    std::string_view input, const std::vector<uint8_t> &signature) {
    CryptAsymmetric *key = nullptr;
    bool stop = false;
    // The store can end the check by setting stop even when the lookup itself succeeded. A key may
    // have been handed out in either case, so it is released before returning.
    if (!CertStoreInterface_FindKey(store, header, &key, &stop) || stop) {
        if (key != nullptr)
            CryptAsymmetric_Release(&key);
        return false;
    }
    if (key == nullptr)
        return true;
    bool verified = VerifyWithKey(key, algorithm, input, signature);
    CryptAsymmetric_Release(&key);
    return verified;
}

// Recomputes the MAC over the signed input with the store's secret and compares it with the
// decoded signature.
bool HmacCheck(CertStoreInterface *store, const JWSAlgorithmInfo *algorithm, std::string_view input,
               const std::vector<uint8_t> &signature) {
    const uint8_t *key = nullptr;
    int32_t keyLength = 0;
    if (algorithm->family != JWSFamily_HMAC || !CertStoreInterface_GetKey(store, &key, &keyLength))
        return false;
    // The comparison below reads signature.size() bytes of mac, so the length must equal the
    // digest's: 32 bytes for HS256. A shortened signature fails here instead of being compared
    // over fewer bytes.
    if (signature.size() != (size_t)algorithm->hash->kDigestSize)
        return false;
    uint8_t mac[HASH_MAXSIZE];
    if (!HMAC_Compute(algorithm->hash, input.data(), input.size(), key, keyLength, mac, sizeof(mac)))
        return false;
    return HMAC_Equal(mac, signature.data(), signature.size());
}

bool StoreKeyCheck(CertStoreInterface *store, const JWSAlgorithmInfo *algorithm, std::string_view input,
                   const std::vector<uint8_t> &signature) {
    const uint8_t *bytes = nullptr;
    int32_t length = 0;
    if (!CertStoreInterface_GetKey(store, &bytes, &length) || length <= 0)
        return false;
    // The store's bytes are parsed as a DER SubjectPublicKeyInfo on each call. Tree and key are
    // both created before the chain of steps, so the same two cleanup calls serve whichever step
    // fails.
    ASN1 *tree = ASN1_Create();
    CryptAsymmetric *key = CryptAsymmetric_Create();
    bool verified = ASN1_Parse(tree, bytes, (size_t)length) &&
                    CryptAsymmetric_ImportSubjectPublicKeyInfo(key, ASN1_GetChild(tree, 0)) &&
                    VerifyWithKey(key, algorithm, input, signature);
    CryptAsymmetric_Release(&key);
    ASN1_Delete(tree);
    return verified;
}

bool Verify(CertStoreInterface *store, const Segments &segments, std::string_view text) {
    Dictionary *header = Dictionary_Unwrap(segments.header);
    int32_t id = JWSAlgorithm_Unknown;
    // An encrypted text has no signature part, so the cut below would have no meaning for it. An
    // "alg" outside the table, such as "none", also ends here.
    if (segments.encrypted || !JWS_GetAlgorithm(header, &id))
        return false;
    const JWSAlgorithmInfo *algorithm = JWS_GetAlgorithmInfo(id);
    // The signature covers the encoded text as received, not the decoded bytes. With 100
    // characters and a 43-character signature, the input is the first 100 - 43 - 1 = 56
    // characters, without the dot.
    std::string_view input = text.substr(0, text.size() - segments.signatureTextLength - 1);
    bool namesKey = false;
    for (const char *member : kKeyMembers)
        namesKey = namesKey || Dictionary_HasKey(header, member);
    if (namesKey)
        return HeaderKeyCheck(store, header, algorithm, input, segments.signature);
    if (algorithm->family == JWSFamily_HMAC)
        return HmacCheck(store, algorithm, input, segments.signature);
    return StoreKeyCheck(store, algorithm, input, segments.signature);
}

// The first text of the header's "x5c" list; false when there is none.
bool FirstX5c(Dictionary *header, const char **text) {
    Dictionary *list = nullptr;
    DictionaryItem *item = nullptr;
    // A null header is a plain false here, whereas JWS_GetCertificates treats it as fatal.
    return header != nullptr && Dictionary_GetListByKey(header, "x5c", &list) && Dictionary_GetFirstItem(list, &item) &&
           Dictionary_GetItemString(list, item, text);
}

} // namespace

const JWSAlgorithmInfo *JWS_GetAlgorithmInfo(int32_t id) {
    if (id < 0 || id >= (int32_t)(sizeof(kAlgorithms) / sizeof(kAlgorithms[0])))
        return &kAlgorithms[0];
    return &kAlgorithms[id];
}

JWSAlgorithm JWS_GetAlgorithmByName(std::string_view name) {
    for (const JWSAlgorithmInfo &row : kAlgorithms) {
        if (row.id != JWSAlgorithm_Unknown && StringView_EqualNoCase(name, row.name))
            return row.id;
    }
    return JWSAlgorithm_Unknown;
}

bool JWS_GetAlgorithm(Dictionary *header, int32_t *id) {
    CHECK_POINTER(header);
    CHECK_POINTER(id);
    const char *name = nullptr;
    *id = Dictionary_GetStringByKey(header, "alg", &name) ? JWS_GetAlgorithmByName(name) : JWSAlgorithm_Unknown;
    return *id != JWSAlgorithm_Unknown;
}

bool JWS_GetCertificates(Dictionary *header, X509List *list) {
    CHECK_POINTER(header);
    CHECK_POINTER(list);
    Dictionary *x5c = nullptr;
    if (!Dictionary_GetListByKey(header, "x5c", &x5c))
        return false;
    DictionaryItem *item = nullptr;
    bool any = false;
    // Certificates appended before a failing one stay in the list, so a caller that gets false
    // must not use the list's content.
    for (bool more = Dictionary_GetFirstItem(x5c, &item); more; more = Dictionary_GetNextItem(x5c, item, &item)) {
        const char *text = nullptr;
        if (!Dictionary_GetItemString(x5c, item, &text))
            return false;
        std::vector<uint8_t> der = Base64_Decode(text, false);
        X509 *certificate = X509_Create();
        // Decoding alone is not enough; the serial part must load too. A certificate that fails is
        // not in the list yet and has to be deleted here.
        if (!X509_FromDer(certificate, der.data(), der.size()) || !X509_LoadPart(certificate, X509Part_Serial)) {
            X509_Delete(certificate);
            return false;
        }
        X509List_Append(list, &certificate);
        any = true;
    }
    return any;
}

std::string JWS_GetX5cThumbprint(Dictionary *header, const HashInterface *table) {
    CHECK_POINTER(table);
    const char *text = nullptr;
    if (!FirstX5c(header, &text))
        return {};
    std::vector<uint8_t> der = Base64_Decode(text, true);
    uint8_t digest[HASH_MAXSIZE];
    if (der.empty() || !Hash_Compute(table, der.data(), der.size(), digest, sizeof(digest)))
        return {};
    // The buffer has room for the largest digest, so only the table's own size is encoded: 32
    // bytes of SHA-256 become 43 characters.
    return Base64_EncodeUrl(std::span<const uint8_t>(digest, (size_t)table->kDigestSize));
}

bool JWS_FindCertificateKey(Dictionary *header, CertStoreInterface *store, CryptAsymmetric **key) {
    CHECK_POINTER(header);
    CHECK_POINTER(store);
    CHECK_POINTER(key);
    *key = nullptr;
    X509List *list = X509List_Create();
    X509 *first = nullptr;
    // The first certificate is the signing one; the others only help to build its chain to the
    // store.
    if (JWS_GetCertificates(header, list) && X509List_GetFirst(list, &first) &&
        X509List_VerifyChain(list, first, store)) {
        CryptAsymmetric *publicKey = X509_GetPublicKey(first);
        // The certificate goes away with the list below, so the caller's key needs its own
        // reference first.
        if (publicKey != nullptr)
            *key = CryptAsymmetric_AddRef(publicKey);
    }
    X509List_Free(&list);
    return *key != nullptr;
}

bool JWS_VerifyAndParse(Json *reader, JWSClaims *validators, CertStoreInterface *store, const char *text, size_t length,
                        bool verify) {
    CHECK_POINTER(reader);
    CHECK_POINTER(store);
    CHECK_POINTER(text);
    std::string_view view(text, length);
    // Holds the header, payload and signature for the whole call; the input text is only viewed
    // and must stay unchanged meanwhile.
    Segments segments;
    if (!Split(view, &segments)) {
        // The error is set after the reset so that the reset cannot clear it.
        Json_Reset(reader);
        reader->error = JsonError_DecodeSignature;
        return false;
    }
    // An encrypted text fails here with the authentication error when verify is set; without
    // verify it reaches the decode error below.
    if (verify && !Verify(store, segments, view)) {
        Json_Reset(reader);
        reader->error = JsonError_Authenticate;
        return false;
    }
    if (segments.encrypted) {
        // No payload of the encrypted form can be read here.
        Json_Reset(reader);
        reader->error = JsonError_DecodeSignature;
        return false;
    }
    // A failed parse keeps the error code that the parser set in the reader.
    if (!Json_ParseBuffer(reader, segments.payload.data(), (int64_t)segments.payload.size()))
        return false;
    // The validators need the parsed payload, so it is already in the reader when they run; a
    // failed claim must therefore empty it again. Without verify they are not run.
    if (verify && validators != nullptr && !JWSClaims_Validate(validators, Dictionary_Unwrap(reader->dictionary))) {
        Json_Reset(reader);
        reader->error = JsonError_Authenticate;
        return false;
    }
    return true;
}
