// Text conversions between the system's UTF-8 and the other encodings it meets (UTF-16 and BSTRs, UTF-16BE, UTF-32,
// Windows-1252, HTML character references), and a few operations on wide (UTF-16) texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Wide text is UTF-16 in char16_t units: a wide text is NUL-terminated, a wide view is (pointer, length in units).
// Characters outside the Basic Multilingual Plane are surrogate pairs in UTF-16 and 4-byte sequences in UTF-8, and
// convert both ways without loss; a lone surrogate converts as its own 3-byte sequence. A byte that starts no valid
// UTF-8 sequence decodes as the Latin-1 code point of its value, so no conversion fails.

// ---- Code points and UTF-8 sequences ----

// The UTF-8 length of a code point: 1 to 6, or 0 for 0x80000000 and above (which cannot be encoded).
size_t StrW_Utf8LengthOfCodePoint(uint32_t codePoint);

// Writes the UTF-8 sequence of a code point into the buffer and sets count to its length; false (count 0) for a code
// point that cannot be encoded; true with count 0 and nothing written when the size is too small.
bool StrW_EncodeUtf8Char(uint32_t codePoint, char *buffer, size_t size, size_t *count);

// The length of the sequence at the bytes: 0 when no byte is available, 1 for a NUL, for a byte that starts no
// sequence, and for a sequence that is cut short or has a byte outside 0x80-0xBF after its lead byte.
size_t StrW_Utf8SequenceLength(const char *bytes, size_t available);

// The code point of the first sequence of the view (a lone byte at or above 0x80 gives its own value); count is its
// length (0 for an empty view).
uint32_t StrW_DecodeUtf8View(std::string_view text, size_t *count);

// The length (2 to 4) of the well-formed UTF-8 sequence of a character beyond ASCII at the text, with its code point
// in codePoint; 0 when the bytes start none (overlong forms, encoded surrogates, code points past U+10FFFF, a cut or
// broken sequence, and every byte below 0x80).
size_t StrW_DecodeUtf8Strict(const uint8_t *text, size_t available, uint32_t *codePoint);

// StrW_DecodeUtf8View at a terminated text, looking at most 6 bytes ahead and never past the terminator.
uint32_t StrW_DecodeUtf8Char(const char *text, size_t *count);

// Whether the character at the position is text (tab, LF, CR, printable ASCII, U+0085, U+00A0-U+D7FF,
// U+E000-U+FFFD, U+10000-U+10FFFF); count is its length (1 for a byte that starts no valid character).
bool StrW_IsTextChar(const char *text, size_t *count);

// The number of UTF-8 sequences (characters) in the view.
size_t StrW_CountUtf8Chars(std::string_view text);

// ---- Conversions to UTF-8 ----

// The number of UTF-8 bytes the units need.
size_t StrW_Utf8LengthOfWide(std::u16string_view text);

// Converts the units into the buffer, whole characters only, always terminated (size > 0); the bytes written.
size_t StrW_WideToUtf8Buffer(char *buffer, size_t size, std::u16string_view text);

// The UTF-8 string of the units (two entry points of one operation).
std::string StrW_ViewToUtf8(std::u16string_view text);
std::string StrW_ToUtf8(std::u16string_view text);

// Copies the UTF-8 form of the units into the buffer, cut to size - 1 bytes and terminated; the bytes copied.
size_t StrW_CopyToUtf8Buffer(char *buffer, std::u16string_view text, size_t size);

// Swaps the bytes of count units from the source into the destination (which may be the source).
void StrW_SwapUtf16Bytes(char16_t *destination, const char16_t *source, size_t count);

// The UTF-8 string of big-endian UTF-16 units (the string is taken over and byte-swapped).
std::string StrW_Utf16BeToUtf8(std::u16string &&text);

// The number of UTF-8 bytes of the code points, or 0 when one cannot be encoded.
size_t StrW_Utf8LengthOfUtf32(std::u32string_view text);

// Converts the code points into the buffer, stopping at one that cannot be encoded or does not fit; always terminated
// (size > 0); the bytes written.
size_t StrW_Utf32ToUtf8Buffer(char *buffer, size_t size, std::u32string_view text);

// The UTF-8 string of the code points (up to one that cannot be encoded).
std::string StrW_Utf32ToUtf8(std::u32string_view text);

// The Windows-1252 code point of a byte (bytes without a character there keep their value).
uint32_t StrW_Cp1252CodePoint(uint8_t byte);

// StrW_EncodeUtf8Char of the byte's Windows-1252 code point.
bool StrW_EncodeCp1252Char(uint8_t byte, char *buffer, size_t size, size_t *count);

