// The built-in macro functions: folders and platform properties, text functions, integer arithmetic, the command
// line and time stamps. Numbers in arguments are read with the C runtime's strtol rules, locale-free.
#include "core/macrofuncs.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/folders.h"
#include "core/machinefacts.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/str.h"

#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

// Macro, folder and property names are matched without regard to case here, so "CPUCOUNT" is
// answered like "cpuCount". The operators in Compare and the values in "equals" do not pass
// through this and are compared byte for byte.
bool Is(const char *name, const char *expected) {
    return Str_EqualNoCase(name, expected);
}

// ---- Numbers ----

// A number read as strtol reads it with base 0: blanks, a sign, then "0x" hexadecimal, "0" octal or decimal digits,
// up to the first byte that does not fit. Without digits the value is 0 and nothing counts as read.
struct ReadNumber {
    // Kept without its sign, so that 2^63, which does not fit a positive int64_t, can still be
    // held for the smallest negative one.
    uint64_t magnitude = 0;
    bool negative = false;
    // Set when the digits exceed 64 bits. Each conversion has to test it, because the magnitude
    // alone does not tell that the number was out of range.
    bool overflow = false;
    size_t end = 0; // bytes read
};

// Keeps the sign, the magnitude and the length apart, so that one reading serves the signed,
// unsigned and 32-bit conversions. For "  -0x1F,5" the blanks take 2 bytes, the sign 1 and the
// digits 4: magnitude 31, negative, end 7.
ReadNumber ParseNumber(std::string_view text) {
    ReadNumber number;
    size_t i = 0;
    while (i < text.size() && Str_IsSpaceChar(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    const size_t read =
        Str_ReadIntegerBase0(text.substr(i), std::numeric_limits<uint64_t>::max(), &number.magnitude, &number.overflow);
    // A fresh result drops a sign that was already read: "-abc" gives 0, not negative, with end 0,
    // so a caller that goes on at end sees the whole text again.
    if (read == 0)
        return ReadNumber();
    number.end = i + read;
    return number;
}

// strtoll: clamped to the signed 64-bit range.
int64_t ToInt64(const ReadNumber &number) {
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!number.negative)
        return number.overflow || number.magnitude > limit ? std::numeric_limits<int64_t>::max()
                                                           : static_cast<int64_t>(number.magnitude);
    // The negative range reaches one further than the positive one, hence limit + 1: a magnitude
    // of 2^63 passes and becomes the smallest int64_t.
    if (number.overflow || number.magnitude > limit + 1)
        return std::numeric_limits<int64_t>::min();
    // The negation is done on the unsigned value, since 2^63 has no positive int64_t that could be
    // negated. A magnitude of 5 becomes 2^64 - 5, which converts to -5.
    return static_cast<int64_t>(0 - number.magnitude);
}

// strtoull: a negative number is negated modulo 2^64; out of range gives the largest value.
uint64_t ToUInt64(const ReadNumber &number) {
    // Tested before the sign, so "-" followed by too many digits also gives the largest value.
    // Within range "-1" becomes 18446744073709551615.
    if (number.overflow)
        return std::numeric_limits<uint64_t>::max();
    return number.negative ? 0 - number.magnitude : number.magnitude;
}

// strtol of a 32-bit long: clamped to the signed 32-bit range.
int32_t ToInt32(const ReadNumber &number) {
    // Going through the clamped 64-bit value makes large numbers saturate instead of losing their
    // upper bits: "4294967296" gives 2147483647, not 0.
    const int64_t value = ToInt64(number);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// This reader and the two below drop the count of bytes read, so whatever follows the digits is
// ignored: "12abc" gives 12, "010" gives 8 (octal), and an empty text gives 0. A caller that needs
// to know where the number ended uses ParseNumber itself, as "limit" does.
int64_t ReadInt64(std::string_view text) {
    return ToInt64(ParseNumber(text));
}

uint64_t ReadUInt64(std::string_view text) {
    return ToUInt64(ParseNumber(text));
}

int32_t ReadInt32(std::string_view text) {
    return ToInt32(ParseNumber(text));
}

// ---- Fields ----

// The text before the first ',' and the rest behind it; none when there is no ','.
struct Fields {
    // Both are views into the text that was split and own nothing, so that text must outlive them.
    // They are not zero-terminated at the comma, which is why callers copy them into a std::string
    // before handing them to a C-style function.
    std::string_view first;
    std::string_view rest;
};

// Splits at the first comma only, so the last field of a macro may itself hold commas: "a,b,c"
// gives "a" and "b,c". "a," still counts as split, with an empty rest, which differs from "a",
// which gives none.
std::optional<Fields> SplitFirst(std::string_view text) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    return Fields{text.substr(0, comma), text.substr(comma + 1)};
}

// The comparison operators of the compare functions; any other operator compares as false.
template <typename T> bool Compare(T a, std::string_view op, T b) {
    // The operator has to match exactly; a blank beside it, as in "1, <,2", makes it unknown and
    // the answer false. Both sides share T, so the caller's choice of reader decides between
    // signed and unsigned order.
    if (op == ">")
        return a > b;
    if (op == "<")
        return a < b;
    if (op == ">=")
        return a >= b;
    if (op == "<=")
        return a <= b;
    if (op == "=" || op == "==")
        return a == b;
    return false;
}

// a,op,b: the first field read from the start of the argument, the operator between the first two commas and b
// behind the second.
struct Comparison {
    std::string_view a;
    std::string_view op;
    std::string_view b;
};

// "5,>=,3" gives a "5", op ">=" and b "3". Commas after the second stay in b, where the number
// readers stop at them: "1,=,1,9" compares 1 with 1.
std::optional<Comparison> SplitComparison(std::string_view text) {
    std::optional<Fields> first = SplitFirst(text);
    if (!first)
        return std::nullopt;
    std::optional<Fields> second = SplitFirst(first->rest);
    if (!second)
        return std::nullopt;
    return Comparison{first->first, second->first, second->rest};
}

// Writes the lowest byte first and always all eight bytes, leading zeros included: 258 (0x0102)
// becomes the bytes 02 01 00 00 00 00 00 00. A signed caller passes its two's complement, so -1
// becomes eight FF bytes.
void AppendLittleEndianHex(std::string &value, uint64_t number) {
    uint8_t bytes[8];
    for (uint8_t &byte : bytes) {
        byte = static_cast<uint8_t>(number & 0xFF);
        number >>= 8;
    }
    Hex_AppendDigits(value, bytes, false);
}

// ---- Platform properties ----

bool AnswerFolder(const char *name, std::string &value) {
    // Walks the folder codes from the first to the last constant, both included, so a new folder
    // type is found by name only if its code lies within this range. Codes without a name are
    // skipped.
    for (int32_t code = DirectoryType_UserStartMenu; code <= DirectoryType_UserAppDataLow; ++code) {
        const char *folderName = Platform_GetDirectoryTypeName(code);
        if (folderName == nullptr || !Is(name, folderName))
            continue;
        const std::string path = Platform_GetDirectory(code);
        // A folder that is known but has no path counts as not answered, and value is left as it
        // was; the caller then goes on to its own property names.
        if (path.empty())
            return false;
        value += path;
        return true;
    }
    return false;
}

// The last component of the program's path; empty when the path cannot be read.
std::string ModuleFileName() {
    const std::string path = Platform_GetDirectory(DirectoryType_ModulePath);
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

} // namespace

// Answers are appended to value, so text already in it stays in front. False means the macro was
// not answered, and no path that returns false has touched value; a new branch should keep to
// that. True with nothing appended is a valid answer: the name is known and its text is empty. A
// null argument counts as an empty one.
bool Platform_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    const std::string_view arg = argument != nullptr ? std::string_view(argument) : std::string_view();
    // Folder names take no argument and are tried first, so a folder wins over a property of the
    // same name. With an argument, the folder names are not looked at.
    if (arg.empty() && AnswerFolder(name, value))
        return true;

    if (Is(name, "bundleSuffix") || Is(name, "toolSuffix"))
        return true;
    if (Is(name, "cpuCount")) {
        // Starts at 0 so that a defined number is printed even if the call leaves it untouched.
        int count = 0;
        Platform_GetProcessorCount(&count);
        value += std::to_string(static_cast<uint32_t>(count));
        return true;
    }
    if (Is(name, "cpuSpeed")) {
        uint32_t speed = 0;
        if (!Platform_GetCpuSpeed(&speed))
            return false;
        value += std::to_string(speed);
        return true;
    }
    if (Is(name, "cpuDescription")) {
        value += Platform_GetCpuName();
        return true;
    }
    if (Is(name, "cpuVendor")) {
        value += Platform_GetCpuVendor();
        return true;
    }
    if (Is(name, "directXVersion")) {
        if (arg.empty())
            return false;
        value += Platform_GetDirectXVersion();
        return true;
    }
    if (Is(name, "openGLVersion")) {
        value += Platform_QueryOpenGLVersion();
        return true;
    }
    if (Is(name, "systemVersion")) {
        value += Platform_GetOSVersionText();
        return true;
    }
    if (Is(name, "systemMemory")) {
        uint64_t bytes = 0;
        if (!Platform_GetMemorySize(&bytes))
            return false;
        value += std::to_string(bytes);
        return true;
    }
    if (Is(name, "userName")) {
        value += Platform_GetUserName();
        return true;
    }
    if (Is(name, "videoCardType")) {
        // The adapter index follows the number rules above: an empty argument or one without
        // digits gives 0, the first adapter.
        value += Platform_GetVideoCardType(ReadInt32(arg));
        return true;
    }
    if (Is(name, "videoCardMemory")) {
        uint64_t bytes = 0;
        if (!Platform_GetVideoCardMemory(ReadInt32(arg), &bytes))
            return false;
        value += std::to_string(static_cast<int64_t>(bytes));
        return true;
    }
    if (Is(name, "videoCardTypeList") || Is(name, "videoCardMemoryList")) {
        value += Str_JoinDisplayDevices();
        return true;
    }
    if (Is(name, "diskSpace")) {
        if (arg.empty())
            return false;
        value += std::to_string(Platform_GetDiskFreeSpace(File_MakeExpandedPath(arg).c_str()));
        return true;
    }
    if (Is(name, "env")) {
        if (arg.empty())
            return false;
        // The argument is a variable name with an optional default behind the first comma. An
        // empty variable is treated like an unset one: "NAME,a,b" then gives "a,b", "NAME," gives
        // an empty text, and "NAME" alone is not answered.
        std::optional<Fields> fields = SplitFirst(arg);
        const std::string variable(fields ? fields->first : arg);
        const std::string text = Platform_GetEnvironmentVariable(variable.c_str());
        if (!text.empty()) {
            value += text;
            return true;
        }
        if (!fields)
            return false;
        value.append(fields->rest);
        return true;
    }
    if (Is(name, "libraryPrefix")) {
        value += Platform_GetLibraryPrefix();
        return true;
    }
    if (Is(name, "libraryExtension")) {
        value += Platform_GetLibraryExtension();
        return true;
    }
    if (Is(name, "moduleFileName") || Is(name, "moduleFileTitle")) {
        std::string file = ModuleFileName();
        if (file.empty())
            return false;
        if (Is(name, "moduleFileTitle")) {
            // Cuts the last extension only, so "tool.setup.exe" becomes "tool.setup". A dot at the
            // very end has no extension behind it and stays.
            const size_t dot = file.rfind('.');
            if (dot != std::string::npos && dot + 1 < file.size())
                file.resize(dot);
        }
        value += file;
        return true;
    }
    if (Is(name, "moduleLogDirectory")) {
        value += Platform_GetModuleLogDirectory(nullptr);
        return true;
    }
    if (Is(name, "moduleBitness")) {
        value += std::to_string(sizeof(void *));
        return true;
    }
    if (Is(name, "moduleArch")) {
        value += "x86";
        return true;
    }
    if (Is(name, "moduleDist")) {
        value += Platform_GetModuleDist();
        return true;
    }
    if (Is(name, "moduleElevated")) {
        value += Platform_IsProcessElevated() ? '1' : '0';
        return true;
    }
    if (Is(name, "processId")) {
        value += std::to_string(Platform_GetProcessId());
        return true;
    }
    if (Is(name, "systemName")) {
        value += Platform_GetOSName();
        return true;
    }
    if (Is(name, "systemShortName")) {
        value += Platform_GetSystemShortName();
        return true;
    }
    if (Is(name, "systemBitness")) {
        // The value reported if the call below does not set another.
        int bits = 32;
        Platform_GetNativeBits(&bits);
        value += std::to_string(bits);
        return true;
    }
    if (Is(name, "userISO639LangName")) {
        value += Platform_GetLanguageName();
        return true;
    }
    if (Is(name, "userISO3166CountryName")) {
        value += Platform_GetCountryName();
        return true;
    }
    return false;
}

