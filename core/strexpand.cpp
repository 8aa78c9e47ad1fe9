// {macro} expansion: inner macros first, values that hold macros expanded again (up to 32 levels), and everything
// no one answers left exactly as written, so that an expansion never fails.
#include "core/strexpand.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/log.h"
#include "core/macrofuncs.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/registry.h"
#include "core/socket.h"
#include "core/str.h"

// Expands macros in one pass, using the output string as working space: a '{' is appended and its
// place remembered, and the matching '}' takes everything after that place as the macro.
// Str_Expand and the dictionary walks reach ExpandLevel through ExpandMacros, which sets the size
// limit and restores the text when it is passed. ExpandLevel splits each macro, asks Resolve for
// its value and calls itself for values that contain a '}'. The order of this table decides which
// provider wins, and it is read without a lock, so its null places must be filled before
// expansions start.
MacroFunction MacroFunctionTable[MACRO_FUNCTION_COUNT] = {
    Platform_MacroProvider,       // platform properties and folders
    Platform_StringMacroProvider, // string functions
    Platform_MathMacroProvider,   // arithmetic
    Platform_TimeMacroProvider,   // command line and time stamp
    File_MacroProvider,           // paths
    nullptr,                      // version information and data store
    Base64_MacroProvider,         // Base64 and hex
    nullptr,                      // hashes
    nullptr,                      // URLs
    Socket_MacroProvider,         // sockets
    nullptr,                      // HMAC
    Registry_MacroProvider,       // registry
};

bool Str_SetMacroFunction(size_t index, MacroFunction provider) {
    // These are the null places of the table, 5, 7, 8 and 10 counted from 0; moving a table entry
    // means changing the constants too.
    CHECK_ASSERT(index == MACRO_FUNCTION_VERSIONINFO || index == MACRO_FUNCTION_HASH || index == MACRO_FUNCTION_URL ||
                     index == MACRO_FUNCTION_HMAC,
                 "macro function place %zu is not fillable", index);
    MacroFunctionTable[index] = provider;
    return true;
}

namespace {

// The macro text split in place: name, argument and (only without an argument) the default after "||".
struct MacroParts {
    // Points into the string given to SplitMacro, as do the argument and the default, so the parts
    // are valid only while that string is unchanged.
    const char *name = nullptr;
    char *argument = nullptr;
    size_t argumentLength = 0;
    bool hasDefault = false;
    std::string_view defaultText;
};

// "env:PATH" gives name "env" and argument "PATH"; "a||b" gives name "a" and default "b". The
// first colon always separates the argument, so "a||b:c" has the name "a||b", the argument "c" and
// no default.
MacroParts SplitMacro(std::string &text) {
    MacroParts parts;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        text[colon] = '\0';
        parts.argument = text.data() + colon + 1;
        parts.argumentLength = text.size() - colon - 1;
    } else {
        // Points at the terminator, so providers get an empty string and not null.
        parts.argument = text.data() + text.size();
    }
    parts.name = text.data();
    if (parts.argumentLength == 0) {
        // The name is measured up to the colon, so a macro with an empty argument, such as
        // "a||b:", still gets its default "b".
        std::string_view name(text.data(), colon != std::string::npos ? colon : text.size());
        size_t bars = name.size() >= 2 ? name.find("||") : std::string_view::npos;
        if (bars != std::string_view::npos) {
            text[bars] = '\0';
            parts.hasDefault = true;
            parts.defaultText = name.substr(bars + 2);
        }
    }
    return parts;
}

// Asks every source in order; true when one answered (the value is then in `value`).
bool Resolve(const MacroParts &parts, const std::string &output, size_t levelStart, size_t outermostBrace,
             void *context, MacroResolver resolver, std::string &value, double time, bool builtIns) {
    // Without the built-ins, the resolver may cut the split argument directly, since nothing reads
    // it afterwards: a default exists only when the argument is empty.
    if (!builtIns) {
        if (resolver != nullptr && resolver(context, parts.name, parts.argument, value))
            return true;
        value.clear();
        if (parts.hasDefault)
            value.assign(parts.defaultText);
        return parts.hasDefault;
    }
    if (Str_EqualNoCase(parts.name, "this")) {
        // Stops at the outermost open brace, so that a half-built macro is not copied. In
        // "ab{x{this}}" the value is "ab". Inside a nested value it covers only that value's own
        // output.
        value.assign(output, levelStart, outermostBrace - levelStart);
        return true;
    }
    // A provider may cut the argument in place, so each one is handed a fresh copy.
    std::string argument;
    for (MacroFunction provider : MacroFunctionTable) {
        if (provider == nullptr)
            continue;
        argument.assign(parts.argument, parts.argumentLength);
        if (provider(parts.name, argument.data(), value))
            return true;
        // Providers append, so anything left by one that refused must not run into the next one's
        // answer.
        value.clear();
    }
    if (Str_EqualNoCase(parts.name, "time") || Str_EqualNoCase(parts.name, "time60")) {
        // Fractions are cut off, 12.9 giving "12", and a time of zero or below gives "0".
        value = std::to_string(time > 0 ? (uint64_t)time : 0);
        return true;
    }
    // The caller's resolver comes after the table, so it cannot replace a name that a provider
    // answers.
    if (resolver != nullptr) {
        argument.assign(parts.argument, parts.argumentLength);
        if (resolver(context, parts.name, argument.data(), value))
            return true;
        value.clear();
    }
    // Used only when every source refused; a source that answers with an empty text wins over the
    // default.
    if (parts.hasDefault) {
        value.assign(parts.defaultText);
        return true;
    }
    return false;
}

