// The writer every output passes: the secrets rule (core/redact) and the secrets the process has met are applied
// here once, then each line is escaped and bounded, and only then does a byte reach a stream.
#include "core/output.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/check.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/strformat.h"

namespace {

constexpr size_t npos = std::string_view::npos;
// Enough for every password, token and macro a run meets; later ones are still masked where the rule finds them.
constexpr size_t kMostSecrets = 512;

// The forms of every secret value the writer has been told of, longest first so that a form inside another is
// masked as part of the longer one.
struct SecretStore {
    std::shared_mutex lock;
    std::vector<std::string> values;
    std::vector<std::string> forms;
};

SecretStore &Secrets() {
    // Never destroyed: lines are written while statics are torn down.
    static SecretStore *store = new SecretStore;
    return *store;
}

std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (Str_IsAlphaChar(c) || Str_IsDigitChar(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string HexText(std::string_view text, const char *digits) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return out;
}

// The base64 characters that stand for the secret alone when it begins `offset` bytes into a group of three: the
// groups that also hold a byte before or after it are left out, as they depend on what surrounds it.
std::string Base64Inner(std::string_view secret, size_t offset) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t skip = offset == 0 ? 0 : 3 - offset;
    if (secret.size() < skip + 3)
        return {};
    const std::string_view whole = secret.substr(skip, (secret.size() - skip) / 3 * 3);
    std::string out;
    for (size_t i = 0; i + 2 < whole.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(whole[i]) << 16 | static_cast<unsigned char>(whole[i + 1]) << 8 |
                           static_cast<unsigned char>(whole[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 63];
    }
    return out;
}

// Each form of every known secret replaced by the mask, the same length when `keepLength` is set.
void MaskKnown(std::string &text, bool keepLength) {
    SecretStore &store = Secrets();
    std::shared_lock guard(store.lock);
    for (const std::string &form : store.forms) {
        for (size_t at = text.find(form); at != npos; at = text.find(form, at)) {
            if (keepLength) {
                std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), form.size(), '*');
                at += form.size();
            } else {
                text.replace(at, form.size(), REDACT_MASK);
                at += std::char_traits<char>::length(REDACT_MASK);
            }
        }
    }
}

bool IsControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

void AppendEscaped(std::string &out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!IsControl(c)) {
        out += static_cast<char>(c);
        return;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// One line, escaped and cut.
// Appends the line escaped and bounded; `beyond` counts bytes of the line that were cut before it came here.
void AppendBoundedLine(std::string &out, std::string_view line, size_t beyond = 0) {
    const size_t start = out.size();
    // Room for the note of what was left out.
    constexpr size_t kNoteRoom = 48;
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (out.size() - start + (IsControl(c) ? 4 : 1) > OUTPUT_TEXT_BOUND - kNoteRoom) {
            // The rest is written whole when it fits, escaped, into the room the note would take.
            size_t rest = 0;
            for (size_t k = i; k < line.size() && out.size() - start + rest <= OUTPUT_TEXT_BOUND; ++k)
                rest += IsControl(static_cast<unsigned char>(line[k])) ? 4 : 1;
            if (beyond == 0 && out.size() - start + rest <= OUTPUT_TEXT_BOUND) {
                for (; i < line.size(); ++i)
                    AppendEscaped(out, static_cast<unsigned char>(line[i]));
                return;
            }
            // Not in the middle of a UTF-8 sequence: its continuation bytes, then its lead byte, go with the rest.
            while (i > 0 && out.size() > start && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
                out.pop_back();
                --i;
            }
            if (i > 0 && out.size() > start && static_cast<unsigned char>(out.back()) >= 0xC0) {
                out.pop_back();
                --i;
            }
            out += "... [" + std::to_string(line.size() - i + beyond) + " bytes left out]";
            return;
        }
        AppendEscaped(out, c);
    }
    if (beyond != 0)
        out += "... [" + std::to_string(beyond) + " bytes left out]";
}

bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

// The passwords of the user infos in a word, however the URL is written: for each '@', the text back to the
// nearest slash, backslash or '=' holds the user and, behind a ':', the password (each ':' that follows may be the
// user's own, so each tail counts).
void AddUserInfoSecrets(std::string_view word) {
    for (size_t at = word.find('@'); at != npos; at = word.find('@', at + 1)) {
        size_t begin = at;
        while (begin > 0 && !IsSlash(word[begin - 1]) && word[begin - 1] != '=')
            --begin;
        std::string_view userInfo = word.substr(begin, at - begin);
        while (!userInfo.empty() && Str_IsSpaceChar(userInfo.back()))
            userInfo.remove_suffix(1);
        for (size_t colon = userInfo.find(':'); colon != npos; colon = userInfo.find(':', colon + 1))
            Output_AddSecret(userInfo.substr(colon + 1));
    }
}

