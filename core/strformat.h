// The system's own printf: expands printf-style formats into owned strings with the same text on every machine,
// with wide (UTF-16/UTF-32) text arguments, IPv4 addresses, ordinals, JSON-escaped text and JSON-safe numbers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Conversions, after '%' [flags] [width] [.precision] [size]:
//   flags     ' ' '+' '-' '0' '#' '!'   ('#' and '!' share one setting, the later wins)
//   width     digits or '*' (an int argument; negative means left-justify)
//   precision '.' then digits or '*' (an int argument; its absolute value)
//   size      'l' (32-bit integers, UTF-16 text), 'll' / 'I64' / 'z' (64-bit integers), 'w' (UTF-16 text)
//   d i u o x X    integers; p  pointer (16 upper-case hex digits)
//   r              ordinal number ("1st", "22nd", "11th")
//   f e E g G      floats with their own digits, precision 12 by default
//   s S            UTF-8 text; UTF-16 (char16_t) with 'l', 'll', 'w' or '!', UTF-32 (char32_t) with '#'; S upper-cases
//   c C            a character (a UTF-16 unit with 'l', 'll', 'w' or '!')
//   j js           JSON-escaped text (no surrounding quotes)
//   jg jG jf jc    JSON-safe forms: NaN is null, infinities are 1e+310, no width padding
//   ipv4 v         four bytes at a pointer, dotted ("192.168.0.1")
//   %              a percent sign
// Any other conversion ends the formatting with false. No compiler format checking applies: the conversions differ
// from the C library's ("%ld" reads 32 bits; use "%lli" or "%zu" for 64-bit values).

// Empties the target, then writes the formatted text into it; false at an unlisted conversion, leaving the text made
// before it. A null format is fatal.
bool Str_FormatV(const char *format, std::string &target, va_list args);

// Appends the formatted text to the target, keeping what it held; false at an unlisted conversion (the text made
// before it stays appended). A null format is fatal.
bool Str_FormatAppendV(std::string &target, const char *format, va_list args);

// Str_FormatAppendV with arguments.
bool Str_FormatAppend(std::string &target, const char *format, ...);

// A new string holding the formatted text (the text up to an unlisted conversion). A null format is fatal.
std::string Str_Format(const char *format, ...);

// Str_FormatV into the target (its former content is replaced); false at an unlisted conversion.
bool Str_FormatInto(std::string &target, const char *format, ...);

// The length in bytes of the formatted text.
int32_t Str_FormatLength(const char *format, va_list args);

// Formats into the buffer, cut to size - 1 bytes and terminated; returns the bytes written (size 0: writes nothing
// and returns 0). Never writes past the size.
size_t Str_FormatToBuffer(char *buffer, size_t size, const char *format, va_list args);
