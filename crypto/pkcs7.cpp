// PKCS#7 / CMS SignedData: the tree is built over the caller's bytes and only what verification needs is read from
// it: the certificates, the first SignerInfo and the digest the signed data vouches for (the SpcIndirectData image
// digest of a signed executable, else the messageDigest signed attribute).
#include "crypto/pkcs7.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"
#include "crypto/asn.h"
#include "crypto/bigint.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

// The state of one signed message. The ASN1 pointers refer to nodes under tree, so they are usable
// only until the tree is cleared or deleted. PKCS7_Parse fills the fields and the verify calls
// only read them. A null signerHash means that no signer was read, and verification then stops at
// once.
struct PKCS7 {
    Class header;
    int32_t version = 0;
    const ASN1 *contentInfo = nullptr; // the encapsulated content info
    const ASN1 *content = nullptr;     // its [0] content element
    X509List *certificates = nullptr;
    int32_t signerVersion = 0;
    const HashInterface *signerHash = nullptr;
    X509Name signerIssuer;
    BigInt signerSerial;
    const ASN1 *digestEncryptionAlgorithm = nullptr;
    const ASN1 *authenticatedAttributes = nullptr;
    const ASN1 *encryptedDigest = nullptr;
    const ASN1 *unauthenticatedAttributes = nullptr;
    const ASN1 *expectedDigest = nullptr;
    const ASN1 *indirectData = nullptr; // the SpcIndirectDataContent of a signed executable, or none
    ASN1 *tree = nullptr;
};

namespace {

constexpr const char *kLogName = "PKCS7";
constexpr const char *kSignedDataOid = "1.2.840.113549.1.7.2";
constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char *kMessageDigestOid = "1.2.840.113549.1.9.4";
// Identifier bytes of constructed context tags: 0x80 (context class) + 0x20 (constructed) + the
// tag number, so [0] is 0xA0 and [1] is 0xA1.
constexpr uint8_t kContextZero = 0xA0;
constexpr uint8_t kContextOne = 0xA1;
constexpr uint8_t kSetIdentifier = 0x31;
constexpr int32_t kRsaDigestInfoMode = 2;

// Stops on a null pointer or an object of another class, and hands the pointer back so that the
// check can sit inside an expression.
PKCS7 *Checked(PKCS7 *signedData) {
    CHECK_POINTER(signedData);
    CHECK_TAG(signedData, PKCS7_CLASS_ID, Class_GetClassId(signedData));
    return signedData;
}

ClassLog *LogOf(PKCS7 *signedData) {
    ClassLog *log = &signedData->header.Log;
    ClassLog_Attach(log, signedData, kLogName, nullptr);
    return log;
}

// Logs the formatted reason and gives false in every case, so that a bool check can return its
// result directly. Functions that return a pointer call it and then return null themselves.
bool Fail(PKCS7 *signedData, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&signedData->header.Log, signedData, kLogName, format, args);
    va_end(args);
    return false;
}

// Forgets everything read from the tree; the certificates go too.
void ResetFields(PKCS7 *signedData) {
    // The tree itself is not cleared here: PKCS7_Parse and Delete do that right after this call,
    // so that no field is left pointing at nodes that are gone.
    signedData->version = signedData->signerVersion = 0;
    signedData->contentInfo = signedData->content = nullptr;
    signedData->signerHash = nullptr;
    signedData->digestEncryptionAlgorithm = signedData->authenticatedAttributes = nullptr;
    signedData->encryptedDigest = signedData->unauthenticatedAttributes = signedData->expectedDigest = nullptr;
    signedData->indirectData = nullptr;
    X509Name_Release(&signedData->signerIssuer);
    BigInt_SetZero(&signedData->signerSerial);
    X509List_Clear(signedData->certificates);
}

