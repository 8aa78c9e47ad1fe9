// {macro} expansion of configuration values, templates, URLs and paths: names answered by the expander itself, by a
// fixed table of macro-function providers, and by a resolver the caller passes; text no one answers stays as written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/dictionary.h"

// A macro-function provider: when it answers the name (compared ignoring ASCII case) it appends the value to `value`
// and returns true; otherwise it returns false without writing. The argument is terminated and may be changed in
// place (providers cut it at ',').
typedef bool (*MacroFunction)(const char *name, char *argument, std::string &value);

// The caller's resolver: the provider contract with the caller's context pointer first.
typedef bool (*MacroResolver)(void *context, const char *name, char *argument, std::string &value);

// Asked in turn by every expansion, the first to answer winning: the machine and its folders; text functions;
// arithmetic; the command line and the clock; paths; the version values and the data store; Base64 and hex; hashes;
// URLs; sockets; HMAC; the registry.
constexpr size_t MACRO_FUNCTION_COUNT = 12;
extern MacroFunction MacroFunctionTable[MACRO_FUNCTION_COUNT];

// The places of the providers that live above the core (version values, hashes, URLs, HMAC): empty (passed over)
// until their tiers fill them at start.
constexpr size_t MACRO_FUNCTION_VERSIONINFO = 5;
constexpr size_t MACRO_FUNCTION_HASH = 7;
constexpr size_t MACRO_FUNCTION_URL = 8;
constexpr size_t MACRO_FUNCTION_HMAC = 10;

// Fills one of those places before any expansion runs; true. Another place stops the program.
bool Str_SetMacroFunction(size_t index, MacroFunction provider);

// Nesting limits: braces open at once in one level, and levels of expansion.
constexpr int MACRO_MAX_OPEN_BRACES = 16;
constexpr int MACRO_MAX_DEPTH = 32;

// The text with its macros replaced (the wall clock read once for "time"); the text as written when the result
// would pass 64 times the text's length (at least 1 MiB).
std::string Str_Expand(std::string_view text, void *context, MacroResolver resolver);

// One level of expansion appended to the output; `value` is the scratch text reused for every macro, `time` the
// seconds since 1970 that "time" gives, `depth` the levels still allowed (below 1 the text is appended unexpanded).
// Past the bound of Str_Expand the text is appended as written.
void Str_ExpandMacros(std::string_view text, void *context, MacroResolver resolver, std::string &value,
                      std::string &output, double time, int depth);

// Replaces the text of every String item of the dictionary and its child dictionaries and lists by its expansion,
// through the value setter (change callbacks are told); other items stay. True.
bool Str_ExpandDictionary(Dictionary *dictionary, void *context, MacroResolver resolver);

// Str_ExpandDictionary with the resolver's names alone ("{name||default}" included): no macro function, "{time}" or
// "{this}" is asked, so a document from elsewhere can name only what the resolver offers, never a value of this
// machine. True.
bool Str_ExpandDictionaryResolverOnly(Dictionary *dictionary, void *context, MacroResolver resolver);

// Str_ExpandDictionary skipping the items whose key path (relative to the dictionary) matches one of the
// ';'-separated wildcard patterns (ignoring case; null: none). True.
bool Str_ExpandDictionaryItems(Dictionary *dictionary, void *context, MacroResolver resolver,
                               const char *excludedPaths);

// The Base64 and hex macro functions: fromBase64/base64Decode, toBase64/base64Encode, base64ToHex, hexToBase64,
// toBase64Url/base64UrlEncode (of hex digits), fromBase64Url/base64UrlDecode. False for other names and for an
// empty argument.
bool Base64_MacroProvider(const char *name, char *argument, std::string &value);
