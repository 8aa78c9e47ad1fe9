// X.509 certificates: the DER is parsed once into a tree that stays until the certificate is reset, and each part is
// read from it on first request, so that a chain walk pays only for the names and keys it looks at.
#include "crypto/x509.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/str.h"
#include "crypto/asn.h"
#include "crypto/bigint.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/hash.h"

// Holds the DER of one certificate and hands out its parts on request. The loading functions
// X509_FromDer, X509_FromAsn, X509_FromPem and X509_FromBase64 store bytes without parsing them,
// so malformed DER shows up later, when X509_LoadPart asks Tbs for the tree. From there Field and
// FindExtension locate the elements, and the results stay in the fields of X509 until X509_Reset.
// Names, validity dates, issuing rights and signatures are separate questions: a true answer to
// one says nothing about the others, so a chain walk has to ask each of them.
struct X509 {
    Class header;
    std::vector<uint8_t> der;
    // Set by Tbs together with tbsSize. These are the bytes the issuer's signature covers, and
    // X509_VerifySignature hashes them as they stand.
    const uint8_t *tbsStart = nullptr;
    size_t tbsSize = 0;
    std::vector<uint8_t> subjectAltName; // DER GeneralNames, empty when absent
    // The encoded number, one less than the usual name: 0 is version 1, also when the element is
    // absent, and 2 is version 3.
    int32_t version = 0;
    // Zero doubles as the mark for "not read yet".
    BigInt serial;
    X509Name issuer;
    X509Name subject;
    double notBefore = 0;
    double notAfter = 0;
    // Kept apart from validityValid so that a malformed validity is read once and then remembered
    // as bad.
    bool validityRead = false;
    bool validityValid = false;
    const HashInterface *signatureHash = nullptr;
    // Without the leading unused-bits octet of the BIT STRING. A non-empty value marks the
    // signature and signatureHash as loaded.
    std::vector<uint8_t> signature;
    // Owned by the certificate and released in X509_Reset; callers of X509_GetPublicKey only
    // borrow it.
    CryptAsymmetric *publicKey = nullptr;
    ASN1 *tree = nullptr;
    // Issuing constraints (part 6).
    bool constraintsRead = false;
    // Becomes true only after both extensions have been read without an error; until then the
    // constraint fields may hold a partial result.
    bool constraintsValid = false;
    bool isCA = false;
    int32_t pathLength = -1; // -1: no pathLenConstraint
    // Tells an absent key usage extension, which restricts nothing, from one that is present
    // without keyCertSign.
    bool hasKeyUsage = false;
    bool keyCertSign = false;
};

