// Text operations on UTF-8 paths: canonical forms, the home-folder tilde and the parts of a path. Nothing here
// touches the disk.
#include "core/path.h"

#include "core/platform.h"

#include <vector>

namespace {

bool IsDeviceMarker(std::string_view rest) {
    return rest.size() >= 3 && File_IsSeparator(rest[0]) && rest[1] == '.' && File_IsSeparator(rest[2]);
}

// The position behind the file name's last dot, or npos when the name has no extension.
size_t ExtensionDot(std::string_view path) {
    const std::string_view name = File_GetNameView(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return std::string_view::npos;
    return path.size() - name.size() + dot;
}

} // namespace

bool File_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool File_IsAbsolute(std::string_view path) {
    return !path.empty() && File_IsSeparator(path[0]);
}

std::string &File_FixPathWithFlags(std::string &text, uint32_t flags, size_t start) {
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
        if (IsDeviceMarker(in.substr(1))) {
            out.append(in.substr(1, 3));
            i = 4;
        } else if (in.size() > 1 && File_IsSeparator(in[1])) {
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
        const char original = followed ? in[i] : separator;
        if (component == ".") {
            if (rooted || out.size() != rootLength)
                continue;
        } else if (component == "..") {
            if (!components.empty()) {
                out.resize(components.back());
                components.pop_back();
                continue;
            }
            if (rooted)
                continue;
        } else {
            components.push_back(out.size());
        }
        out.append(component);
        if (followed)
            out += written(original);
    }

    const bool trailing = !out.empty() && File_IsSeparator(out.back());
    if (trailing && (flags & PATH_REMOVE_TRAILING) != 0) {
        const bool onlyRoot = out.size() == rootLength && rootLength <= 2;
        if (!onlyRoot)
            out.pop_back();
    } else if (!trailing && !out.empty() && (flags & PATH_ADD_TRAILING) != 0) {
        // A path whose components cancel out stays empty: a lone separator would name the root folder instead.
        out += separator;
    }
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
    if (text[0] == '~' && (text.size() == 1 || File_IsSeparator(text[1])))
        text.replace(0, 1, Platform_GetDirectory(DirectoryType_UserHome));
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
    return path.substr(0, path.size() - File_GetNameView(path).size());
}

void File_RemoveFileName(std::string &path) {
    path.resize(File_GetDirectory(path).size());
}
