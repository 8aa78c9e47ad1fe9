// PKCS#7 / CMS SignedData: the embedded certificates, the first SignerInfo and the digest the signed data vouches
// for, checked against a certificate store and a digest of the signed content. Signed executables, installer
// packages and detached signatures of files use it.
#pragma once

#include <cstddef>
#include <cstdint>

struct CertStoreInterface;
struct HashInterface;

constexpr uint32_t PKCS7_CLASS_ID = 0x28edb31f;

// A reference-counted object that reads one SignedData blob in place. Every operation is fatal for a null object or
// one of another class. One object per check, used by one thread.
struct PKCS7;

// Printer of the object's log lines (printf-style).
typedef void (*PKCS7LogFunction)(void *context, const char *format, ...);

// A new object with an empty certificate list and an empty tree.
PKCS7 *PKCS7_Create();
// Frees the tree, the certificates and the object.
void PKCS7_Delete(PKCS7 *signedData);
// Reads a ContentInfo holding signedData; the bytes must stay alive and unchanged until the object is deleted. False
// for empty or malformed input, or a first SignerInfo that does not read (the object keeps what was read).
bool PKCS7_Parse(PKCS7 *signedData, const uint8_t *bytes, size_t size);
// The signer's digest algorithm; null when no signer was read.
const HashInterface *PKCS7_GetDigestHash(PKCS7 *signedData);
// True when the signed data carries neither content nor signed attributes (the signature signs the content digest).
bool PKCS7_IsBareSignature(PKCS7 *signedData);
// Verifies the signer's certificate chain against the store, the signature over the signed attributes and that the
// digest vouched for equals the given one; for a signed executable's indirect data, also that the messageDigest
// attribute is the digest of that data, which binds the signed attributes to the image digest it holds. False with
// the reason on the log.
bool PKCS7_VerifyDigest(PKCS7 *signedData, CertStoreInterface *store, const uint8_t *digest, size_t size);
// PKCS7_VerifyDigest with the signer's digest of the content bytes (a bare signature's signature is checked over that
// digest directly); false with the reason on the log. A null content pointer is fatal.
bool PKCS7_VerifyContent(PKCS7 *signedData, CertStoreInterface *store, const uint8_t *content, size_t size);
// Makes the function and context the printer of the object's log (null: DEBUG lines of the main log).
void PKCS7_SetLogCallback(PKCS7 *signedData, void *context, PKCS7LogFunction print);
