// Certificate lists and chain verification: trust is the store's decision; the list only supplies issuer
// candidates, checks each link's signature and the issuer's right to issue, and stops at loops.
#include "crypto/x509chain.h"

#include <algorithm>
#include <vector>

#include "core/check.h"
#include "crypto/asn.h"
#include "crypto/certstorei.h"
#include "crypto/x509.h"

namespace {

// Keeps certificates as raw owning pointers in a tagged vector, and answers trust questions by a
// depth-first search from a certificate up through issuers in that vector. Loading and appending
// fill the list, and clearing is what frees its certificates. Each verification call builds its
// own Walk, which borrows the list and the store, so nothing found in one call carries over to the
// next.
constexpr uint32_t kListTag = 0x5a4ce1b7;

} // namespace

struct X509List {
    uint32_t tag = kListTag;
    std::vector<X509 *> certificates;
};

namespace {

// The null check comes first because reading the tag dereferences the pointer.
X509List *Checked(X509List *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, kListTag, list->tag);
    return list;
}

// One walk: the certificates already tried as issuers during this call.
struct Walk {
    X509List *list;
    CertStoreInterface *store;
    // Entries are never removed, even when a branch fails. Every recursion follows a push of a new
    // issuer, so the depth is bounded by the list's size.
    std::vector<X509 *> visited;
    double at = 0; // the time every certificate of the path must be valid at; 0: validity not compared

    // Whether the store trusts c, directly or through an issuer; `below` is the number of intermediate CAs under
    // c's issuer on this path.
    bool Check(X509 *c, int32_t below) {
        // Runs before the store is asked, so even a directly trusted certificate fails outside its
        // validity.
        if (at != 0 && !X509_IsValidAt(c, at))
            return false;
        bool stop = false;
        if (CertStoreInterface_IsTrusted(store, c, &stop))
            return true;
        // The store can end the search through stop; a self-signed certificate has no further
        // issuer to try.
        if (stop || X509_IsSelfSigned(c))
            return false;
        for (X509 *issuer : list->certificates) {
            if (!X509_IsIssuedBy(c, issuer))
                continue;
            if (std::find(visited.begin(), visited.end(), issuer) != visited.end())
                return false;
            visited.push_back(issuer);
            if (issuer == c) {
                if (Check(issuer, below))
                    return true;
                continue;
            }
            // The name match only nominates a candidate; the right to issue and the signature
            // decide.
            if (!X509_CanIssue(issuer, below) || !X509_VerifySignature(issuer, c))
                continue;
            // For a path leaf, A, R, A is checked with 0 and R with 1. If A is self-issued it is
            // not counted, and R is checked with 0 too.
            if (Check(issuer, below + (X509_IsSelfIssued(issuer) ? 0 : 1)))
                return true;
        }
        return false;
    }
};

} // namespace

X509List *X509List_Create() {
    return new X509List();
}

bool X509List_Free(X509List **list) {
    CHECK_POINTER(list);
    if (*list == nullptr)
        return true;
    // The vector holds plain pointers, so deleting the list alone would leak the certificates.
    X509List_Clear(*list);
    delete Checked(*list);
    *list = nullptr;
    return true;
}

bool X509List_Append(X509List *list, X509 **certificate) {
    Checked(list);
    CHECK_POINTER(certificate);
    CHECK_POINTER(*certificate);
    list->certificates.push_back(*certificate);
    *certificate = nullptr;
    return true;
}

// Pointers obtained earlier from the look-ups dangle after this.
void X509List_Clear(X509List *list) {
    Checked(list);
    for (X509 *certificate : list->certificates)
        X509_Delete(certificate);
    list->certificates.clear();
}

bool X509List_LoadAsn(X509List *list, const ASN1 *set) {
    X509List_Clear(list);
    int32_t count = 0;
    ASN1_GetChildCount(set, &count);
    for (int32_t i = 0; i < count; i++) {
        const ASN1 *child = ASN1_GetChild(set, i);
        int32_t grandchildren = 0;
        if (!ASN1_GetChildCount(child, &grandchildren) || grandchildren == 0)
            return true;
        X509 *certificate = X509_Create();
        // X509_FromAsn only copies bytes; reading the serial number makes a malformed certificate
        // fail here.
        if (!X509_FromAsn(certificate, child) || !X509_LoadPart(certificate, X509Part_Serial)) {
            // Not yet appended, so clearing the list would not free it.
            X509_Delete(certificate);
            X509List_Clear(list);
            return false;
        }
        X509List_Append(list, &certificate);
    }
    return true;
}

bool X509List_GetFirst(X509List *list, X509 **certificate) {
    Checked(list);
    CHECK_POINTER(certificate);
    *certificate = list->certificates.empty() ? nullptr : list->certificates.front();
    return *certificate != nullptr;
}

int32_t X509List_GetCount(X509List *list) {
    return (int32_t)Checked(list)->certificates.size();
}

bool X509List_FindByIssuerAndSerial(X509List *list, const X509Name *issuer, const BigInt *serial, X509 **certificate) {
    Checked(list);
    CHECK_POINTER(certificate);
    *certificate = nullptr;
    for (X509 *candidate : list->certificates) {
        if (X509_MatchesIssuerAndSerial(candidate, issuer, serial)) {
            *certificate = candidate;
            return true;
        }
    }
    return false;
}

bool X509List_Describe(X509List *list) {
    for (X509 *certificate : Checked(list)->certificates)
        X509_Describe(certificate);
    return true;
}

bool X509List_VerifyChain(X509List *list, X509 *certificate, CertStoreInterface *store) {
    Checked(list);
    CHECK_POINTER(certificate);
    Walk walk{list, store, {}};
    return walk.Check(certificate, 0);
}

bool X509List_VerifyChainAt(X509List *list, X509 *certificate, CertStoreInterface *store, double seconds) {
    Checked(list);
    CHECK_POINTER(certificate);
    // Zero is Walk's mark for not comparing validity, so it would silently turn the check off.
    CHECK_ASSERT(seconds != 0, "A time is required");
    Walk walk{list, store, {}, seconds};
    return walk.Check(certificate, 0);
}