namespace {

constexpr const char *kLogName = "X509";
constexpr const char *kBeginLine = "-----BEGIN CERTIFICATE-----";
constexpr const char *kEndLine = "-----END CERTIFICATE-----";
constexpr const char *kSubjectAltNameOid = "2.5.29.17";
constexpr const char *kBasicConstraintsOid = "2.5.29.19";
constexpr const char *kKeyUsageOid = "2.5.29.15";
// The identifier octet of the explicit [3] element: context class 0x80, constructed 0x20 and
// number 3.
constexpr uint8_t kExtensionsIdentifier = 0xA3;
// Context class 0x80 with number 2, a primitive dNSName; the iPAddress entry below is number 7 in
// the same way.
constexpr uint8_t kDnsNameIdentifier = 0x82;
constexpr uint8_t kIpAddressIdentifier = 0x87;
constexpr int32_t kUtcTimeTag = 23;
constexpr int32_t kGeneralizedTimeTag = 24;
// Signature algorithms whose families the key objects verify: ECDSA with SHA-2, RSA PKCS#1, ECDSA with SHA-1, and
// RSA with SHA-1 in its old OIW form.
constexpr const char *kAcceptedPrefixes[] = {"1.2.840.10045.4.3.", "1.2.840.113549.1.1."};
constexpr const char *kAcceptedExact[] = {"1.2.840.10045.4.1", "1.3.14.3.2.29"};
constexpr size_t kAltNameDescribeLimit = 239;

X509 *Checked(X509 *certificate) {
    CHECK_POINTER(certificate);
    CHECK_TAG(certificate, X509_CLASS_ID, Class_GetClassId(certificate));
    return certificate;
}

ClassLog *LogOf(X509 *certificate) {
    ClassLog *log = &certificate->header.Log;
    ClassLog_Attach(log, certificate, kLogName, nullptr);
    return log;
}

// Writes one line on the certificate's log: always, or with errorOnly when the verbose level of "X509" is at least 0.
void LogV(X509 *certificate, bool errorOnly, const char *format, va_list args) {
    ClassLog *log = LogOf(certificate);
    if (!errorOnly || ClassLog_IsEnabled(log, 0))
        ClassLog_Print(log, 0, format, args);
}

// The tbsCertificate node, parsing the DER on first use and recording the TBS bytes and the version; null when the
// DER does not parse into a certificate.
const ASN1 *Tbs(X509 *certificate) {
    if (certificate->tree == nullptr) {
        if (certificate->der.empty())
            return nullptr;
        certificate->tree = ASN1_Create();
        if (!ASN1_Parse(certificate->tree, certificate->der.data(), certificate->der.size())) {
            // The emptied tree object stays in place, so the next call finds it non-null and does
            // not parse the same bad DER again.
            ASN1_Clear(certificate->tree);
            return nullptr;
        }
    }
    // The tree's first child is the Certificate SEQUENCE, whose own first child is the
    // tbsCertificate.
    const ASN1 *tbs = ASN1_GetChild(ASN1_GetChild(certificate->tree, 0), 0);
    if (tbs == nullptr || ASN1_GetIdentifier(tbs) != 0x30)
        return nullptr;
    // A null tbsStart marks the first successful visit, so the version is read once for each
    // loaded certificate.
    if (certificate->tbsStart == nullptr) {
        certificate->tbsStart = ASN1_GetStart(tbs);
        certificate->tbsSize = ASN1_GetEncodedSize(tbs);
        const ASN1 *version = ASN1_GetChild(ASN1_GetChild(tbs, 0), 0);
        if (ASN1_GetIdentifier(ASN1_GetChild(tbs, 0)) == 0xA0)
            ASN1_GetInt(version, &certificate->version);
    }
    return tbs;
}

// The tbsCertificate field at a position counted from the serial number (0) on, skipping the [0] version element.
const ASN1 *Field(X509 *certificate, int32_t index) {
    const ASN1 *tbs = Tbs(certificate);
    if (tbs == nullptr)
        return nullptr;
    const ASN1 *first = ASN1_GetChild(tbs, 0);
    // With a version element the serial number is child 1 and the validity, index 3, is child 4. A
    // version 1 certificate usually omits that element, and the same index then gives child 3.
    int32_t base = ASN1_GetIdentifier(first) == 0xA0 ? 1 : 0;
    return ASN1_GetChild(tbs, base + index);
}

enum FieldIndex : int32_t { kSerial = 0, kSignature = 1, kIssuer = 2, kValidity = 3, kSubject = 4, kKeyInfo = 5 };

// The extnValue OCTET STRING of the extension with that OID (the critical BOOLEAN, when present, is stepped over);
// null when the certificate has no such extension or it is malformed.
const ASN1 *FindExtension(X509 *certificate, const char *oid) {
    const ASN1 *tbs = Tbs(certificate);
    int32_t count = 0;
    if (tbs == nullptr || !ASN1_GetChildCount(tbs, &count) || count == 0)
        return nullptr;
    // The extensions are the last element of the tbsCertificate when present, so looking there
    // avoids counting the optional unique identifiers before them.
    const ASN1 *last = ASN1_GetChild(tbs, count - 1);
    if (ASN1_GetIdentifier(last) != kExtensionsIdentifier)
        return nullptr;
    // The [3] tag is explicit: it wraps the SEQUENCE that holds the extensions.
    const ASN1 *list = ASN1_GetChild(last, 0);
    int32_t extensions = 0;
    ASN1_GetChildCount(list, &extensions);
    for (int32_t i = 0; i < extensions; i++) {
        const ASN1 *extension = ASN1_GetChild(list, i);
        // The first extension with the OID decides, even when its value turns out malformed; a
        // later one with the same OID is not looked at.
        if (ASN1_GetOidText(ASN1_GetChild(extension, 0)) != oid)
            continue;
        const ASN1 *value = ASN1_GetChild(extension, 1);
        // Tag 1 is the BOOLEAN of the critical flag. DER leaves it out when false, so the value is
        // the second or the third child.
        if (ASN1_GetTag(value) == 1)
            value = ASN1_GetChild(extension, 2);
        return ASN1_GetTag(value) == 4 ? value : nullptr;
    }
    return nullptr;
}

// Needs the tree that X509_LoadPart has already made sure of through Tbs. The fields are assigned
// at the very end, so a refused signature leaves nothing behind and is examined again on the next
// request.
bool LoadSignature(X509 *certificate) {
    if (!certificate->signature.empty())
        return true;
    const ASN1 *root = ASN1_GetChild(certificate->tree, 0);
    std::string inner = ASN1_GetOidText(ASN1_GetChild(Field(certificate, kSignature), 0));
    std::string outer = ASN1_GetOidText(ASN1_GetChild(ASN1_GetChild(root, 1), 0));
    // The algorithm is written twice, once inside the signed part and once beside the signature.
    // Only the inner one is covered by the signature, so the two must agree before either is used.
    if (inner.empty() || inner != outer)
        return false;
    const HashInterface *table = Hash_GetInterfaceByOid(inner);
    if (table == nullptr)
        return false;
    bool accepted = false;
    for (const char *prefix : kAcceptedPrefixes)
        accepted = accepted || Str_StartsWith(inner.c_str(), prefix);
    for (const char *exact : kAcceptedExact)
        accepted = accepted || inner == exact;
    if (!accepted) {
        X509_LogError(certificate, "Unsupported crypto algorithm %s", inner.c_str());
        return false;
    }
    const ASN1 *bits = ASN1_GetChild(root, 2);
    // Two bytes is the least that makes sense: the octet counting unused bits and one byte of
    // signature. The copy below starts after the first.
    if (ASN1_GetTag(bits) != 3 || ASN1_GetLength(bits) < 2)
        return false;
    certificate->signatureHash = table;
    certificate->signature.assign(ASN1_GetData(bits) + 1, ASN1_GetData(bits) + ASN1_GetLength(bits));
    return true;
}

bool LoadSubject(X509 *certificate) {
    // X509Name_Read fills in the attributes it finds and clears nothing, so old values have to go
    // first.
    X509Name_Release(&certificate->subject);
    bool named = X509Name_Read(&certificate->subject, Field(certificate, kSubject));
    // Extensions exist from version 3 on, which is encoded as 2; for older certificates the name
    // alone is the result.
    if (certificate->version < 2 || !named)
        return named;
    certificate->subjectAltName.clear();
    const ASN1 *value = FindExtension(certificate, kSubjectAltNameOid);
    // Copied out of the tree, so AltNames still has its input after X509_ReleaseTree.
    if (value != nullptr)
        certificate->subjectAltName.assign(ASN1_GetData(value), ASN1_GetData(value) + ASN1_GetLength(value));
    return true;
}

bool LoadPublicKey(X509 *certificate) {
    if (certificate->publicKey != nullptr)
        return true;
    const ASN1 *info = Field(certificate, kKeyInfo);
    if (info == nullptr)
        return false;
    CryptAsymmetric *key = CryptAsymmetric_Create();
    // Connected before the import so that messages from reading the key already reach the
    // certificate's log. X509_SetLogCallback does not touch a key that is already loaded, so a
    // callback for both must be set first.
    CryptAsymmetric_SetLogCallback(key, LogOf(certificate)->Context, LogOf(certificate)->Print);
    if (!CryptAsymmetric_ImportSubjectPublicKeyInfo(key, info)) {
        // A failed import leaves publicKey null, and the next request tries again.
        CryptAsymmetric_Release(&key);
        return false;
    }
    certificate->publicKey = key;
    return true;
}

// Reads the content of an extension's OCTET STRING as its own tree into `tree`; the value element or null.
const ASN1 *ExtensionValue(ASN1 *tree, const ASN1 *octets) {
    if (octets == nullptr || ASN1_GetLength(octets) <= 0 ||
        !ASN1_Parse(tree, ASN1_GetData(octets), (size_t)ASN1_GetLength(octets)))
        return nullptr;
    return ASN1_GetChild(tree, 0);
}

bool LoadConstraints(X509 *certificate) {
    if (certificate->constraintsRead)
        return certificate->constraintsValid;
    if (Tbs(certificate) == nullptr)
        return false;
    // Set before the reading starts, so each early return below leaves a lasting "read but not
    // valid" and the malformed extension is not parsed again.
    certificate->constraintsRead = true;
    ASN1 tree;
    const ASN1 *basic = FindExtension(certificate, kBasicConstraintsOid);
    if (basic != nullptr) {
        const ASN1 *sequence = ExtensionValue(&tree, basic);
        if (sequence == nullptr || ASN1_GetIdentifier(sequence) != 0x30)
            return false;
        int32_t count = 0;
        ASN1_GetChildCount(sequence, &count);
        for (int32_t i = 0; i < count; i++) {
            const ASN1 *item = ASN1_GetChild(sequence, i);
            // Any non-zero octet counts as true. An empty SEQUENCE leaves isCA false, the default
            // of the cA field.
            if (ASN1_GetTag(item) == 1 && ASN1_GetLength(item) == 1)
                certificate->isCA = ASN1_GetData(item)[0] != 0;
            else if (ASN1_GetTag(item) == 2 && !ASN1_GetInt(item, &certificate->pathLength))
                return false;
        }
        if (certificate->pathLength < -1)
            return false;
    }
    // The same tree serves both extensions in turn; the sequence of the first one is no longer
    // used from here on.
    ASN1_Clear(&tree);
    const ASN1 *usage = FindExtension(certificate, kKeyUsageOid);
    if (usage != nullptr) {
        const ASN1 *bits = ExtensionValue(&tree, usage);
        if (ASN1_GetTag(bits) != 3 || ASN1_GetLength(bits) < 1)
            return false;
        // For example the content 01 06 has one unused bit and sets bits 5 and 6, and 0x06 & 0x04
        // is non-zero, so keyCertSign holds. The content 05 A0 sets bits 0 and 2, and 0xA0 & 0x04
        // is 0.
        certificate->hasKeyUsage = true;
        // keyCertSign is bit 5, counted from the most significant bit of the first octet after the unused-bits one.
        certificate->keyCertSign = ASN1_GetLength(bits) >= 2 && (ASN1_GetData(bits)[1] & 0x04) != 0;
    }
    ASN1_Clear(&tree);
    certificate->constraintsValid = true;
    return true;
}

void Delete(void **object) {
    X509 *certificate = Checked(static_cast<X509 *>(*object));
    // Frees the tree and the key, which are plain pointers that the destructor would not release.
    // The object was built by placement new in a MEMORY_ALLOC block, hence the separate destructor
    // call and MEMORY_FREE.
    X509_Reset(certificate);
    certificate->~X509();
    MEMORY_FREE(certificate);
    *object = nullptr;
}

// The names of one kind (the GeneralName identifier) of the certificate's subjectAltName, in order, as raw bytes.
std::vector<std::string> AltNames(X509 *certificate, uint8_t identifier) {
    std::vector<std::string> names;
    if (certificate->subjectAltName.empty())
        return names;
    ASN1 tree;
    if (!ASN1_Parse(&tree, certificate->subjectAltName.data(), certificate->subjectAltName.size()))
        return names;
    const ASN1 *list = ASN1_GetChild(&tree, 0);
    int32_t count = 0;
    ASN1_GetChildCount(list, &count);
    for (int32_t i = 0; i < count; i++) {
        const ASN1 *name = ASN1_GetChild(list, i);
        // The entries are built with their length, so a zero byte inside a name stays part of it
        // and takes part in the comparison.
        if (ASN1_GetIdentifier(name) == identifier)
            names.emplace_back(reinterpret_cast<const char *>(ASN1_GetData(name)), (size_t)ASN1_GetLength(name));
    }
    return names;
}

std::vector<std::string> DnsNames(X509 *certificate) {
    return AltNames(certificate, kDnsNameIdentifier);
}

// Dotted-decimal IPv4: four numbers of one to three digits without a leading zero (which some readers take for
// octal), each at most 255.
bool ParseIpv4(std::string_view text, uint8_t *out) {
    for (int32_t i = 0; i < 4; i++) {
        // The last number takes all the remaining text, so a fifth part is caught by the digit
        // check: "1.2.3.4.5" leaves "4.5", and the dot is not a digit.
        const size_t end = i < 3 ? text.find('.') : text.size();
        // A lone "0" passes while "01" does not. A missing dot gives npos, which ends the parse
        // here.
        if (end == 0 || end == std::string_view::npos || end > 3 || (end > 1 && text[0] == '0'))
            return false;
        int32_t value = 0;
        for (char c : text.substr(0, end)) {
            if (!Str_IsDigitChar(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        out[i] = (uint8_t)value;
        text.remove_prefix(i < 3 ? end + 1 : end);
    }
    return true;
}

// IPv6 text: up to eight groups of one to four hex digits, one "::" standing for the groups left out, and an IPv4
// tail in place of the last two groups. A zone ("%eth0") is not an address of a certificate.
bool ParseIpv6(std::string_view text, uint8_t *out) {
    uint16_t groups[8] = {};
    int32_t count = 0;
    int32_t gap = -1;
    size_t i = 0;
    if (text.starts_with("::")) {
        // A leading "::" is consumed whole, so the loop below starts at a group or, for "::"
        // alone, does not run at all.
        gap = 0;
        i = 2;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        size_t end = text.find(':', i);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view part = text.substr(i, end - i);
        if (part.find('.') != std::string_view::npos) {
            uint8_t tail[4];
            if (end != text.size() || count > 6 || !ParseIpv4(part, tail))
                return false;
            groups[count++] = (uint16_t)(tail[0] << 8 | tail[1]);
            groups[count++] = (uint16_t)(tail[2] << 8 | tail[3]);
            break;
        }
        // An empty part means a stray colon, as in ":::1". The count is checked before the store
        // below, which keeps it within the eight groups.
        if (part.empty() || part.size() > 4 || count == 8)
            return false;
        uint16_t value = 0;
        for (char c : part) {
            if (!Str_IsHexDigitChar(c))
                return false;
            value = (uint16_t)(value << 4 | Str_HexDigitValue(c));
        }
        groups[count++] = value;
        if (end == text.size())
            break;
        i = end + 1;
        // A second colon right after the separator is the "::". A second one in the same text is
        // refused, since the zeros could then not be divided between the two.
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            i++;
        } else if (i == text.size()) {
            // A single colon at the end, as in "1:", has no group after it, whereas "1::" was
            // accepted by the branch above.
            return false;
        }
    }
    // Without a gap all eight groups must be written; with one at most seven, so that "::" stands
    // for at least one group.
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    const int32_t missing = 8 - count;
    for (int32_t g = 0, at = 0; g < 8; g++) {
        // For "fe80::1" count is 2, gap is 1 and missing is 6: place 0 takes 0xfe80, places 1 to 6
        // are zero, and place 7 takes the 1.
        const bool filled = gap < 0 || g < gap || g >= gap + missing;
        const uint16_t value = filled ? groups[at++] : 0;
        out[2 * g] = (uint8_t)(value >> 8);
        out[2 * g + 1] = (uint8_t)value;
    }
    return true;
}

// True when the host's last label is a number: no DNS name ends so, whatever address a resolver makes of it.
bool EndsInNumber(std::string_view host) {
    const size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // A host that ends in a dot has an empty last label and does not count as a number here.
    if (last.empty())
        return false;
    for (char c : last)
        if (!Str_IsDigitChar(c))
            return false;
    return true;
}

// The 4 or 16 bytes of a host that is an IP address literal (IPv6 with or without its URL brackets); empty for a
// host name.
std::string IpAddressOf(std::string_view host) {
    uint8_t bytes[16];
    if (ParseIpv4(host, bytes))
        return std::string(reinterpret_cast<const char *>(bytes), 4);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (ParseIpv6(host, bytes))
        return std::string(reinterpret_cast<const char *>(bytes), 16);
    return {};
}

// A Time of the validity as RFC 5280 writes it: UTCTime YYMMDDHHMMSSZ (years 50 to 99 standing for 1950 to 1999)
// or GeneralizedTime YYYYMMDDHHMMSSZ; false for any other form.
bool ReadTime(const ASN1 *node, double *seconds) {
    const int32_t tag = ASN1_GetTag(node);
    const int32_t digits = tag == kUtcTimeTag ? 12 : tag == kGeneralizedTimeTag ? 14 : 0;
    // The extra byte is the "Z". The exact length rules out forms without seconds, with fractions
    // or with a zone offset.
    if (digits == 0 || ASN1_GetLength(node) != digits + 1)
        return false;
    const uint8_t *text = ASN1_GetData(node);
    if (text[digits] != 'Z')
        return false;
    for (int32_t i = 0; i < digits; i++)
        if (!Str_IsDigitChar((char)text[i]))
            return false;
    const auto number = [text](int32_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    int32_t year = number(0);
    int32_t at = 2;
    if (tag == kUtcTimeTag) {
        // The two-digit year 49 becomes 2049 and 50 becomes 1950.
        year += year >= 50 ? 1900 : 2000;
    } else {
        // "2050" is read as the pairs 20 and 50, giving 20 * 100 + 50. The month then starts at
        // offset 4 instead of 2.
        year = year * 100 + number(2);
        at = 4;
    }
    const int32_t month = number(at), day = number(at + 2), hour = number(at + 4), minute = number(at + 6),
                  second = number(at + 8);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    *seconds = Time_FromFields(hour, minute, second, month, day, year);
    return true;
}

// One reference name against the host: equal ignoring ASCII case, or "*." followed by at least two labels matching
// everything after the host's first (non-empty) label. Any other asterisk never matches.
bool MatchesName(std::string_view name, std::string_view host) {
    if (name.empty() || host.empty())
        return false;
    if (name.size() > 2 && name[0] == '*' && name[1] == '.') {
        std::string_view rest = name.substr(2);
        // Requiring a dot in the rest keeps "*.com" from matching everything below a top-level
        // domain.
        if (rest.find('*') != std::string_view::npos || rest.find('.') == std::string_view::npos ||
            rest.front() == '.' || rest.back() == '.')
            return false;
        size_t dot = host.find('.');
        if (dot == 0 || dot == std::string_view::npos || host.find('*') != std::string_view::npos)
            return false;
        return StringView_EqualNoCase(rest, host.substr(dot + 1));
    }
    if (name.find('*') != std::string_view::npos)
        return false;
    return StringView_EqualNoCase(name, host);
}

// The text without a leading BEGIN CERTIFICATE line. A null text is fatal.
std::string_view AfterBeginLine(const char *text, size_t length) {
    CHECK_POINTER(text);
    std::string_view view(text, length);
    // The line is recognised only at the very start of the text, and its 27 characters are removed
    // without the line break that follows. In a shorter text substr yields what there is, which
    // compares unequal.
    if (view.substr(0, 27) == kBeginLine)
        view.remove_prefix(27);
    return view;
}

// The characters of the view that the predicate keeps.
template <typename Keep> std::string KeepChars(std::string_view view, Keep keep) {
    std::string kept;
    kept.reserve(view.size());
    for (char c : view)
        if (keep(c))
            kept.push_back(c);
    return kept;
}

} // namespace

// Walks the relative names in order and keeps three attributes: common name, organization and
// organizational unit. When one of them occurs again, the later value replaces the earlier. The
// caller clears the name first, because the result only says whether it is non-empty at the end.
bool X509Name_Read(X509Name *name, const ASN1 *element) {
    CHECK_POINTER(name);
    int32_t count = 0;
    ASN1_GetChildCount(element, &count);
    for (int32_t i = 0; i < count; i++) {
        const ASN1 *attribute = ASN1_GetChild(ASN1_GetChild(element, i), 0);
        std::string oid = ASN1_GetOidText(ASN1_GetChild(attribute, 0));
        std::string *field = oid == "2.5.4.3"    ? &name->commonName
                             : oid == "2.5.4.10" ? &name->organization
                             : oid == "2.5.4.11" ? &name->organizationalUnit
                                                 : nullptr;
        if (field != nullptr)
            *field = ASN1_GetString(ASN1_GetChild(attribute, 1));
    }
    return !X509Name_IsEmpty(name);
}

bool X509Name_Equals(const X509Name *a, const X509Name *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    // Compares the three kept attributes byte for byte, so case matters and other attributes, such
    // as a country, play no part. Two empty names are equal, which callers must rule out where it
    // matters.
    return a->organization == b->organization && a->organizationalUnit == b->organizationalUnit &&
           a->commonName == b->commonName;
}

bool X509Name_IsEmpty(const X509Name *name) {
    CHECK_POINTER(name);
    return name->organization.empty() && name->organizationalUnit.empty() && name->commonName.empty();
}

void X509Name_Release(X509Name *name) {
    CHECK_POINTER(name);
    name->organization.clear();
    name->organizationalUnit.clear();
    name->commonName.clear();
}

X509 *X509_Create() {
    void *block = MEMORY_ALLOC(sizeof(X509), MEMORY_ZERO);
    // Placement new runs the member initialisers, which set pathLength to -1; zeroed memory alone
    // would mean a path length of 0.
    X509 *certificate = new (block) X509{};
    Class_Construct(certificate, X509_CLASS_ID, nullptr);
    return certificate;
}

void X509_Delete(X509 *certificate) {
    void *object = Checked(certificate);
    Delete(&object);
}

// Returns the object to its state after creation except for the header, so a log callback set
// earlier stays in force. The names, DER and key handed out by the getters must not be used beyond
// this call.
void X509_Reset(X509 *certificate) {
    Checked(certificate);
    if (certificate->tree != nullptr)
        ASN1_Delete(certificate->tree);
    certificate->tree = nullptr;
    if (certificate->publicKey != nullptr)
        CryptAsymmetric_Release(&certificate->publicKey);
    X509Name_Release(&certificate->issuer);
    X509Name_Release(&certificate->subject);
    BigInt_SetZero(&certificate->serial);
    certificate->der.clear();
    certificate->signature.clear();
    certificate->subjectAltName.clear();
    certificate->signatureHash = nullptr;
    certificate->tbsStart = nullptr;
    certificate->tbsSize = 0;
    certificate->notBefore = certificate->notAfter = 0;
    certificate->validityRead = certificate->validityValid = false;
    certificate->version = 0;
    certificate->constraintsRead = certificate->constraintsValid = false;
    certificate->isCA = certificate->hasKeyUsage = certificate->keyCertSign = false;
    certificate->pathLength = -1;
}

bool X509_FromDer(X509 *certificate, const uint8_t *bytes, size_t size) {
    // The reset comes first even when the new input is then refused, so the old certificate is
    // gone either way. The bytes must not lie in this certificate's own DER buffer, which the
    // reset has just emptied.
    X509_Reset(certificate);
    if (bytes == nullptr || size == 0)
        return false;
    certificate->der.assign(bytes, bytes + size);
    return true;
}

bool X509_FromAsn(X509 *certificate, const ASN1 *node) {
    return X509_FromDer(certificate, ASN1_GetStart(node), ASN1_GetEncodedSize(node));
}

bool X509_FromPem(X509 *certificate, const char *text, size_t length) {
    Checked(certificate);
    std::string_view view = AfterBeginLine(text, length);
    // Cuts the text at the first end line, so in a file with several certificates the first one is
    // taken and the rest ignored.
    size_t end = view.find(kEndLine);
    if (end != std::string_view::npos)
        view = view.substr(0, end);
    // Keeps the printable characters without the space, which drops line breaks and indentation.
    // When nothing can be decoded, the empty vector makes X509_FromDer reset the certificate and
    // return false.
    std::vector<uint8_t> der = Base64_Decode(KeepChars(view, [](char c) { return c >= 33 && c <= 126; }), true);
    return X509_FromDer(certificate, der.data(), der.size());
}

bool X509_FromBase64(X509 *certificate, const char *text, size_t length) {
    Checked(certificate);
    // Removes line breaks alone: the end line contains a space and must stay whole to be
    // recognised as the suffix below, also when a newline followed it.
    std::string body = KeepChars(AfterBeginLine(text, length), [](char c) { return c != '\r' && c != '\n'; });
    if (Str_EndsWith(body.c_str(), kEndLine))
        body.resize(body.size() - 25);
    std::vector<uint8_t> der = Base64_Decode(body, false);
    // Returns ahead of the reset, so text that yields no bytes leaves the previous certificate
    // loaded, unlike X509_FromPem.
    if (der.empty())
        return false;
    return X509_FromDer(certificate, der.data(), der.size());
}

// The single way to the parts. Tbs runs first, so the tree, the version and the TBS bytes are
// there before a part reader needs them. The signature, the key, the validity and the constraints
// are kept once read, while the issuer and the subject are read again on each request. Even the
// getters may therefore write to the certificate, and nothing here locks it against use from
// several threads.
bool X509_LoadPart(X509 *certificate, int32_t part) {
    Checked(certificate);
    if (Tbs(certificate) == nullptr)
        return false;
    switch (part) {
    case X509Part_Serial:
        // A serial number of zero cannot be told from one not yet read and is simply read again.
        if (!BigInt_IsZero(&certificate->serial))
            return true;
        return ASN1_GetBigInt(Field(certificate, kSerial), &certificate->serial);
    case X509Part_Signature:
        return LoadSignature(certificate);
    case X509Part_Issuer:
        X509Name_Release(&certificate->issuer);
        return X509Name_Read(&certificate->issuer, Field(certificate, kIssuer));
    case X509Part_Validity:
        if (!certificate->validityRead) {
            const ASN1 *validity = Field(certificate, kValidity);
            // Marked before the two times are read, so that a malformed time is not tried again.
            certificate->validityRead = true;
            certificate->validityValid = ReadTime(ASN1_GetChild(validity, 0), &certificate->notBefore) &&
                                         ReadTime(ASN1_GetChild(validity, 1), &certificate->notAfter);
        }
        return certificate->validityValid;
    case X509Part_Subject:
        return LoadSubject(certificate);
    case X509Part_PublicKey:
        return LoadPublicKey(certificate);
    case X509Part_Constraints:
        return LoadConstraints(certificate);
    default:
        return false;
    }
}

// Lends the certificate's own buffer, which is valid until the next reset, load or delete. With
// nothing loaded the size is 0 and the result is still true.
bool X509_GetDer(X509 *certificate, const uint8_t **bytes, size_t *size) {
    Checked(certificate);
    CHECK_POINTER(bytes);
    CHECK_POINTER(size);
    *bytes = certificate->der.data();
    *size = certificate->der.size();
    return true;
}

bool X509_GetThumbprint(X509 *certificate, const HashInterface *table, uint8_t *output, size_t size) {
    Checked(certificate);
    CHECK_POINTER(table);
    CHECK_POINTER(output);
    // Hashes the complete DER including the signature, not just the signed part, and so needs no
    // parsing.
    return Hash_Compute(table, certificate->der.data(), certificate->der.size(), output, size);
}

bool X509_GetSignatureHash(X509 *certificate, const HashInterface **table) {
    Checked(certificate);
    CHECK_POINTER(table);
    *table = X509_LoadPart(certificate, X509Part_Signature) ? certificate->signatureHash : nullptr;
    return *table != nullptr;
}

CryptAsymmetric *X509_GetPublicKey(X509 *certificate) {
    Checked(certificate);
    // The result can be ignored because publicKey itself tells the outcome: it stays null when the
    // key cannot be read.
    X509_LoadPart(certificate, X509Part_PublicKey);
    return certificate->publicKey;
}

const X509Name *X509_GetSubject(X509 *certificate) {
    Checked(certificate);
    // An empty name means not loaded yet. The returned pointer refers to the field inside the
    // certificate, so it is not null; a name that cannot be read is returned empty.
    if (X509Name_IsEmpty(&certificate->subject))
        X509_LoadPart(certificate, X509Part_Subject);
    return &certificate->subject;
}

const X509Name *X509_GetIssuer(X509 *certificate) {
    Checked(certificate);
    if (X509Name_IsEmpty(&certificate->issuer))
        X509_LoadPart(certificate, X509Part_Issuer);
    return &certificate->issuer;
}

bool X509_MatchesIssuerAndSerial(X509 *certificate, const X509Name *issuer, const BigInt *serial) {
    Checked(certificate);
    CHECK_POINTER(issuer);
    CHECK_POINTER(serial);
    if (!X509_LoadPart(certificate, X509Part_Issuer) || !X509_LoadPart(certificate, X509Part_Serial))
        return false;
    return X509Name_Equals(&certificate->issuer, issuer) && BigInt_Equal(&certificate->serial, serial);
}

bool X509_IsIssuedBy(X509 *certificate, X509 *candidate) {
    Checked(certificate);
    Checked(candidate);
    if (!X509_LoadPart(certificate, X509Part_Issuer))
        return false;
    // The result needs no check: the issuer is known to be non-empty here, so a candidate whose
    // subject stays empty cannot equal it.
    X509_LoadPart(candidate, X509Part_Subject);
    return X509Name_Equals(&certificate->issuer, &candidate->subject);
}

bool X509_IsSelfIssued(X509 *certificate) {
    return X509_IsIssuedBy(certificate, certificate);
}

bool X509_CanIssue(X509 *certificate, int32_t intermediatesBelow) {
    Checked(certificate);
    if (!X509_LoadPart(certificate, X509Part_Constraints))
        return false;
    bool ca = certificate->isCA;
    // A version 1 root carries no extensions at all; as a trust anchor it has always been taken as a CA.
    if (!ca && certificate->version == 0 && X509_IsSelfIssued(certificate))
        ca = true;
    // A key usage extension must include keyCertSign, while a certificate without that extension
    // is not restricted by it.
    if (!ca || (certificate->hasKeyUsage && !certificate->keyCertSign))
        return false;
    // A path length of 0 allows no intermediate below: 0 passes and 1 fails. A negative value
    // means no limit.
    return certificate->pathLength < 0 || intermediatesBelow <= certificate->pathLength;
}

bool X509_MatchesHost(X509 *certificate, std::string_view host) {
    Checked(certificate);
    // The subject and the alternative names are loaded together, so a non-empty subject shows that
    // both are there.
    if (X509Name_IsEmpty(&certificate->subject))
        X509_LoadPart(certificate, X509Part_Subject);
    // An address is named only by an iPAddress entry of the same bytes: a common name or DNS name spelling it does
    // not count.
    const std::string address = IpAddressOf(host);
    // Something like "10.1" is neither a complete address nor a DNS name, so it is refused before
    // it could equal a common name of the same spelling.
    if (address.empty() && EndsInNumber(host))
        return false;
    if (!address.empty()) {
        // Both sides are raw bytes, 4 for IPv4 and 16 for IPv6, so different spellings of one IPv6
        // address match the same entry.
        for (const std::string &name : AltNames(certificate, kIpAddressIdentifier))
            if (name == address)
                return true;
        return false;
    }
    std::vector<std::string> names = DnsNames(certificate);
    // The common name is consulted only when the certificate lists no DNS name; one listed DNS
    // name is enough to rule it out.
    if (names.empty())
        return MatchesName(certificate->subject.commonName, host);
    for (const std::string &name : names)
        if (MatchesName(name, host))
            return true;
    return false;
}

bool X509_IsValidAt(X509 *certificate, double seconds) {
    Checked(certificate);
    // Both ends are included, and the time must be on the same scale that Time_FromFields produces
    // for the two limits.
    return X509_LoadPart(certificate, X509Part_Validity) && certificate->notBefore <= seconds &&
           seconds <= certificate->notAfter;
}

bool X509_VerifyDigest(X509 *certificate, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                       int32_t signatureSize, int32_t mode, bool report) {
    Checked(certificate);
    bool verified = X509_LoadPart(certificate, X509Part_PublicKey) &&
                    CryptAsymmetric_Verify(certificate->publicKey, digest, digestSize, signature, signatureSize, mode);
    if (!verified && report)
        X509_LogError(certificate, "Verify signature failed");
    return verified;
}

// Hashes the subject's signed part with the hash named by its signature algorithm and checks the
// result with the issuer's key. It compares neither names nor dates nor issuing rights;
// X509_IsIssuedBy, X509_IsValidAt and X509_CanIssue do that.
bool X509_VerifySignature(X509 *issuer, X509 *subject) {
    Checked(issuer);
    Checked(subject);
    // Besides the signature this gives the TBS range that is hashed below.
    if (!X509_LoadPart(subject, X509Part_Signature))
        return false;
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, subject->signatureHash);
    uint8_t digest[HASH_MAXSIZE];
    bool ok = Hash_Update(hash, subject->tbsStart, subject->tbsSize);
    if (!ok)
        X509_LogError(issuer, "Hash process failed");
    // The assignment inside the condition is intended: the final runs only after a successful
    // update, and ok then holds its outcome.
    if (ok && !(ok = Hash_Final(hash, digest, sizeof(digest))))
        X509_LogError(issuer, "Failed to get digest");
    // Has to be read before the release below, which ends the use of the hash object.
    int32_t digestSize = Hash_GetDigestSize(hash);
    Hash_Release(&hash);
    // The last argument turns the failure message off when a certificate is checked against
    // itself, because "not self-signed" is then an ordinary answer.
    return ok && X509_VerifyDigest(issuer, digest, digestSize, subject->signature.data(),
                                   (int32_t)subject->signature.size(), 2, issuer != subject);
}

bool X509_IsSelfSigned(X509 *certificate) {
    return X509_VerifySignature(certificate, certificate);
}

bool X509_Describe(X509 *certificate) {
    Checked(certificate);
    // The three results are ignored on purpose: a part that cannot be read leaves its field empty,
    // and the name lines below are then left out.
    X509_LoadPart(certificate, X509Part_Subject);
    X509_LoadPart(certificate, X509Part_Issuer);
    X509_LoadPart(certificate, X509Part_Serial);
    if (!certificate->subject.commonName.empty())
        X509_Log(certificate, "Common Name - %s", certificate->subject.commonName.c_str());
    if (!certificate->issuer.commonName.empty())
        X509_Log(certificate, "Issued - %s", certificate->issuer.commonName.c_str());
    for (std::string &name : DnsNames(certificate)) {
        // Shortens the local copy for the log line; the certificate's stored names stay as they
        // are.
        if (name.size() > kAltNameDescribeLimit)
            name.resize(kAltNameDescribeLimit);
        X509_Log(certificate, "Alt Name - %s", name.c_str());
    }
    if (!certificate->subject.organization.empty())
        X509_Log(certificate, "Organization - %s", certificate->subject.organization.c_str());
    if (!certificate->subject.organizationalUnit.empty())
        X509_Log(certificate, "Organization Unit - %s", certificate->subject.organizationalUnit.c_str());
    X509_Log(certificate, "Serial Number - %s", BigInt_ToHex(&certificate->serial).c_str());
    for (const HashInterface *table : {&SHA1Interface, &SHA256Interface}) {
        uint8_t digest[HASH_MAXSIZE];
        if (!X509_GetThumbprint(certificate, table, digest, sizeof(digest)))
            continue;
        // The buffer has room for the largest digest, so the span is narrowed to the bytes this
        // hash has written.
        std::span<const uint8_t> bytes(digest, (size_t)table->kDigestSize);
        const char *name = table == &SHA1Interface ? "SHA1" : "SHA256";
        X509_Log(certificate, "%s Thumbprint - %s", name, Str_ToHex(digest, bytes.size(), true).c_str());
        X509_Log(certificate, "%s Base64 Thumbprint - %s", name, Base64_Encode(bytes).c_str());
    }
    return true;
}

// Empties the tree but keeps the object, and because Tbs parses only when the pointer is null, the
// DER is not parsed again until X509_Reset has deleted it. Parts that will be needed should be
// loaded before this call.
bool X509_ReleaseTree(X509 *certificate) {
    Checked(certificate);
    if (certificate->tree != nullptr)
        ASN1_Clear(certificate->tree);
    return true;
}

bool X509_SetLogCallback(X509 *certificate, void *context, X509LogFunction print) {
    Checked(certificate);
    ClassLog *log = LogOf(certificate);
    // A null function restores the default printer, and the context then goes back to the
    // certificate, whatever context was passed in.
    log->Print = print != nullptr ? print : ClassLog_PrintDebug;
    log->Context = print != nullptr ? context : certificate;
    return true;
}

void X509_Log(X509 *certificate, const char *format, ...) {
    Checked(certificate);
    va_list args;
    va_start(args, format);
    LogV(certificate, false, format, args);
    va_end(args);
}

void X509_LogError(X509 *certificate, const char *format, ...) {
    Checked(certificate);
    va_list args;
    va_start(args, format);
    LogV(certificate, true, format, args);
    va_end(args);
}