// The output an expansion may reach, counted from where it starts: each {this} doubles what stands before it, so
// forty of them in a short text would ask for terabytes.
constexpr size_t kMinOutputLimit = 1 << 20;
// The minimum applies to texts up to 16 KiB; a text of 100 KiB may grow to 6.25 MiB.
constexpr size_t kOutputPerInputByte = 64;

// One level. `macroName` is the macro whose value this level expands (null at the top); failures are logged with it
// and never with the text, which may hold keys or credentials. False when a value would take the output past
// `limit` (the output then stands cut at an arbitrary place).
bool ExpandLevel(std::string_view text, void *context, MacroResolver resolver, std::string &value, std::string &output,
                 double time, int depth, const char *macroName, size_t limit, bool builtIns) {
    // This ends macros that name themselves: if a has the value "{a}", 32 levels resolve it and
    // the last "{a}" is appended as text.
    if (depth < 1) {
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                  "String expansion failed, too deep macro in macro expansion [%s]", macroName ? macroName : "");
        output.append(text);
        return true;
    }
    const size_t levelStart = output.size();
    size_t open[MACRO_MAX_OPEN_BRACES];
    int openCount = 0;
    std::string macroText;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '{') {
            if (openCount == MACRO_MAX_OPEN_BRACES) {
                Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                          "String expansion failed, too many nested braces [%s @ %zu]", macroName ? macroName : "", i);
                return true;
            }
            // Places are offsets and not pointers, because the output may move in memory as it
            // grows.
            open[openCount++] = output.size();
            output.push_back('{');
            continue;
        }
        if (c != '}' || openCount == 0) {
            output.push_back(c);
            continue;
        }
        // Closes the innermost brace first. In "{a{b}}" with b giving "1", the output shrinks to
        // "{a" and becomes "{a1", so the outer brace then asks for "a1".
        size_t brace = open[--openCount];
        // "{}" has no name to ask for and stays as text.
        if (output.size() == brace + 1) {
            output.push_back('}');
            continue;
        }
        // SplitMacro writes terminators into its text, so it works on a copy; the output must keep
        // the original in case no source answers.
        macroText.assign(output, brace + 1);
        MacroParts parts = SplitMacro(macroText);
        value.clear();
        size_t outermost = openCount > 0 ? open[0] : brace;
        if (!Resolve(parts, output, levelStart, outermost, context, resolver, value, time, builtIns)) {
            // The opening brace and the name already stand in the output, so adding the closing
            // brace restores the macro, with its inner macros already replaced.
            output.push_back('}');
            continue;
        }
        // The macro may be cut away only now, since an unanswered one has to stay.
        output.resize(brace);
        // The first test keeps the subtraction from wrapping below zero, and subtracting avoids an
        // overflow in adding the two sizes.
        if (output.size() > limit || value.size() > limit - output.size()) {
            Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "String expansion failed, result too large [%s]",
                      parts.name);
            return false;
        }
        // A value without '}' cannot hold a complete macro, so it needs no further level.
        if (value.find('}') == std::string::npos) {
            output.append(value);
        } else {
            // The nested level reuses value as its scratch text, so the text it reads must be a
            // separate copy.
            std::string nested(value);
            if (!ExpandLevel(nested, context, resolver, value, output, time, depth - 1, parts.name, limit, builtIns))
                return false;
        }
        // A value that begins with '{' leaves its brace open, so a later '}' of the text can close it.
        if (!value.empty() && value[0] == '{')
            open[openCount++] = brace;
    }
    return true;
}

void ExpandMacros(std::string_view text, void *context, MacroResolver resolver, std::string &value, std::string &output,
                  double time, int depth, bool builtIns) {
    const size_t start = output.size();
    const size_t limit = start + std::max(kMinOutputLimit, text.size() * kOutputPerInputByte);
    // On failure only this expansion's part of the output is cut off and replaced by the text;
    // what the caller had there before stays.
    if (!ExpandLevel(text, context, resolver, value, output, time, depth, nullptr, limit, builtIns)) {
        output.resize(start);
        output.append(text);
    }
}

