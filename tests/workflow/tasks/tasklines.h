// wf-run's notification lines summed up as one line per task in order of start: its name, "!" and the errors of its
// Complete when it has any, "?" and its warnings when it has any, then the values it published in its status beyond
// the usual keys, as key=value. Values are written as Python 3's str() writes them (True, None, ['a', 1],
// {'k': 1.5}), the form the tests' expectations use. Read in the test's own process with the core's JSON reader:
// starting an interpreter per document costs more than many of the documents' runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "support/jsonline.h"

namespace tasklines {

using xjqtest::Elements;
using xjqtest::JsonObject;
using xjqtest::Members;
using xjqtest::ValueText;

// A number's text is an integer's when it has neither a fraction nor an exponent, as Python's json module tells them.
inline bool IsInteger(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

// The float a number's text reads as: beyond the range of a double, an infinity or a zero as Python reads it.
inline double FloatValue(std::string_view number) {
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc::result_out_of_range) {
        const size_t exponent = number.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos && number.substr(exponent + 1).starts_with('-');
        value = tiny ? 0.0 : HUGE_VAL;
        if (number.starts_with('-'))
            value = -value;
    }
    return value;
}

// A float as Python's repr writes it: the shortest digits that read back, fixed notation for exponents from -4 to 15
// (with ".0" when whole), else scientific with a signed two-digit exponent.
inline std::string FloatText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, end);
    const size_t e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(scientific.substr(e + 1));
    const bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits.push_back(c);
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
            out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                  digits.substr(static_cast<size_t>(exponent) + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += std::string("e") + (exponent < 0 ? "-" : "+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
    }
    return negative ? "-" + out : out;
}

// A number as Python's repr writes the value json.loads makes of its text: an integer by its value (no plus sign,
// no leading zeros, no negative zero), a float by FloatText.
inline std::string NumberText(std::string_view number) {
    if (!IsInteger(number))
        return FloatText(FloatValue(number));
    std::string digits(number);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative || (!digits.empty() && digits[0] == '+'))
        digits.erase(0, 1);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return negative && digits != "0" ? "-" + digits : digits;
}

// A string as Python's repr writes it: single quotes unless it holds one and no double quote.
inline std::string StringRepr(std::string_view text) {
    const bool doubleQuotes = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = doubleQuotes ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + quote;
}

inline std::string Repr(Dictionary *owner, DictionaryItem *item);

// The value as Python's str() writes it: a string as it is, anything else as its repr.
inline std::string Str(Dictionary *owner, DictionaryItem *item) {
    return Dictionary_IsItemType(owner, item, DictionaryType_String) ? std::string(ValueText(owner, item))
                                                                     : Repr(owner, item);
}

inline std::string Repr(Dictionary *owner, DictionaryItem *item) {
    switch (Dictionary_GetItemType(owner, item)) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(owner, item, &value);
        return value ? "True" : "False";
    }
    case DictionaryType_Int64:
    case DictionaryType_Float64:
        return NumberText(ValueText(owner, item));
    case DictionaryType_String:
        return StringRepr(ValueText(owner, item));
    case DictionaryType_List: {
        const auto [list, elements] = Elements(owner, item);
        std::string out = "[";
        for (size_t i = 0; i < elements.size(); ++i)
            out += (i > 0 ? ", " : "") + Repr(list, elements[i]);
        return out + "]";
    }
    case DictionaryType_Dictionary: {
        const JsonObject object = Members(owner, item);
        std::string out = "{";
        for (size_t i = 0; i < object.members.size(); ++i)
            out += (i > 0 ? ", " : "") + StringRepr(object.members[i].first) + ": " +
                   Repr(object.dict, object.members[i].second);
        return out + "}";
    }
    default:
        return "None";
    }
}

// The strings of an "errors" or "warnings" list joined by commas, as ",".join() joins them.
inline std::string Joined(Dictionary *owner, DictionaryItem *item) {
    const auto [list, elements] = Elements(owner, item);
    std::string out;
    for (size_t i = 0; i < elements.size(); ++i)
        out += (i > 0 ? "," : "") + Str(list, elements[i]);
    return out;
}

// The value is true as Python's bool() tells it; false for no item.
inline bool Truthy(Dictionary *owner, DictionaryItem *item) {
    if (item == nullptr)
        return false;
    switch (Dictionary_GetItemType(owner, item)) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(owner, item, &value);
        return value;
    }
    case DictionaryType_Int64:
    case DictionaryType_Float64: {
        const std::string_view number = ValueText(owner, item);
        return IsInteger(number) ? NumberText(number) != "0" : FloatValue(number) != 0;
    }
    case DictionaryType_String:
        return !ValueText(owner, item).empty();
    case DictionaryType_List:
    case DictionaryType_Dictionary: {
        Dictionary *child = nullptr;
        return Dictionary_GetItemChild(owner, item, &child) && Dictionary_GetCount(child) > 0;
    }
    default:
        return false;
    }
}

// The summary of the file of lines, read as tasklines.py reads it: a task's state is kept by its target, so a
// target that starts again is listed again with its latest name and values. A line that is not JSON fails the test.
inline std::string Summary(const std::filesystem::path &file) {
    std::vector<std::string> order;
    std::map<std::string, std::string> names, errors, warnings;
    std::map<std::string, std::vector<std::string>> extra;
    std::ifstream in(file);
    // Keys are kept as the line spells them: no '#' or '.' taken for an attribute mark.
    xjqtest::JsonLine parsed(false);
    std::string line;
    while (std::getline(in, line)) {
        DictionaryItem *value = parsed.Parse(line);
        if (value == nullptr) {
            ADD_FAILURE() << "not a JSON line in " << file << ": " << line;
            return {};
        }
        const JsonObject fire = Members(parsed.Document(), value);
        DictionaryItem *sender = fire.Member("sender");
        DictionaryItem *target = fire.Member("target");
        DictionaryItem *notification = fire.Member("notification");
        if (sender == nullptr || Str(fire.dict, sender) != "Task" || target == nullptr || notification == nullptr)
            continue;
        DictionaryItem *infoItem = fire.Member("info");
        const JsonObject info = Truthy(fire.dict, infoItem) ? Members(fire.dict, infoItem) : JsonObject();
        const std::string key = Str(fire.dict, target), what = Str(fire.dict, notification);
        if (what == "Start") {
            order.push_back(key);
            DictionaryItem *name = info.Member("name");
            names[key] = name != nullptr ? Str(info.dict, name) : "";
            extra[key].clear();
        } else if (what == "Status" && extra.count(key) != 0) {
            for (const auto &[name, item] : info.members)
                if (name != "progress" && name != "status" && name != "errors" && name != "warnings" &&
                    name != "message")
                    extra[key].push_back(name + "=" + Str(info.dict, item));
        } else if (what == "Complete") {
            if (DictionaryItem *list = info.Member("errors"); Truthy(info.dict, list))
                errors[key] = "!" + Joined(info.dict, list);
            if (DictionaryItem *list = info.Member("warnings"); Truthy(info.dict, list))
                warnings[key] = "?" + Joined(info.dict, list);
        }
    }
    auto get = [](const std::map<std::string, std::string> &map, const std::string &key) {
        const auto found = map.find(key);
        return found == map.end() ? std::string() : found->second;
    };
    std::string out;
    for (const std::string &key : order) {
        if ((names[key] == "load" || names[key] == "unload") && extra[key].empty() && errors.count(key) == 0)
            continue;
        out += names[key] + get(errors, key) + get(warnings, key);
        for (const std::string &value : extra[key])
            out += " " + value;
        out += "\n";
    }
    return out;
}

} // namespace tasklines
