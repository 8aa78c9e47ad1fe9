// The one writer of everything the system writes out for people to read: standard error, the messages of standard
// output, and the text of the log, the crash report, the network log and events. Every line passes here once: its
// secrets masked (the rule of core/redact.h and every secret value the process has met, in each form it is written),
// its control characters escaped and its length bounded. A tool's payload on standard output is a byte stream of its
// own that nothing else writes into.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/redact.h"

// The longest line written out, in bytes, the log's stamp and process and thread ids included.
constexpr size_t OUTPUT_LINE_BOUND = 4096;
// The longest text of a line the writer hands on (room left for the stamp); a longer one is cut and says how many
// bytes were left out.
constexpr size_t OUTPUT_TEXT_BOUND = OUTPUT_LINE_BOUND - 96;

// The bytes of a line the writer masks before it cuts the line to OUTPUT_TEXT_BOUND: room for a secret that begins
// inside what it shows. A line cut before it reaches the writer keeps at least this much and ends with the note
// "... [N bytes left out]", which the writer carries on into its own note.
constexpr size_t OUTPUT_MASKED_KEPT = 4 * OUTPUT_TEXT_BOUND;

// A secret value shorter than this is masked only where the rule finds it, not wherever it stands.
constexpr size_t OUTPUT_SHORTEST_SECRET = 6;

// The text as it may be written out: secrets masked, then every line bounded (Output_Bounded).
std::string Output_Text(std::string_view text);

// The text with its secrets masked as Output_Text masks them, its lines kept whole: for a value inside a document
// whose writer keeps its layout (a crash report's fields, an event's values).
std::string Output_Masked(std::string_view text);

// Each line of a text from outside (a script's error, a server's message or body, a file name from a document) with
// its control characters written as "\xNN" (tabs and the line feeds between lines kept) and cut at
// OUTPUT_TEXT_BOUND bytes with the count of bytes left out.
std::string Output_Bounded(std::string_view text);

// The printable form of a URL: its password and the values of secret-named query parameters masked.
std::string Output_Url(std::string_view url, std::string_view mask = REDACT_MASK);

// A form body or query text with its secret-named fields masked (another mask for formats that name their own).
std::string Output_Form(std::string_view pairs, std::string_view mask = REDACT_MASK);

// A request's or response's body as the logs and the network log show it (core/redactbody.h), with the secrets the
// writer knows masked.
std::string Output_Body(std::string_view contentType, std::string_view body);

// Installs the web tier's reading of URLs for the secrets rule (core/redact.h); true.
bool Output_SetUrlOps(const RedactUrlOps *ops);

// Whether a name (an option, a key, a header, a field) names a secret.
bool Output_IsSecretName(std::string_view name);

// The option name of a word behind its dashes ("password" of "--password=x"); empty for a word that is no option.
std::string_view Output_OptionName(std::string_view word);

// A document reader's trace of one scalar at a path of names, masked by the rule of core/redact.h.
std::string Output_PathValue(std::string_view path, std::string_view value, std::string &optionPath);

// Tells the writer of a secret value (a password, a token, an expanded secret macro): from now on no form of it
// (as given, percent-encoded, hex, base64 from any alignment) is written out anywhere. Values shorter than
// OUTPUT_SHORTEST_SECRET are ignored; true.
bool Output_AddSecret(std::string_view value);

// Tells the writer of the secrets of a program's arguments: the values of secret-named options (`--name=value`,
// `--name value`), of secret-named query and form fields, and the password of a URL in every way one is written
// (behind one to four slashes or backslashes, without a scheme, with a blank before the '@'); true.
bool Output_AddSecretsOfArguments(int count, const char *const *arguments);

// Every form of every secret the writer knows replaced by "***" of the same length, in place: for bytes that keep
// their layout (a crash dump); true.
bool Output_MaskBytes(std::string &bytes);

// Writes a message line to standard error (a line feed added when missing), as Output_Text shows it; true.
bool Output_Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool Output_ErrorV(const char *format, va_list args);
// Output_Error of a text as it is (no formatting); true.
bool Output_ErrorText(std::string_view text);

// Writes a message to standard output, as Output_Text shows it; no line feed is added; true.
bool Output_Message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Output_Message of a text as it is (no formatting); true.
bool Output_MessageText(std::string_view text);

// Writes a progress line to standard error over the one before it (a carriage return first, the rest of the terminal
// line cleared after it), as Output_Text shows it; `last` ends it with a line feed, and an empty text takes the line
// off the screen; true.
bool Output_Progress(std::string_view text, bool last);

// Routes the log lines and prints of the libraries the system loads (GLib and what is built on it) into the writer:
// warnings and worse to standard error, the rest to the log; true. Once per process; later calls change nothing.
bool Output_TakeLibraryLogs();

// Writes a tool's payload to standard output, byte for byte; false when it could not be written whole.
bool Output_Payload(const void *data, size_t size);
