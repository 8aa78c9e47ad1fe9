// The process's command line: its text, the argument store cut from it, and the tokenizer behind every option
// look-up. Tokens are kept as cut; quotes come off only when a value is looked up.
#include "core/cmdline.h"

#include "core/check.h"
#include "core/output.h"
#include "core/str.h"
#include "core/thread.h"

#include <cstring>
#include <memory>

namespace {

// Counting stops here, so a text yields at most this many tokens.
constexpr int kMaxTokens = 10001;

// The argument store: owned tokens and, while there are any, their texts followed by a null end marker.
struct ArgumentStore {
    std::vector<std::string> tokens;
    std::vector<const char *> list;

    void Rebuild() {
        list.clear();
        if (tokens.empty())
            return;
        for (const std::string &token : tokens)
            list.push_back(token.c_str());
        list.push_back(nullptr);
    }
};

std::string g_text;
std::unique_ptr<ArgumentStore> g_args;

// Control characters and the blank separate tokens; bytes of non-ASCII characters belong to the token they are in.
bool IsSeparator(char c) {
    return static_cast<unsigned char>(c) < 0x21;
}

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

// Walks a text token by token as the command line is cut: plain tokens end at a separator, a quote at the start
// encloses a whole token (the quotes are not part of it), a quote right behind '=' encloses a value (the quotes
// stay), and inside quotes a backslash keeps the next byte from closing.
class Tokenizer {
public:
    explicit Tokenizer(const char *text) : m_next(text) {}

    bool Next(const char **start, const char **end) {
        enum class State { Between, Plain, AfterEquals, Quoted, QuotedValue };
        State state = State::Between;
        bool escape = false;
        char closing = 0;
        const char *tokenStart = m_next;
        const char *p = m_next;
        m_quote = nullptr;
        for (; *p != '\0'; ++p) {
            const char c = *p;
            switch (state) {
            case State::Between:
                if (IsSeparator(c))
                    continue;
                if (IsQuote(c)) {
                    tokenStart = p + 1;
                    closing = c;
                    m_quote = p;
                    state = State::Quoted;
                } else {
                    tokenStart = p;
                    state = State::Plain;
                }
                continue;
            case State::Plain:
                if (IsSeparator(c))
                    return Complete(tokenStart, p, p + 1, start, end);
                if (c == '=')
                    state = State::AfterEquals;
                continue;
            case State::AfterEquals:
                if (IsQuote(c)) {
                    closing = c;
                    m_quote = p;
                    state = State::QuotedValue;
                } else if (IsSeparator(c)) {
                    return Complete(tokenStart, p, p + 1, start, end);
                } else {
                    state = State::Plain;
                }
                continue;
            case State::Quoted:
            case State::QuotedValue:
                if (escape) {
                    escape = false;
                } else if (c == closing) {
                    return Complete(tokenStart, state == State::Quoted ? p : p + 1, p + 1, start, end);
                } else if (c == '\\') {
                    escape = true;
                }
                continue;
            }
        }
        m_next = p;
        if (state == State::Between)
            return false;
        *start = tokenStart;
        *end = p;
        return true;
    }

    // The opening quote of the last token: the byte before a whole-quoted token, the one behind the '=' of a quoted
    // value; null for a token without quotes.
    const char *Quote() const { return m_quote; }

private:
    bool Complete(const char *tokenStart, const char *tokenEnd, const char *next, const char **start,
                  const char **end) {
        *start = tokenStart;
        *end = tokenEnd;
        m_next = next;
        return true;
    }

