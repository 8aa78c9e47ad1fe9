// Content types of file-name extensions from one fixed table, for the files the system serves itself, and the test
// that tells whether a content type is text.
#pragma once

#include <string_view>
#include <unordered_map>

// A content type: written as type "/" subtype.
struct MimeType {
    const char *type;
    const char *subtype;
};

// Hashes and compares extensions without regard to ASCII case.
struct MimeKeyHash {
    size_t operator()(std::string_view key) const;
};
struct MimeKeyEqual {
    bool operator()(std::string_view a, std::string_view b) const;
};
typedef std::unordered_map<std::string_view, MimeType, MimeKeyHash, MimeKeyEqual> MimeTable;

// The table of extensions (without the dot; the empty key is the default row), built on first use.
const MimeTable &Mime_GetTable();
// The type of the path's extension (after the last dot of its last component); application/octet-stream when it has
// none or the table does not list it.
MimeType Mime_GetTypeForPath(std::string_view path);
// Whether the content type is text: "text/..." or an application type among x-www-form-urlencoded, json, x-latex and
// xml (parameters after ';' ignored, case ignored).
bool Mime_IsText(std::string_view contentType);
