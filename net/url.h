// URL texts taken apart and put together: scheme, user info, host, port, path, file name, query and fragment found
// by a lenient byte grammar ('/' and '\' alike), completion of typed URLs, relative references, merged queries,
// percent-escaping, and the URL macro functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary.h"

// Every operation accepts any text: an absent part is an empty view (null pointer) or an empty string, a test
// answers false. Only a null pointer from the caller is fatal ("Pointer is NULL").

// ---- Schemes ----

// The scheme listed for a default port; the empty scheme when the port is not listed.
const char *URL_GetProtocolForPort(int32_t port);
// The default port of a scheme, compared ignoring case; 0 when the scheme is not listed.
int32_t URL_GetPortForProtocol(std::string_view scheme);

// ---- Parts and positions ----

// The scheme: the text before the first "://"; empty when there is none.
std::string_view URL_GetProtocol(std::string_view url);
// Whether the text begins with the scheme (ignoring case) followed by "://".
bool URL_HasProtocol(std::string_view url, const char *scheme);
// Sets where the host part begins (user info included); true when the text has a scheme.
bool URL_SkipToHost(const char *url, const char **host);
// The host (with its port unless withoutPort) a client connects to: the authority ends at the first '/', '?' or '#',
// the user info at the authority's last '@', and a '\' ends the host too; a bracketed address keeps its brackets.
// Empty when there is none.
std::string_view URL_GetHost(const char *url, bool withoutPort);
// The user name: the user info (URL_GetUserInfo) up to its first ':'; empty when absent.
std::string_view URL_GetUsername(const char *url);
// The password: the user info behind its first ':'; empty when absent.
std::string_view URL_GetPassword(const char *url);
// True and the number when the host carries a port above 0, behind the ']' of a bracketed address, read as libcurl
// reads it: decimal digits only, leading zeros allowed ("010" is 10), at most 65535; else false and 0.
bool URL_GetExplicitPort(const char *url, int32_t *port);
// The explicit port; 0 for a written port 0 (libcurl connects to it as written); else the scheme's default port,
// else 0.
int32_t URL_GetPort(const char *url);
// A port's text read as libcurl reads the port it connects to: decimal digits only, leading zeros allowed ("010" is
// 10), at most 65535; -1 for any other text, empty included.
int32_t URL_ParsePort(std::string_view text);
// The registrable domain of the host by the public-suffix list ("example.co.uk" for "www.example.co.uk", "b.c" for
// "a.b.c"); the whole host for an address, a single label or a public suffix itself.
std::string_view URL_GetDomain(const char *url);
// True and where the path begins; false and null when there is no path.
bool URL_GetPathWithQuery(const char *url, const char **path);
// The path without query and fragment; with withoutFilename only its folder part (through its last '/', '\' or
// ':'); empty when there is no path.
std::string_view URL_GetPath(const char *url, bool withoutFilename);
// A copy of the file name of the path; empty when there is none.
std::string URL_GetFilename(const char *url);
// True and where the file name begins; false and null when there is no path or the path ends in a separator.
bool URL_FindFilename(const char *url, const char **filename);
// True and the position of the '?' that opens the query; false and null when there is none.
bool URL_FindQuery(const char *url, const char **query);
// The query from its '?' to before the next '#'; empty when there is none.
std::string_view URL_GetQuery(const char *url);
// The fragment from the first '#' to the end; without one, the empty view at the end of the text.
std::string_view URL_FindFragment(std::string_view url);

// ---- Edits in place ----

// Cuts the text at its first '#'.
void URL_RemoveFragment(std::string &url);
// Removes the query: from its '?' up to the first '#' behind it (the fragment stays whole), else to the end.
void URL_RemoveQuery(std::string &url);
// Removes the file name of the path; query and fragment stay. Nothing when there is no file name.
void URL_RemoveFilename(std::string &url);
// URL_RemoveQuery on a terminated buffer; true when there was a query.
bool URL_StripQueryInPlace(char *url);
// Makes the path canonical (one '/' between segments, "." and ".." resolved, a leading pair kept); what stands before
// the path and from the query or fragment on stays as it is.
void URL_CanonicalizePath(std::string &url);

// ---- Transforms ----

