// The query reader and evaluator, the value conversion and the "WMI" task.
#include "workflow/tasks/wmi.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasks/wmiprovider.h"
#include "workflow/tasktypedef.h"

namespace {

// Answers a small subset of WQL from the objects of a local provider and offers it as the "WMI"
// task. Wmi_Query cuts the text into tokens, parses them into a property list, a class name and a
// condition tree, then enumerates the class and tests each object against the tree. Objects that
// pass are converted into dictionary entries through Wmi_AddValue. The task's start function runs
// such a query, narrows the entries to the wanted keys and picks the "matched" or "notMatched"
// outcome. All queries share one time budget, kept in an atomic.
constexpr uint32_t kDefaultBudgetMs = 10000;
// A query turns the value into its deadline when the enumeration begins, so a change made during a
// query does not move that query's deadline.
std::atomic<uint32_t> gBudgetMs{kDefaultBudgetMs};

// ---- Values
// ----------------------------------------------------------------------------------------------------------

bool IsInteger(uint16_t type) {
    switch (type) {
    case WmiValue_I1:
    case WmiValue_UI1:
    case WmiValue_I2:
    case WmiValue_UI2:
    case WmiValue_I4:
    case WmiValue_UI4:
    case WmiValue_I8:
    case WmiValue_UI8:
        return true;
    default:
        return false;
    }
}

// The casts keep just the low bits that belong to the type's width, so higher bits of the field
// have no effect: 0x100000005 read as I4 is 5.
int64_t IntegerOf(const WmiValue &value) {
    switch (value.type) {
    case WmiValue_I1:
    case WmiValue_UI1:
        return static_cast<uint8_t>(value.bits);
    case WmiValue_I2:
    case WmiValue_UI2:
        return static_cast<int16_t>(value.bits);
    case WmiValue_I4:
    case WmiValue_UI4:
        return static_cast<int32_t>(value.bits);
    default:
        return static_cast<int64_t>(value.bits);
    }
}

// Rounding through float gives an R4 the value it really has in that width: 0.1 becomes about
// 0.100000001.
double RealOf(const WmiValue &value) {
    return value.type == WmiValue_R4 ? static_cast<double>(static_cast<float>(value.real)) : value.real;
}

// Adds a scalar keyed (name) or keyless (null name, a List element); false for a kind without an item.
bool AddScalar(Dictionary *dict, const char *name, const WmiValue &value) {
    // Integers go first because they share one conversion; the switch then deals only with the
    // remaining kinds.
    if (IsInteger(value.type))
        return Dictionary_AddInt64(dict, name, IntegerOf(value), nullptr);
    switch (value.type) {
    case WmiValue_Null:
        return Dictionary_AddNull(dict, name, nullptr);
    case WmiValue_R4:
    case WmiValue_R8:
        return Dictionary_AddFloat64(dict, name, RealOf(value), nullptr);
    case WmiValue_BStr:
        return Dictionary_AddString(dict, name, value.text.c_str(), nullptr);
    case WmiValue_Bool:
        return Dictionary_AddBoolean(dict, name, value.bits != 0, nullptr);
    default:
        return false;
    }
}

// ---- Reading a query
// -------------------------------------------------------------------------------------------------

enum class TokenKind { End, Word, Text, Number, Symbol };

// A default token has kind End, which is how the tokenizer marks the end of its list.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text; // the word, the unquoted text, the number's digits or the symbol
};

