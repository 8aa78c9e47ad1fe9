// Every wrong shape of the repository's documents (metafile, catalog, alias), generated from one well-formed document
// of each kind: each member removed, each member given each JSON type it may not have, the root as every value that
// is no object, and another build's id. Each case carries the rule its refusal names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xjqtest {

struct DocumentShape {
    std::string what;     // the change, for the test's trace
    std::string document; // the whole document
    std::string rule;     // the refusal's words ("A member has the wrong type (files/0/size)")
};

namespace shapes {

// One value of each JSON type, and the types it has as bits: 1 null, 2 boolean, 4 number, 8 text, 16 list, 32 object.
struct Value {
    const char *text;
    unsigned type;
};
constexpr unsigned kNull = 1, kBoolean = 2, kNumber = 4, kText = 8, kList = 16, kObject = 32;
inline const Value kValues[] = {{"null", kNull},  {"true", kBoolean}, {"5", kNumber},         {"\"x\"", kText},
                                {"[]", kList},    {"[1, \"a\"]", kList}, {"{}", kObject}, {"{\"a\": 1}", kObject}};

// A member of the document: its path as the refusal shows it, the JSON types it may take, whether a document
// without it is refused (and by which name), and its well-formed value.
struct Member {
    std::string path;
    unsigned allowed;
    const char *missing; // the name the refusal gives a required member; null: optional
};

// Builds the document with the member at `at` replaced by the value (nullopt: left out); `at` empty: as it is.
using Builder = std::function<std::string(const std::string &at, const std::optional<std::string> &value)>;

// "key": value, or nothing when the member at the path is left out.
inline std::string Field(const std::string &path, const std::string &key, const std::string &normal,
                         const std::string &at, const std::optional<std::string> &value) {
    if (path != at)
        return "\"" + key + "\": " + normal;
    return value ? "\"" + key + "\": " + *value : std::string();
}

inline std::string Join(const std::vector<std::string> &parts, const char *open, const char *close) {
    std::string out = open;
    bool first = true;
    for (const std::string &part : parts) {
        if (part.empty())
            continue;
        out += (first ? "" : ", ") + part;
        first = false;
    }
    return out + close;
}

// An element of a list at the path: replaced by the value or left as it is (a list element is never left out).
inline std::string Element(const std::string &path, const std::string &normal, const std::string &at,
                           const std::optional<std::string> &value) {
    return path == at && value ? *value : normal;
}

inline std::vector<DocumentShape> Generate(const Builder &build, const std::vector<Member> &members,
                                           const char *wrongType, const char *missing, const char *notObject) {
    std::vector<DocumentShape> cases;
    for (const Value &value : kValues)
        if (value.type != kObject)
            cases.push_back({std::string("the document is ") + value.text, value.text, notObject});
    for (const Member &member : members) {
        for (const Value &value : kValues)
            if ((value.type & member.allowed) == 0)
                cases.push_back({member.path + " is " + value.text, build(member.path, std::string(value.text)),
                                 std::string(wrongType) + " (" + member.path + ")"});
        if (member.missing != nullptr)
            cases.push_back({"no " + member.path, build(member.path, std::nullopt),
                             std::string(missing) + " (" + member.missing + ")"});
    }
    return cases;
}

} // namespace shapes

// The metafile of build `id`: one file of `size` bytes (at most the piece size) in one piece of `pieceSize` bytes
// whose digest is the Base64 text given, with a pad range after it when `padRanges`. `at`/`value` as in Builder.
inline std::string MetafileDocument(const std::string &id, const std::string &digest, int64_t size, int64_t pieceSize,
                                    const std::string &at = {}, const std::optional<std::string> &value = {}) {
    using shapes::Element;
    using shapes::Field;
    using shapes::Join;
    const std::string pad = std::to_string(pieceSize - size);
    const std::string file =
        Join({Field("files/0/name", "name", "\"data.bin\"", at, value),
              Field("files/0/size", "size", std::to_string(size), at, value), Field("files/0/pad", "pad", "0", at, value),
              Field("files/0/mtime", "mtime", "1700000000", at, value), Field("files/0/attr", "attr", "0", at, value),
              Field("files/0/link", "link", "\"\"", at, value)},
             "{", "}");
    const std::string range = Join({Field("pad/0/offset", "offset", std::to_string(size), at, value),
                                    Field("pad/0/size", "size", pad, at, value)},
                                   "{", "}");
    const std::string digests = "[" + Element("pieces/digests/0", "\"" + digest + "\"", at, value) + "]";
    const std::string pieces = Join({Field("pieces/size", "size", std::to_string(pieceSize), at, value),
                                     Field("pieces/algorithm", "algorithm", "\"SHA1\"", at, value),
                                     Field("pieces/hashPadding", "hashPadding", "true", at, value),
                                     Field("pieces/digests", "digests", digests, at, value)},
                                    "{", "}");
    return Join({Field("id", "id", "\"" + id + "\"", at, value),
                 Field("files", "files", "[" + Element("files/0", file, at, value) + "]", at, value),
                 Field("pad", "pad", "[" + Element("pad/0", range, at, value) + "]", at, value),
                 Field("pieces", "pieces", pieces, at, value)},
                "{", "}");
}