// The values of secret-named fields of a query or form in a word ("token=...", "a=1&password=...").
void AddFieldSecrets(std::string_view word) {
    size_t start = 0;
    while (start < word.size()) {
        const size_t end = std::min(word.find_first_of("?&#;", start), word.size());
        const std::string_view field = word.substr(start, end - start);
        const size_t equals = field.find('=');
        if (equals != npos) {
            std::string_view name = field.substr(0, equals);
            name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
            if (Redact_IsSecretName(name))
                Output_AddSecret(field.substr(equals + 1));
        }
        start = end + 1;
    }
}

bool EndsUserInfo(char c) {
    return Str_IsSpaceChar(c) || IsSlash(c) || c == '=' || c == '"' || c == '\'' || c == '[' || c == '(' || c == '<' ||
           c == ',';
}

// A password before an '@' wherever the rule's reading of URLs does not find one (four slashes, a backslash after
// the scheme, no scheme at all, a blank before the '@'): the text from the first ':' of the user info up to the '@'
// masked and remembered.
void MaskUserInfos(std::string &text, std::string_view mask = REDACT_MASK) {
    for (size_t at = text.find('@'); at != npos; at = text.find('@', at + 1)) {
        size_t end = at;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
            --end;
        size_t begin = end;
        while (begin > 0 && !EndsUserInfo(text[begin - 1]))
            --begin;
        const size_t colon = text.find(':', begin);
        if (colon == npos || colon + 1 >= end)
            continue;
        const std::string_view password = std::string_view(text).substr(colon + 1, end - colon - 1);
        if (password == mask || password == REDACT_MASK)
            continue;
        Output_AddSecret(password);
        text.replace(colon + 1, end - colon - 1, mask);
        at = colon + 1 + mask.size() + (at - end);
    }
}

// The writer stands below every module that logs, the platform layer included: it writes through the fatal path's raw
// write rather than the file layer, which logs.
enum class Stream { Output, Error };

void WriteStream(Stream which, std::string_view text) {
    Debug_WriteStandardStream(which == Stream::Error, text.data(), text.size());
}

} // namespace

std::string Output_Bounded(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), OUTPUT_LINE_BOUND) + 16);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        AppendBoundedLine(out, text.substr(start, end == npos ? npos : end - start));
        if (end == npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string Output_Masked(std::string_view text) {
    std::string shown = Redact_Text(text);
    MaskUserInfos(shown);
    MaskKnown(shown, false);
    return shown;
}

// The count of a line's closing note "... [N bytes left out]", taken off the line; 0 (the line as it was) without one.
size_t TakeLeftOutNote(std::string_view *line) {
    constexpr std::string_view kOpen = "... [", kClose = " bytes left out]";
    if (!line->ends_with(kClose))
        return 0;
    const size_t open = line->rfind(kOpen);
    if (open == npos)
        return 0;
    const std::string_view digits = line->substr(open + kOpen.size(), line->size() - kClose.size() - open - kOpen.size());
    size_t count = 0;
    if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != npos)
        return 0;
    for (char c : digits)
        count = count * 10 + static_cast<size_t>(c - '0');
    line->remove_suffix(line->size() - open);
    return count;
}