// Reads the fields of one SignerInfo by position: version, issuer and serial, digest algorithm,
// then the optional and trailing elements. On every false return signerHash is still null, which
// keeps FindTrustedSigner from accepting a half-read signer.
bool ReadSignerInfo(PKCS7 *signedData, const ASN1 *signer) {
    if (!ASN1_GetInt(ASN1_GetChild(signer, 0), &signedData->signerVersion))
        return false;
    // A signer named by subjectKeyIdentifier ([0]) has no Name here, so it does not read.
    const ASN1 *issuerAndSerial = ASN1_GetChild(signer, 1);
    if (!X509Name_Read(&signedData->signerIssuer, ASN1_GetChild(issuerAndSerial, 0)) ||
        !ASN1_GetBigInt(ASN1_GetChild(issuerAndSerial, 1), &signedData->signerSerial))
        return false;
    std::string oid = ASN1_GetOidText(ASN1_GetChild(ASN1_GetChild(signer, 2), 0));
    if (oid.empty())
        return false;
    // A digest algorithm without an implementation here fails the whole parse, since nothing could
    // be hashed for this signer later.
    signedData->signerHash = Hash_GetInterfaceByOid(oid);
    if (signedData->signerHash == nullptr)
        return false;
    // The signed attributes are optional and shift what follows. With them at child 3, the
    // algorithm is child 4, the encrypted digest child 5 and the unsigned attributes child 6;
    // without them these are children 3, 4 and 5.
    int32_t index = 3;
    const ASN1 *element = ASN1_GetChild(signer, index);
    if (element != nullptr && ASN1_GetIdentifier(element) == kContextZero) {
        signedData->authenticatedAttributes = element;
        index++;
    }
    signedData->digestEncryptionAlgorithm = ASN1_GetChild(signer, index);
    // A missing element is not an error at this point; FindTrustedSigner refuses a null
    // encryptedDigest before any verification uses it.
    signedData->encryptedDigest = ASN1_GetChild(signer, index + 1);
    signedData->unauthenticatedAttributes = ASN1_GetChild(signer, index + 2);
    return true;
}

// The value of the messageDigest signed attribute; null when there is none.
const ASN1 *FindMessageDigest(PKCS7 *signedData) {
    const ASN1 *found = nullptr;
    if (signedData->authenticatedAttributes != nullptr &&
        ASN1_FindOid(signedData->authenticatedAttributes, kMessageDigestOid, 2, &found) && found != nullptr)
        return ASN1_GetChild(found, 0);
    return nullptr;
}

// The digest the signed data vouches for: the SpcIndirectData digest when there is one, else the messageDigest
// signed attribute; null when neither is present.
const ASN1 *FindExpectedDigest(PKCS7 *signedData) {
    const ASN1 *found = nullptr;
    if (ASN1_FindOid(signedData->contentInfo, kSpcIndirectDataOid, 1, &found) && found != nullptr) {
        // Setting this field also changes how verification runs: VerifyWithSigner then insists on
        // signed attributes and checks that they bind this data. If the digest inside it is
        // missing, there is no fallback to the messageDigest attribute, and CompareDigest fails on
        // the size.
        signedData->indirectData = ASN1_GetChild(found, 0);
        return ASN1_GetChild(ASN1_GetChild(signedData->indirectData, 1), 1);
    }
    return FindMessageDigest(signedData);
}

