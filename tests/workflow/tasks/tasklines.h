// wf-run's notification lines summed up as one line per task in order of start: its name, "!" and the errors of its
// Complete when it has any, "?" and its warnings when it has any, then the values it published in its status beyond
// the usual keys, as key=value. Values are written as Python 3's str() writes them (True, None, ['a', 1],
// {'k': 1.5}), the form the tests' expectations use. Read in the test's own process: starting an interpreter per
// document costs more than many of the documents' runs.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tasklines {

// A JSON value as Python's json module reads it: integers and floats apart, members in their order.
struct Value {
    enum class Kind { Null, Bool, Int, Float, String, Array, Object } kind = Kind::Null;
    bool flag = false;
    std::string text; // a string, or the digits of an integer
    double number = 0;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    const Value *Member(const std::string &key) const {
        for (const auto &[name, value] : members)
            if (name == key)
                return &value;
        return nullptr;
    }
};

class Parser {
public:
    explicit Parser(const std::string &text) : text_(text) {}

    // The line's value; false when it is not one JSON value.
    bool Parse(Value *out) {
        if (!ParseValue(out))
            return false;
        SkipSpace();
        return at_ == text_.size();
    }

private:
    void SkipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool Literal(const char *word) {
        const std::string_view expected(word);
        if (text_.compare(at_, expected.size(), expected) != 0)
            return false;
        at_ += expected.size();
        return true;
    }
    static void AppendUtf8(std::string *out, uint32_t code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    bool Hex4(uint32_t *code) {
        if (at_ + 4 > text_.size())
            return false;
        const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, *code, 16);
        if (error != std::errc() || end != text_.data() + at_ + 4)
            return false;
        at_ += 4;
        return true;
    }
    bool ParseString(std::string *out) {
        if (at_ >= text_.size() || text_[at_] != '"')
            return false;
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            const char c = text_[at_++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= text_.size())
                return false;
            const char escape = text_[at_++];
            switch (escape) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t code = 0;
                if (!Hex4(&code))
                    return false;
                if (code >= 0xd800 && code < 0xdc00 && text_.compare(at_, 2, "\\u") == 0) {
                    at_ += 2;
                    uint32_t low = 0;
                    if (!Hex4(&low) || low < 0xdc00 || low >= 0xe000)
                        return false;
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
        if (at_ >= text_.size())
            return false;
        ++at_;
        return true;
    }
    bool ParseNumber(Value *out) {
        const size_t start = at_;
        bool real = false;
        while (at_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) {
            real = real || text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E';
            ++at_;
        }
        if (at_ == start)
            return false;
        const std::string digits = text_.substr(start, at_ - start);
        if (!real) {
            out->kind = Value::Kind::Int;
            out->text = digits;
            return true;
        }
        out->kind = Value::Kind::Float;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out->number);
        return error == std::errc() && end == digits.data() + digits.size();
    }
    bool ParseValue(Value *out) {
        SkipSpace();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '{') {
            out->kind = Value::Kind::Object;
            ++at_;
            SkipSpace();
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            while (true) {
                SkipSpace();
                std::string key;
                if (!ParseString(&key))
                    return false;
                SkipSpace();
                if (at_ >= text_.size() || text_[at_++] != ':')
                    return false;
                Value member;
                if (!ParseValue(&member))
                    return false;
                // A repeated key keeps its first place and takes the last value, as a Python dict does.
                bool replaced = false;
                for (auto &[name, value] : out->members)
                    if (name == key) {
                        value = std::move(member);
                        replaced = true;
                    }
                if (!replaced)
                    out->members.emplace_back(std::move(key), std::move(member));
                SkipSpace();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < text_.size() && text_[at_++] == '}';
            }
        }
        if (c == '[') {
            out->kind = Value::Kind::Array;
            ++at_;
            SkipSpace();
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            while (true) {
                Value item;
                if (!ParseValue(&item))
                    return false;
                out->items.push_back(std::move(item));
                SkipSpace();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < text_.size() && text_[at_++] == ']';
            }
        }
        if (c == '"') {
            out->kind = Value::Kind::String;
            return ParseString(&out->text);
        }
        if (Literal("true")) {
            out->kind = Value::Kind::Bool;
            out->flag = true;
            return true;
        }
        if (Literal("false")) {
            out->kind = Value::Kind::Bool;
            return true;
        }
        if (Literal("null"))
            return true;
        return ParseNumber(out);
    }

    const std::string &text_;
    size_t at_ = 0;
};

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

