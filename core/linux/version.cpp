// Version values of executables on Linux: the JSON object that the build stores in an executable's ".version.json"
// section, read without regard to the case of names, with the default module's values kept after first use.
#include "core/platform.h"

#include "core/check.h"
#include "core/elffile.h"
#include "core/pefile.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kSectionName = ".version.json";
// The section holds a handful of short values; anything larger is not ours.
constexpr uint64_t kMaxSectionSize = 1024 * 1024;
constexpr int kMaxJsonDepth = 64;

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ---------------------------------------------------------------------------------------------------------------
// A small JSON reader for the one flat object of the section: string values are kept, values of other kinds are
// read and passed over.

class JsonObjectReader {
public:
    explicit JsonObjectReader(std::string_view text) : text_(text) {}

    bool Read(VersionInfoValues *values) {
        SkipBlanks();
        if (!Take('{'))
            return false;
        SkipBlanks();
        if (Take('}'))
            return AtEnd();
        for (;;) {
            std::string name;
            SkipBlanks();
            if (!ReadString(&name))
                return false;
            SkipBlanks();
            if (!Take(':'))
                return false;
            SkipBlanks();
            if (Peek() == '"') {
                std::string value;
                if (!ReadString(&value))
                    return false;
                values->emplace(std::move(name), std::move(value)); // the first of two equal names wins
            } else if (!SkipValue(0)) {
                return false;
            }
            SkipBlanks();
            if (Take('}'))
                return AtEnd();
            if (!Take(','))
                return false;
        }
    }

private:
    char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    bool Take(char c) {
        if (Peek() != c || pos_ >= text_.size())
            return false;
        pos_++;
        return true;
    }

