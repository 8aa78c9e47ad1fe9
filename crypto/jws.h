// JSON Web Signatures (RFC 7515 compact form): split a signed text, verify its signature against a certificate store,
// parse its payload into a Dictionary and run claim validators; and the header operations the stores use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct CertStoreInterface;
struct CryptAsymmetric;
struct Dictionary;
struct HashInterface;
struct JWSClaims;
struct Json;
struct X509List;

enum JWSAlgorithm : int32_t {
    JWSAlgorithm_Unknown = 0,
    JWSAlgorithm_HS256 = 1,
    JWSAlgorithm_HS384 = 2,
    JWSAlgorithm_HS512 = 3,
    JWSAlgorithm_RS256 = 4,
    JWSAlgorithm_RS384 = 5,
    JWSAlgorithm_RS512 = 6,
    JWSAlgorithm_ES256 = 7,
    JWSAlgorithm_ES384 = 8,
    JWSAlgorithm_ES512 = 9,
};

enum JWSFamily : int32_t { JWSFamily_None = 0, JWSFamily_HMAC = 1, JWSFamily_RSA = 2, JWSFamily_ECDSA = 3 };

// One row of the algorithm table.
struct JWSAlgorithmInfo {
    JWSAlgorithm id;
    const char *name;
    JWSFamily family;
    const HashInterface *hash; // null for Unknown
    const char *curve;         // the curve's object identifier (ECDSA only), else null
};

// The row of an id; the Unknown row for any id outside the table.
const JWSAlgorithmInfo *JWS_GetAlgorithmInfo(int32_t id);
// The id of an algorithm name, ASCII case ignored; JWSAlgorithm_Unknown for a name outside the table.
JWSAlgorithm JWS_GetAlgorithmByName(std::string_view name);

// Splits, verifies (with verify set) and parses a compact JWS into the reader's Dictionary, then (with verify set
// and validators given) runs the validators over the payload. False with the reader's error: 9 when the text is no
// compact JWS, 10 when the signature or a claim failed (the reader then emptied), another code from the JSON parse.
// A null reader, store or text is fatal.
bool JWS_VerifyAndParse(Json *reader, JWSClaims *validators, CertStoreInterface *store, const char *text, size_t length,
                        bool verify);
// The id of the header's "alg" text in *id; true when it is not Unknown. Null pointers are fatal.
bool JWS_GetAlgorithm(Dictionary *header, int32_t *id);
// Appends the certificates of the header's "x5c" list (strict Base64 DER) to the list; false at the first that does
// not load, and when there is no list or it is empty.
bool JWS_GetCertificates(Dictionary *header, X509List *list);
// The Base64url digest (no padding) of the first "x5c" certificate's bytes; empty when there is none.
std::string JWS_GetX5cThumbprint(Dictionary *header, const HashInterface *table);
// The public key of the header's first "x5c" certificate (a new reference) when the store trusts that certificate
// through the "x5c" list; false (null) otherwise. The thumbprint and platform stores find signing keys this way.
bool JWS_FindCertificateKey(Dictionary *header, CertStoreInterface *store, CryptAsymmetric **key);