// The signed attributes vouch for the indirect data through their messageDigest: the digest of the
// SpcIndirectDataContent's content octets (without its own tag and length). Without that link the signature would
// cover attributes that say nothing about the image digest.
bool VerifyIndirectDataBinding(PKCS7 *signedData) {
    const ASN1 *attribute = FindMessageDigest(signedData);
    const int32_t digestSize = signedData->signerHash->kDigestSize;
    uint8_t digest[HASH_MAXSIZE] = {};
    // The exact length is required before the memcmp below, which reads digestSize bytes from the
    // attribute.
    if (attribute == nullptr || ASN1_GetLength(attribute) != digestSize)
        return Fail(signedData, "Missing indirect data digest");
    // Only the content octets are hashed. For an element encoded as 30 03 02 01 05, that is the
    // three bytes 02 01 05.
    if (!Hash_Compute(signedData->signerHash, ASN1_GetData(signedData->indirectData),
                      (size_t)ASN1_GetLength(signedData->indirectData), digest, sizeof(digest)))
        return Fail(signedData, "Content hash generate failed");
    if (memcmp(ASN1_GetData(attribute), digest, (size_t)digestSize) != 0)
        return Fail(signedData, "Indirect data digest mismatch");
    return true;
}

// The signer's certificate, trusted by the store through the embedded certificates; null with the reason logged.
X509 *FindTrustedSigner(PKCS7 *signedData, CertStoreInterface *store) {
    // This test protects the later steps, which read signerHash->kDigestSize without a check of
    // their own. Both public verify calls therefore come through here first.
    if (signedData->signerHash == nullptr) {
        Fail(signedData, "Missing signer info hash type");
        return nullptr;
    }
    if (signedData->encryptedDigest == nullptr) {
        Fail(signedData, "Missing encrypted digest");
        return nullptr;
    }
    X509 *signer = nullptr;
    // The signer is picked by issuer and serial together, because a serial number is unique only
    // within one issuer.
    if (!X509List_FindByIssuerAndSerial(signedData->certificates, &signedData->signerIssuer, &signedData->signerSerial,
                                        &signer)) {
        Fail(signedData, "Signer info certificate not found in chain");
        return nullptr;
    }
    if (!X509List_VerifyChain(signedData->certificates, signer, store)) {
        Fail(signedData, "Unable to verify certificate chain");
        X509List_Describe(signedData->certificates);
        return nullptr;
    }
    return signer;
}

// Checks the signer's encrypted digest against the given one. The size is only a lower bound:
// callers may pass a whole HASH_MAXSIZE buffer, and just the first kDigestSize bytes count, such
// as 32 for SHA-256.
bool VerifyEncryptedDigest(PKCS7 *signedData, X509 *signer, const uint8_t *digest, size_t size) {
    int32_t digestSize = signedData->signerHash->kDigestSize;
    if (size < (size_t)digestSize)
        return Fail(signedData, "Encrypted digest incorrect size");
    if (!X509_VerifyDigest(signer, digest, digestSize, ASN1_GetData(signedData->encryptedDigest),
                           ASN1_GetLength(signedData->encryptedDigest), kRsaDigestInfoMode, false)) {
        Fail(signedData, "Encrypted digest verification failed");
        return Fail(signedData, "Failed to verify signature");
    }
    return true;
}

// The signature covers the signed attributes as a SET OF: their [0] IMPLICIT tag is replaced by 0x31.
bool VerifySignedAttributes(PKCS7 *signedData, X509 *signer) {
    const ASN1 *node = signedData->authenticatedAttributes;
    if (node == nullptr)
        return Fail(signedData, "Missing content info");
    uint8_t digest[HASH_MAXSIZE] = {};
    Hash *hash = Hash_Create();
    const uint8_t tag = kSetIdentifier;
    // The replacement tag is hashed first, then the encoding from its second byte on. Attributes
    // stored as A0 0C and 12 content bytes are thus hashed as 31 0C and the same 12 bytes, 14 in
    // all. The length bytes stay as they are in the message.
    bool hashed = Hash_SetInterface(hash, signedData->signerHash) && Hash_Update(hash, &tag, 1) &&
                  Hash_Update(hash, ASN1_GetStart(node) + 1, ASN1_GetEncodedSize(node) - 1) &&
                  Hash_Final(hash, digest, sizeof(digest));
    // Released before the result is looked at, so that a failed step does not leak the hash
    // object.
    Hash_Release(&hash);
    if (!hashed)
        return Fail(signedData, "Content hash generate failed");
    return VerifyEncryptedDigest(signedData, signer, digest, sizeof(digest));
}

