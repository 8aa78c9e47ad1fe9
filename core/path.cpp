// Text operations on UTF-8 paths: canonical forms, the home-folder tilde, the parts of a path, comparison, "file:"
// URLs and the path macro functions. Nothing here touches the disk.
#include "core/path.h"

#include "core/check.h"
#include "core/platform.h"
#include "core/str.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// Rewrites, splits and compares path text, and turns it into file URLs and back. Canonical forms
// come from File_FixPathWithFlags, which rebuilds the text as a root followed by components; the
// wrappers, tilde expansion, pathFix, pathJoin and relative paths bound for a URL end up there.
// The part getters find the file name first and return views into the caller's text, so that text
// must outlive them. No state is kept between calls: the home and working folders are asked of the
// platform when needed.
bool IsDeviceMarker(std::string_view rest) {
    return rest.size() >= 3 && File_IsSeparator(rest[0]) && rest[1] == '.' && File_IsSeparator(rest[2]);
}

// The position behind the file name's last dot, or npos when the name has no extension.
size_t ExtensionDot(std::string_view path) {
    // Searching the file name alone keeps a dot in a folder name from counting: "/a.b/file" has no
    // extension.
    const std::string_view name = File_GetNameView(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return std::string_view::npos;
    // Turns the offset within the name into one within the path: for "/a.b/c.txt", 10 - 5 + 1 = 6.
    return path.size() - name.size() + dot;
}

} // namespace

bool File_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool File_IsAbsolute(std::string_view path) {
    return !path.empty() && File_IsSeparator(path[0]);
}

// Copies the root, then the components one at a time, into a new string that replaces the old text
// at the end. With PATH_REMOVE_TRAILING, "/a/./b//../c/" grows to "/a/b/", falls back to "/a/" at
// "..", becomes "/a/c/" and ends as "/a/c".
std::string &File_FixPathWithFlags(std::string &text, uint32_t flags, size_t start) {
    // Also guarantees that in[0] exists below.
    if (start >= text.size())
        return text;
    const std::string_view in = std::string_view(text).substr(start);
    const bool keep = (flags & PATH_KEEP_SEPARATORS) != 0;
    const char separator = (flags & 0xFF) != 0 ? static_cast<char>(flags & 0xFF) : PATH_SEPARATOR;
    auto written = [&](char original) { return keep ? original : separator; };

    std::string out;
    out.reserve(in.size() + 1);
    size_t i = 0;
    bool rooted = false;
    if (File_IsSeparator(in[0])) {
        rooted = true;
        out += written(in[0]);
        i = 1;
        // For "//./x" the first four bytes are copied as the root; otherwise the loop would drop
        // the "." as an empty step.
        if (IsDeviceMarker(in.substr(1))) {
            out += written(in[1]);
            out += '.';
            out += written(in[3]);
            i = 4;
        } else if (in.size() > 1 && File_IsSeparator(in[1])) {
            // Two separators are copied at most; the loop skips further ones, so "///a" becomes
            // "//a".
            out += written(in[1]);
            i = 2;
        }
    }
    const size_t rootLength = out.size();

    // Where each counted component begins in the output, so that ".." can take the last one back.
    std::vector<size_t> components;
    while (i < in.size()) {
        while (i < in.size() && File_IsSeparator(in[i]))
            ++i;
        if (i >= in.size())
            break;
        const size_t begin = i;
        while (i < in.size() && !File_IsSeparator(in[i]))
            ++i;
        const std::string_view component = in.substr(begin, i - begin);
        const bool followed = i < in.size();
        // Under PATH_KEEP_SEPARATORS the first separator of a run is the one that survives.
        const char original = followed ? in[i] : separator;
        if (component == ".") {
            // A "." stays only where nothing but an empty root precedes it: "./a" is unchanged,
            // while "a/./b" becomes "a/b".
            if (rooted || out.size() != rootLength)
                continue;
        } else if (component == "..") {
            // Resizing to the component's start removes its separator too. A kept ".." is not
            // recorded in components, so a later ".." cannot cancel it: "../a/../../b" gives
            // "../../b".
            if (!components.empty()) {
                out.resize(components.back());
                components.pop_back();
                continue;
            }
            // Nothing lies above the root, so "/../a" becomes "/a".
            if (rooted)
                continue;
        } else {
            components.push_back(out.size());
        }
        out.append(component);
        if (followed)
            out += written(original);
    }

    // With neither trailing flag the ending stays as built, which can be a separator the input
    // lacked: "a/b/.." gives "a/".
    const bool trailing = !out.empty() && File_IsSeparator(out.back());
    if (trailing && (flags & PATH_REMOVE_TRAILING) != 0) {
        // A root keeps its last separator: without it "//./" would read back as a network root holding ".".
        const bool onlyRoot = out.size() == rootLength;
        if (!onlyRoot)
            out.pop_back();
    } else if (!trailing && !out.empty() && (flags & PATH_ADD_TRAILING) != 0) {
        // A path whose components cancel out stays empty: a lone separator would name the root folder instead.
        out += separator;
    }
    // The view named in points into text, so text may change only now that the view is no longer
    // read.
    text.replace(start, std::string::npos, out);
    return text;
}