// Spaces escaped, '\' turned into '/', doubled slashes collapsed (not in the user info, the query or the fragment,
// and not those just after "file:"), and the path made canonical.
std::string URL_Normalize(std::string_view url);
// A typed or configured URL completed (a scheme guessed from the port when it has none, the second slash of "http:/")
// and normalised; empty for an empty text; "javascript:" and "mailto:" texts unchanged.
std::string URL_Fix(const char *url);
// True when both texts name the same user info, host and written port, byte for byte: what a completed URL must keep of
// the one it completes, for a request to go where the written text was judged (completion never changes a host's
// case, so a host that differs only in case was read from another place of the text).
bool URL_SameServer(const char *url1, const char *url2);
// The text a request hands to libcurl for a written URL: URL_Fix of it, through the out string. Null when it may be
// sent, else why not, in words: completing it would name another server than the written text names (a "//h/x" or
// "/x" without a scheme, four slashes), or it is no web address.
const char *URL_FixForRequest(const char *url, std::string *fixed);
// The relative reference resolved against the base, the queries of both merged; an absolute reference normalised.
std::string URL_Join(const char *base, std::string_view relative);
// The fixed URL with its query and the further parameters ("name=value&...") merged into one sorted query, which
// stands before the fragment.
std::string URL_MergeQuery(const char *url, std::string_view parameters);
// Appends "?" and the pairs of both queries merged (names sorted by bytes, a later value replacing an earlier one,
// names and values escaped again); nothing when both hold no pair. True.
bool URL_AppendMergedQuery(std::string &output, std::string_view first, std::string_view second);
// The percent-decoded text ('+' stays); empty when the view is empty or decoding fails.
std::string URL_Decode(std::string_view text);
// Every byte but ASCII letters, digits and @ * - _ . / : \ written as "%XX".
std::string URL_Encode(std::string_view text);
// Every byte but ASCII letters, digits and - _ . ~ written as "%XX".
std::string URL_QueryEncode(std::string_view text);
// A relative path written as path segments: each segment between '/' or '\' query-encoded and joined with '/', so
// that no part of it can carry a scheme, a host, a query or a fragment ("." and ".." segments are escaped too, empty
// ones dropped).
std::string URL_EncodePathSegments(std::string_view path);
// The user info before the host as widely as a client may read it: from the host start to the last '@' before the
// first '/', '?' or '#' ('\' and a raw '@' do not end it); empty (null) when there is none.
std::string_view URL_GetUserInfo(std::string_view url);
// The URL without its user info (URL_GetUserInfo and its '@'), for identities; log lines use Output_Url.
std::string URL_WithoutUserInfo(std::string_view url);

// ---- Tests ----

// Whether both texts name the same host and port (ignoring case).
bool URL_IsSameHost(const char *url1, const char *url2);
// Whether both texts have the same domain (ignoring case).
bool URL_IsSameDomain(const char *url1, const char *url2);
// Whether the host libcurl connects to is "127.0.0.1" (in any spelling libcurl reads as it) or "localhost" (ignoring
// case); false for a text libcurl cannot read.
bool URL_IsLocalHost(const char *url);

// ---- Query readers ----

// Called once per pair with the count of pairs delivered before it and the decoded name and value; false stops.
typedef bool (*UrlQueryCallback)(void *user, int32_t index, std::string_view name, std::string_view value);

// Reads the pairs of a query ('?' and '&' before a name skipped; the reading ends at '#' or at an empty name) and
// hands each to the callback; false as soon as the callback answers false, else true.
bool URL_ParseQuery(std::string_view query, void *user, UrlQueryCallback callback);
// Adds each pair as a String item (pairs the dictionary refuses are skipped); false as URL_ParseQuery.
bool URL_ParseQueryToDictionary(std::string_view query, Dictionary *dict);
// The decoded value of the first parameter whose decoded name equals the name ignoring case; none when absent.
std::optional<std::string> URL_GetQueryValue(const char *url, const char *name);

// ---- Macro functions ----

// urlFix, urlJoin (base,relative), urlParse (key,url), urlDecode, urlEncode and urlQueryEncode: appends the value and
// returns true when the name is one of them; false (nothing written) otherwise or for a null argument.
bool URL_MacroProvider(const char *name, char *argument, std::string &value);
