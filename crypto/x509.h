// X.509 certificates: one certificate held as its DER bytes, with the parts the system needs (serial number,
// signature, names, public key, subjectAltName, issuing constraints) read on first use, host matching, signature
// checks by an issuer, thumbprints and a description for the log. A validity period is compared only when asked
// (X509_IsValidAt, for TLS peers): a signature on a file must outlive the certificate that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ASN1;
struct BigInt;
struct CryptAsymmetric;
struct HashInterface;

constexpr uint32_t X509_CLASS_ID = 0x9925eb10;

// The parts X509_LoadPart reads, each at most once per load.
enum X509Part : int32_t {
    X509Part_Serial = 0,
    X509Part_Signature = 1,
    X509Part_Issuer = 2,
    X509Part_Validity = 3, // notBefore and notAfter: UTCTime or GeneralizedTime
    X509Part_Subject = 4,  // the subject and the subjectAltName
    X509Part_PublicKey = 5,
    X509Part_Constraints = 6, // basicConstraints and keyUsage
};

// The three name attributes the system reads; the other attributes of a name are ignored.
struct X509Name {
    std::string organization;       // 2.5.4.10
    std::string organizationalUnit; // 2.5.4.11
    std::string commonName;         // 2.5.4.3
};

// Reads the first attribute of each RDN of a Name element into the record (a later RDN of a type replaces an earlier
// one); true when one of the three texts is non-empty.
bool X509Name_Read(X509Name *name, const ASN1 *element);
// True when all three texts are byte-equal.
bool X509Name_Equals(const X509Name *a, const X509Name *b);
// True when all three texts are empty.
bool X509Name_IsEmpty(const X509Name *name);
// Empties the three texts.
void X509Name_Release(X509Name *name);

// A reference-counted certificate object. Every operation is fatal for a null object or one of another class, and
// for a missing out-parameter. Malformed certificates never stop the program: the part that cannot be read is false.
struct X509;

// Printer of an object's log lines (printf-style).
typedef void (*X509LogFunction)(void *context, const char *format, ...);

// A new empty certificate.
X509 *X509_Create();
// Frees the certificate and everything it owns.
void X509_Delete(X509 *certificate);
// Resets and takes a copy of the bytes; true when there were any.
bool X509_FromDer(X509 *certificate, const uint8_t *bytes, size_t size);
// Resets and takes a copy of the node's whole encoding; true when it had any.
bool X509_FromAsn(X509 *certificate, const ASN1 *node);
// Resets and reads the first certificate of PEM text (lenient Base64); true when any bytes decoded.
bool X509_FromPem(X509 *certificate, const char *text, size_t length);
// Reads strict Base64 with optional BEGIN/END lines (CR and LF ignored); false, the object unchanged, when the text
// does not decode.
bool X509_FromBase64(X509 *certificate, const char *text, size_t length);
// Frees the tree and the public key and empties every extracted field and the DER.
void X509_Reset(X509 *certificate);
// Extracts one part (X509Part) on first use; its success.
bool X509_LoadPart(X509 *certificate, int32_t part);

// The DER bytes (owned by the certificate); true.
bool X509_GetDer(X509 *certificate, const uint8_t **bytes, size_t *size);
// The digest of the DER with that hash into the buffer; false when the buffer is too small or the digest fails.
bool X509_GetThumbprint(X509 *certificate, const HashInterface *table, uint8_t *output, size_t size);
// The hash of the signature algorithm; false (null) when the signature part cannot be read.
bool X509_GetSignatureHash(X509 *certificate, const HashInterface **table);
// The public key (still owned by the certificate; holders add a reference); null when it cannot be loaded.
CryptAsymmetric *X509_GetPublicKey(X509 *certificate);
// The subject and issuer names as read (parts 4 and 2); the serial number (part 0). Null outs are fatal.
const X509Name *X509_GetSubject(X509 *certificate);
const X509Name *X509_GetIssuer(X509 *certificate);
// True when the issuer equals the name and the serial number equals the value.
bool X509_MatchesIssuerAndSerial(X509 *certificate, const X509Name *issuer, const BigInt *serial);
// True when the certificate's issuer name equals the candidate's subject name.
bool X509_IsIssuedBy(X509 *certificate, X509 *candidate);
// Whether the certificate may sign a certificate that has `intermediatesBelow` CA certificates under it on the path
// (the end certificate not counted): basicConstraints cA TRUE (or a version 1 self-issued root), keyCertSign when a
// keyUsage is present, and a pathLenConstraint of at least that count. False for anything unreadable.
bool X509_CanIssue(X509 *certificate, int32_t intermediatesBelow);
// True when the subject and issuer names are equal (a root or a key-rollover certificate).
bool X509_IsSelfIssued(X509 *certificate);
// Host-name check (RFC 6125): DNS subjectAltNames, or the common name when there is no DNS name; a wildcard only as
// the whole left-most label of at least three labels, matching exactly one label; ASCII case ignored. A host that is
// an IPv4 or IPv6 address (bracketed or not) matches only an iPAddress subjectAltName of the same 4 or 16 bytes.
bool X509_MatchesHost(X509 *certificate, std::string_view host);
// True when the time (seconds since 1970) lies within the certificate's validity, both ends included; false when
// the validity cannot be read.
bool X509_IsValidAt(X509 *certificate, double seconds);
// True when the subject's signature verifies with the issuer's public key.
bool X509_VerifySignature(X509 *issuer, X509 *subject);
// X509_VerifySignature of the certificate by itself.
bool X509_IsSelfSigned(X509 *certificate);
// Verifies a digest's signature with the certificate's public key (mode 2: RSA DigestInfo); logs "Verify signature
// failed" on failure when report is set.
bool X509_VerifyDigest(X509 *certificate, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                       int32_t signatureSize, int32_t mode, bool report);
// Prints the description lines (names, alt names, serial number, thumbprints) through the certificate's log; true.
bool X509_Describe(X509 *certificate);
// Frees the parsed tree's children; the fields read so far stay; true.
bool X509_ReleaseTree(X509 *certificate);
// Makes the function and context the printer of the certificate's log (null: DEBUG lines of the main log); true.
bool X509_SetLogCallback(X509 *certificate, void *context, X509LogFunction print);
// A line on the certificate's log, always written.
void X509_Log(X509 *certificate, const char *format, ...);
// A line on the certificate's log, written when the verbose level of "X509" is at least 0.
void X509_LogError(X509 *certificate, const char *format, ...);
