// Secrets kept out of what the system writes: one rule for secret names, applied to command lines, URLs, forms and
// free text (Dictionary_Redact applies it to documents), so that every log line, dump, status and event masks the same
// values.
#include "core/redact.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/check.h"
#include "core/output.h"
#include "core/str.h"

namespace {

constexpr size_t npos = std::string_view::npos;

std::atomic<const RedactUrlOps *> g_urlOps{nullptr};

bool IsSchemeChar(char c) {
    return Str_IsAlphaChar(c) || Str_IsDigitChar(c) || c == '+' || c == '-' || c == '.';
}

// Behind the scheme and its slashes when the text begins with a scheme that libcurl reads as one: letters, digits,
// '+', '-' or '.', then ':' and one to three '/' (a "\\" there is no scheme's: libcurl then reads the text as an
// authority from its first byte). 0 otherwise.
size_t AuthorityStart(std::string_view url) {
    size_t i = 0;
    while (i < url.size() && IsSchemeChar(url[i]))
        ++i;
    if (i == 0 || i + 1 >= url.size() || url[i] != ':' || url[i + 1] != '/')
        return 0;
    size_t start = i + 1;
    while (start < url.size() && start < i + 4 && url[start] == '/')
        ++start;
    return start;
}

// The user info as a connecting client reads it, in each form a URL is written: behind the scheme's slashes (one to
// three), or from the first byte without a scheme ("user:pw@host:port", as a proxy is set), up to the last '@'
// before the first '/', '?' or '#'. Serves programs without the web tier (and lines logged before it starts), so
// that the log writer masks the same credentials there.
std::string_view PlainUserInfo(std::string_view url) {
    const size_t start = AuthorityStart(url);
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.substr(0, end).rfind('@');
    return at == npos || at < start ? std::string_view() : url.substr(start, at - start);
}

int HexValue(char c) {
    if (Str_IsDigitChar(c))
        return c - '0';
    const char lower = Str_LowerChar(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string PlainDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

constexpr RedactUrlOps kPlainUrlOps = {PlainUserInfo, PlainDecode};

const RedactUrlOps &UrlOps() {
    const RedactUrlOps *ops = g_urlOps.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kPlainUrlOps;
}

// Words that make a name secret wherever they stand in it. "key" is judged apart: it stands in too many ordinary
// words ("keyboard", "keyword") to count anywhere.
constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret", "token", "auth", "cookie", "credential"};

bool IsLower(char c) {
    return c >= 'a' && c <= 'z';
}

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

// A "key" or "keys" that ends a word of the name: at its end, or before a separator or an upper-case letter.
bool HasKeyWord(std::string_view lowered, std::string_view name) {
    for (size_t at = lowered.find("key"); at != npos; at = lowered.find("key", at + 1)) {
        size_t behind = at + 3;
        if (behind < name.size() && name[behind] == 's')
            ++behind;
        if (behind >= name.size() || !IsLower(name[behind]))
            return true;
    }
    return false;
}

// Appends a value masked; a value in quotes keeps them.
void AppendMasked(std::string &out, std::string_view value) {
    if (value.empty())
        return; // nothing to hide
    if (IsQuote(value.front())) {
        // What follows the closing quote ("'value']") is no part of the value.
        const size_t close = value.find(value.front(), 1);
        out += value.front();
        out += REDACT_MASK;
        if (close != npos)
            out.append(value.substr(close));
        return;
    }
    out += REDACT_MASK;
}

// Where a URL begins in a word: at the word's start when it begins with a user and a password without a scheme
// ("jack:pw@host:9", and the "http:\\u:pw@h" libcurl reads that way), else at the scheme of its first "scheme:/"
// (libcurl reads one to three slashes); npos without one.
size_t UrlStartInWord(std::string_view word) {
    const std::string_view authority = word.substr(0, word.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != npos && authority.substr(0, at).find(':') != npos)
        return 0;
    for (size_t colon = word.find(":/"); colon != npos; colon = word.find(":/", colon + 1)) {
        size_t scheme = colon;
        while (scheme > 0 && IsSchemeChar(word[scheme - 1]))
            --scheme;
        if (scheme < colon)
            return scheme;
    }
    return npos;
}

// A word with the URL in it (from its scheme on, a user with a password, or a path with a query) redacted.
void AppendWithUrl(std::string &out, std::string_view word) {
    const size_t start = UrlStartInWord(word);
    if (start == npos) {
        out += word.find('?') == npos ? std::string(word) : Redact_Url(word);
        return;
    }
    out.append(word.substr(0, start));
    out += Redact_Url(word.substr(start));
}

// The end of the word that begins at `start`: the next blank outside quotes (an unclosed quote runs to the end).
size_t WordEnd(std::string_view text, size_t start) {
    size_t i = start;
    while (i < text.size() && !Str_IsSpaceChar(text[i])) {
        if (IsQuote(text[i])) {
            const size_t close = text.find(text[i], i + 1);
            i = close == npos ? text.size() : close + 1;
        } else {
            ++i;
        }
    }
    return i;
}

} // namespace

std::string_view Redact_OptionName(std::string_view word) {
    if (word.empty() || word[0] != '-')
        return {};
    word.remove_prefix(word.size() > 1 && word[1] == '-' ? 2 : 1);
    return word.substr(0, word.find('='));
}

bool Redact_IsSecretName(std::string_view name) {
    std::string lowered(name);
    for (char &c : lowered)
        c = Str_LowerChar(c);
    for (const std::string_view word : kSecretWords)
        if (lowered.find(word) != npos)
            return true;
    return HasKeyWord(lowered, name);
}

bool Redact_SetUrlOps(const RedactUrlOps *ops) {
    g_urlOps.store(ops, std::memory_order_release);
    return true;
}

std::string Redact_Url(std::string_view url, std::string_view mask) {
    std::string out;
    out.reserve(url.size());
    size_t rest = 0;
    const std::string_view user = UrlOps().getUserInfo(url);
    if (!user.empty()) {
        const auto at = static_cast<size_t>(user.data() - url.data());
        out.append(url.substr(0, at));
        const size_t colon = user.find(':');
        if (colon != npos) {
            out.append(user.substr(0, colon + 1));
            // Met once, masked in every later line, however the URL is then written.
            Output_AddSecret(user.substr(colon + 1));
        }
        out += mask;
        rest = at + user.size();
    }
    const size_t query = url.find_first_of("?#", rest);
    out.append(url.substr(rest, query == npos ? npos : query - rest));
    if (query != npos)
        out += Redact_Form(url.substr(query), mask);
    return out;
}

std::string Redact_Form(std::string_view pairs, std::string_view mask) {
    std::string out;
    out.reserve(pairs.size());
    size_t start = 0;
    while (start < pairs.size()) {
        const size_t end = std::min(pairs.find_first_of("?&#", start), pairs.size());
        const std::string_view field = pairs.substr(start, end - start);
        const size_t equals = field.find('=');
        if (equals != npos && (Redact_IsSecretName(field.substr(0, equals)) ||
                               Redact_IsSecretName(UrlOps().decode(field.substr(0, equals)))))
            out.append(field.substr(0, equals + 1)).append(mask);
        else
            out.append(field);
        if (end < pairs.size())
            out += pairs[end];
        start = end + 1;
    }
    return out;
}

namespace {

// One word of a text: `valueFollows` says that it is the value of a secret `--name value`, and is set when it is
// such a name itself.
void AppendWord(std::string &out, std::string_view word, bool &valueFollows) {
    if (word.size() > 1 && IsQuote(word.front()) && word.back() == word.front()) {
        out += word.front();
        AppendWord(out, word.substr(1, word.size() - 2), valueFollows);
        out += word.back();
        return;
    }
    // The value of a secret `--name value` is the next word, unless that is an option itself.
    if (valueFollows && !word.starts_with('-')) {
        valueFollows = false;
        AppendMasked(out, word);
        return;
    }
    const size_t equals = word.find('=');
    // A URL, or a path with a query, is read by the URL rule whatever '=' its query or path holds; so is a URL with
    // user info in any written form ("http:/u:pw@h/a=b"), an '=' at its very start included ("=u:p=w&x@h", whose
    // user is "=u" to libcurl).
    if (const size_t url = UrlStartInWord(word);
        std::min(word.find("://"), word.find('?')) < equals ||
        (url <= equals && url != npos && UrlOps().getUserInfo(word.substr(url)).data() != nullptr)) {
        AppendWithUrl(out, word);
        return;
    }
    // Form pairs joined by '&' ("user=demo&password=x") are judged pair by pair, whatever name holds the form.
    if (const size_t amp = word.find('&'); amp != npos && equals != npos) {
        bool none = false;
        AppendWord(out, word.substr(0, amp), none);
        out += '&';
        AppendWord(out, word.substr(amp + 1), none);
        valueFollows = false;
        return;
    }
    const std::string_view option = Redact_OptionName(word);
    valueFollows = equals == npos && !option.empty() && Redact_IsSecretName(option);
    if (equals == npos) {
        AppendWithUrl(out, word);
        return;
    }
    out.append(word.substr(0, equals + 1));
    if (Redact_IsSecretName(option.empty() ? word.substr(0, equals) : option))
        AppendMasked(out, word.substr(equals + 1));
    else
        AppendWithUrl(out, word.substr(equals + 1));
}

} // namespace

namespace {

// The request macros "{header:N,V}" and "{cookie:N,V}" carry a header's or a cookie's value, whatever its name: V
// (to the brace that closes the macro) masked.
std::string MaskRequestMacros(std::string_view text) {
    std::string out;
    size_t copied = 0;
    for (size_t open = text.find('{'); open != npos; open = text.find('{', open + 1)) {
        const std::string_view name = text.substr(open + 1, 7);
        if (!StringView_EqualNoCase(name, "header:") && !StringView_EqualNoCase(name, "cookie:"))
            continue;
        size_t close = open + 8;
        for (int depth = 1; close < text.size(); ++close) {
            depth += text[close] == '{' ? 1 : text[close] == '}' ? -1 : 0;
            if (depth == 0)
                break;
        }
        const size_t comma = text.find(',', open + 8);
        if (comma == npos || comma >= close)
            continue;
        out.append(text.substr(copied, comma + 1 - copied)).append(REDACT_MASK);
        copied = std::min(close, text.size());
        open = copied - 1;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace

std::string Redact_Text(std::string_view original) {
    std::string unmacroed;
    if (original.find('{') != npos)
        unmacroed = MaskRequestMacros(original);
    const std::string_view text = unmacroed.empty() ? original : std::string_view(unmacroed);
    std::string out;
    out.reserve(text.size());
    bool valueFollows = false;
    std::string_view previous;
    size_t i = 0;
    while (i < text.size()) {
        if (Str_IsSpaceChar(text[i])) {
            out += text[i++];
            continue;
        }
        const size_t end = WordEnd(text, i);
        const std::string_view word = text.substr(i, end - i);
        // A header line, "Authorization: Bearer ...": its value runs to the end of the line. A name holds no ':',
        // '/' or '@' (a URL that ends in ':' is read as one).
        if (word.size() > 1 && word.back() == ':' && word.find_first_of(":/@") == word.size() - 1 &&
            Redact_IsSecretName(word.substr(0, word.size() - 1))) {
            out.append(word);
            const size_t lineEnd = std::min(text.find_first_of("\r\n", end), text.size());
            if (text.find_first_not_of(" \t", end) < lineEnd)
                out.append(" ").append(REDACT_MASK);
            i = lineEnd;
            continue;
        }
        // "name = value", as a changed setting is shown: the '=' stands alone between its two words.
        if (word == "=") {
            out += word;
            valueFollows = Redact_IsSecretName(previous);
            i = end;
            continue;
        }
        AppendWord(out, word, valueFollows);
        previous = word;
        i = end;
    }
    return out;
}

namespace {

// A scalar that carries bytes a trace cannot read (a body handed over in base64): one unbroken run of the base64
// alphabet, long enough, with both letter cases and a digit or sign, as encoded bytes have and names, words and hex
// digests do not.
bool IsBase64Block(std::string_view text) {
    constexpr size_t kShortest = 16;
    if (text.size() < kShortest)
        return false;
    bool upper = false;
    bool lower = false;
    bool other = false;
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= 'a' && c <= 'z')
            lower = true;
        else if (Str_IsDigitChar(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_')
            other = true;
        else
            return false;
    }
    return upper && lower && other;
}

// Whether `path` names the element right after `previous` in the same list, as a reader that numbers the elements
// of a list writes their paths ("args\\3", then "args\\4").
bool IsNextElement(std::string_view previous, std::string_view path) {
    const size_t a = previous.find_last_of('\\'), b = path.find_last_of('\\');
    if (a == npos || b == npos || previous.substr(0, a) != path.substr(0, b))
        return false;
    const std::string_view first = previous.substr(a + 1), second = path.substr(b + 1);
    const auto number = [](std::string_view digits, unsigned long long &out) {
        out = 0;
        if (digits.empty() || digits.size() > 18)
            return false;
        for (const char c : digits) {
            if (!Str_IsDigitChar(c))
                return false;
            out = out * 10 + static_cast<unsigned>(c - '0');
        }
        return true;
    };
    unsigned long long x = 0, y = 0;
    return number(first, x) && number(second, y) && y == x + 1;
}

} // namespace

std::string Redact_PathValue(std::string_view path, std::string_view value, std::string &optionPath) {
    const bool follows = !optionPath.empty() && (optionPath == path || IsNextElement(optionPath, path));
    const std::string_view option = Redact_OptionName(value);
    if (!option.empty() && value.find('=') == npos && Redact_IsSecretName(option))
        optionPath.assign(path);
    else
        optionPath.clear();
    const size_t last = path.find_last_of('\\');
    const std::string_view name = last == npos ? path : path.substr(last + 1);
    if (follows || Redact_IsSecretName(path) || StringView_EqualNoCase(name, "value"))
        return REDACT_MASK;
    if (IsBase64Block(value))
        return "[" + std::to_string(value.size()) + " characters of base64]";
    return Redact_Text(value);
}
