// MIME types: extensions of paths looked up without regard to case, the default row, and the text test.
#include "core/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins the two halves of the looked-up row with a slash, so the table below can give each
// expected type as one string.
std::string TypeOf(const char *path) {
    const MimeType type = Mime_GetTypeForPath(path);
    return std::string(type.type) + "/" + type.subtype;
}

TEST(MimeTest, PathsGiveTheTypeOfTheirLastExtension) {
    // Only the text after the last dot counts, so archive.tar.gz is looked up as gz. A name ending
    // in a dot has an empty extension and gets the default row, like an unknown extension or an
    // empty path.
    const struct {
        const char *path;
        const char *type;
    } rows[] = {
        {"/www/INDEX.HTML", "text/html"},
        {"archive.tar.gz", "application/x-gzip"},
        {"/folder.d/readme", "application/octet-stream"}, // a dot before the last separator is no extension
        {"c:\\dir.x\\file", "application/octet-stream"},
        {"ends.in.", "application/octet-stream"},
        {"/", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"run.bat", "application/cd"},
        {"a.yaml", "text/x-yaml"},
        {"a.YML", "text/x-yaml"},
        {"app.js", "application/x-javascript"},
        {"icon.svg", "image/svg+xml"},
        {"data.unknownext", "application/octet-stream"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TypeOf(row.path), row.type) << row.path;
    // The size is pinned, so adding or removing a row of the table means changing this number too.
    EXPECT_EQ(Mime_GetTable().size(), 194u);
}

TEST(MimeTest, TextTypes) {
    // Case is ignored and parameters after the semicolon do not matter, but the name before it
    // must match exactly: "application/json " with its trailing blank is not found.
    const struct {
        const char *type;
        bool text;
    } rows[] = {
        {"text/html", true},
        {"application/json; charset=utf-8", true},
        {"APPLICATION/XML", true},
        {"application/x-www-form-urlencoded", true},
        {"application/json ; charset=utf-8", false}, // blanks are not trimmed
        {"application/javascript", false},
        {"image/svg+xml", false},
        {"", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Mime_IsText(row.type), row.text) << row.type;
}

} // namespace
