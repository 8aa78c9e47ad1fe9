// Property lists for a Dictionary: the facade that tells the two encodings apart by their first bytes, hands the
// stream to the XML or the binary reader, and sets values by key path.
#include "core/plist.h"

#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/plist_binary.h"
#include "core/plist_xml.h"
#include "core/strformat.h"

namespace {

// All six bytes, the closing 0x20 included, must match at the head of the stream for
// Plist_ParseStream to choose the XML reader.
constexpr uint8_t kXmlStart[6] = {0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20};

// The pointer is checked first because the tag check reads through it. The result is the same
// pointer, so a caller can check and use it in one expression.
Plist *Checked(Plist *plist) {
    CHECK_POINTER(plist);
    CHECK_TAG(plist, PLIST_TAG, plist->tag);
    return plist;
}

// Takes a va_list so that DumpLine and Plist_PrintCallback can share it. The finished line goes to
// the log as an argument of "{}", so braces inside the text are not read as format fields.
void PrintLineV(Plist *plist, const char *format, va_list args) {
    std::string line;
    Str_FormatV(format, line, args);
    ObjectLog_Print(&plist->log, LOG_LEVEL_DEBUG, 0, "{}", line);
}

// Has the shape of a Dictionary print callback. The user pointer must be the Plist that
// Plist_ParseStream registers along with it.
void DumpLine(void *user, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PrintLineV(static_cast<Plist *>(user), format, args);
    va_end(args);
}

// Looks the path up in the unwrapped Dictionary: the item found, or null when the path names none.
DictionaryItem *Find(Plist *plist, const char *path, Dictionary **owner) {
    DictionaryItem *item = nullptr;
    // The owner comes back beside the item because the item setters need the Dictionary that goes
    // with the item, which for a nested path need not be the root.
    if (!Dictionary_FindItemByPath(Dictionary_Unwrap(plist->dictionary), path, owner, &item))
        return nullptr;
    return item;
}

// Sets the value of the item the path names where it stands, or through the Dictionary's path setter when no item
// has that path yet; false without a Dictionary.
template <typename SetItem, typename SetNew>
bool SetByPath(Plist *plist, const char *path, SetItem setItem, SetNew setNew) {
    // Both callables run before this returns, so the setters below can capture their arguments by
    // reference. setItem gets the owner and the item found, setNew gets the unwrapped root.
    Checked(plist);
    CHECK_POINTER(path);
    if (plist->dictionary == nullptr)
        return false;
    Dictionary *owner = nullptr;
    if (DictionaryItem *item = Find(plist, path, &owner))
        return setItem(owner, item);
    return setNew(Dictionary_Unwrap(plist->dictionary));
}

} // namespace

Plist *Plist_Init(Plist *plist, Dictionary *dictionary) {
    CHECK_POINTER(plist);
    *plist = Plist{};
    // The tag is set after the whole record is reset, otherwise the reset would wipe it and each
    // later Checked call would fail.
    plist->tag = PLIST_TAG;
    ObjectLog_Init(&plist->log, "Plist", nullptr);
    // Only the pointer is kept, so the Dictionary must outlive the plist. Null is accepted here
    // and turned down later by the parse, load and set calls.
    plist->dictionary = dictionary;
    return plist;
}

bool Plist_ParseStream(Plist *plist, Stream *stream) {
    Checked(plist);
    CHECK_POINTER(stream);
    if (plist->dictionary == nullptr)
        return false;
    // This test runs before the format is known, so a binary list too gets through only when the
    // detector answers UTF-8.
    const int32_t encoding = Stream_DetectTextEncoding(stream);
    if (encoding != TextEncoding_Utf8) {
        ObjectLog_Print(&plist->log, LOG_LEVEL_ERROR, 0, "Unsupported text encoding ({})", encoding);
        return false;
    }
    uint8_t head[sizeof(kXmlStart)] = {};
    int32_t count = 0;
    // Peeking leaves the position alone. Without it the head is read and the stream sought back to
    // where it stood, because the chosen reader must see these bytes again; a stream that can do
    // neither fails here.
    if (Stream_CanPeek(stream)) {
        Stream_Peek(stream, head, sizeof(head), &count);
    } else {
        int64_t start = 0;
        Stream_Tell(stream, &start);
        count = Stream_Read(stream, head, sizeof(head));
        if (!Stream_Seek(stream, start, STREAM_SEEK_SET)) {
            ObjectLog_Print(&plist->log, LOG_LEVEL_ERROR, 0, "Invalid stream [LE:{}]", Stream_GetError(stream));
            return false;
        }
    }
    bool ok;
    // A stream shorter than six bytes or with another start goes to the binary reader, which
    // checks its own header and logs the error if that does not match either.
    if (count == (int32_t)sizeof(kXmlStart) && memcmp(head, kXmlStart, sizeof(kXmlStart)) == 0) {
        PlistXML reader;
        PlistXML_Init(&reader, &plist->log, plist->dictionary);
        ok = PlistXML_Parse(&reader, stream);
    } else {
        PlistBinary reader;
        PlistBinary_Init(&reader, &plist->log, plist->dictionary);
        ok = PlistBinary_Parse(&reader, stream);
    }
    // Dumps only at the INT_MAX log level, and also after a failed parse, which shows what was
    // read up to the failure. The caller's print callback is saved and put back, so the plist is
    // not left registered as its user pointer.
    if (ObjectLog_GetLevel(&plist->log) == INT_MAX) {
        void *user = nullptr;
        DictionaryPrintCallback previous = nullptr;
        Dictionary_GetPrintCallback(plist->dictionary, &user, &previous);
        Dictionary_SetPrintCallback(plist->dictionary, plist, DumpLine);
        Dictionary_Dump(plist->dictionary);
        Dictionary_SetPrintCallback(plist->dictionary, user, previous);
    }
    return ok;
}