// Every wrong shape of that metafile, and a document of another build ("other-build") where build `id` is expected.
inline std::vector<DocumentShape> MetafileShapes(const std::string &id, const std::string &digest, int64_t size,
                                                 int64_t pieceSize) {
    using namespace shapes;
    const unsigned digits = kNumber | kText;
    const std::vector<Member> members = {
        {"id", kText, "id"},
        {"files", kList, "files"},
        {"files/0", kObject, nullptr},
        {"files/0/name", kText, nullptr},
        {"files/0/size", digits, nullptr},
        {"files/0/pad", digits, nullptr},
        {"files/0/mtime", digits, nullptr},
        {"files/0/attr", digits, nullptr},
        {"files/0/link", kText, nullptr},
        {"pad", kList, nullptr},
        {"pad/0", kObject, nullptr},
        {"pad/0/offset", digits, nullptr},
        {"pad/0/size", digits, nullptr},
        {"pieces", kObject, "pieces"},
        {"pieces/size", digits, nullptr},
        {"pieces/algorithm", kText, nullptr},
        {"pieces/hashPadding", kText | kNumber | kBoolean, nullptr},
        {"pieces/digests", kList, "pieces/digests"},
        {"pieces/digests/0", kText, nullptr},
    };
    const Builder build = [&](const std::string &at, const std::optional<std::string> &value) {
        return MetafileDocument(id, digest, size, pieceSize, at, value);
    };
    std::vector<DocumentShape> cases = Generate(build, members, "A member has the wrong type",
                                                "A required member is missing", "The document is not a JSON object");
    cases.push_back({"an empty object", "{}", "A required member is missing (id)"});
    cases.push_back({"the id alone", "{\"id\": \"" + id + "\"}", "A required member is missing (files)"});
    cases.push_back({"the id and no files", "{\"id\": \"" + id + "\", \"files\": []}",
                     "A required member is missing (pieces)"});
    cases.push_back({"an empty id", build("id", std::string("\"\"")), "A required member is missing (id)"});
    cases.push_back({"another build", MetafileDocument("other-build", digest, size, pieceSize),
                     "The build is not the one the catalog named (other-build for " + id + ")"});
    return cases;
}

// The catalog of build `id` with its metafile's location and a "config" object, with `at` changed as in Builder.
inline std::string CatalogDocument(const std::string &id, const std::string &metafile, const std::string &config,
                                   const std::string &at = {}, const std::optional<std::string> &value = {}) {
    using shapes::Field;
    return shapes::Join({Field("id", "id", "\"" + id + "\"", at, value),
                         Field("metafile", "metafile", "\"" + metafile + "\"", at, value),
                         Field("config", "config", config, at, value)},
                        "{", "}");
}

inline std::vector<DocumentShape> CatalogShapes(const std::string &id, const std::string &metafile,
                                                const std::string &config) {
    using namespace shapes;
    const std::vector<Member> members = {
        {"id", kText, "id"}, {"metafile", kText, "metafile"}, {"config", kObject, nullptr}};
    const Builder build = [&](const std::string &at, const std::optional<std::string> &value) {
        return CatalogDocument(id, metafile, config, at, value);
    };
    std::vector<DocumentShape> cases = Generate(build, members, "A member has the wrong type",
                                                "A required member is missing", "The document is not a JSON object");
    cases.push_back({"an empty object", "{}", "A required member is missing (id)"});
    cases.push_back({"an empty id", build("id", std::string("\"\"")), "A required member is empty (id)"});
    cases.push_back({"an empty metafile", build("metafile", std::string("\"\"")),
                     "A required member is empty (metafile)"});
    cases.push_back({"an id that climbs", build("id", std::string("\"../x\"")),
                     "The build id is empty or no single path segment (../x)"});
    return cases;
}

// The alias document mapping `name` to `id`; its wrong shapes are the root as no object and the name mapped to
// anything but a build id (a document that lacks the name is tried again, as the server may be adding the build).
inline std::vector<DocumentShape> AliasShapes(const std::string &name) {
    using namespace shapes;
    const std::vector<Member> members = {{name, kText, nullptr}};
    const Builder build = [&](const std::string &at, const std::optional<std::string> &value) {
        return Join({Field(name, name, "\"build\"", at, value), Field("other", "other", "\"x\"", at, value)}, "{",
                    "}");
    };
    std::vector<DocumentShape> cases = Generate(build, members, "A member has the wrong type",
                                                "A required member is missing", "The document is not a JSON object");
    cases.push_back({"an empty id", build(name, std::string("\"\"")), "A required member is empty (" + name + ")"});
    cases.push_back({"an id that climbs", build(name, std::string("\"a/../../b\"")),
                     "The build id is empty or no single path segment (a/../../b)"});
    return cases;
}

} // namespace xjqtest