// Compares the caller's digest with the one the message vouches for. A missing expected digest
// counts as size 0 and so fails the size test instead of being skipped. A 20-byte signer hash
// against a 32-byte expected digest logs (20:32).
bool CompareDigest(PKCS7 *signedData, const uint8_t *digest, size_t size) {
    int32_t digestSize = signedData->signerHash->kDigestSize;
    int32_t expectedSize = signedData->expectedDigest != nullptr ? ASN1_GetLength(signedData->expectedDigest) : 0;
    if (expectedSize != digestSize)
        return Fail(signedData, "Digest size doesn't match content hash size (%d:%d)", digestSize, expectedSize);
    if (size < (size_t)digestSize || memcmp(ASN1_GetData(signedData->expectedDigest), digest, (size_t)digestSize) != 0)
        return Fail(signedData, "Verification failed");
    return true;
}

// With signed attributes the signature covers them and they vouch for the digest; without, the signature signs the
// content digest itself, as CMS defines it for signers without attributes.
bool VerifyWithSigner(PKCS7 *signedData, X509 *signer, const uint8_t *digest, size_t size) {
    // Indirect data without signed attributes is refused, because the binding check needs their
    // messageDigest to tie the image digest to the signature.
    if (signedData->authenticatedAttributes == nullptr)
        return signedData->indirectData == nullptr ? VerifyEncryptedDigest(signedData, signer, digest, size)
                                                   : Fail(signedData, "Missing indirect data digest");
    // Each step rests on the one before: the signature proves the attributes, the attributes prove
    // the indirect data, and only then does the digest taken from it mean anything. The first
    // failure ends the chain.
    return VerifySignedAttributes(signedData, signer) &&
           (signedData->indirectData == nullptr || VerifyIndirectDataBinding(signedData)) &&
           CompareDigest(signedData, digest, size);
}

// The fields are reset first, while the certificate list that ResetFields clears still exists. The
// destructor is called by hand because the object was built with placement new in a MEMORY_ALLOC
// block, which MEMORY_FREE then gives back.
void Delete(void **object) {
    PKCS7 *signedData = Checked(static_cast<PKCS7 *>(*object));
    ResetFields(signedData);
    X509List_Free(&signedData->certificates);
    ASN1_Delete(signedData->tree);
    signedData->~PKCS7();
    MEMORY_FREE(signedData);
    *object = nullptr;
}

} // namespace

// Builds an empty object whose certificate list and tree live as long as it does; each parse
// empties and refills them. Release it with PKCS7_Delete.
PKCS7 *PKCS7_Create() {
    void *block = MEMORY_ALLOC(sizeof(PKCS7), MEMORY_ZERO);
    PKCS7 *signedData = new (block) PKCS7{};
    Class_Construct(signedData, PKCS7_CLASS_ID, nullptr);
    signedData->certificates = X509List_Create();
    signedData->tree = ASN1_Create();
    return signedData;
}

// The pointer comes by value, so the caller's own copy is not set to null and must not be used
// afterwards.
void PKCS7_Delete(PKCS7 *signedData) {
    void *object = Checked(signedData);
    Delete(&object);
}