// Shares the contract of Platform_MacroProvider: append to value, false for not answered. An
// argument with too few commas mostly gives true with nothing appended, while several functions
// refuse an empty argument with false; the two cases are distinct to the caller. The argument is
// read up to its first zero byte.
bool Platform_StringMacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    const std::string_view arg = argument != nullptr ? std::string_view(argument) : std::string_view();

    if (Is(name, "copy")) {
        value.append(arg);
        return true;
    }
    if (Is(name, "substring") || Is(name, "subCopy")) {
        std::optional<Fields> first = SplitFirst(arg);
        std::optional<Fields> second = first ? SplitFirst(first->rest) : std::nullopt;
        // The text is the third field and may hold commas. "1,3,hello" gives "el", as end is
        // exclusive, and "1,-1,hello" gives "ello", as -1 stands for the end of the text.
        if (!second)
            return true;
        const int64_t start = ReadInt32(first->first);
        int64_t end = ReadInt32(second->first);
        const std::string_view text = second->rest;
        const int64_t length = static_cast<int64_t>(text.size());
        if (end == -1 || end > length)
            end = length;
        // Together with the clamp above this leaves 0 <= start < length and start <= end <=
        // length, which substr and the casts to size_t rely on: a start beyond the text would make
        // substr throw, and a negative value would turn into a huge one.
        if (start < 0 || start >= length || end < start)
            return true;
        value.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        return true;
    }
    if (Is(name, "replace")) {
        std::optional<Fields> first = SplitFirst(arg);
        if (!first || first->rest.empty())
            return true;
        // Neither the search text nor the replacement can hold a comma, but the text can. An empty
        // replacement deletes: "a,,banana" gives "bnn".
        std::optional<Fields> second = SplitFirst(first->rest);
        if (!second)
            return true;
        const std::string_view find = first->first;
        const std::string_view with = second->first;
        std::string_view text = second->rest;
        // An empty search text would match everywhere without advancing: the text stays as it is.
        if (find.empty()) {
            value.append(text);
            return true;
        }
        // The replacement goes straight to value and the search resumes behind the match, so
        // inserted text is not searched again: "a,aa,cat" gives "caat" and the loop ends. Matches
        // do not overlap: "aa,b,aaa" gives "ba".
        for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find)) {
            value.append(text.substr(0, at));
            value.append(with);
            text.remove_prefix(at + find.size());
        }
        value.append(text);
        return true;
    }
    if (Is(name, "fromHex")) {
        const std::vector<uint8_t> bytes = Str_HexToBytes(arg);
        // Appended by length, since the decoded bytes may include zeros that would end a C string.
        value.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return true;
    }
    if (Is(name, "toHex")) {
        Hex_AppendDigits(value, std::span(reinterpret_cast<const uint8_t *>(arg.data()), arg.size()), false);
        return true;
    }
    if (Is(name, "int32ToHex") || Is(name, "int64ToHex")) {
        AppendLittleEndianHex(value, static_cast<uint64_t>(ReadInt64(arg)));
        return true;
    }
    // Differs from the signed names in the reader: 18446744073709551615 is kept here as eight FF
    // bytes, while ReadInt64 would clamp it to the largest signed value.
    if (Is(name, "uInt32ToHex") || Is(name, "uInt64ToHex")) {
        AppendLittleEndianHex(value, ReadUInt64(arg));
        return true;
    }
    if (Is(name, "int64Compare") || Is(name, "uInt64Compare")) {
        if (arg.empty())
            return false;
        std::optional<Comparison> parts = SplitComparison(arg);
        if (!parts)
            return true;
        // The name picks the reader and with it the order: "-1,<,1" gives 1 as signed, but 0 as
        // unsigned, where -1 reads as 2^64 - 1.
        const bool holds = Is(name, "int64Compare") ? Compare(ReadInt64(parts->a), parts->op, ReadInt64(parts->b))
                                                    : Compare(ReadUInt64(parts->a), parts->op, ReadUInt64(parts->b));
        value += holds ? '1' : '0';
        return true;
    }
    if (Is(name, "versionCompare")) {
        std::optional<Comparison> parts = SplitComparison(arg);
        if (!parts)
            return true;
        int order = 0;
        if (!Str_CompareVersions(std::string(parts->a).c_str(), std::string(parts->b).c_str(), &order))
            return true;
        // The comparison of the versions is reduced to one number, and the operator is applied
        // between it and 0: with ">=" an order of 0 gives 1 and an order of -1 gives 0.
        value += Compare(order, parts->op, 0) ? '1' : '0';
        return true;
    }
    if (Is(name, "trim")) {
        std::optional<Fields> fields = SplitFirst(arg);
        // With a comma, the first field goes to Str_Trim as its second argument and only the rest
        // is output. A plain text that contains a comma is split the same way, so "a, b" cannot
        // output the "a".
        value.append(fields ? Str_Trim(fields->rest, fields->first) : Str_Trim(arg));
        return true;
    }
    if (Is(name, "limit")) {
        if (arg.empty())
            return false;
        // Parsed by hand rather than with SplitFirst because the comma is optional: "3,hello" and
        // "3hello" both give "hel". Just one comma is removed, so "2,,ab" gives ",a".
        const ReadNumber number = ParseNumber(arg);
        const int32_t count = ToInt32(number);
        std::string_view text = arg.substr(number.end);
        if (!text.empty() && text[0] == ',')
            text.remove_prefix(1);
        // A negative count sets no limit: "-1,hello" gives "hello". An argument without digits
        // reads as 0 and gives an empty text. The sign is tested first, as the cast would turn a
        // negative count into a huge one.
        if (count >= 0 && static_cast<size_t>(count) < text.size())
            text = text.substr(0, static_cast<size_t>(count));
        value.append(text);
        return true;
    }
    if (Is(name, "indexOf") || Is(name, "lastIndexOf")) {
        if (arg.empty())
            return false;
        std::optional<Fields> fields = SplitFirst(arg);
        if (!fields)
            return true;
        const std::string needle(fields->first);
        // A named copy, because found points into it and the offset below is taken from its start.
        const std::string text(fields->rest);
        const char *found = nullptr;
        const bool ok = Is(name, "indexOf") ? Str_Find(text.c_str(), needle.c_str(), &found)
                                            : Str_FindLast(text.c_str(), needle.c_str(), &found);
        // The position is a 0-based byte offset: "l,hello" gives 2 for indexOf and 3 for
        // lastIndexOf.
        value += ok ? std::to_string(found - text.c_str()) : std::string("-1");
        return true;
    }
    if (Is(name, "if")) {
        if (arg.empty())
            return false;
        std::optional<Fields> condition = SplitFirst(arg);
        if (!condition)
            return true;
        // Only the first branch is cut at a comma; the second takes everything behind it. Without
        // a second comma there is no else text, and a false condition gives nothing. A condition
        // that does not parse as a boolean counts as false.
        std::optional<Fields> branches = SplitFirst(condition->rest);
        const bool truth = Str_ParseBool(condition->first).value_or(false);
        if (truth)
            value.append(branches ? branches->first : condition->rest);
        else if (branches)
            value.append(branches->rest);
        return true;
    }
    if (Is(name, "equals")) {
        std::optional<Fields> fields = SplitFirst(arg);
        // Compares the first field with everything behind the first comma, so "a,a" gives 1, but
        // "a,a,b" gives 0, as "a" is compared with "a,b".
        if (fields)
            value += fields->first == fields->rest ? '1' : '0';
        return true;
    }
    if (Is(name, "capitalize") || Is(name, "uncapitalize")) {
        // The first byte is read below, so an empty text has to leave here.
        if (arg.empty())
            return true;
        value += Is(name, "capitalize") ? Str_UpperChar(arg[0]) : Str_LowerChar(arg[0]);
        value.append(arg.substr(1));
        return true;
    }
    if (Is(name, "upper")) {
        value += Str_ToUpperCopy(arg);
        return true;
    }
    if (Is(name, "lower")) {
        value += Str_ToLowerCopy(arg);
        return true;
    }
    if (Is(name, "random")) {
        value += Str_Random(120);
        return true;
    }
    if (Is(name, "guid")) {
        value += Str_NewUuid(false);
        return true;
    }
    return false;
}

