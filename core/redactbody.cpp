// Bodies read by what they hold: a form, JSON, XML or text, each masked by the one rule for secret names; what none
// of these reads is shown by its size only.
#include "core/redactbody.h"

#include <algorithm>
#include <sstream>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/mime.h"
#include "core/output.h"
#include "core/redact.h"
#include "core/str.h"

namespace {

// Turns a request or response body into text fit for a log. Redact_Body picks a reader in a fixed
// order: the declared form type first, then the first non-blank byte for JSON or XML, then a test
// for binary bytes or a type that is not text, and last a form or plain text. Output_Body runs the
// same steps and then passes the result through Output_MaskBytes. Nothing is kept here between
// calls.
constexpr size_t npos = std::string_view::npos;

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

// ':' counts as part of a name, so a prefixed element such as "ns:password" is judged whole.
bool IsNameChar(char c) {
    return Str_IsAlphaChar(c) || Str_IsDigitChar(c) || c == '-' || c == '_' || c == '.' || c == ':';
}

// XML with the text of secret-named elements and the values of secret-named attributes masked; a tag's name and
// attribute names stay.
std::string RedactXml(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    size_t i = 0;
    while (i < xml.size()) {
        // A '<' followed by '/', '!' or '?' opens no element here, so closing tags and
        // declarations are copied byte by byte.
        if (xml[i] != '<' || i + 1 >= xml.size() || !IsNameChar(xml[i + 1])) {
            out += xml[i++];
            continue;
        }
        size_t end = i + 1;
        while (end < xml.size() && IsNameChar(xml[end]))
            ++end;
        const std::string_view element = xml.substr(i + 1, end - i - 1);
        out.append(xml.substr(i, end - i));
        // Attributes up to the tag's end: `name="value"` or `name='value'`.
        while (end < xml.size() && xml[end] != '>') {
            // Quoted values are consumed whole further down, so a '>' inside quotes does not end
            // the tag.
            if (!IsQuote(xml[end])) {
                out += xml[end++];
                continue;
            }
            const size_t close = xml.find(xml[end], end + 1);
            // The attribute's name is found by walking back through what was already written: for
            // `token = "x"` over the blanks and the '=' to the end of "token", then to its start.
            size_t nameEnd = out.size();
            while (nameEnd > 0 && (out[nameEnd - 1] == '=' || Str_IsSpaceChar(out[nameEnd - 1])))
                --nameEnd;
            size_t nameStart = nameEnd;
            while (nameStart > 0 && IsNameChar(out[nameStart - 1]))
                --nameStart;
            const bool secret = Redact_IsSecretName(std::string_view(out).substr(nameStart, nameEnd - nameStart));
            // A quote that never closes makes the rest of the text the value, so a cut-off secret
            // is masked to its end.
            const size_t valueEnd = close == npos ? xml.size() : close + 1;
            if (secret)
                out.append(1, xml[end]).append(REDACT_MASK).append(1, xml[end]);
            else
                out.append(xml.substr(end, valueEnd - end));
            end = valueEnd;
        }
        if (end < xml.size())
            out += xml[end++];
        // After "<token/>" the text belongs to the parent element, so it must not be masked as the
        // token's.
        const bool selfClosing = end >= 2 && xml[end - 2] == '/';
        i = end;
        if (!selfClosing && Redact_IsSecretName(element)) {
            const size_t next = std::min(xml.find('<', i), xml.size());
            // Mere indentation before a child element is no value: it is dropped without a mask.
            if (xml.substr(i, next - i).find_first_not_of(" \t\r\n") != npos)
                out += REDACT_MASK;
            i = next;
        }
    }
    return out;
}

std::string UnreadableBody(std::string_view body, const char *what) {
    return "[" + std::to_string(body.size()) + " bytes of " + what + "]";
}

} // namespace

std::string Redact_Body(std::string_view contentType, std::string_view body) {
    const std::string_view mime = Str_Trim(contentType.substr(0, contentType.find(';')));
    const size_t first = body.find_first_not_of(" \t\r\n");
    const char lead = first == npos ? '\0' : body[first];
    if (StringView_EqualNoCase(mime, "application/x-www-form-urlencoded"))
        return Redact_Form(body);
    if (lead == '{' || lead == '[') {
        Dictionary *parsed = Dictionary_Create();
        Json json{};
        Json_Init(&json, parsed, true);
        // The size line is set first, so a failed parse shows none of the raw text.
        std::string shown = UnreadableBody(body, "a JSON body that does not parse by itself");
        if (Json_ParseText(&json, body)) {
            Dictionary_Redact(parsed);
            std::ostringstream out;
            Json_WriteToOutputStream(out, &json);
            shown = out.str();
        }
        Dictionary_Release(&parsed);
        return shown;
    }
    if (lead == '<')
        return RedactXml(body);
    const bool binary = std::any_of(body.begin(), body.end(), [](char c) {
        // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative, and so as control
        // characters, where char is signed.
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
    });
    if (binary || (!mime.empty() && !Mime_IsText(mime)))
        return UnreadableBody(body, "a body that is not text");
    // A form sent without its type: one word of `name=value` pairs.
    if (body.find_first_of(" \t\r\n") == npos && body.find('=') != npos)
        return Redact_Form(body);
    return Redact_Text(body);
}

std::string Output_Body(std::string_view contentType, std::string_view body) {
    std::string shown = Redact_Body(contentType, body);
    Output_MaskBytes(shown);
    return shown;
}
