// The built-in macro functions that every expansion consults first: the platform's properties and folders, string
// functions, integer arithmetic, and the command line with time stamps.
#pragma once

#include <string>

// Each provider follows the macro-function contract: names are compared ignoring ASCII case; when the provider
// answers the name it appends the value (possibly nothing) and returns true, otherwise it returns false without
// writing. The argument is terminated and may be cut in place at the commas it uses. Bad arguments never stop the
// program: they give an empty value or leave the name unanswered.

// Folder names ("userAppData", "moduleDirectory", ...) with an empty argument, and the properties of the process and
// the platform: bundleSuffix, cpuCount, diskSpace, env, libraryPrefix, libraryExtension, moduleFileName,
// moduleFileTitle, moduleLogDirectory, moduleBitness, moduleArch, moduleDist, moduleElevated, processId, systemName,
// systemShortName, systemBitness, toolSuffix, userISO639LangName, userISO3166CountryName.
bool Platform_MacroProvider(const char *name, char *argument, std::string &value);

// Text functions: copy, substring/subCopy, replace, fromHex, toHex, int32ToHex, int64ToHex, uInt32ToHex,
// uInt64ToHex, int64Compare, uInt64Compare, versionCompare, trim, limit, indexOf, lastIndexOf, if, equals,
// capitalize, uncapitalize, upper, lower, random, guid.
bool Platform_StringMacroProvider(const char *name, char *argument, std::string &value);

// Signed 64-bit arithmetic: "math" with op,a,b, or a name beginning with add, sub, mul, div or mod with a,b.
// Division by 0 and a quotient that does not fit give "Infinity", a remainder by 0 "NaN".
bool Platform_MathMacroProvider(const char *name, char *argument, std::string &value);

// commandLine (all arguments, or the value of the named option) and timeStamp (UTC "YYYYMMDDhhmmss" of the seconds
// since 1970 in the argument).
bool Platform_TimeMacroProvider(const char *name, char *argument, std::string &value);
