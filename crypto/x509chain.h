// Certificate lists: the bag of certificates that comes with a signed object (PKCS#7 certificates, a JWS "x5c"
// header, a TLS peer's chain), and the one question asked of it: is this certificate trusted by this store, directly
// or through issuers found in the bag?
#pragma once

#include <cstdint>

struct ASN1;
struct BigInt;
struct CertStoreInterface;
struct X509;
struct X509Name;

// An ordered list that owns its certificates; certificates handed out by look-ups stay owned by the list. Used by
// one thread at a time. A null list is fatal in every operation.
struct X509List;

// A new empty list.
X509List *X509List_Create();
// Frees every certificate and the list and clears the variable; true (also for an empty variable). A null variable
// pointer is fatal.
bool X509List_Free(X509List **list);
// Appends the certificate the variable holds and clears the variable (the list owns it now); true.
bool X509List_Append(X509List *list, X509 **certificate);
// Frees all certificates; the list stays, empty.
void X509List_Clear(X509List *list);
// Clears the list and loads each certificate of a SET OF Certificate node in order (a child without children ends
// the load); false, the list left empty, when one fails to load.
bool X509List_LoadAsn(X509List *list, const ASN1 *set);
// The first certificate; false (null) for an empty list.
bool X509List_GetFirst(X509List *list, X509 **certificate);
// The number of certificates.
int32_t X509List_GetCount(X509List *list);
// The first certificate with that issuer name and serial number; false (null) when none. A null out is fatal.
bool X509List_FindByIssuerAndSerial(X509List *list, const X509Name *issuer, const BigInt *serial, X509 **certificate);
// X509_Describe of every certificate in order; true.
bool X509List_Describe(X509List *list);
// Whether the store trusts the certificate, asked for it and then for issuers found in the list whose signature on
// it verifies and which may issue certificates (a CA, allowed to sign certificates, path length not exceeded). Each
// certificate is tried at most once per call, so loops end. The certificate need not be a member of the list.
bool X509List_VerifyChain(X509List *list, X509 *certificate, CertStoreInterface *store);
// X509List_VerifyChain for a TLS peer: besides, every certificate on the path (the certificate, each issuer taken
// from the list and the one the store trusts) must be within its validity at the time (seconds since 1970); an
// issuer outside it is passed over for another. Signed files keep X509List_VerifyChain, whose signatures outlive
// their certificates.
bool X509List_VerifyChainAt(X509List *list, X509 *certificate, CertStoreInterface *store, double seconds);