std::string Output_Text(std::string_view text) {
    // A line far over the bound (a script's 8 MB error) is cut to what the bound keeps, with room for a secret that
    // begins inside it, before it is masked: the writer's cost follows the bound, not what the outside sent.
    // A line cut on its way here (by a helper process that cannot mask) brings the count of its note on.
    constexpr size_t kKept = OUTPUT_MASKED_KEPT;
    std::vector<size_t> beyond;
    std::string shortened;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == npos ? npos : end - start);
        const size_t cutBefore = line.size() > OUTPUT_TEXT_BOUND ? TakeLeftOutNote(&line) : 0;
        beyond.push_back(cutBefore + (line.size() > kKept ? line.size() - kKept : 0));
        shortened += line.substr(0, kKept);
        if (end == npos)
            break;
        shortened += '\n';
        start = end + 1;
    }
    if (shortened.size() == text.size())
        return Output_Bounded(Output_Masked(text));
    // Masks write no line feeds: the masked text has the lines of the shortened one.
    const std::string masked = Output_Masked(shortened);
    std::string out;
    size_t line = 0;
    for (size_t start = 0;; ++line) {
        const size_t end = masked.find('\n', start);
        AppendBoundedLine(out, std::string_view(masked).substr(start, end == npos ? npos : end - start),
                          line < beyond.size() ? beyond[line] : 0);
        if (end == npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string Output_Url(std::string_view url, std::string_view mask) {
    std::string shown = Redact_Url(url, mask);
    MaskUserInfos(shown, mask);
    MaskKnown(shown, false);
    return shown;
}

std::string Output_Form(std::string_view pairs, std::string_view mask) {
    std::string shown = Redact_Form(pairs, mask);
    MaskKnown(shown, false);
    return shown;
}

bool Output_SetUrlOps(const RedactUrlOps *ops) {
    return Redact_SetUrlOps(ops);
}

bool Output_IsSecretName(std::string_view name) {
    return Redact_IsSecretName(name);
}

std::string_view Output_OptionName(std::string_view word) {
    return Redact_OptionName(word);
}

std::string Output_PathValue(std::string_view path, std::string_view value, std::string &optionPath) {
    std::string shown = Redact_PathValue(path, value, optionPath);
    MaskKnown(shown, false);
    return shown;
}

bool Output_AddSecret(std::string_view value) {
    while (!value.empty() && Str_IsSpaceChar(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && Str_IsSpaceChar(value.back()))
        value.remove_suffix(1);
    if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    if (value.size() < OUTPUT_SHORTEST_SECRET || value.find(REDACT_MASK) != npos)
        return true;
    SecretStore &store = Secrets();
    {
        std::shared_lock guard(store.lock);
        if (std::find(store.values.begin(), store.values.end(), value) != store.values.end())
            return true;
    }
    std::vector<std::string> forms = {std::string(value), PercentEncoded(value), HexText(value, "0123456789abcdef"),
                                      HexText(value, "0123456789ABCDEF")};
    for (size_t offset = 0; offset < 3; ++offset)
        forms.push_back(Base64Inner(value, offset));
    std::unique_lock guard(store.lock);
    if (store.values.size() >= kMostSecrets ||
        std::find(store.values.begin(), store.values.end(), value) != store.values.end())
        return true;
    store.values.emplace_back(value);
    for (std::string &form : forms)
        if (form.size() >= OUTPUT_SHORTEST_SECRET &&
            std::find(store.forms.begin(), store.forms.end(), form) == store.forms.end())
            store.forms.push_back(std::move(form));
    std::stable_sort(store.forms.begin(), store.forms.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return true;
}

bool Output_AddSecretsOfArguments(int count, const char *const *arguments) {
    bool valueFollows = false;
    for (int i = 0; i < count; ++i) {
        if (arguments == nullptr || arguments[i] == nullptr)
            continue;
        const std::string_view word = arguments[i];
        if (valueFollows && !word.starts_with('-'))
            Output_AddSecret(word);
        const std::string_view option = Redact_OptionName(word);
        valueFollows = !option.empty() && word.find('=') == npos && Redact_IsSecretName(option);
        AddUserInfoSecrets(word);
        AddFieldSecrets(word);
    }
    return true;
}

bool Output_MaskBytes(std::string &bytes) {
    MaskKnown(bytes, true);
    return true;
}

bool Output_ErrorText(std::string_view text) {
    std::string shown = Output_Text(text);
    if (shown.empty() || shown.back() != '\n')
        shown += '\n';
    WriteStream(Stream::Error, shown);
    return true;
}

bool Output_ErrorV(const char *format, va_list args) {
    std::string text;
    Str_FormatAppendV(text, format, args);
    return Output_ErrorText(text);
}

bool Output_Error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Output_ErrorV(format, args);
    va_end(args);
    return true;
}

bool Output_MessageText(std::string_view text) {
    WriteStream(Stream::Output, Output_Text(text));
    return true;
}

bool Output_Message(const char *format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    Str_FormatAppendV(text, format, args);
    va_end(args);
    return Output_MessageText(text);
}

bool Output_Progress(std::string_view text, bool last) {
    // The terminal's own controls are ours to write; the text's are escaped like any other.
    std::string line = "\r" + Output_Text(text) + "\x1b[K";
    if (last)
        line += '\n';
    WriteStream(Stream::Error, line);
    return true;
}

bool Output_Payload(const void *data, size_t size) {
    return Debug_WriteStandardStream(false, data, size);
}