std::string &File_FixPath(std::string &text, bool trailing) {
    return File_FixPathWithFlags(text, trailing ? PATH_ADD_TRAILING : PATH_REMOVE_TRAILING);
}

std::string File_MakeFixedPath(std::string_view path, bool trailing) {
    std::string text(path);
    return File_FixPath(text, trailing);
}

std::string File_MakeFixedPathWithFlags(std::string_view path, uint32_t flags) {
    std::string text(path);
    return File_FixPathWithFlags(text, flags);
}

std::string &File_ExpandPath(std::string &text) {
    if (text.empty())
        return text;
    // "~name" is left alone. A separator doubled by the replacement, as in "~/x", is collapsed by
    // File_FixPath.
    if (text[0] == '~' && (text.size() == 1 || File_IsSeparator(text[1])))
        text.replace(0, 1, Platform_GetHomeDirectory());
    // The ending is read after the replacement, so a lone "~" takes the ending of the home folder.
    return File_FixPath(text, File_IsSeparator(text.back()));
}

std::string File_MakeExpandedPath(std::string_view path) {
    std::string text(path);
    return File_ExpandPath(text);
}

std::string_view File_GetNameView(std::string_view path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view File_GetFileName(std::string_view path, bool removeExtension) {
    const std::string_view name = File_GetNameView(path);
    return removeExtension ? File_RemoveExtension(name) : name;
}

std::string_view File_GetExtension(std::string_view path, bool includeDot) {
    const size_t dot = ExtensionDot(path);
    if (dot == std::string_view::npos)
        return std::string_view();
    return path.substr(includeDot ? dot : dot + 1);
}

std::string_view File_RemoveExtension(std::string_view path) {
    const size_t dot = ExtensionDot(path);
    return dot == std::string_view::npos ? path : path.substr(0, dot);
}

std::string_view File_GetDirectory(std::string_view path) {
    // Directory and name always add up to the whole path; for "/a/b/" the name is empty and the
    // directory is everything.
    return path.substr(0, path.size() - File_GetNameView(path).size());
}

void File_RemoveFileName(std::string &path) {
    path.resize(File_GetDirectory(path).size());
}

bool File_StripExtension(std::string &path) {
    const size_t dot = ExtensionDot(path);
    if (dot == std::string::npos)
        return false;
    path.resize(dot);
    return true;
}

bool File_IsDriveRoot(const char *path) {
    CHECK_POINTER(path);
    return false;
}

namespace {

// "~" alone or followed by a separator: the forms that stand for the home folder.
bool IsHomeTilde(std::string_view path) {
    return !path.empty() && path[0] == '~' && (path.size() == 1 || File_IsSeparator(path[1]));
}

// The path with a home-folder tilde replaced by the home folder (which ends with a separator).
std::string_view WithHomeFolder(std::string_view path, std::string &storage) {
    // The result may point into storage, which therefore has to live as long as the view.
    if (!IsHomeTilde(path))
        return path;
    storage = Platform_GetHomeDirectory();
    // Skips the tilde and its separator, since the home folder brings its own. The minimum keeps
    // substr in range for a lone "~".
    storage.append(path.substr(std::min<size_t>(path.size(), 2)));
    return storage;
}

std::string_view WithoutTrailingSeparators(std::string_view path) {
    // Stopping at one byte keeps "/" from becoming empty, and makes "//" compare equal to "/".
    while (path.size() > 1 && File_IsSeparator(path.back()))
        path.remove_suffix(1);
    return path;
}

} // namespace

// Compares the texts without making them canonical, so "a/./b" and "a/b" differ, as do "a//b" and
// "a/b".
bool File_IsSamePath(std::string_view path1, std::string_view path2, bool ignoreCase) {
    if (path1.empty() || path2.empty())
        return path1.empty() && path2.empty();
    std::string storage1;
    std::string storage2;
    path1 = WithoutTrailingSeparators(WithHomeFolder(path1, storage1));
    path2 = WithoutTrailingSeparators(WithHomeFolder(path2, storage2));
    // The loop pairs bytes one to one, so different lengths can never match.
    if (path1.size() != path2.size())
        return false;
    for (size_t i = 0; i < path1.size(); ++i) {
        const char a = path1[i];
        const char b = path2[i];
        if (a == b || (File_IsSeparator(a) && File_IsSeparator(b)))
            continue;
        if (ignoreCase && Str_LowerChar(a) == Str_LowerChar(b))
            continue;
        return false;
    }
    return true;
}

std::string File_PathToUrl(std::string_view path) {
    std::string url;
    if (path.size() >= 2 && File_IsSeparator(path[0]) && File_IsSeparator(path[1])) {
        url = "file:";
        url.append(path);
    } else if (File_IsAbsolute(path)) {
        url = "file://";
        url.append(path);
    } else {
        // The path is appended without a separator, so the working folder must end with one.
        std::string full = Platform_GetWorkingDirectory();
        full.append(path);
        File_FixPathWithFlags(full, 0);
        // The third slash is supplied only when the joined path does not start with one.
        url = File_IsAbsolute(full) ? "file://" : "file:///";
        url += full;
    }
    std::replace(url.begin(), url.end(), '\\', '/');
    // A '%' of the path is escaped, so that reading the URL back gives the same path.
    std::string escaped;
    escaped.reserve(url.size());
    for (char c : url)
        escaped += c == '%' ? std::string_view("%25") : std::string_view(&c, 1);
    return escaped;
}

namespace {

// The path part of a file URL with its "%XX" escapes decoded; a malformed escape stays as written. Empty for an
// escaped NUL, which would cut the path short wherever it is used as a C string.
std::string DecodeUrlPath(std::string_view text) {
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Both digits must lie inside the text, so a closing "%4" stays as written. Decoded bytes
        // are not read again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && Str_IsHexDigitChar(text[i + 1]) &&
            Str_IsHexDigitChar(text[i + 2])) {
            const char c = static_cast<char>(Str_HexDigitValue(text[i + 1]) * 16 + Str_HexDigitValue(text[i + 2]));
            if (c == '\0')
                return std::string();
            path += c;
            i += 2;
            continue;
        }
        path += text[i];
    }
    return path;
}

} // namespace