// A string as Python's repr writes it: single quotes unless it holds one and no double quote.
inline std::string StringRepr(const std::string &text) {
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

inline std::string Repr(const Value &value);

// The value as Python's str() writes it: a string as it is, anything else as its repr.
inline std::string Str(const Value &value) {
    return value.kind == Value::Kind::String ? value.text : Repr(value);
}

inline std::string Repr(const Value &value) {
    switch (value.kind) {
    case Value::Kind::Null:
        return "None";
    case Value::Kind::Bool:
        return value.flag ? "True" : "False";
    case Value::Kind::Int: {
        // Python keeps an integer's value, not its spelling: no plus sign, no leading zeros, no negative zero.
        std::string digits = value.text;
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative || (!digits.empty() && digits[0] == '+'))
            digits.erase(0, 1);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        return negative && digits != "0" ? "-" + digits : digits;
    }
    case Value::Kind::Float:
        return FloatText(value.number);
    case Value::Kind::String:
        return StringRepr(value.text);
    case Value::Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < value.items.size(); ++i)
            out += (i > 0 ? ", " : "") + Repr(value.items[i]);
        return out + "]";
    }
    case Value::Kind::Object: {
        std::string out = "{";
        for (size_t i = 0; i < value.members.size(); ++i)
            out += (i > 0 ? ", " : "") + StringRepr(value.members[i].first) + ": " + Repr(value.members[i].second);
        return out + "}";
    }
    }
    return {};
}

// The strings of an "errors" or "warnings" list joined by commas, as ",".join() joins them.
inline std::string Joined(const Value &list) {
    std::string out;
    for (size_t i = 0; i < list.items.size(); ++i)
        out += (i > 0 ? "," : "") + Str(list.items[i]);
    return out;
}

inline bool Truthy(const Value *value) {
    if (value == nullptr)
        return false;
    switch (value->kind) {
    case Value::Kind::Null:
        return false;
    case Value::Kind::Bool:
        return value->flag;
    case Value::Kind::Int:
        return Repr(*value) != "0";
    case Value::Kind::Float:
        return value->number != 0;
    case Value::Kind::String:
        return !value->text.empty();
    case Value::Kind::Array:
        return !value->items.empty();
    case Value::Kind::Object:
        return !value->members.empty();
    }
    return false;
}

// The summary of the file of lines, read as tasklines.py reads it: a task's state is kept by its target, so a
// target that starts again is listed again with its latest name and values. A line that is not JSON fails the test.
inline std::string Summary(const std::filesystem::path &file) {
    std::vector<std::string> order;
    std::map<std::string, std::string> names, errors, warnings;
    std::map<std::string, std::vector<std::string>> extra;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        Value fire;
        if (!Parser(line).Parse(&fire)) {
            ADD_FAILURE() << "not a JSON line in " << file << ": " << line;
            return {};
        }
        const Value *sender = fire.Member("sender");
        const Value *target = fire.Member("target");
        const Value *notification = fire.Member("notification");
        if (sender == nullptr || Str(*sender) != "Task" || target == nullptr || notification == nullptr)
            continue;
        const Value empty{Value::Kind::Object};
        const Value *info = Truthy(fire.Member("info")) ? fire.Member("info") : &empty;
        const std::string key = Str(*target), what = Str(*notification);
        if (what == "Start") {
            order.push_back(key);
            const Value *name = info->Member("name");
            names[key] = name != nullptr ? Str(*name) : "";
            extra[key].clear();
        } else if (what == "Status" && extra.count(key) != 0) {
            for (const auto &[name, value] : info->members)
                if (name != "progress" && name != "status" && name != "errors" && name != "warnings" &&
                    name != "message")
                    extra[key].push_back(name + "=" + Str(value));
        } else if (what == "Complete") {
            if (const Value *list = info->Member("errors"); Truthy(list))
                errors[key] = "!" + Joined(*list);
            if (const Value *list = info->Member("warnings"); Truthy(list))
                warnings[key] = "?" + Joined(*list);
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
