// Reads and writes values of the registry store from the command line, so that tests can drive it from several
// processes at once:
//   xjqreg set VIEW ROOT KEY NAME TYPE VALUE...   TYPE: string, expand, multi (one VALUE per text), binary (Base64),
//                                                 dword, qword (decimal or 0x hex), or the type's number
//   xjqreg get VIEW ROOT KEY NAME                 prints the value as text; exit code 1 when it is missing
//   xjqreg type VIEW ROOT KEY NAME                prints the value's type name (or number); exit code 1 when missing
#include "core/base64.h"
#include "core/output.h"
#include "core/programargs.h"
#include "core/registry.h"
#include "core/str.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Maps three subcommands onto the registry store. main checks the word and the argument count,
// then passes argv on with its positions unchanged, so Set, Get and Type index it without further
// checks. Set converts the type and the values to stored bytes before it touches a key, so words
// it cannot use change nothing in the store. Exit code 1 means that the store refused or has no
// such value, while kUsage stands for words that cannot be used.
constexpr int kUsage = 2;

struct TypeName {
    const char *name;
    uint32_t type;
};

// Read in both directions: ParseType goes from name to number, Type from number to name. An entry
// added here therefore works for both set and type.
constexpr TypeName kTypes[] = {
    {"string", RegistryType_String}, {"expand", RegistryType_ExpandString}, {"multi", RegistryType_MultiString},
    {"binary", RegistryType_Binary}, {"dword", RegistryType_Dword},         {"qword", RegistryType_Qword},
};

bool ParseType(const char *text, uint32_t *type) {
    for (const TypeName &entry : kTypes) {
        if (Str_EqualNoCase(text, entry.name)) {
            *type = entry.type;
            return true;
        }
    }
    // Without a matching name, the whole text must be a decimal number that fits 32 unsigned bits.
    // "0x4" fails because parsing stops at the 'x', yet *type has become 0 by then, so the result
    // must be checked before the type is used.
    const std::string_view view(text);
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *type);
    return !view.empty() && ec == std::errc() && end == view.data() + view.size();
}

// A decimal number (with an optional '-') or 0x and hex digits.
bool ParseNumber(std::string_view text, int64_t *number) {
    // A bare "0x" is too short to count as hex; the decimal branch then stops at the 'x' and
    // refuses it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        // Hex is read as 64 unsigned bits and reinterpreted, so 0xFFFFFFFFFFFFFFFF is accepted and
        // gives -1. A decimal number above INT64_MAX is refused.
        uint64_t bits = 0;
        auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
        *number = static_cast<int64_t>(bits);
        return ec == std::errc() && end == text.data() + text.size();
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return ec == std::errc() && end == text.data() + text.size();
}

// The stored form of the VALUE arguments for the type; false when they do not fit it.
bool ValueData(uint32_t type, const std::vector<std::string> &values, std::string *data) {
    // The texts are joined with one NUL between them and none after the last: "a" and "b" become
    // the three bytes a, NUL, b.
    if (type == RegistryType_MultiString) {
        for (size_t i = 0; i < values.size(); i++) {
            if (i > 0)
                *data += '\0';
            *data += values[i];
        }
        return true;
    }
    // Every other type takes exactly one VALUE.
    if (values.size() != 1)
        return false;
    int64_t number = 0;
    switch (type) {
    case RegistryType_Dword:
        // The range covers signed and unsigned 32-bit numbers, so -1 and 4294967295 are both
        // accepted and give the same four FF bytes.
        if (!ParseNumber(values[0], &number) || number < INT32_MIN || number > UINT32_MAX)
            return false;
        // The lowest byte goes first, whatever the machine's own order: 258 (0x102) becomes 02 01
        // 00 00.
        for (int i = 0; i < 4; i++)
            *data += static_cast<char>((static_cast<uint64_t>(number) >> (8 * i)) & 0xFF);
        return true;
    case RegistryType_Qword:
        if (!ParseNumber(values[0], &number))
            return false;
        for (int i = 0; i < 8; i++)
            *data += static_cast<char>((static_cast<uint64_t>(number) >> (8 * i)) & 0xFF);
        return true;
    case RegistryType_String:
    case RegistryType_ExpandString:
        *data = values[0];
        return true;
    // Takes binary and also types given by a number that has no case above. An empty decoding is
    // an error only when the text was not empty, so an empty VALUE stores empty data.
    default: {
        const std::vector<uint8_t> bytes = Base64_Decode(values[0], false);
        if (bytes.empty() && !values[0].empty())
            return false;
        data->assign(bytes.begin(), bytes.end());
        return true;
    }
    }
}