std::string File_PathFromUrl(const char *url) {
    CHECK_POINTER(url);
    std::string_view text(url);
    // The scheme is matched with its case, so "File:" gives an empty text.
    if (!text.starts_with("file:"))
        return std::string();
    text.remove_prefix(5);
    if (!text.empty() && text[0] == '.')
        return DecodeUrlPath(text);
    if (text.size() < 3 || text[0] != '/' || text[1] != '/')
        return std::string();
    text.remove_prefix(2);
    if (text[0] == '/') {
        // Any number of slashes lead to the root: the path begins at the last of them.
        const size_t first = text.find_first_not_of('/');
        return DecodeUrlPath(first == std::string_view::npos ? text.substr(text.size() - 1) : text.substr(first - 1));
    }
    // Local host names are tried before the share form, which would turn them into
    // "//localhost/x". Cutting one byte less than the prefix keeps its slash as the root.
    for (const char *host : {"localhost/", "127.0.0.1/"}) {
        if (StringView_StartsWithNoCase(text, host))
            return DecodeUrlPath(text.substr(std::string_view(host).size() - 1));
    }
    const std::string share = DecodeUrlPath(text);
    // A path rejected for an escaped NUL must stay empty rather than become "//".
    return share.empty() ? share : "//" + share;
}

namespace {

// The parts that {pathParse:part,path} knows, by name (ignoring case).
std::string_view PathPart(std::string_view part, std::string_view path, bool *known) {
    *known = true;
    // Equal length plus a matching prefix makes this a whole-word comparison; name.data() is
    // terminated because the names passed are literals.
    auto is = [part](std::string_view name) {
        return part.size() == name.size() && StringView_StartsWithNoCase(part, name.data());
    };
    if (is("dir") || is("directory"))
        return File_GetDirectory(path);
    if (is("name") || is("filename"))
        return File_GetNameView(path);
    if (is("nameWithoutExtension") || is("filenameWithoutExtension") || is("title"))
        return File_GetFileName(path, true);
    if (is("extension"))
        return File_GetExtension(path, false);
    if (is("extensionWithDot"))
        return File_GetExtension(path, true);
    *known = false;
    return std::string_view();
}

} // namespace