// Cuts the query into tokens; false on a character no token starts with or an unclosed text.
bool Tokenize(std::string_view query, std::vector<Token> *tokens, std::string *why) {
    // One token per turn, chosen by its first character. For example "Size>=-5" gives the word
    // "Size", the symbol ">=" and the number "-5".
    size_t i = 0;
    while (i < query.size()) {
        const char c = query[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            i++;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
            size_t end = i;
            while (end < query.size() &&
                   ((query[end] >= 'A' && query[end] <= 'Z') || (query[end] >= 'a' && query[end] <= 'z') ||
                    (query[end] >= '0' && query[end] <= '9') || query[end] == '_'))
                end++;
            tokens->push_back({TokenKind::Word, std::string(query.substr(i, end - i))});
            i = end;
        } else if ((c >= '0' && c <= '9') ||
                   (c == '-' && i + 1 < query.size() && query[i + 1] >= '0' && query[i + 1] <= '9')) {
            // Starts after the first character, which may be the minus sign. Dots are taken
            // freely, so "1.2.3" is one token here; NumberOf later finds that it is no number.
            size_t end = i + 1;
            while (end < query.size() && ((query[end] >= '0' && query[end] <= '9') || query[end] == '.'))
                end++;
            tokens->push_back({TokenKind::Number, std::string(query.substr(i, end - i))});
            i = end;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t end = i + 1;
            for (; end < query.size() && query[end] != c; end++) {
                // A backslash makes the next character literal, so a quote can stand inside the
                // text and "\\" gives a single backslash.
                if (query[end] == '\\' && end + 1 < query.size())
                    end++;
                text += query[end];
            }
            // The loop ran off the end without meeting the quote character that opened the text.
            if (end >= query.size()) {
                *why = "unclosed text";
                return false;
            }
            tokens->push_back({TokenKind::Text, text});
            i = end + 1;
        } else {
            // Tried before a single character is accepted, so "<=" is not cut into "<" and "=". A
            // "!" counts only as part of "!=".
            static constexpr std::string_view kTwo[] = {"<>", "!=", "<=", ">="};
            std::string symbol(1, c);
            for (std::string_view two : kTwo)
                if (query.substr(i, 2) == two)
                    symbol = std::string(two);
            if (symbol.size() == 1 && std::string_view("=<>(),*").find(c) == std::string_view::npos) {
                *why = std::string("unexpected character '") + c + "'";
                return false;
            }
            tokens->push_back({TokenKind::Symbol, symbol});
            i += symbol.size();
        }
    }
    // The closing End token lets the parser look at the current token without checking for the end
    // of the list.
    tokens->push_back({});
    return true;
}

enum class Op { Eq, Ne, Lt, Gt, Le, Ge, Like, NotLike, IsNull, IsNotNull, And, Or, Not };

// A node of the WHERE condition: a comparison of a property with a literal, or a junction of conditions.
struct Condition {
    // The operator decides which fields count: And and Or use both children, Not uses the left
    // one, and the others use the property, with the literal left empty for IsNull and IsNotNull.
    Op op = Op::Eq;
    std::string property;
    Token literal;
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
};

struct ParsedQuery {
    std::vector<std::string> properties; // empty: every property
    std::string className;
    std::unique_ptr<Condition> where;
};

// Recursive descent over the token list, one method per level: Or calls And, And calls Unary, and
// Unary calls Comparison or, for a parenthesis, Or again. A null condition or a false result means
// failure, and the reason is kept in why_. A parser serves one query, since its position never
// goes back.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool Parse(ParsedQuery *query) {
        if (!Keyword("SELECT"))
            return Fail("SELECT expected");
        if (!Symbol("*")) {
            do {
                // Reserved words are refused as names, so "SELECT FROM X" fails at the missing
                // property and does not take "FROM" for one.
                if (Peek().kind != TokenKind::Word || IsReserved(Peek().text))
                    return Fail("property name expected");
                query->properties.push_back(Next().text);
            } while (Symbol(","));
        }
        if (!Keyword("FROM"))
            return Fail("FROM expected");
        if (Peek().kind != TokenKind::Word || IsReserved(Peek().text))
            return Fail("class name expected");
        query->className = Next().text;
        if (Keyword("WHERE")) {
            query->where = Or();
            if (query->where == nullptr)
                return false;
        }
        // Whatever is left after a complete query is an error, such as a second condition without
        // AND or OR before it.
        if (Peek().kind != TokenKind::End)
            return Fail("unexpected '" + Peek().text + "'");
        return true;
    }
    const std::string &why() const { return why_; }

