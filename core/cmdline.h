// The process's command line for the whole run: its text, the store of its tokens, and the tokenizer and option
// look-ups (`--name`, `--name=value`, quoted values) that also serve command-line texts of other processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds the command-line text of a process from its arguments, quoting each so that the text is cut back into
// exactly these arguments (CmdLine_SplitArguments), each one token: an argument as it stands where it reads back so,
// a `--name=value` whose value needs quotes with its value in double quotes (it reads back exactly through
// CmdLine_GetOptionValue too), any other in quotes as a whole (escaped where plain quotes do not hold it).
std::string CmdLine_FromArguments(int argc, const char *const *argv);

// The text of one token that CmdLine_SplitArguments reads back as exactly the item, whatever follows it: the item in
// double quotes, else in single quotes; an item that neither holds (a trailing backslash, an escape that double
// quotes would resolve, or both kinds of quote where the closing one would end early) is written in double quotes
// with '"' and '\' escaped. Never more than one token, so an item cannot add options to a command line.
std::string CmdLine_QuoteToken(std::string_view item);

// Stores the text as the process's command line and splits it into the argument store; a second call stops.
bool CmdLine_Initialize(const char *text);

// Frees the argument store (the text stays readable); true. Stops when the store does not exist.
bool CmdLine_Uninitialize();

// The process's command-line text ("" before CmdLine_Initialize).
const char *CmdLine_GetText();

// The stored arguments after the program path and their number; null and 0 when there are none.
const char *const *CmdLine_GetArguments(int *count);

// All stored tokens including the program path and their number; null and 0 when the store is missing or empty.
const char *const *CmdLine_GetArgumentList(int *count);

// Appends the tokens of the text to the store and the text to the command-line text (a blank between); true.
// Main thread only, during start-up: other threads read the store without a lock. Fatal on another thread.
bool CmdLine_Append(const char *text);

// Appends the tokens of the text to the store; true. Main thread only, as CmdLine_Append.
bool CmdLine_AppendTokens(const char *text);

// Copies of the tokens of a text, in order (empty for a text without tokens).
std::vector<std::string> CmdLine_Split(const char *text);

// The arguments a command line hands the program it starts, one per token: a token enclosed in quotes as a whole
// without them, the value of a `--name="value"` without its quotes (the child receives `--name=value`, the value
// as CmdLine_GetOptionValue reads it), and in double quotes the escapes resolved as CmdLine_Unquote does; any other
// token as it stands.
std::vector<std::string> CmdLine_SplitArguments(const char *text);

// The number of tokens of a text (null: the process's text).
int CmdLine_CountTokens(const char *text);

// Finds token number index (0-based) of the text (null: the process's) and reports its first byte and the byte
// behind it, and optionally the number of tokens seen; false when the text has no such token.
bool CmdLine_NextToken(const char *text, int index, int *count, const char **start, const char **end);

// Argument number index: of the process (text null or the process's text), as stored; of another text, unquoted.
// None when there is no such argument.
std::optional<std::string> CmdLine_GetArgument(const char *text, int index);

// The unquoted value of the n-th (0-based) `--name=value` of the text (null: the stored arguments); none when absent.
std::optional<std::string> CmdLine_GetOptionValue(const char *text, std::string_view name, int n = 0);

// True when a token of the text (null: the process's text) is `--name`, `--name=...`; case matters.
bool CmdLine_HasOption(const char *text, std::string_view name);

// The name of a `--name...` token (up to a blank or '='); "" for any other token.
std::string CmdLine_ParseOptionName(const char *token);

// Skips a leading "--" and finds the first '=' of the token; true with *valueStart behind it, false without one.
bool CmdLine_SplitOption(std::string_view token, const char **valueStart);

// The unquoted value of a `--name=value` token; "" without '='.
std::string CmdLine_ParseOptionValue(const char *token);

// Removes enclosing quotes in place (and resolves \" \$ \\ \` when the text began with a double quote); the new
// length.
size_t CmdLine_Unquote(char *text);