bool File_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    if (Str_EqualNoCase(name, "pathSlash")) {
        value += PATH_SEPARATOR;
        return true;
    }
    // A null argument becomes an empty view, so the empty checks below cover both.
    const std::string_view arg = argument != nullptr ? std::string_view(argument) : std::string_view();
    if (Str_EqualNoCase(name, "pathParse")) {
        if (arg.empty())
            return false;
        const size_t comma = arg.find(',');
        // The name is answered, with nothing appended, when the comma is missing; an unknown part
        // behaves the same way.
        if (comma == std::string_view::npos)
            return true;
        bool known = false;
        // Splitting at the first comma leaves later ones to the path: "name,/a,b/c" appends "c".
        const std::string_view part = PathPart(arg.substr(0, comma), arg.substr(comma + 1), &known);
        value.append(part);
        return true;
    }
    if (Str_EqualNoCase(name, "pathFix")) {
        if (arg.empty())
            return false;
        // A last field that is a boolean word says whether to end with a separator; otherwise the whole argument
        // is the path, commas included.
        std::string_view path = arg;
        // Without a flag the result ends with a separator: "/a/b" gives "/a/b/".
        bool trailing = true;
        const size_t comma = arg.rfind(',');
        if (comma != std::string_view::npos) {
            if (std::optional<bool> flag = Str_ParseBool(Str_Trim(arg.substr(comma + 1)))) {
                trailing = *flag;
                path = arg.substr(0, comma);
            }
        }
        value += File_MakeFixedPath(path, trailing);
        return true;
    }
    if (Str_EqualNoCase(name, "pathJoin")) {
        if (arg.empty())
            return false;
        std::string joined;
        size_t begin = 0;
        // The bound includes arg.size() so that an empty last field is visited; begin then becomes
        // size + 1 and the loop ends.
        while (begin <= arg.size()) {
            size_t end = arg.find(',', begin);
            if (end == std::string_view::npos)
                end = arg.size();
            const std::string_view field = arg.substr(begin, end - begin);
            // A separator is added only between two non-empty sides that both lack one, so an
            // empty first field does not make the result absolute.
            if (!joined.empty() && !File_IsSeparator(joined.back()) && !field.empty() && !File_IsSeparator(field[0]))
                joined += PATH_SEPARATOR;
            joined.append(field);
            begin = end + 1;
        }
        // The check protects back(). Fixing happens after joining, so ".." can cancel an earlier
        // field: "a,../b" gives "b".
        if (!joined.empty())
            value += File_FixPath(joined, File_IsSeparator(joined.back()));
        return true;
    }
    if (Str_EqualNoCase(name, "PathToUrl")) {
        if (arg.empty())
            return false;
        value += File_PathToUrl(arg);
        return true;
    }
    if (Str_EqualNoCase(name, "PathFromUrl")) {
        if (arg.empty())
            return false;
        // A non-empty arg proves that argument is not null, which File_PathFromUrl requires.
        value += File_PathFromUrl(argument);
        return true;
    }
    return false;
}