    const char *m_next;
    const char *m_quote = nullptr;
};

const char *TextOrProcess(const char *text) {
    return text != nullptr ? text : g_text.c_str();
}

std::string Unquoted(const char *start, const char *end) {
    std::string value(start, end);
    value.resize(CmdLine_Unquote(value.data()));
    return value;
}

// The argument a token stands for: a whole-quoted token without its quotes and a quoted value without the value's
// quotes, each read as the value look-ups read it (in double quotes the escapes resolved); any other token as cut.
std::string ArgumentOf(const Tokenizer &tokenizer, const char *start, const char *end) {
    const char *quote = tokenizer.Quote();
    if (quote == nullptr)
        return std::string(start, end);
    if (quote + 1 == start) // whole-quoted: closed when the quote's partner ends it
        return *end == *quote ? Unquoted(quote, end + 1) : std::string(start, end);
    return std::string(start, quote) + Unquoted(quote, end);
}

// What the reader makes of each token of the text, in order, as many as counting allows.
template <typename Reader> std::vector<std::string> EachToken(const char *text, Reader read) {
    std::vector<std::string> items;
    Tokenizer tokenizer(text);
    const char *start = nullptr;
    const char *end = nullptr;
    while (static_cast<int>(items.size()) < kMaxTokens && tokenizer.Next(&start, &end))
        items.push_back(read(tokenizer, start, end));
    return items;
}

// The value behind "--name=" when the token is an occurrence of the option.
bool MatchOptionValue(const char *start, const char *end, std::string_view name, const char **value) {
    const size_t length = static_cast<size_t>(end - start);
    if (length < name.size() + 3 || start[0] != '-' || start[1] != '-')
        return false;
    if (memcmp(start + 2, name.data(), name.size()) != 0 || start[2 + name.size()] != '=')
        return false;
    *value = start + 3 + name.size();
    return true;
}

// True when the text, followed by a blank and whatever comes next, is cut into exactly one token that stands for the
// argument.
bool CutsTo(const std::string &text, std::string_view argument) {
    const std::string probe = text + ' ';
    Tokenizer tokenizer(probe.c_str());
    const char *start = nullptr;
    const char *end = nullptr;
    if (!tokenizer.Next(&start, &end) || ArgumentOf(tokenizer, start, end) != argument)
        return false;
    return !tokenizer.Next(&start, &end);
}

// The text in double quotes with '"' and '\' escaped, which CmdLine_Unquote turns back into the text.
std::string Escaped(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The text of one argument that reads back as the argument, followed by any other: as it stands where it does, an
// option's value in escaped double quotes where it does not (the value look-ups remove them again, also in the
// process's store, where a whole-quoted option would be cut again at its first blank), any other argument quoted
// whole (CmdLine_QuoteToken).
std::string QuoteArgument(const std::string &argument) {
    const size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos && equals > 2) {
        const std::string name = argument.substr(0, equals + 1);
        if (CutsTo(name, name)) {
            const std::string_view value = std::string_view(argument).substr(equals + 1);
            if (CutsTo(argument, argument) && Unquoted(value.data(), value.data() + value.size()) == value)
                return argument;
            return name + Escaped(value);
        }
    }
    if (!argument.empty() && CutsTo(argument, argument))
        return argument;
    return CmdLine_QuoteToken(argument);
}

} // namespace

std::string CmdLine_QuoteToken(std::string_view item) {
    for (const char quote : {'"', '\''}) {
        std::string quoted = quote + std::string(item) + quote;
        if (CutsTo(quoted, item))
            return quoted;
    }
    return Escaped(item);
}

std::string CmdLine_FromArguments(int argc, const char *const *argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        CHECK_POINTER(argv[i]);
        if (i > 0)
            text += ' ';
        text += QuoteArgument(argv[i]);
    }
    return text;
}

bool CmdLine_Initialize(const char *text) {
    CHECK_ASSERT(!g_args, "Command line already initialized");
    CHECK_POINTER(text);
    g_text = text;
    g_args = std::make_unique<ArgumentStore>();
    g_args->tokens = CmdLine_Split(text);
    g_args->Rebuild();
    // Whatever the program later writes, no secret it was given is shown in any form.
    if (!g_args->list.empty())
        Output_AddSecretsOfArguments(static_cast<int>(g_args->tokens.size()), g_args->list.data());
    return true;
}

bool CmdLine_Uninitialize() {
    CHECK_ASSERT(g_args, "Command line not initialized");
    g_args.reset();
    return true;
}

const char *CmdLine_GetText() {
    return g_text.c_str();
}

const char *const *CmdLine_GetArguments(int *count) {
    CHECK_POINTER(count);
    *count = 0;
    if (!g_args || g_args->tokens.empty())
        return nullptr;
    *count = static_cast<int>(g_args->tokens.size()) - 1;
    return g_args->list.data() + 1;
}

const char *const *CmdLine_GetArgumentList(int *count) {
    CHECK_POINTER(count);
    *count = 0;
    if (!g_args || g_args->tokens.empty())
        return nullptr;
    *count = static_cast<int>(g_args->tokens.size());
    return g_args->list.data();
}

bool CmdLine_Append(const char *text) {
    CHECK_POINTER(text);
    THREAD_CHECK_MAIN();
    CmdLine_AppendTokens(text);
    if (!g_text.empty() && g_text.back() != ' ')
        g_text += ' ';
    g_text += text;
    return true;
}

bool CmdLine_AppendTokens(const char *text) {
    THREAD_CHECK_MAIN();
    std::vector<std::string> tokens = CmdLine_Split(text);
    if (tokens.empty() || !g_args)
        return true;
    for (std::string &token : tokens)
        g_args->tokens.push_back(std::move(token));
    g_args->Rebuild();
    return true;
}

std::vector<std::string> CmdLine_Split(const char *text) {
    CHECK_POINTER(text);
    return EachToken(text,
                     [](const Tokenizer &, const char *start, const char *end) { return std::string(start, end); });
}

std::vector<std::string> CmdLine_SplitArguments(const char *text) {
    CHECK_POINTER(text);
    return EachToken(text, ArgumentOf);
}

