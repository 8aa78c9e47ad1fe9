// Localisation: every text shown to the user is a key looked up in the skin's locale tables for the user's language
// and country, falling back to the language alone, then "en-US" and "en"; a key without a text is shown as it is.
// Tables are the files "locale/<name>.yaml", else "locale/<name>.json" (both read as JSON), loaded on first use.
// The record is locked: the dialog thread may localise while the main thread loads a table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "skin/ui/win32.h"

// One locale's texts by key (top-level member names, nested ones joined with '\'). A text still carrying a trailing
// NUL is not yet decoded.
typedef std::map<std::string, std::string> L10nTable;

// Loads one locale file into the table; true when the file parsed.
typedef bool (*L10nLoader)(const char *path, L10nTable *table);

// Creates the record on first use (empty, folder "locale", the disk loader) and installs L10n_LocalizedMessageBox
// as the native message-box handler. Safe from any thread.
void L10n_Get();

// The localised text of the key, or the key itself; a null key is fatal.
std::string L10n_Localize(const char *key);
// The localised text of an error's id, or, where the tables have none, the engine's words for it
// (Task_DescribeErrorId): the key of a table never reaches the user. A text that is no id comes back as it is.
std::string L10n_LocalizeError(const char *key);
// The language override when set, else the system's ISO 639 language (re-read after 5 s).
std::string L10n_GetLanguage();
// The country override when set, else the system's ISO 3166 country (re-read after 5 s).
std::string L10n_GetCountry();
// "lang-COUNTRY" sets both overrides; a text without '-' sets the language and clears the country. Each override
// keeps at most 3 characters.
void L10n_SetLanguage(const char *text);
// "lang-COUNTRY" sets both overrides; a text without '-' sets the country only. At most 3 characters each.
void L10n_SetCountry(const char *text);
// Installs the table loader; null installs the disk loader.
void L10n_SetLoader(L10nLoader loader);
// The disk loader back, folder "locale", every table dropped (loaded again on demand) and the system's language and
// country read again at next use.
void L10n_Reset();
// The text of the key in the named locale (its table loaded on first request); none when missing.
std::optional<std::string> L10n_LookupInLocale(const char *locale, const char *key);
// Stores a string node's value under the key (replacing an earlier one); other node types and a "_KEY_" whose value
// is exactly "UNUSED" are skipped.
void L10n_AddEntry(L10nTable *table, std::string_view key, uint8_t nodeType, std::string_view value);
// The key's text (exact, case-sensitive), its character references decoded once on first find; none when missing.
std::optional<std::string> L10n_TableFind(L10nTable *table, const char *key);

// Loads the locale file from the file system (a relative path against the working folder).
bool L10n_LoadTableFromDisk(const char *path, L10nTable *table);
// Loads the locale file from the skin store; false when no store is loaded or the file is missing.
bool SkinApp_LoadTableFromSkin(const char *path, L10nTable *table);

// Localises the text and caption keys (a null key: an empty text) and shows the default message box; its answer.
int L10n_LocalizedMessageBox(HWND owner, const char *text, const char *caption, uint32_t flags);