private:
    static bool IsReserved(const std::string &word) {
        static constexpr const char *kReserved[] = {"SELECT", "FROM", "WHERE", "AND",  "OR",   "NOT",
                                                    "LIKE",   "IS",   "NULL",  "TRUE", "FALSE"};
        for (const char *reserved : kReserved)
            if (Str_EqualNoCase(word.c_str(), reserved))
                return true;
        return false;
    }
    const Token &Peek() const { return tokens_[at_]; }
    // Does not move beyond the End token. Keyword and Symbol cannot match that token either, so
    // at_ stays a valid index.
    const Token &Next() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }
    // Consumes the word only when it matches, so callers can try one alternative after another. A
    // quoted 'FROM' has kind Text and is not taken for a keyword.
    bool Keyword(const char *word) {
        if (Peek().kind != TokenKind::Word || !Str_EqualNoCase(Peek().text.c_str(), word))
            return false;
        at_++;
        return true;
    }
    bool Symbol(const char *symbol) {
        if (Peek().kind != TokenKind::Symbol || Peek().text != symbol)
            return false;
        at_++;
        return true;
    }
    // The first reason wins: it comes from the innermost failure, and callers further out may fail
    // again with a vaguer one. The false return lets callers report and leave in one statement.
    bool Fail(const std::string &why) {
        if (why_.empty())
            why_ = why;
        return false;
    }
    std::unique_ptr<Condition> Junction(Op op, std::unique_ptr<Condition> left, std::unique_ptr<Condition> right) {
        // A side that failed to parse makes the whole junction null, which ends the caller's loop
        // and travels up to Parse.
        if (left == nullptr || right == nullptr)
            return nullptr;
        auto node = std::make_unique<Condition>();
        node->op = op;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }
    // The loosest level, so AND binds tighter: "a=1 OR b=2 AND c=3" becomes Or(a=1, And(b=2,
    // c=3)). Equal operators group from the left.
    std::unique_ptr<Condition> Or() {
        std::unique_ptr<Condition> left = And();
        while (left != nullptr && Keyword("OR"))
            left = Junction(Op::Or, std::move(left), And());
        return left;
    }
    std::unique_ptr<Condition> And() {
        std::unique_ptr<Condition> left = Unary();
        while (left != nullptr && Keyword("AND"))
            left = Junction(Op::And, std::move(left), Unary());
        return left;
    }
    std::unique_ptr<Condition> Unary() {
        // Limits how deep the parser recurses through NOT and parentheses. The innermost
        // comparison counts as a level too, so 63 NOTs before a comparison pass and 64 fail. The
        // count drops again on the way out, so conditions placed side by side do not add up.
        if (++depth_ > 64) {
            Fail("condition nested too deeply");
            return nullptr;
        }
        std::unique_ptr<Condition> node;
        if (Keyword("NOT")) {
            std::unique_ptr<Condition> inner = Unary();
            if (inner != nullptr) {
                node = std::make_unique<Condition>();
                node->op = Op::Not;
                node->left = std::move(inner);
            }
        } else if (Symbol("(")) {
            // Starts over at the loosest level, which is how parentheses override the precedence
            // of AND.
            node = Or();
            if (node != nullptr && !Symbol(")")) {
                Fail("')' expected");
                node.reset();
            }
        } else {
            node = Comparison();
        }
        depth_--;
        return node;
    }
    // TRUE, FALSE and NULL arrive as words, and a quoted 'TRUE' as text; the kind of the token
    // keeps the two apart for Evaluate.
    static bool IsLiteral(const Token &token) {
        return token.kind == TokenKind::Text || token.kind == TokenKind::Number ||
               (token.kind == TokenKind::Word &&
                (Str_EqualNoCase(token.text.c_str(), "TRUE") || Str_EqualNoCase(token.text.c_str(), "FALSE") ||
                 Str_EqualNoCase(token.text.c_str(), "NULL")));
    }
    // The comparison operator as read, turned around when the literal came first ("5 < Count"); false when none.
    bool Operator(bool turned, Op *op) {
        // Each row also holds the mirrored operator, so "5 < Count" is stored as Count > 5 and
        // Evaluate can rely on the property being on the left. Symbols are compared as whole
        // tokens, so the order of rows does not matter.
        static constexpr struct {
            const char *symbol;
            Op op;
            Op turned;
        } kOps[] = {{"=", Op::Eq, Op::Eq}, {"<>", Op::Ne, Op::Ne}, {"!=", Op::Ne, Op::Ne}, {"<", Op::Lt, Op::Gt},
                    {">", Op::Gt, Op::Lt}, {"<=", Op::Le, Op::Ge}, {">=", Op::Ge, Op::Le}};
        for (const auto &row : kOps)
            if (Symbol(row.symbol)) {
                *op = turned ? row.turned : row.op;
                return true;
            }
        return Fail("comparison expected");
    }
    bool PropertyName(std::string *name) {
        if (Peek().kind != TokenKind::Word || IsReserved(Peek().text))
            return Fail("property name expected");
        *name = Next().text;
        return true;
    }
    std::unique_ptr<Condition> Comparison() {
        auto node = std::make_unique<Condition>();
        // A literal in first place settles the form: an operator and a property name must follow,
        // and IS and LIKE are not available.
        if (IsLiteral(Peek())) {
            node->literal = Next();
            if (!Operator(true, &node->op) || !PropertyName(&node->property))
                return nullptr;
            return node;
        }
        if (!PropertyName(&node->property))
            return nullptr;
        if (Keyword("IS")) {
            // Taking the optional NOT here moves the position on, so NULL must be the next word in
            // either case.
            node->op = Keyword("NOT") ? Op::IsNotNull : Op::IsNull;
            if (!Keyword("NULL")) {
                Fail("NULL expected");
                return nullptr;
            }
            return node;
        }
        // This NOT stands after the property, as in "Name NOT LIKE 'a%'"; a NOT before a whole
        // condition was already taken by Unary.
        const bool negated = Keyword("NOT");
        if (negated || Keyword("LIKE")) {
            if (negated && !Keyword("LIKE")) {
                Fail("LIKE expected");
                return nullptr;
            }
            node->op = negated ? Op::NotLike : Op::Like;
            if (Peek().kind != TokenKind::Text) {
                Fail("pattern text expected");
                return nullptr;
            }
            node->literal = Next();
            return node;
        }
        if (!Operator(false, &node->op))
            return nullptr;
        if (!IsLiteral(Peek())) {
            Fail("value expected");
            return nullptr;
        }
        node->literal = Next();
        return node;
    }

    std::vector<Token> tokens_;
    size_t at_ = 0;
    int depth_ = 0;
    std::string why_;
};