int CmdLine_CountTokens(const char *text) {
    int count = 0;
    CmdLine_NextToken(text, kMaxTokens - 1, &count, nullptr, nullptr);
    return count;
}

bool CmdLine_NextToken(const char *text, int index, int *count, const char **start, const char **end) {
    text = TextOrProcess(text);
    Tokenizer tokenizer(text);
    const char *tokenStart = nullptr;
    const char *tokenEnd = nullptr;
    int seen = 0;
    bool found = false;
    while (index >= 0 && seen <= index && tokenizer.Next(&tokenStart, &tokenEnd)) {
        if (seen++ == index)
            found = true;
    }
    if (count != nullptr)
        *count = seen;
    if (!found)
        return false;
    if (start != nullptr)
        *start = tokenStart;
    if (end != nullptr)
        *end = tokenEnd;
    return true;
}

std::optional<std::string> CmdLine_GetArgument(const char *text, int index) {
    if (text == nullptr || text == g_text.c_str()) {
        if (!g_args || index < 0 || index >= static_cast<int>(g_args->tokens.size()))
            return std::nullopt;
        return g_args->tokens[static_cast<size_t>(index)];
    }
    const char *start = nullptr;
    const char *end = nullptr;
    if (!CmdLine_NextToken(text, index, nullptr, &start, &end))
        return std::nullopt;
    return Unquoted(start, end);
}

std::optional<std::string> CmdLine_GetOptionValue(const char *text, std::string_view name, int n) {
    const char *start = nullptr;
    const char *end = nullptr;
    const char *value = nullptr;
    int occurrence = 0;
    if (text == nullptr) {
        if (!g_args)
            return std::nullopt;
        // Each stored token is cut again and only its first token counts: a whole-quoted token that holds blanks
        // gives its first word, as it would on any later parse of the same text.
        for (const std::string &token : g_args->tokens) {
            if (!CmdLine_NextToken(token.c_str(), 0, nullptr, &start, &end))
                continue;
            if (MatchOptionValue(start, end, name, &value) && occurrence++ == n)
                return Unquoted(value, end);
        }
        return std::nullopt;
    }
    Tokenizer tokenizer(text);
    int tokens = 0;
    while (tokens++ < kMaxTokens && tokenizer.Next(&start, &end)) {
        if (MatchOptionValue(start, end, name, &value) && occurrence++ == n)
            return Unquoted(value, end);
    }
    return std::nullopt;
}

bool CmdLine_HasOption(const char *text, std::string_view name) {
    Tokenizer tokenizer(TextOrProcess(text));
    const char *start = nullptr;
    const char *end = nullptr;
    int tokens = 0;
    while (tokens++ < kMaxTokens && tokenizer.Next(&start, &end)) {
        const size_t length = static_cast<size_t>(end - start);
        if (length < name.size() + 2 || start[0] != '-' || start[1] != '-')
            continue;
        if (memcmp(start + 2, name.data(), name.size()) != 0)
            continue;
        if (length == name.size() + 2)
            return true;
        const char next = start[2 + name.size()];
        if (next == '=' || next == ' ')
            return true;
    }
    return false;
}

std::string CmdLine_ParseOptionName(const char *token) {
    CHECK_POINTER(token);
    if (strlen(token) < 3 || token[0] != '-' || token[1] != '-')
        return std::string();
    const char *name = token + 2;
    return std::string(name, strcspn(name, " ="));
}

bool CmdLine_SplitOption(std::string_view token, const char **valueStart) {
    CHECK_POINTER(valueStart);
    *valueStart = nullptr;
    size_t skip = token.size() >= 2 && token[0] == '-' && token[1] == '-' ? 2 : 0;
    const size_t equals = token.find('=', skip);
    if (equals == std::string_view::npos)
        return false;
    *valueStart = token.data() + equals + 1;
    return true;
}

std::string CmdLine_ParseOptionValue(const char *token) {
    CHECK_POINTER(token);
    const char *value = nullptr;
    if (!CmdLine_SplitOption(token, &value))
        return std::string();
    return Unquoted(value, value + strlen(value));
}

size_t CmdLine_Unquote(char *text) {
    CHECK_POINTER(text);
    size_t length = strlen(text);
    if (length == 0)
        return 0;
    const bool doubleQuoted = text[0] == '"';
    if (length >= 2 && IsQuote(text[0]) && text[length - 1] == text[0]) {
        memmove(text, text + 1, length - 2);
        length -= 2;
        text[length] = '\0';
    }
    if (!doubleQuoted)
        return length;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\\' && i + 1 < length && strchr("\"$\\`", text[i + 1]) != nullptr)
            ++i;
        text[out++] = text[i];
    }
    text[out] = '\0';
    return out;
}