int Set(char **argv, int argc) {
    uint32_t type = 0;
    if (!ParseType(argv[6], &type)) {
        Output_Error("xjqreg: unknown type '%s'\n", argv[6]);
        return kUsage;
    }
    std::string data;
    if (!ValueData(type, std::vector<std::string>(argv + 7, argv + argc), &data)) {
        Output_Error("xjqreg: the value does not fit the type\n");
        return kUsage;
    }
    const int32_t view = Registry_ParseView(argv[2]);
    const int32_t root = Registry_ParseRoot(argv[3]);
    // A view or root that does not parse leaves the key null and so shares the error path of a key
    // that cannot be opened.
    RegistryKey *key = view != RegistryView_Invalid && root != RegistryRoot_Invalid
                           ? Registry_CreateKey(view, root, argv[4])
                           : nullptr;
    if (key == nullptr) {
        Output_Error("xjqreg: cannot open or create the key\n");
        return 1;
    }
    const bool ok = Registry_SetValue(key, type, argv[5], data);
    // The key is closed before the result is looked at, so success and failure both release it.
    Registry_CloseKey(&key);
    if (!ok)
        Output_Error("xjqreg: cannot set the value\n");
    return ok ? 0 : 1;
}

int Get(char **argv) {
    // Existence is asked first, because the read falls back to "" and could not tell a missing
    // value from an empty one.
    if (!Registry_ValueExists(argv[2], argv[3], argv[4], argv[5]))
        return 1;
    const std::string text = Registry_ReadAsText(argv[2], argv[3], argv[4], argv[5], "");
    // Written by length, so a NUL inside the text does not cut it short.
    Output_Payload(text.data(), text.size());
    Output_Payload("\n", 1);
    return 0;
}

int Type(char **argv) {
    const int32_t view = Registry_ParseView(argv[2]);
    const int32_t root = Registry_ParseRoot(argv[3]);
    RegistryKey *key = view != RegistryView_Invalid && root != RegistryRoot_Invalid
                           ? Registry_OpenKeyReadOnly(view, root, argv[4])
                           : nullptr;
    if (key == nullptr)
        return 1;
    int code = 1;
    // There is no count to go by: an entry with neither name nor type marks the end. Both are
    // tested, so a value with an empty name but a real type does not stop the search and can
    // itself be matched.
    for (uint32_t index = 0;; index++) {
        const RegistryValue value = Registry_EnumValue(key, index);
        if (value.name.empty() && value.type == RegistryType_None)
            break;
        if (!Str_EqualNoCase(value.name.c_str(), argv[5]))
            continue;
        const char *name = nullptr;
        for (const TypeName &entry : kTypes)
            if (entry.type == value.type)
                name = entry.name;
        if (name != nullptr)
            Output_Message("%s\n", name);
        else
            Output_Message("%u\n", value.type);
        code = 0;
        break;
    }
    Registry_CloseKey(&key);
    return code;
}

} // namespace

constexpr ProgramArgs kProgram = {"xjqreg", "usage: xjqreg set VIEW ROOT KEY NAME TYPE VALUE...\n"
                                            "       xjqreg get VIEW ROOT KEY NAME\n"
                                            "       xjqreg type VIEW ROOT KEY NAME\n"};

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // The branches below only set code and do not return, so the store is shut down on each path,
    // a refused call included.
    Registry_Initialize();
    int code = kUsage;
    // set needs at least one VALUE, which makes eight words with the program's name; the upper end
    // stays open for multi.
    if (argc >= 8 && Str_Equal(argv[1], "set"))
        code = Set(argv, argc);
    else if (argc == 6 && Str_Equal(argv[1], "get"))
        code = Get(argv);
    else if (argc == 6 && Str_Equal(argv[1], "type"))
        code = Type(argv);
    else
        code = ProgramArgs_Refuse(kProgram, argc, argv);
    Registry_Uninitialize();
    return code;
}