// Replaces the earlier contents with those of a new message. Null or empty input returns before
// the reset and leaves the earlier parse in place; any later failure leaves signerHash null, so
// verification fails until a parse succeeds.
bool PKCS7_Parse(PKCS7 *signedData, const uint8_t *bytes, size_t size) {
    Checked(signedData);
    if (bytes == nullptr || size == 0)
        return false;
    ResetFields(signedData);
    ASN1_Clear(signedData->tree);
    if (!ASN1_Parse(signedData->tree, bytes, size))
        return false;
    const ASN1 *element = nullptr;
    if (!ASN1_FindOid(ASN1_GetChild(signedData->tree, 0), kSignedDataOid, 1, &element) || element == nullptr)
        return false;
    const ASN1 *body = ASN1_GetChild(element, 0);
    if (!ASN1_GetInt(ASN1_GetChild(body, 0), &signedData->version))
        return false;
    const ASN1 *contentInfo = ASN1_GetChild(body, 2);
    // The encapsulated content info must be a SEQUENCE (0x30) that starts with an object
    // identifier (0x06).
    if (contentInfo == nullptr || ASN1_GetIdentifier(contentInfo) != 0x30 || ASN1_GetChild(contentInfo, 0) == nullptr ||
        ASN1_GetIdentifier(ASN1_GetChild(contentInfo, 0)) != 0x06)
        return false;
    signedData->contentInfo = contentInfo;
    signedData->content = ASN1_GetChild(contentInfo, 1);
    // Certificates [0] and revocation lists [1] are both optional, so the signer set is child 3
    // with neither, 4 with one and 5 with both. The revocation lists are stepped over without
    // being read.
    int32_t index = 3;
    element = ASN1_GetChild(body, index);
    if (element != nullptr && ASN1_GetIdentifier(element) == kContextZero) {
        if (!X509List_LoadAsn(signedData->certificates, element))
            return false;
        element = ASN1_GetChild(body, ++index);
    }
    if (element != nullptr && ASN1_GetIdentifier(element) == kContextOne)
        element = ASN1_GetChild(body, ++index);
    const ASN1 *signer = ASN1_GetChild(element, 0);
    // A message without signers still parses, for example one that only carries certificates;
    // verifying it fails for lack of a signer hash.
    if (signer != nullptr && !ReadSignerInfo(signedData, signer))
        return false;
    // Must come last, as it searches contentInfo and the signed attributes that ReadSignerInfo has
    // just stored.
    signedData->expectedDigest = FindExpectedDigest(signedData);
    return true;
}

// The hash a caller must use to make the digest for PKCS7_VerifyDigest; null when no signer has
// been read.
const HashInterface *PKCS7_GetDigestHash(PKCS7 *signedData) {
    return Checked(signedData)->signerHash;
}

// Tells whether the message has neither embedded content nor signed attributes. This also holds
// for an object that has not parsed anything yet, so ask only after a successful parse.
bool PKCS7_IsBareSignature(PKCS7 *signedData) {
    Checked(signedData);
    return signedData->content == nullptr && signedData->authenticatedAttributes == nullptr;
}

bool PKCS7_VerifyDigest(PKCS7 *signedData, CertStoreInterface *store, const uint8_t *digest, size_t size) {
    Checked(signedData);
    X509 *signer = FindTrustedSigner(signedData, store);
    return signer != nullptr && VerifyWithSigner(signedData, signer, digest, size);
}

bool PKCS7_VerifyContent(PKCS7 *signedData, CertStoreInterface *store, const uint8_t *content, size_t size) {
    Checked(signedData);
    CHECK_POINTER(content);
    X509 *signer = FindTrustedSigner(signedData, store);
    if (signer == nullptr)
        return false;
    uint8_t digest[HASH_MAXSIZE] = {};
    // Hashing waits until the signer is found, because signerHash is known to be set only from
    // then on.
    if (!Hash_Compute(signedData->signerHash, content, size, digest, sizeof(digest)))
        return Fail(signedData, "Content hash generate failed");
    return VerifyWithSigner(signedData, signer, digest, sizeof(digest));
}

void PKCS7_SetLogCallback(PKCS7 *signedData, void *context, PKCS7LogFunction print) {
    ClassLog *log = LogOf(Checked(signedData));
    // A null print restores the debug printer with the object itself as context; the caller's
    // context is then ignored.
    log->Print = print != nullptr ? print : ClassLog_PrintDebug;
    log->Context = print != nullptr ? context : signedData;
}
