// URL and header text from anywhere: completion, joins, merged queries, query reading, header blocks and ranges must
// neither crash nor read out of bounds, and a merged query must read back as exactly the pairs that went in.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "net/url.h"
#include "net/webget.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool Collect(void *user, int32_t, std::string_view name, std::string_view value) {
    static_cast<Pairs *>(user)->emplace_back(name, value);
    return true;
}

void CheckMergedQuery(std::string_view first, std::string_view second) {
    std::map<std::string, std::string> expected;
    Pairs read;
    URL_ParseQuery(first, &read, Collect);
    URL_ParseQuery(second, &read, Collect);
    for (const auto &[name, value] : read)
        expected[name] = value;
    std::string merged;
    URL_AppendMergedQuery(merged, first, second);
    Pairs back;
    URL_ParseQuery(merged, &back, Collect);
    if (back != Pairs(expected.begin(), expected.end()))
        abort();
}

void CheckRanges(std::string_view text) {
    int64_t start = 0, end = 0, total = 0;
    if (WebGet_ParseRange(text, &start, &end) && !(start < 0 ? end == -1 : (end == -1 || end >= start)))
        abort();
    if (WebGet_ParseContentRangeValue(text, &start, &end, &total) && start > end && end != -1)
        abort();
    WebGet_ParseContentRange(text, &start, &end);
}

void CheckHeaders(std::string_view block) {
    Dictionary *dict = Dictionary_Create();
    WebGet_ParseHeaders(block, dict, !block.empty() && (block[0] & 1));
    std::string written = WebGet_FormatHeaders(dict);
    Dictionary_Release(&dict);
    int32_t code = 0;
    WebGet_ParseStatusCode(WebGet_GetFirstLine(block), &code);
    WebGet_GetReasonPhrase(block);
    if (std::optional<std::string_view> value = WebGet_FindHeaderValue(block, "Content-Disposition"))
        WebGet_FindHeaderParameter(*value, "filename", ';');
    std::string_view rest = block;
    for (int n = 0; n < 64 && !rest.empty(); ++n)
        WebGet_NextHeaderParameter(&rest, &rest, ',');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input is split at its first NUL into two texts: a URL or block, and a relative reference or parameters.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    const std::string a = input.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    URL_Fix(a.c_str());
    URL_Join(a.c_str(), b);
    URL_MergeQuery(a.c_str(), b);
    URL_IsSameHost(a.c_str(), b.c_str());
    URL_IsSameDomain(a.c_str(), b.c_str());
    URL_IsLocalHost(a.c_str());
    URL_GetQueryValue(a.c_str(), "a");
    std::string parts = "urlWithoutFilename," + a;
    std::string value;
    URL_MacroProvider("urlParse", parts.data(), value);
    CheckMergedQuery(a, b);
    CheckRanges(a);
    CheckHeaders(input);
    return 0;
}