// The UTF-8 length of one Windows-1252 byte's character; of a whole terminated Windows-1252 text.
size_t StrW_Cp1252CharUtf8Length(uint8_t byte);
size_t StrW_Cp1252Utf8Length(const char *text);

// Converts count Windows-1252 bytes into the buffer as UTF-8, whole characters only, always terminated (size > 0);
// the bytes written.
size_t StrW_Cp1252ToUtf8Buffer(char *buffer, size_t size, const char *bytes, size_t count);

// A new terminated array holding the UTF-8 form of a terminated Windows-1252 text (zip entry names).
std::unique_ptr<char[]> StrW_NewUtf8FromCp1252(const char *text);

// ---- Conversions to UTF-16 ----

// Converts the UTF-8 text into the wide buffer (size in units), whole characters only, always terminated (size > 0);
// the units written.
size_t StrW_Utf8ToWideBuffer(char16_t *buffer, size_t size, std::string_view text);

// The UTF-16 string of the UTF-8 text (two entry points of one operation).
std::u16string StrW_ToWide(std::string_view text);
std::u16string StrW_Utf8ToWide(std::string_view text);

// A counted UTF-16 string for script engines: the units are preceded by their length in bytes (u32) and followed by
// a terminator; the pointer is to the first unit. Owned by whoever receives it; released with Bstr_Free.
typedef char16_t *Bstr;

// A new Bstr holding count units copied from the units (zeroed when units is null); null when memory runs out.
Bstr Bstr_AllocLen(const char16_t *units, uint32_t count);

// Releases a Bstr (null is allowed).
void Bstr_Free(Bstr text);

// The number of units of a Bstr (0 for null).
uint32_t Bstr_Length(const Bstr text);

// A new Bstr holding the UTF-16 form of the UTF-8 text; the caller frees it with Bstr_Free. Running out of memory is
// fatal.
Bstr StrW_ToBstr(std::string_view text);

// ---- Wide texts ----

// Unit-equal.
bool StrW_Equal(const char16_t *a, const char16_t *b);

// Equal after the wide lower-case mapping (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, full-width Latin).
bool StrW_EqualNoCase(const char16_t *a, const char16_t *b);

// The text begins with the prefix (an empty prefix gives true); exactly or ignoring case.
bool StrW_StartsWith(const char16_t *text, const char16_t *prefix);
bool StrW_StartsWithNoCase(const char16_t *text, const char16_t *prefix);

// The whole text matches the pattern ('*' is any run of units), which ends at its NUL or at the terminator unit.
bool StrW_MatchWildcard(const char16_t *text, const char16_t *pattern, char16_t terminator, bool ignoreCase);

// StrW_MatchWildcard with terminator 0, ignoring case.
bool StrW_MatchWildcardNoCase(const char16_t *text, const char16_t *pattern);

// The first occurrence of the unit (the terminator is never found); found is null when the result is false.
bool StrW_FindChar(const char16_t *text, char16_t unit, const char16_t **found);

// The first position where the text starts with the needle ignoring case; false for an empty text.
bool StrW_FindNoCase(const char16_t *text, const char16_t *needle, const char16_t **found);

// The number of units before the terminator.
size_t StrW_Length(const char16_t *text);

// Copies at most size - 1 units of the view and terminates; the units copied (size 0 returns 0 and writes nothing).
size_t StrW_CopyView(char16_t *buffer, std::u16string_view text, size_t size);

// The lower-case form of one unit under the wide lower-case mapping.
char16_t StrW_ToLowerUnit(char16_t unit);

// ---- Character references ----

// Writes the UTF-8 of the named reference at the text ("&amp;": leading '&' and '#' are skipped, the name runs to
// the next ';') into the buffer; the bytes written, or 0 for an unknown name, no ';' or a buffer too small.
size_t StrW_LookupEntity(const char *text, char *buffer, size_t size);

// The code point of the named reference at the wide text, or 0.
uint32_t StrW_LookupEntityWide(const char16_t *text);

// A new string with named and numeric references decoded and CR and LF removed.
std::string StrW_HtmlDecode(const char *text);

// StrW_HtmlDecode in place; returns the string.
std::string &StrW_HtmlDecodeInPlace(std::string &text);

// A new wide string with named and numeric references decoded and CR and LF removed.
std::u16string StrW_HtmlDecodeWide(const char16_t *text);

// A new string with numeric references ("&#65;", "&#x41;", also "##65;") decoded.
std::string StrW_DecodeNumericEntities(const char *text);

// A new string in which every non-ASCII character is written as "&#<decimal code point>;".
std::string StrW_EncodeEntities(const char *text);