namespace {

enum class MathOp { None, Add, Sub, Mul, Div, Mod };

// Matches by prefix and without case, so "add", "Addition" and "subtract" all work. As this also
// sees plain macro names, the order of the providers matters: "substring" begins with "sub", and
// with the argument "1,3,abc" the math provider would answer it with 1 - 3 = -2 if it were asked
// before the string provider.
MathOp MathOpOf(std::string_view text) {
    if (text.size() < 3)
        return MathOp::None;
    struct Row {
        const char *prefix;
        MathOp op;
    };
    static constexpr Row rows[] = {
        {"add", MathOp::Add}, {"sub", MathOp::Sub}, {"mul", MathOp::Mul}, {"div", MathOp::Div}, {"mod", MathOp::Mod},
    };
    for (const Row &row : rows) {
        if (StringView_StartsWithNoCase(text, row.prefix))
            return row.op;
    }
    return MathOp::None;
}

// Sums, differences and products wrap around modulo 2^64 as the machine's integers do; only the quotients that
// have no integer value give the error texts.
void AppendMath(MathOp op, int64_t a, int64_t b, std::string &value) {
    // Signed overflow is undefined in C++, so the wrapping operations run on unsigned copies. The
    // largest int64_t plus 1 thus gives the smallest one.
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    switch (op) {
    case MathOp::Add:
        value += std::to_string(static_cast<int64_t>(ua + ub));
        return;
    case MathOp::Sub:
        value += std::to_string(static_cast<int64_t>(ua - ub));
        return;
    case MathOp::Mul:
        value += std::to_string(static_cast<int64_t>(ua * ub));
        return;
    case MathOp::Div:
        // The smallest int64_t divided by -1 would be 2^63, which does not fit; the division is
        // undefined and stops the program on common processors. Other quotients are cut toward
        // zero: -7 / 2 gives -3.
        if (b == 0 || (a == std::numeric_limits<int64_t>::min() && b == -1))
            value += "Infinity";
        else
            value += std::to_string(a / b);
        return;
    case MathOp::Mod:
        // The -1 case is answered without dividing, because the smallest int64_t % -1 is undefined
        // although the remainder is 0. Otherwise the sign follows the first operand: -7 % 3 gives
        // -1.
        if (b == 0)
            value += "NaN";
        else if (b == -1)
            value += '0';
        else
            value += std::to_string(a % b);
        return;
    case MathOp::None:
        return;
    }
}

} // namespace

