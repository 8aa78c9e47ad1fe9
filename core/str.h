// UTF-8 text toolbox: comparing, searching, wildcard matching, trimming, splitting, copying and parsing byte texts,
// random and UUID texts, string tables that turn codes into names and back, and the hexadecimal conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// All operations work on bytes. Ignoring case folds 'A'-'Z' and 'a'-'z' only; bytes 0x80-0xFF stay as they are.
// Whitespace is blank, tab, line feed, vertical tab, form feed and carriage return. A null text pointer is fatal
// ("Pointer is NULL"); an empty string view may carry a null pointer.

// ---- Single bytes (locale-free replacements for the C library's character tests) ----

constexpr bool Str_IsSpaceChar(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool Str_IsDigitChar(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool Str_IsHexDigitChar(char c) {
    return Str_IsDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool Str_IsAlphaChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int Str_HexDigitValue(char c) {
    if (Str_IsDigitChar(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
constexpr char Str_LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char Str_UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// ---- Comparison of texts (the same pointer twice answers as equal texts without reading them) ----

// 0 when equal; else the first differing bytes subtracted as signed 8-bit values.
int Str_Compare(const char *a, const char *b);
// 0 when equal ignoring case; else the lower-cased first differing bytes (0-255) subtracted.
int Str_CompareNoCase(const char *a, const char *b);
// Whether Str_Compare gives 0.
bool Str_Equal(const char *a, const char *b);
// Whether Str_CompareNoCase gives 0.
bool Str_EqualNoCase(const char *a, const char *b);
// Whether a and b hold the same bytes up to n of them; texts that end together before n count as equal.
bool Str_EqualN(const char *a, const char *b, size_t n);
// Str_EqualN ignoring case.
bool Str_EqualNNoCase(const char *a, const char *b, size_t n);
// Whether the text begins with the prefix; an empty prefix gives true.
bool Str_StartsWith(const char *text, const char *prefix);
// Str_StartsWith ignoring case.
bool Str_StartsWithNoCase(const char *text, const char *prefix);
// Whether the text ends with the suffix; an empty suffix gives true, a text shorter than the suffix false.
bool Str_EndsWith(const char *text, const char *suffix);
// Str_EndsWith ignoring case.
bool Str_EndsWithNoCase(const char *text, const char *suffix);
// Whether the view begins with the prefix ignoring case; an empty prefix gives true.
bool StringView_StartsWithNoCase(std::string_view view, const char *prefix);
// True when the views have the same length and equal bytes, ASCII case ignored; NUL bytes compare like any other.
bool StringView_EqualNoCase(std::string_view a, std::string_view b);

// ---- Searching: the out pointer (may be null) receives the place found, or null when the result is false ----

// Where the byte first appears in the text; the terminator itself is never found (c = 0 gives false).
bool Str_FindChar(const char *text, char c, const char **found);
// Whether Str_FindChar succeeds.
bool Str_HasChar(const char *text, char c);
// First occurrence of the byte within the first n bytes, stopping at a terminator.
bool Str_FindCharN(const char *text, size_t n, char c, const char **found);
// Last occurrence of the byte; searching for 0 gives the terminator's position and true.
bool Str_FindLastChar(const char *text, char c, const char **found);
// Str_FindLastChar under a second entry point.
bool Str_FindLastCharThunk(const char *text, char c, const char **found);
// First byte of the text that occurs in the set.
bool Str_FindAnyChar(const char *text, const char *set, const char **found);
// Last byte of the text that occurs in the set.
bool Str_FindLastAnyChar(const char *text, const char *set, const char **found);
// First position where the text starts with the needle; an empty text gives false, an empty needle matches at 0.
bool Str_Find(const char *text, const char *needle, const char **found);
// Str_Find over positions 0 to n minus the needle's length of the buffer; a terminator in the buffer ends it.
bool Str_FindN(const char *buffer, size_t n, const char *needle, const char **found);
// Str_Find ignoring case.
bool Str_FindNoCase(const char *text, const char *needle, const char **found);
// Whether Str_FindNoCase succeeds.
bool Str_ContainsNoCase(const char *text, const char *needle);
// Last position where the text starts with the needle; an empty needle gives the terminator's position.
bool Str_FindLast(const char *text, const char *needle, const char **found);
// The first of the length bytes that is c under ASCII case folding; null when none is.
const char *String_FindCharNoCase(const char *buffer, size_t length, char c);
// From start on, the offset of the needle under ASCII case folding, or -1 when it is not there; an empty needle is
// found at start (-1 when start lies beyond the view).
ptrdiff_t StringView_FindNoCase(std::string_view view, std::string_view needle, size_t start);
// Searching backwards from start, the offset of the needle under ASCII case folding, or -1 when it is not there; an
// empty needle is found at start, or at the end of the view when start lies beyond it.
ptrdiff_t StringView_RFindNoCase(std::string_view view, size_t start, std::string_view needle);

// Mutable forms of the searches, for callers that edit the text at the place found.
inline bool Str_FindChar(char *text, char c, char **found) {
    return Str_FindChar(static_cast<const char *>(text), c, const_cast<const char **>(found));
}
inline bool Str_FindLastChar(char *text, char c, char **found) {
    return Str_FindLastChar(static_cast<const char *>(text), c, const_cast<const char **>(found));
}
inline bool Str_FindAnyChar(char *text, const char *set, char **found) {
    return Str_FindAnyChar(static_cast<const char *>(text), set, const_cast<const char **>(found));
}
inline bool Str_FindLastAnyChar(char *text, const char *set, char **found) {
    return Str_FindLastAnyChar(static_cast<const char *>(text), set, const_cast<const char **>(found));
}
inline bool Str_Find(char *text, const char *needle, char **found) {
    return Str_Find(static_cast<const char *>(text), needle, const_cast<const char **>(found));
}
inline bool Str_FindNoCase(char *text, const char *needle, char **found) {
    return Str_FindNoCase(static_cast<const char *>(text), needle, const_cast<const char **>(found));
}
inline bool Str_FindLast(char *text, const char *needle, char **found) {
    return Str_FindLast(static_cast<const char *>(text), needle, const_cast<const char **>(found));
}

// ---- Wildcard matching: '*' stands for any run of bytes; every other byte stands for itself ----

// Whether the pattern (read up to its NUL or up to the terminator byte, which must not be '*') covers the view
// from first to last byte. The time taken grows linearly with the lengths of view and pattern.
bool Str_MatchPattern(std::string_view view, const char *pattern, char terminator, bool ignoreCase);
// Str_MatchPattern with terminator 0, case-sensitive.
bool Str_MatchWildcard(std::string_view view, const char *pattern);
// Str_MatchPattern with terminator 0, ignoring case.
bool Str_MatchWildcardNoCase(std::string_view view, const char *pattern);
// Whether the text matches one of the list's ';'-separated patterns ("*" matches all, an empty list none).
bool Str_MatchWildcardList(const char *text, const char *list, bool ignoreCase);
// Str_MatchWildcardList ignoring case.
bool Str_MatchWildcardListNoCase(const char *text, const char *list);

// ---- Trimming and case (an empty set means whitespace) ----

// The view without leading and trailing bytes of the set; an empty view when nothing remains.
std::string_view Str_Trim(std::string_view view, std::string_view set = {});
// The view without leading bytes of the set.
std::string_view Str_TrimLeft(std::string_view view, std::string_view set = {});
// The string trimmed at both ends in place; returns it.
std::string &Str_TrimInPlace(std::string &text, std::string_view set = {});
// A new string with every byte lower-cased.
std::string Str_ToLowerCopy(std::string_view view);
// A new string with every byte upper-cased.
std::string Str_ToUpperCopy(std::string_view view);
// The string lower-cased in place; returns it.
std::string &Str_ToLowerInPlace(std::string &text);
// The string upper-cased in place; returns it.
std::string &Str_ToUpperInPlace(std::string &text);

// ---- Splitting and fields ----

// The parts between separators, each trimmed of whitespace; at most maxSplits cuts (negative: unlimited).
std::vector<std::string_view> Str_Split(std::string_view view, char separator, int maxSplits = -1);
// The index-th field (from 0) between separators, trimmed when asked; the view is narrowed to the untrimmed field.
// No value (view unchanged) when there are fewer fields.
std::optional<std::string_view> Str_GetDelimitedField(std::string_view *view, char separator, bool trim, int index);
// Whether one entry of the separated list, trimmed of bytes 1 to 32, equals the item exactly.
bool Str_ListContains(const char *list, char separator, const char *item);

// ---- Copying and editing (never writes past the given size) ----

// Copies at most size - 1 bytes and terminates; returns the count copied, plus 1 when the source was cut; size 0
// returns 0. Destination and source may be the same buffer.
size_t Str_Copy(char *destination, const char *source, size_t size);
// Copies as much of the view as fits in size - 1 bytes and terminates; the bytes copied (0 when size is 0).
size_t Str_CopyView(char *destination, std::string_view source, size_t size);
// Str_Copy of the source to the end of the text held in the buffer (which must be shorter than size).
size_t Str_Concat(char *buffer, const char *source, size_t size);
// Str_CopyView of the source to the end of the text held in the buffer (which must be shorter than size).
size_t Str_ConcatView(char *buffer, std::string_view source, size_t size);
// Replaces every occurrence of the byte in place; true.
bool Str_ReplaceChar(char from, char to, char *text);
// Removes the first n bytes in place; false (text unchanged) when the text is shorter than n.
bool Str_RemovePrefix(char *text, size_t n);
// Copies only the bytes 33 to 126 and terminates; the destination may be the source; true.
bool Str_StripNonPrintable(char *destination, const char *source);

// ---- Parsing and numbers ----

// "true", "1", "yes", "on" / "false", "0", "no", "off" over the whole view ignoring case; else no value.
std::optional<bool> Str_ParseBool(std::string_view view);
// Reads an unsigned integer written as C writes one ("0x" and hexadecimal digits, a leading '0' and octal digits,
// else decimal digits) from the front of the view, up to the first byte that is no digit of its base. The value stops
// at limit; *overflow (may be null) tells whether the digits went past it. The bytes read; 0 (value 0) when the view
// does not begin with a decimal digit.
size_t Str_ReadIntegerBase0(std::string_view view, uint64_t limit, uint64_t *value, bool *overflow);
// Reads an optional '-' and the decimal digits after it from the front of the view, up to the first other byte (a
// leading '0' is no octal mark here); false, the value unchanged, without a digit or for a number outside [low, high].
bool Str_ReadDecimal(std::string_view view, int64_t low, int64_t high, int64_t *value);
// Whether every byte after an optional leading '-' is a decimal digit or '.' (an empty text and "-" give true).
bool Str_IsNumber(const char *text);
// Reads "a.b.c.d" (each part 0-255, base 0: 0x.. hexadecimal, 0.. octal) with an optional ":port" (0-65535) and
// "::1"; the address holds the parts in text order in memory (network byte order). False for anything else.
bool Str_ParseIPv4(const char *text, uint32_t *address, uint16_t *port = nullptr);
// Reads "[vV]major[.minor[.build[.revision]]]" (',' also separates); each out may be null, rest receives the
// unread suffix. False (outputs 0) when the text does not start with a version.
bool Str_ParseVersion(const char *text, int32_t *major, int32_t *minor, int32_t *build, int32_t *revision,
                      const char **rest);
// Parses both versions; out is -1, 0 or 1 as a orders before, with or after b (suffixes by bytes). False when
// either does not parse.
bool Str_CompareVersions(const char *a, const char *b, int *out);
// A new string "%d.%d.%d.%d".
std::string Str_FormatVersion(int32_t major, int32_t minor, int32_t build, int32_t revision);

// ---- String tables ----

struct StringTableEntry {
    int32_t value;
    const char *name;
};

// A module's (value, name) pairs: first entry and count.
struct StringTable {
    const StringTableEntry *entries = nullptr;
    size_t count = 0;

    constexpr StringTable() = default;
    constexpr StringTable(const StringTableEntry *first, size_t n) : entries(first), count(n) {}
    template <size_t N> constexpr StringTable(const StringTableEntry (&table)[N]) : entries(table), count(N) {}
    constexpr bool empty() const { return count == 0; }
};

// Name of the first entry with the value; the first entry's name when none has it. An empty table is fatal.
const char *Str_TableFindName(const StringTable &table, int32_t value);
// Value of the first entry whose name equals the view ignoring case; the first entry's value when none does.
int32_t Str_TableFindValue(const StringTable &table, std::string_view name);

// ---- Random texts and UUIDs ----

// A new string of that many random letters and digits ('1'-'9', 13 lower- and 13 upper-case letters).
std::string Str_Random(size_t length);
// Fills the 16 bytes with a random version 4 UUID (RFC 4122 variant); returns the buffer (zeros on failure).
uint8_t *Str_NewUuidBytes(uint8_t *uuid);
// The version of a UUID: the high 4 bits of byte 6.
int Uuid_GetVersion(const uint8_t *uuid);
// A new random UUID as lower-case hexadecimal: 32 digits, or with dashes grouped 8-4-4-16 (35 characters).
std::string Str_NewUuid(bool dashes);
// Clears the buffer and writes a new 32-digit UUID text (terminated when size >= 33); false when size < 32.
bool Str_NewUuidInto(char *buffer, size_t size);

// ---- Hexadecimal (two digits per byte, high nibble first; input accepts both cases) ----

// Appends two digits per byte until maxDigits digits are written (an odd maximum ends with a lone high digit;
// negative: all); returns the string.
std::string &Hex_AppendDigits(std::string &output, std::span<const uint8_t> bytes, bool lowerCase,
                              int64_t maxDigits = -1);
// Hex_AppendDigits onto an output text; true.
bool Hex_Write(std::string *output, std::span<const uint8_t> bytes, bool lowerCase, int64_t maxDigits = -1);
// A new string of the bytes' digits, at most maxDigits of them (negative: all).
std::string Str_ToHex(const void *bytes, size_t length, bool lowerCase, int64_t maxDigits = -1);
// Decodes digit pairs after an optional "0x" until a pair that is not hexadecimal or a lone last digit; the view is
// left at the first unconsumed byte.
std::vector<uint8_t> Str_HexToBytes(std::string_view *view);
// Str_HexToBytes of a view that the caller does not keep.
inline std::vector<uint8_t> Str_HexToBytes(std::string_view view) {
    return Str_HexToBytes(&view);
}
// The whole view as a hexadecimal number (modulo 2^32) and the view consumed; 0 for an empty view; 0xFFFFFFFF
// (-1) when a byte is not a hexadecimal digit (the view is left at that byte).
uint32_t Str_ParseHexNumber(std::string_view *view);

// The print function of a hex dump: called once per row with the format "%s" and the row text.
typedef void (*HexDumpPrint)(void *context, const char *format, ...);

// Prints a hex dump of the data in rows of 16 bytes, the first row aligned down from the start offset, with a
// text column when asked; false without a print function.
bool Debug_HexDump(void *context, HexDumpPrint print, bool textColumn, int32_t offset, const void *data,
                   int32_t length);
// Str_ParseHexNumber of a view that the caller does not keep.
inline uint32_t Str_ParseHexNumber(std::string_view view) {
    return Str_ParseHexNumber(&view);
}