// ---- Evaluating
// ------------------------------------------------------------------------------------------------------

const WmiValue *FindProperty(const WmiObject &object, const std::string &name) {
    // Names compare without regard to case and the first match wins. The pointer leads into the
    // object, so it is good only as long as the object is.
    for (const auto &[key, value] : object)
        if (Str_EqualNoCase(key.c_str(), name.c_str()))
            return &value;
    return nullptr;
}

std::optional<double> NumberOf(std::string_view text) {
    double number = 0;
    // The whole text has to be used up: "12" and "1.5" are numbers, while "12 MB" and "1.2.3" give
    // nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return number;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// One element of a LIKE pattern: '%' any run, '_' any one character, a set ("[abc]", "[a-z]", "[^abc]") or a literal.
struct LikeElement {
    // For a set, the view points into the pattern text, so an element must not outlive the pattern
    // it was cut from.
    char kind = 0; // '%', '_', '[' or 'c'
    char literal = 0;
    std::string_view set;
    bool negated = false;
};

bool MatchesElement(const LikeElement &element, char c) {
    c = Lower(c);
    switch (element.kind) {
    case '_':
        return true;
    case 'c':
        return Lower(element.literal) == c;
    default: {
        bool in = false;
        const std::string_view set = element.set;
        for (size_t i = 0; i < set.size(); i++) {
            // A dash forms a range only with a character on both sides; in "[a-]" it is an
            // ordinary member of the set.
            if (i + 2 < set.size() && set[i + 1] == '-') {
                in = in || (c >= Lower(set[i]) && c <= Lower(set[i + 2]));
                i += 2;
            } else {
                in = in || c == Lower(set[i]);
            }
        }
        // An empty set matches no character, and its negation "[^]" matches every one.
        return in != element.negated;
    }
    }
}

// LIKE without regard to case, in one pass over the pattern with the set of text positions reached so far, so that no
// pattern takes more than pattern length times text length steps.
bool Like(std::string_view text, std::string_view pattern) {
    std::vector<LikeElement> elements;
    for (size_t i = 0; i < pattern.size(); i++) {
        LikeElement element;
        // A "[" without a closing "]" is taken as an ordinary character.
        const size_t close = pattern[i] == '[' ? pattern.find(']', i + 1) : std::string_view::npos;
        if (pattern[i] == '%' || pattern[i] == '_') {
            element.kind = pattern[i];
        } else if (close != std::string_view::npos) {
            element.kind = '[';
            element.set = pattern.substr(i + 1, close - i - 1);
            element.negated = !element.set.empty() && element.set[0] == '^';
            if (element.negated)
                element.set.remove_prefix(1);
            i = close;
        } else {
            element.kind = 'c';
            element.literal = pattern[i];
        }
        elements.push_back(element);
    }
    // Entry i says whether the elements handled so far can match exactly the first i characters.
    // For text "abc" and pattern "a%", it starts as 1000, becomes 0100 after "a" and 0111 after
    // "%"; the last entry is set, so the text matches.
    std::vector<char> reached(text.size() + 1, 0);
    reached[0] = 1;
    for (const LikeElement &element : elements) {
        if (element.kind == '%') {
            // Ascending order lets a reached position spread to all the later ones, which is what
            // a run of any length means.
            for (size_t i = 1; i <= text.size(); i++)
                reached[i] = reached[i] || reached[i - 1];
            continue;
        }
        // A separate vector is needed because each of these elements takes exactly one character;
        // updating in place would let one element move on several times.
        std::vector<char> next(text.size() + 1, 0);
        for (size_t i = 0; i < text.size(); i++)
            next[i + 1] = reached[i] && MatchesElement(element, text[i]);
        reached.swap(next);
    }
    return reached[text.size()] != 0;
}

bool Compare(Op op, int order) {
    switch (op) {
    case Op::Eq:
        return order == 0;
    case Op::Ne:
        return order != 0;
    case Op::Lt:
        return order < 0;
    case Op::Gt:
        return order > 0;
    case Op::Le:
        return order <= 0;
    case Op::Ge:
        return order >= 0;
    default:
        return false;
    }
}

template <typename T> int Order(T a, T b) {
    // Gives -1, 0 or 1, the form Compare expects, matching the sign convention of the text
    // comparison.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Walks the tree, with junctions answering from their children and skipping the right side when
// the left one settles it. A comparison that cannot be made gives false, not an error, so a NOT
// around it gives true.
bool Evaluate(const Condition &node, const WmiObject &object) {
    switch (node.op) {
    case Op::And:
        return Evaluate(*node.left, object) && Evaluate(*node.right, object);
    case Op::Or:
        return Evaluate(*node.left, object) || Evaluate(*node.right, object);
    case Op::Not:
        return !Evaluate(*node.left, object);
    default:
        break;
    }
    const WmiValue *value = FindProperty(object, node.property);
    // A property that is absent, Null or Empty is treated alike, so IS NULL holds for all three.
    const bool isNull = value == nullptr || value->type == WmiValue_Null || value->type == WmiValue_Empty;
    if (node.op == Op::IsNull || node.op == Op::IsNotNull)
        return isNull == (node.op == Op::IsNull);
    // For a null or array value all remaining operators give false, the negative ones included: a
    // null Name satisfies neither "Name = 'x'" nor "Name <> 'x'".
    if (isNull || (value->type & WmiValue_Array) != 0)
        return false;
    const Token &literal = node.literal;
    // Comparing with NULL through an ordinary operator holds for no object; only IS NULL and IS
    // NOT NULL test for it.
    if (literal.kind == TokenKind::Word && Str_EqualNoCase(literal.text.c_str(), "NULL"))
        return false;
    if (node.op == Op::Like || node.op == Op::NotLike) {
        if (value->type != WmiValue_BStr)
            return false;
        // NOT LIKE is the inverse only for text values; for another type both forms have already
        // given false.
        return Like(value->text, literal.text) == (node.op == Op::Like);
    }
    if (literal.kind == TokenKind::Word) { // TRUE or FALSE
        const bool wanted = Str_EqualNoCase(literal.text.c_str(), "TRUE");
        if (value->type != WmiValue_Bool)
            return false;
        // False sorts before true, so "Enabled < TRUE" holds when the property is false.
        return Compare(node.op, Order(value->bits != 0, wanted));
    }
    // Numbers compare as numbers when both sides read as one (64-bit values are texts); texts without regard to case.
    std::optional<double> left;
    if (IsInteger(value->type))
        left = static_cast<double>(IntegerOf(*value));
    else if (value->type == WmiValue_R4 || value->type == WmiValue_R8)
        left = RealOf(*value);
    else if (value->type == WmiValue_Bool)
        left = value->bits != 0 ? 1.0 : 0.0;
    else if (value->type == WmiValue_BStr && literal.kind == TokenKind::Number)
        left = NumberOf(value->text);
    // A quoted literal is tried as a number as well, so an integer property can be compared with
    // '5'. A text property becomes a number only against an unquoted one: the text "10" is greater
    // than 9, but against '9' it is compared as text and comes first.
    const std::optional<double> right = NumberOf(literal.text);
    if (left && right)
        return Compare(node.op, Order(*left, *right));
    if (value->type != WmiValue_BStr)
        return false;
    return Compare(node.op, Str_CompareNoCase(value->text.c_str(), literal.text.c_str()));
}

// Whether every property the query names exists in the object (the objects of a class all have the same names).
bool NamesKnown(const ParsedQuery &query, const Condition *node, const WmiObject &object, std::string *unknown) {
    // A null node stands for the SELECT list; otherwise the call checks the condition tree.
    // Wmi_Query therefore calls this once for each part.
    if (node == nullptr) {
        for (const std::string &name : query.properties)
            if (FindProperty(object, name) == nullptr) {
                *unknown = name;
                return false;
            }
        return true;
    }
    if (node->op == Op::And || node->op == Op::Or)
        return NamesKnown(query, node->left.get(), object, unknown) &&
               NamesKnown(query, node->right.get(), object, unknown);
    if (node->op == Op::Not)
        return NamesKnown(query, node->left.get(), object, unknown);
    if (FindProperty(object, node->property) == nullptr) {
        *unknown = node->property;
        return false;
    }
    return true;
}

// An absent or empty name means the default namespace. Case and the direction of the slash do not
// matter, so "ROOT/CIMV2" is accepted.
bool IsLocalNamespace(const char *server) {
    if (server == nullptr || server[0] == '\0')
        return true;
    std::string name = Str_ToLowerCopy(server);
    for (char &c : name)
        if (c == '/')
            c = '\\';
    return name == "root\\cimv2";
}

// ---- The task
// --------------------------------------------------------------------------------------------------------

using WmiTask = PlainTaskHandler<WMITASK_CLASS_ID>;

// Runs the query and builds one result dictionary holding "items" and "itemCount". A query that
// fails does not record a task error by itself; it leaves matched false, which leads to
// "notMatched".
bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<WmiTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "query"))
        return false;
    const std::string query = Task_GetArgString(task, "query").value_or("");
    const std::string server = Task_GetArgString(task, "server").value_or("");
    Dictionary *result = Dictionary_Create();
    Dictionary *items = nullptr;
    // The list lives inside the result, so only the result is released at the end.
    Dictionary_AddList(result, "items", &items, nullptr);
    const bool queried = Wmi_Query(server.c_str(), query.c_str(), items);
    if (Task_IsVerbose(task)) {
        Task_Log(task, "Raw query results");
        Dictionary_Dump(result);
    }
    bool matched = false;
    if (queried) {
        Dictionary *keys = nullptr;
        Dictionary *keyList = nullptr;
        std::optional<std::string> key;
        // The "keys" list takes precedence over a single "key". It is merged into a dictionary of
        // its own, so expanding macros there works on that copy and not on the task's arguments.
        if (Dictionary_GetListByKey(Task_GetArgs(task), "keys", &keyList)) {
            keys = Dictionary_Create();
            Dictionary_Merge(keys, keyList, DictionaryMerge_Overwrite);
            Task_ExpandDictionary(task, keys);
        } else if ((key = Task_GetArgString(task, "key"))) {
            keys = Dictionary_Create();
            Dictionary_AddString(keys, nullptr, key->c_str(), nullptr);
        }
        DictionaryItem *item = nullptr;
        for (Dictionary_GetFirstItem(items, &item); item != nullptr; Dictionary_GetNextItem(items, item, &item)) {
            Dictionary *object = nullptr;
            if (!Dictionary_GetItemChild(items, item, &object))
                continue;
            if (keys != nullptr)
                Dictionary_RetainKeys(object, keys);
            // An object counts as a match only if something is left after narrowing it to the
            // keys. With keys naming a property that no object has, the items remain in the list
            // but the outcome is "notMatched".
            matched = matched || Dictionary_GetCount(object) > 0;
        }
        if (keys != nullptr)
            Dictionary_Release(&keys);
    }
    Dictionary_SetInt64ByKey(result, "itemCount", Dictionary_GetCount(items));
    if (Task_IsVerbose(task)) {
        Task_Log(task, "Query results");
        Dictionary_Dump(result);
    }
    // The status goes out before the outcome starts, so the outcome's actions run after the query
    // result has been reported.
    Task_UpdateStatus(task, result);
    Dictionary_Release(&result);
    // An own outcome runs only while no error is recorded, so with errors the task completes
    // directly.
    if (Task_GetErrorCount(task) != 0) {
        Task_Complete(task, nullptr);
        return true;
    }
    return TaskHandler_RunOutcome(task, matched ? "matched" : "notMatched");
}

} // namespace