std::string Expand(std::string_view text, void *context, MacroResolver resolver, bool builtIns) {
    std::string output;
    if (text.find('{') == std::string_view::npos) {
        output.assign(text);
        return output;
    }
    std::string value;
    output.reserve(text.size());
    ExpandMacros(text, context, resolver, value, output, Time_GetWallClock(), MACRO_MAX_DEPTH, builtIns);
    return output;
}

} // namespace

std::string Str_Expand(std::string_view text, void *context, MacroResolver resolver) {
    return Expand(text, context, resolver, true);
}

void Str_ExpandMacros(std::string_view text, void *context, MacroResolver resolver, std::string &value,
                      std::string &output, double time, int depth) {
    ExpandMacros(text, context, resolver, value, output, time, depth, true);
}

namespace {

// Walks depth first and carries the root along, because the excluded patterns are matched against
// paths relative to it and not to the child at hand.
void ExpandItems(Dictionary *root, Dictionary *dictionary, void *context, MacroResolver resolver,
                 const char *excludedPaths, bool builtIns) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dictionary, &item); more;
         more = Dictionary_GetNextItem(dictionary, item, &item)) {
        Dictionary *child = nullptr;
        // Containers are entered before the patterns are looked at, so a pattern takes effect only
        // where it matches the path of a String item itself.
        if (Dictionary_GetItemChild(dictionary, item, &child)) {
            ExpandItems(root, child, context, resolver, excludedPaths, builtIns);
            continue;
        }
        if (Dictionary_GetItemType(dictionary, item) != DictionaryType_String)
            continue;
        if (excludedPaths != nullptr && *excludedPaths != '\0') {
            char path[4096];
            Dictionary_GetItemPath(dictionary, item, root, path, sizeof(path));
            if (Str_MatchWildcardListNoCase(path, excludedPaths))
                continue;
        }
        const char *text = nullptr;
        Dictionary_GetItemString(dictionary, item, &text);
        // Text without '{' cannot change, and skipping it avoids a needless store and its change
        // callbacks. An item with an unanswered macro is still stored again.
        if (text == nullptr || Str_HasChar(text, '{') == false)
            continue;
        std::string expanded = Expand(text, context, resolver, builtIns);
        Dictionary_SetItemValue(dictionary, item, expanded.data(), expanded.size());
    }
}

} // namespace

bool Str_ExpandDictionary(Dictionary *dictionary, void *context, MacroResolver resolver) {
    return Str_ExpandDictionaryItems(dictionary, context, resolver, nullptr);
}

bool Str_ExpandDictionaryItems(Dictionary *dictionary, void *context, MacroResolver resolver,
                               const char *excludedPaths) {
    CHECK_POINTER(dictionary);
    ExpandItems(dictionary, dictionary, context, resolver, excludedPaths, true);
    return true;
}

bool Str_ExpandDictionaryResolverOnly(Dictionary *dictionary, void *context, MacroResolver resolver) {
    CHECK_POINTER(dictionary);
    ExpandItems(dictionary, dictionary, context, resolver, nullptr, false);
    return true;
}

namespace {

std::span<const uint8_t> Bytes(const std::vector<uint8_t> &bytes) {
    return {bytes.data(), bytes.size()};
}

void AppendBytes(std::string &value, const std::vector<uint8_t> &bytes) {
    // Appends by size, so zero bytes in decoded data are kept.
    value.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

} // namespace

bool Base64_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    CHECK_POINTER(argument);
    std::string_view text(argument);
    // Refusing an empty argument lets a later source or the default answer, as in "{toBase64||x}".
    if (text.empty())
        return false;
    if (Str_EqualNoCase(name, "fromBase64") || Str_EqualNoCase(name, "base64Decode")) {
        // The decoded bytes are a macro value like any other, so ExpandLevel expands them again if
        // they contain a '}'.
        AppendBytes(value, Base64_Decode(text, true));
    } else if (Str_EqualNoCase(name, "toBase64") || Str_EqualNoCase(name, "base64Encode")) {
        value.append(Base64_Encode(text));
    } else if (Str_EqualNoCase(name, "base64ToHex")) {
        Hex_AppendDigits(value, Bytes(Base64_Decode(text, true)), false);
    } else if (Str_EqualNoCase(name, "hexToBase64")) {
        // Reads the argument as hex digits, where toBase64 takes it as text: "01" is one byte here
        // but two characters there.
        value.append(Base64_Encode(Bytes(Str_HexToBytes(text))));
    } else if (Str_EqualNoCase(name, "toBase64Url") || Str_EqualNoCase(name, "base64UrlEncode")) {
        value.append(Base64_EncodeUrl(Bytes(Str_HexToBytes(text))));
    } else if (Str_EqualNoCase(name, "fromBase64Url") || Str_EqualNoCase(name, "base64UrlDecode")) {
        AppendBytes(value, Base64_DecodeUrl(std::string(text)));
    } else {
        return false;
    }
    return true;
}
