// One URL parsed once by libcurl's URL parser: the record a request hands to libcurl and the one every judgement about
// where it goes reads (its host as libcurl resolves it, its port, its credentials), so that no second reading of the
// text can name another server.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

struct UrlRecord;

// The record of a URL (any scheme; none guessed as libcurl guesses it for a transfer); null when libcurl refuses it.
UrlRecord *UrlRecord_Create(std::string_view text);
// The reference (absolute, or relative as a browser reads a Location) resolved against the base by libcurl's parser;
// null when it refuses the result.
UrlRecord *UrlRecord_Resolve(const UrlRecord *base, std::string_view reference);
// A copy of the record; null for a null record.
UrlRecord *UrlRecord_Copy(const UrlRecord *record);
// Releases the record and clears the caller's pointer; nothing for null.
void UrlRecord_Delete(UrlRecord **record);
// The parsed handle, for CURLOPT_CURLU; libcurl only reads it.
CURLU *UrlRecord_GetHandle(const UrlRecord *record);

// The whole URL as libcurl reads it (user info included): for handing on and keying, never for printing.
std::string UrlRecord_GetText(const UrlRecord *record);
// The URL without user info, secret query values masked: the one printable form.
std::string UrlRecord_GetRedacted(const UrlRecord *record);
// The scheme in lower case.
std::string UrlRecord_GetScheme(const UrlRecord *record);
// The host libcurl resolves, in lower case: percent-escapes decoded, a numeric IPv4 address in its dotted form, an
// IPv6 address in brackets; empty when there is none (a file URL).
std::string UrlRecord_GetHost(const UrlRecord *record);
// The port libcurl connects to: the written one, else the scheme's default; 0 when there is none.
int32_t UrlRecord_GetPort(const UrlRecord *record);
// The host libcurl resolves and the port as written (none when the URL leaves it to the scheme): "127.0.0.1:8080"
// for "http://u:p@127.0.0.%31:8080/x". The server a login is asked for, as a person or a store of logins names it.
std::string UrlRecord_GetAuthority(const UrlRecord *record);
// The path as libcurl sends it ("/" at least for a web URL).
std::string UrlRecord_GetPath(const UrlRecord *record);
// The user name and password libcurl logs in with, percent-decoded; empty when absent.
std::string UrlRecord_GetUser(const UrlRecord *record);
std::string UrlRecord_GetPassword(const UrlRecord *record);
// True when the URL carries a user name or a password.
bool UrlRecord_HasUserInfo(const UrlRecord *record);

// Whether both name the same origin: scheme, host and port. False when either is null.
bool UrlRecord_SameOrigin(const UrlRecord *first, const UrlRecord *second);
// Whether both name the same server with the same credentials: the origin, user and password.
bool UrlRecord_SameServer(const UrlRecord *first, const UrlRecord *second);
// Whether the host is the machine itself by name: "localhost" or 127.0.0.1 in any spelling libcurl reads as it.
bool UrlRecord_IsLocalHost(const UrlRecord *record);

// ---- Documents named from a base ----

// The reference resolved by libcurl's parser against the base read as a folder (a '/' added to its path when it does
// not end in one: "http://h/repo" and "http://h/repo/" name the same folder); the base's query goes with every
// document, its fragment with none. Empty when libcurl refuses the base or the result.
std::string UrlRecord_JoinAsFolder(std::string_view base, std::string_view reference);
// Whether the text names the http or https scheme (letters up to its first ':', whatever follows): such a text is a
// web address however many slashes it has, never a local path.
bool UrlRecord_IsWebText(std::string_view text);

// A host name or address (a port may follow) as libcurl resolves it, in lower case and without the port: "127.0.0.1"
// for "2130706433", "127.1", "0x7f.1" and "127.0.0.%31"; the text itself in lower case when libcurl cannot read it.
std::string UrlRecord_ResolvedHost(std::string_view host);