bool Wmi_AddValue(Dictionary *object, const char *name, const WmiValue &value) {
    CHECK_POINTER(object);
    if ((value.type & WmiValue_Array) == 0)
        return AddScalar(object, name, value);
    // An array type is the element type with the array flag added; clearing the flag gives the
    // type its elements convert to.
    const uint16_t elementType = static_cast<uint16_t>(value.type & ~WmiValue_Array);
    // Decided before the list is created, so an array of an unsupported element type adds nothing
    // to the object, not even an empty list.
    const bool converts = IsInteger(elementType) || elementType == WmiValue_R4 || elementType == WmiValue_R8 ||
                          elementType == WmiValue_BStr || elementType == WmiValue_Bool;
    if (!converts)
        return false;
    Dictionary *list = nullptr;
    if (!Dictionary_AddList(object, name, &list, nullptr))
        return false;
    for (const WmiValue &element : value.elements) {
        if (element.type == elementType) {
            AddScalar(list, nullptr, element);
            continue;
        }
        // An element that carries another type is converted as the array's element type, by
        // relabelling a copy; its stored fields stay as they are.
        WmiValue typed = element;
        typed.type = elementType;
        AddScalar(list, nullptr, typed);
    }
    return true;
}

bool Wmi_SetTimeBudget(int32_t ms) {
    // A negative value brings back the default of 10000 ms. With 0 the deadline has already come
    // when the first object arrives.
    gBudgetMs.store(ms >= 0 ? static_cast<uint32_t>(ms) : kDefaultBudgetMs);
    return true;
}