bool Platform_MathMacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    const std::string_view arg = argument != nullptr ? std::string_view(argument) : std::string_view();
    if (arg.empty())
        return false;
    MathOp op = MathOp::None;
    std::string_view operands = arg;
    // Two forms lead to the same operation: "math" with "add,2,3", and "add" with "2,3"; both give
    // 5. The first takes the operation out of the argument, the second out of the name.
    if (Is(name, "math")) {
        std::optional<Fields> fields = SplitFirst(arg);
        if (!fields)
            return false;
        op = MathOpOf(fields->first);
        operands = fields->rest;
    } else {
        op = MathOpOf(name);
    }
    if (op == MathOp::None)
        return false;
    std::optional<Fields> fields = SplitFirst(operands);
    if (!fields)
        return false;
    // A third operand is not used: the second reader stops at the next comma, so "2,3,4" under
    // "add" gives 5.
    AppendMath(op, ReadInt64(fields->first), ReadInt64(fields->rest), value);
    return true;
}

bool Platform_TimeMacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    const std::string_view arg = argument != nullptr ? std::string_view(argument) : std::string_view();
    if (Is(name, "commandLine")) {
        // Without an argument the whole command line is joined with single blanks and no quoting,
        // so an argument that itself holds a blank cannot be told from two. With an argument, that
        // text names one option, and a missing option gives an empty answer, still true.
        if (arg.empty()) {
            int count = 0;
            const char *const *arguments = CmdLine_GetArguments(&count);
            for (int i = 0; i < count; ++i) {
                if (i > 0)
                    value += ' ';
                value += arguments[i];
            }
        } else if (std::optional<std::string> option = CmdLine_GetOptionValue(nullptr, arg)) {
            value += *option;
        }
        return true;
    }
    if (Is(name, "timeStamp")) {
        if (arg.empty())
            return false;
        struct tm fields {};
        // An instant the calendar cannot hold gives an empty stamp rather than the text of zeroed fields.
        if (!Time_GmTime(&fields, static_cast<double>(ReadInt64(arg)), nullptr))
            return true;
        // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding keeps the
        // fields at fixed places for four-digit years: year 124, month 0, day 5, 07:08:09 gives
        // "20240105070809".
        fmt::format_to(std::back_inserter(value), "{:04}{:02}{:02}{:02}{:02}{:02}", fields.tm_year + 1900,
                       fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
        return true;
    }
    return false;
}