bool Plist_LoadFile(Plist *plist, const char *path) {
    Checked(plist);
    CHECK_POINTER(path);
    if (plist->dictionary == nullptr)
        return false;
    // The opened stream takes the same route as one passed in directly, with the same encoding and
    // format tests.
    return File_LoadDocument(path, &plist->log, [plist](Stream *stream) { return Plist_ParseStream(plist, stream); });
}

bool Plist_SaveFile(Plist *plist, const char *path) {
    Checked(plist);
    CHECK_POINTER(path);
    PlistXML writer;
    PlistXML_Init(&writer, &plist->log, plist->dictionary);
    return PlistXML_Save(&writer, path);
}

bool Plist_WriteStream(Plist *plist, Stream *stream) {
    Checked(plist);
    CHECK_POINTER(stream);
    PlistXML writer;
    PlistXML_Init(&writer, &plist->log, plist->dictionary);
    return PlistXML_WriteStream(&writer, stream);
}

bool Plist_SetBooleanByPath(Plist *plist, const char *path, bool value) {
    return SetByPath(
        plist, path,
        [&](Dictionary *owner, DictionaryItem *item) { return Dictionary_SetItemBoolean(owner, item, value); },
        [&](Dictionary *root) { return Dictionary_SetBooleanByPath(root, path, value); });
}

bool Plist_SetInt64ByPath(Plist *plist, const char *path, int64_t value) {
    return SetByPath(
        plist, path,
        [&](Dictionary *owner, DictionaryItem *item) { return Dictionary_SetItemInt64(owner, item, value); },
        [&](Dictionary *root) { return Dictionary_SetInt64ByPath(root, path, value); });
}

bool Plist_SetFloat64ByPath(Plist *plist, const char *path, double value) {
    Checked(plist);
    CHECK_POINTER(path);
    if (plist->dictionary == nullptr)
        return false;
    // The value is stored with as many digits as it takes to read back the same double.
    char text[40];
    // to_chars without a precision gives the shortest text that reads back to the same double, so
    // 0.1 becomes "0.1". Such a text has at most 24 characters, which is why the error code can be
    // ignored. No terminator is written, hence the explicit length in the last call.
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
    (void)ec;
    Dictionary *owner = nullptr;
    DictionaryItem *item = Find(plist, path, &owner);
    if (item == nullptr) {
        // The path setter creates the item with its type, then the item is looked up again and its
        // text replaced by the precise one.
        if (!Dictionary_SetFloat64ByPath(Dictionary_Unwrap(plist->dictionary), path, value))
            return false;
        item = Find(plist, path, &owner);
        // The setter has already succeeded here, so its own text stands and the call still counts
        // as done.
        if (item == nullptr)
            return true;
    }
    return Dictionary_SetItemValue(owner, item, text, (size_t)(end - text));
}

bool Plist_SetStringByPath(Plist *plist, const char *path, const char *text, size_t length) {
    // Checked ahead of the plist, and also for a length of zero.
    CHECK_POINTER(text);
    return SetByPath(
        plist, path,
        [&](Dictionary *owner, DictionaryItem *item) {
            // The type is changed before the text is stored, and only when it differs.
            if (Dictionary_GetItemType(owner, item) != DictionaryType_String)
                Dictionary_SetItemType(owner, item, DictionaryType_String);
            return Dictionary_SetItemStringN(owner, item, text, length);
        },
        [&](Dictionary *root) { return Dictionary_SetStringByPathN(root, path, text, length); });
}

bool Plist_PrintCallback(Plist *plist, const char *format, ...) {
    Checked(plist);
    CHECK_POINTER(format);
    va_list args;
    va_start(args, format);
    PrintLineV(plist, format, args);
    va_end(args);
    // The result does not tell whether the log level let the line through.
    return true;
}