// Appends one dictionary per passing object to the results and returns true when the query ran to
// its end. Entries added before a failure stay in the list, so a caller has to go by the return
// value and not by the number of entries.
bool Wmi_Query(const char *server, const char *query, Dictionary *results) {
    CHECK_POINTER(results);
    CHECK_POINTER(query);
    if (!IsLocalNamespace(server)) {
        LOG_ERROR("Wmi - Only this machine's namespace root\\cimv2 can be queried (%s)", server);
        return false;
    }
    std::vector<Token> tokens;
    std::string why;
    ParsedQuery parsed;
    if (!Tokenize(query, &tokens, &why)) {
        LOG_ERROR("Wmi - Query does not read: %s (%s)", why.c_str(), query);
        return false;
    }
    Parser parser(std::move(tokens));
    if (!parser.Parse(&parsed)) {
        LOG_ERROR("Wmi - Query does not read: %s (%s)", parser.why().c_str(), query);
        return false;
    }
    // The steady clock keeps the deadline independent of changes to the system time. Reading and
    // parsing the query are not counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gBudgetMs.load());
    bool overrun = false;
    bool unknownName = false;
    std::string unknown;
    const bool known = WmiProvider_Enumerate(parsed.className.c_str(), [&](const WmiObject &object) {
        if (std::chrono::steady_clock::now() >= deadline) {
            overrun = true;
            return false;
        }
        // Names are checked before the condition is evaluated, because Evaluate would treat a
        // misspelt property as null and quietly leave the object out.
        if (!NamesKnown(parsed, nullptr, object, &unknown) ||
            (parsed.where != nullptr && !NamesKnown(parsed, parsed.where.get(), object, &unknown))) {
            unknownName = true;
            return false;
        }
        if (parsed.where != nullptr && !Evaluate(*parsed.where, object))
            return true;
        Dictionary *entry = nullptr;
        Dictionary_AddDictionary(results, nullptr, &entry, nullptr);
        for (const auto &[name, value] : object) {
            // An empty property list stands for "*" and selects everything. Entries keep the
            // object's own spelling and order of names, not the query's.
            bool selected = parsed.properties.empty();
            for (const std::string &wanted : parsed.properties)
                selected = selected || Str_EqualNoCase(wanted.c_str(), name.c_str());
            if (selected)
                Wmi_AddValue(entry, name.c_str(), value);
        }
        return true;
    });
    // Checked first: for a class the provider does not know, the other flags have nothing to say.
    if (!known) {
        LOG_ERROR("Wmi - Unknown class %s (%s)", parsed.className.c_str(), query);
        return false;
    }
    if (unknownName) {
        LOG_ERROR("Wmi - Unknown property %s of %s (%s)", unknown.c_str(), parsed.className.c_str(), query);
        return false;
    }
    // The clock is read once more because the callback looks at it only when an object arrives;
    // time spent after the last object, or in a class without objects, shows up here.
    if (overrun || std::chrono::steady_clock::now() > deadline) {
        LOG_ERROR("Wmi - Query overran its time budget of %u ms (%s)", gBudgetMs.load(), query);
        return false;
    }
    return true;
}

void *WmiTask_Create(Task *task) {
    return TaskHandler_New<WmiTask>(task, OnStart);
}

void WmiTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"WMI", WmiTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
