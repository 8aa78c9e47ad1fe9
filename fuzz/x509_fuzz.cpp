// Certificates and signed tokens from anywhere: every part of a certificate read from DER, PEM or Base64, its
// description, host match, issuing constraints and self-signature, and the input as a compact JWS split, its header
// read and verified against key, key-set and null stores, must neither crash, stop the program nor read out of
// bounds.
#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "crypto/certstorekey.h"
#include "crypto/certstorenull.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "crypto/x509.h"

namespace {

void Quiet(void *, const char *, ...) {}

void ReadAll(X509 *certificate) {
    X509_SetLogCallback(certificate, nullptr, Quiet);
    for (int32_t part = X509Part_Serial; part <= X509Part_Constraints; part++)
        X509_LoadPart(certificate, part);
    X509_Describe(certificate);
    X509_MatchesHost(certificate, "www.example.test");
    X509_MatchesHost(certificate, "a.b");
    X509_CanIssue(certificate, 1);
    X509_IsSelfSigned(certificate);
    X509_IsSelfIssued(certificate);
}

// The stores a token is checked against, made once.
struct Stores {
    CertStoreInterface *key;
    CertStoreInterface *jwks;
    CertStoreInterface *none;
    JWSClaims *claims;

    Stores() {
        CertStoreKey *keyStore = CertStoreKey_Create();
        CertStoreKey_SetKey(keyStore, "c2VjcmV0");
        key = CertStoreKey_GetInterface(keyStore);
        CertStoreKey_Release(&keyStore);
        Dictionary *set = Dictionary_Create();
        Json json;
        Json_Init(&json, set, false);
        Json_ParseText(&json, R"({"keys":[{"use":"sig","alg":"ES256","kid":"k","x":)"
                              R"("MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":)"
                              R"("4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"},)"
                              R"({"use":"sig","alg":"RS256","kid":"k","e":"AQAB","n":"xjlCxW2fh4hd0"}]})");
        CertStoreJWKS *jwksStore = CertStoreJWKS_Create();
        CertStoreJWKS_SetKeys(jwksStore, set);
        Dictionary_Release(&set);
        jwks = CertStoreJWKS_GetInterface(jwksStore);
        CertStoreJWKS_Release(&jwksStore);
        CertStoreNull *nullStore = CertStoreNull_Create();
        none = CertStoreNull_GetInterface(nullStore);
        CertStoreNull_Release(&nullStore);
        claims = JWSClaims_Create();
        JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
        JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Stores stores;
    X509 *certificate = X509_Create();
    X509_FromDer(certificate, data, size);
    ReadAll(certificate);
    const char *text = reinterpret_cast<const char *>(data);
    if (X509_FromPem(certificate, text, size))
        ReadAll(certificate);
    if (X509_FromBase64(certificate, text, size))
        ReadAll(certificate);
    X509_Delete(certificate);

    Dictionary *payload = Dictionary_Create();
    Json reader;
    Json_Init(&reader, payload, false);
    for (CertStoreInterface *store : {stores.key, stores.jwks, stores.none})
        JWS_VerifyAndParse(&reader, stores.claims, store, text, size, true);
    JWS_VerifyAndParse(&reader, nullptr, stores.none, text, size, false);
    Dictionary_Release(&payload);
    return 0;
}