    void SkipBlanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            pos_++;
    }

    // The section may end in NUL padding.
    bool AtEnd() {
        SkipBlanks();
        while (pos_ < text_.size() && text_[pos_] == '\0')
            pos_++;
        return pos_ == text_.size();
    }

    bool ReadHex4(uint32_t *value) {
        if (text_.size() - pos_ < 4)
            return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        *value = v;
        return true;
    }

    static void AppendUtf8(std::string *out, uint32_t cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool ReadString(std::string *out) {
        if (!Take('"'))
            return false;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= text_.size())
                return false;
            char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out->push_back(e);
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
                uint32_t cp = 0;
                if (!ReadHex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!Take('\\') || !Take('u') || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool SkipLiteral(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool SkipNumber() {
        size_t start = pos_;
        Take('-');
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')
                pos_++;
            else
                break;
        }
        return pos_ > start && text_[pos_ - 1] >= '0' && text_[pos_ - 1] <= '9';
    }

    bool SkipValue(int depth) {
        if (depth > kMaxJsonDepth)
            return false;
        SkipBlanks();
        char c = Peek();
        if (c == '"') {
            std::string ignored;
            return ReadString(&ignored);
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            pos_++;
            SkipBlanks();
            if (Take(close))
                return true;
            for (;;) {
                if (c == '{') {
                    std::string ignored;
                    SkipBlanks();
                    if (!ReadString(&ignored))
                        return false;
                    SkipBlanks();
                    if (!Take(':'))
                        return false;
                }
                if (!SkipValue(depth + 1))
                    return false;
                SkipBlanks();
                if (Take(close))
                    return true;
                if (!Take(','))
                    return false;
            }
        }
        if (c == 't')
            return SkipLiteral("true");
        if (c == 'f')
            return SkipLiteral("false");
        if (c == 'n')
            return SkipLiteral("null");
        return SkipNumber();
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Paths and the default module

// Expands a leading "~" and makes the path absolute and canonical, without a trailing separator; '\' reads as '/'.
std::string CanonicalFilePath(const char *path) {
    std::string text(path);
    for (char &c : text) {
        if (c == '\\')
            c = '/';
    }
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/'))
        text = Platform_GetDirectory(DirectoryType_UserHome) + text.substr(1);
    else if (text.empty() || text[0] != '/')
        text = Platform_GetWorkingDirectory() + text;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= text.size()) {
        size_t slash = text.find('/', i);
        if (slash == std::string::npos)
            slash = text.size();
        std::string part = text.substr(i, slash - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string result;
    for (const std::string &part : parts)
        result += "/" + part;
    return result.empty() ? std::string("/") : result;
}

struct DefaultModule {
    std::mutex lock;
    bool pathSet = false;
    std::string path;
    bool loaded = false;
    VersionInfoValues values;
};

DefaultModule &Default() {
    static DefaultModule module;
    return module;
}

// The default module's path; the program's own executable until another one is named. Lock held.
const std::string &DefaultPathLocked(DefaultModule &module) {
    if (!module.pathSet) {
        module.path = Platform_GetModulePath(nullptr);
        module.pathSet = true;
    }
    return module.path;
}

std::optional<std::string> FindValue(const VersionInfoValues &values, const char *name) {
    auto found = values.find(std::string(name));
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

} // namespace

bool VersionInfoNameLess::operator()(const std::string &a, const std::string &b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        auto x = static_cast<unsigned char>(UpperAscii(a[i]));
        auto y = static_cast<unsigned char>(UpperAscii(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

VersionInfoValues VersionInfo_Load(const char *path) {
    CHECK_POINTER(path);
    VersionInfoValues values;
    if (PeFile_IsPe(path)) {
        PeFile_ReadVersionInfo(path, &values);
        return values;
    }
    std::string content;
    if (!ElfFile_ReadSection(path, kSectionName, kMaxSectionSize, &content))
        return values;
    if (!JsonObjectReader(content).Read(&values))
        values.clear();
    return values;
}

std::optional<std::string> VersionInfo_GetValue(const char *path, const char *name) {
    CHECK_POINTER(name);
    if (path == nullptr || path[0] == 0)
        return VersionInfo_GetOwnValue(name);
    std::string canonical = CanonicalFilePath(path);
    {
        DefaultModule &module = Default();
        std::lock_guard<std::mutex> guard(module.lock);
        if (canonical == DefaultPathLocked(module)) {
            if (!module.loaded) {
                module.values = VersionInfo_Load(module.path.c_str());
                module.loaded = true;
            }
            return FindValue(module.values, name);
        }
    }
    return FindValue(VersionInfo_Load(canonical.c_str()), name);
}

std::optional<std::string> VersionInfo_GetCommandLine(const char *path) {
    return VersionInfo_GetValue(path, "commandLine");
}
std::optional<std::string> VersionInfo_GetCompanyName(const char *path) {
    return VersionInfo_GetValue(path, "companyName");
}
std::optional<std::string> VersionInfo_GetProductName(const char *path) {
    return VersionInfo_GetValue(path, "productName");
}
std::optional<std::string> VersionInfo_GetProductVersion(const char *path) {
    return VersionInfo_GetValue(path, "productVersion");
}
std::optional<std::string> VersionInfo_GetFileVersion(const char *path) {
    return VersionInfo_GetValue(path, "fileVersion");
}
std::optional<std::string> VersionInfo_GetLegalNotice(const char *path) {
    return VersionInfo_GetValue(path, "legalCopyright");
}

std::optional<std::string> VersionInfo_GetOwnValue(const char *name) {
    CHECK_POINTER(name);
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    if (!module.loaded) {
        module.values = VersionInfo_Load(DefaultPathLocked(module).c_str());
        module.loaded = true;
    }
    return FindValue(module.values, name);
}

std::string VersionInfo_GetOwnModulePath() {
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    return DefaultPathLocked(module);
}

void VersionInfo_SetModulePath(const char *path) {
    CHECK_POINTER(path);
    std::string canonical = CanonicalFilePath(path);
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    if (module.pathSet && canonical == module.path)
        return;
    module.path = canonical;
    module.pathSet = true;
    module.values = VersionInfo_Load(canonical.c_str());
    module.loaded = true;
}
