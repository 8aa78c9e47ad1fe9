// The zip reader's operating-system layer on the core file, path and string operations, so that extraction gets the
// core's behaviour (canonical paths, parent folders on demand, read-only files made writable, opening retries).
#include "core/mz_os_core.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/strw.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The links one resolution follows before it gives up, as the system does with a loop.
constexpr int kMaxLinks = 40;

// Both separators count everywhere in this layer: mz_path_combine joins with a backslash, while
// the link walk builds its paths with forward slashes.
bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so accented
// letters still compare by exact bytes.
char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
}

// Whether the text is the root or lies under it: the root's bytes, then the end or a separator.
bool IsUnderRoot(std::string_view text, std::string_view root) {
    if (text.size() < root.size() || text.compare(0, root.size(), root) != 0)
        return false;
    // The character behind the root must be a separator, or "/output" would pass as lying under
    // "/out". An empty root accepts any text that begins with a separator, which is how the file
    // system root works once its slash is stripped.
    return text.size() == root.size() || IsSlash(text[root.size()]) || (!root.empty() && IsSlash(root.back()));
}

// Removes every trailing separator, so "/" becomes an empty text; IsUnderRoot relies on that form.
std::string_view WithoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && IsSlash(text.back()))
        text.remove_suffix(1);
    return text;
}

// Counts a leading separator of either kind or a drive letter with a colon, so a target like
// "C:/x" is recognised on any platform.
bool IsAbsoluteTarget(std::string_view target) {
    const bool driveLetter = target.size() >= 2 && target[1] == ':' &&
                             ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'));
    return (!target.empty() && IsSlash(target[0])) || driveLetter;
}

// The expanded path made absolute against the working folder.
std::string AbsolutePath(std::string_view path) {
    std::string text = File_MakeExpandedPath(path);
    // A path that is still relative after expansion gets the working folder in front, because
    // FollowLinks starts its walk at the root.
    if (!File_IsAbsolute(text)) {
        text = Platform_GetWorkingDirectory() + "/" + text;
        File_FixPath(text, false);
    }
    return text;
}

// Follows the links of an absolute path component by component, the way the system walks it; from the first
// missing component on the rest is taken as written (it will be made as plain folders). False when the links nest
// deeper than the system allows or one cannot be read.
bool FollowLinks(const std::string &path, std::string *resolved) {
    std::vector<std::string> pending; // components still to walk, the next one last
    // Splits a text into names and stacks them in reverse, so the first name is taken next.
    // Pushing a link's target "x/y" while "c" is waiting makes the walk go x, y, c. Runs of
    // separators yield no empty names.
    auto push = [&pending](std::string_view text) {
        std::vector<std::string> parts;
        size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && IsSlash(text[at]))
                at++;
            const size_t start = at;
            while (at < text.size() && !IsSlash(text[at]))
                at++;
            if (at > start)
                parts.emplace_back(text.substr(start, at - start));
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    std::string current;
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        // Goes up from the place the links really led to, not from the path as written: "/a/b"
        // becomes "/a", and "/a" becomes empty, which stands for the root. At the root it stays
        // there.
        if (name == "..") {
            current.resize(current.rfind('/') == std::string::npos ? 0 : current.rfind('/'));
            continue;
        }
        std::string next = current + "/" + name;
        // The link itself never enters current; its target's names are walked in its place,
        // starting from the folder that holds the link.
        if (!missing && File_IsLink(next.c_str())) {
            const std::string target = File_GetSymlinkTarget(next.c_str());
            // The count runs over the whole walk, so 40 links are followed and the 41st fails.
            // This is what ends a link that points to itself.
            if (target.empty() || ++links > kMaxLinks)
                return false;
            // A target that starts with a separator restarts from the root; a relative one
            // continues from current.
            if (IsSlash(target[0]))
                current.clear();
            push(target);
            continue;
        }
        if (!missing && !File_Exists(next.c_str()))
            missing = true;
        current = std::move(next);
    }
    *resolved = current.empty() ? "/" : current;
    return true;
}

// The state behind the void pointer that the stream functions pass around. The head must stay the
// first member, so that the same address can be used as an mz_stream.
struct OsStream {
    mz_stream head;
    // Null while nothing is open; the stream functions test this before they touch the file.
    File *file;
    // Kept apart from the File because closing or a failed open releases that object, and the
    // error must still be readable afterwards.
    int32_t error;
};

OsStream *AsOsStream(void *stream) {
    CHECK_POINTER(stream);
    return static_cast<OsStream *>(stream);
}

// Keeps the File's error and gives the status.
int32_t Fail(OsStream *os, int32_t status) {
    // Needs an open file, so callers test os->file first.
    os->error = File_GetError(os->file);
    return status;
}

// The slots are filled by position and must follow the order of mz_stream_vtbl. The last two, for
// the integer properties, are null because this stream has none.
const mz_stream_vtbl kOsStreamTable = {
    mz_stream_os_open,
    mz_stream_os_is_open,
    mz_stream_os_read,
    mz_stream_os_write,
    mz_stream_os_tell,
    mz_stream_os_seek,
    mz_stream_os_close,
    mz_stream_os_error,
    mz_stream_os_create,
    mz_stream_os_delete,
    nullptr,
    nullptr,
};

} // namespace

// ---- Folders, files and links ----

int32_t mz_os_make_dir(const char *path) {
    if (path == nullptr)
        return MZ_PARAM_ERROR;
    return File_CreateDirectories(path, false) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_file_exists(const char *path) {
    CHECK_POINTER(path);
    return File_Exists(path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_is_dir(const char *path) {
    CHECK_POINTER(path);
    return File_IsDirectory(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_os_is_symlink(const char *path) {
    CHECK_POINTER(path);
    return File_IsLink(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_os_make_symlink(const char *path, const char *target_path) {
    CHECK_POINTER(path);
    CHECK_POINTER(target_path);
    return File_CreateSymlink(path, target_path, File_IsDirectory(target_path)) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_unlink(const char *path) {
    CHECK_POINTER(path);
    return File_Erase(path, 1) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_rename(const char *source_path, const char *target_path) {
    CHECK_POINTER(source_path);
    CHECK_POINTER(target_path);
    return File_Move(source_path, target_path, 1) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_set_file_attribs(const char *path, uint32_t attributes) {
    CHECK_POINTER(path);
    // The mask drops all other bits, such as the file type that a unix mode carries, before the
    // mode is applied.
    return File_SetMode(path, attributes & FILE_MODE_PERMISSIONS) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_set_file_date(const char *path, time_t modified_date, time_t accessed_date, time_t creation_date) {
    CHECK_POINTER(path);
    struct tm fields[3] = {};
    // Ordered as Platform_SetFileTimes takes them: creation, access, write. The parameters of this
    // function come in the reverse order.
    const time_t times[3] = {creation_date, accessed_date, modified_date};
    const struct tm *given[3] = {};
    for (int i = 0; i < 3; i++) {
        // Zero means not given, so its pointer stays null and that time is left alone. The first
        // second of 1970 therefore cannot be set.
        if (times[i] == 0)
            continue;
        if (!Time_GmTime(&fields[i], (double)times[i], nullptr))
            return MZ_INTERNAL_ERROR;
        given[i] = &fields[i];
    }
    // With no time given there is nothing to do, which counts as success without touching the
    // file.
    if (given[0] == nullptr && given[1] == nullptr && given[2] == nullptr)
        return MZ_OK;
    const std::string text = File_MakeExpandedPath(path);
    return Platform_SetFileTimes(text.c_str(), -1, false, given[0], given[1], given[2]) ? MZ_OK : MZ_INTERNAL_ERROR;
}

// Works in two passes. The first looks at each link below the root and refuses an absolute target
// or one that leads out. The second follows all links of both path and root and compares where
// they end. For root "/out" and path "/out/a/b", a link "/out/a" holding "../x" resolves to "/x"
// and is refused in the first pass.
int32_t mz_os_check_links_under_root(const char *path, const char *root) {
    if (path == nullptr || *path == '\0' || root == nullptr)
        return MZ_PARAM_ERROR;
    const std::string_view text(path);
    const std::string_view rootText = WithoutTrailingSlashes(root);

    // Each link on the way must hold a relative target that stays under the root. The root and the folders above it
    // are the caller's choice: links there are not the archive's doing.
    const size_t trusted = IsUnderRoot(text, rootText) ? rootText.size() : 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t componentStart = at;
        while (at < text.size() && IsSlash(text[at]))
            at++;
        const size_t nameStart = at;
        while (at < text.size() && !IsSlash(text[at]))
            at++;
        // Only trailing separators were left, so there is no further name to test.
        if (at == nameStart)
            break;
        // Skips the components that make up the root itself. For root "/out" the first component
        // ends at 4, which equals trusted, and testing begins with the next one.
        if (at <= trusted)
            continue;
        const std::string prefix(text.substr(0, at));
        if (!File_IsLink(prefix.c_str()))
            continue;
        const std::string target = File_GetSymlinkTarget(prefix.c_str());
        // An empty target means the link could not be read, and that is refused like an absolute
        // one.
        if (target.empty() || IsAbsoluteTarget(target))
            return MZ_EXIST_ERROR;
        // Never "~" at the front: a link's target is not a home-folder path.
        std::string resolved = componentStart > 0 ? std::string(text.substr(0, componentStart)) + "/" : "./";
        resolved += target;
        File_ExpandPath(resolved);
        if (!IsUnderRoot(resolved, rootText))
            return MZ_EXIST_ERROR;
    }

    // A target inside the root may itself lead on (a link to a link, or ".." behind a link), so the path with all
    // its links followed must stay under the root with its own links followed.
    std::string followed;
    std::string followedRoot;
    // The root's own links are followed too, because it may be reached through one. If "/tmp"
    // leads to "/private/tmp", both results begin with "/private/tmp" and still compare correctly.
    // A walk that fails counts as leaving the root.
    if (!FollowLinks(AbsolutePath(text), &followed) ||
        !FollowLinks(AbsolutePath(rootText.empty() ? std::string_view("/") : rootText), &followedRoot))
        return MZ_EXIST_ERROR;
    return IsUnderRoot(followed, WithoutTrailingSlashes(followedRoot)) ? MZ_OK : MZ_EXIST_ERROR;
}

// ---- Clock, random bytes and text ----

uint64_t mz_os_ms_time() {
    return (uint64_t)(Time_GetMonotonic() * 1000);
}

int32_t mz_os_rand(uint8_t *, int32_t) {
    FATAL("Not Implemented - %s", "mz_os_rand");
    return MZ_SUPPORT_ERROR;
}

char16_t *mz_os_unicode_string_create(const char *string, int32_t encoding) {
    if (string == nullptr || encoding != MZ_ENCODING_UTF8)
        return nullptr;
    const std::u16string wide = StrW_Utf8ToWide(string);
    // One unit more than the text, for the terminator. The copy below leaves it out, so it comes
    // from the zeroed block: "abc" takes 8 bytes, of which 6 are copied.
    const size_t bytes = (wide.size() + 1) * sizeof(char16_t);
    auto *copy = static_cast<char16_t *>(MEMORY_ALLOC(bytes, MEMORY_ZERO));
    memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
    return copy;
}

// Clearing the pointer makes a second call on the same variable harmless.
void mz_os_unicode_string_delete(char16_t **string) {
    CHECK_POINTER(string);
    if (*string != nullptr)
        MEMORY_FREE(*string);
    *string = nullptr;
}

// ---- Path texts ----

int32_t mz_path_append_slash(char *path, int32_t max_path, char slash) {
    CHECK_POINTER(path);
    const size_t length = strlen(path);
    // Keeps room for the slash and the terminator. With capacity 10 a length of 7 passes and 8
    // fails. The test comes before the look at the last character, so it applies even when a slash
    // is already there.
    if ((int64_t)length + 2 >= max_path)
        return MZ_BUF_ERROR;
    if (length == 0 || !IsSlash(path[length - 1])) {
        path[length] = slash;
        path[length + 1] = '\0';
    }
    return MZ_OK;
}

int32_t mz_path_combine(char *path, const char *join, int32_t max_path) {
    if (path == nullptr || join == nullptr || max_path <= 0)
        return MZ_PARAM_ERROR;
    // An empty path takes the join text without a separator in front, so the result stays
    // relative. strncpy adds no terminator when it cuts, hence the explicit one.
    if (*path == '\0') {
        strncpy(path, join, (size_t)max_path - 1);
        path[max_path - 1] = '\0';
        return MZ_OK;
    }
    mz_path_append_slash(path, max_path, '\\');
    const size_t length = strlen(path);
    // strncat writes a terminator beyond its count, so one place is held back. With capacity 8,
    // "out" and "a.txt" give "out\a.t"; the cut is not reported.
    if ((int64_t)length + 1 < max_path)
        strncat(path, join, (size_t)max_path - length - 1);
    return MZ_OK;
}

// Only '*' is special, and it also runs across separators. The whole path must match, not just its
// beginning.
int32_t mz_path_compare_wc(const char *path, const char *wildcard, uint8_t ignore_case) {
    CHECK_POINTER(path);
    CHECK_POINTER(wildcard);
    auto same = [ignore_case](char a, char b) {
        if (IsSlash(a) && IsSlash(b))
            return true;
        return a == b || (ignore_case != 0 && FoldCase(a) == FoldCase(b));
    };
    // Greedy with one back-up point: the last '*' seen takes one more character whenever the rest fails.
    const char *p = path;
    const char *w = wildcard;
    const char *starWild = nullptr;
    const char *starPath = nullptr;
    while (*p != '\0') {
        if (*w == '*') {
            // Remembers the pattern behind the star and lets the star match nothing at first.
            starWild = ++w;
            starPath = p;
        } else if (*w != '\0' && same(*p, *w)) {
            p++;
            w++;
        } else if (starWild != nullptr) {
            // Lets the star take one more character and retries. For "abcb" against "a*b", the
            // first "b" matches but text remains, so the star grows until the last "b" fits.
            w = starWild;
            p = ++starPath;
        } else {
            return MZ_EXIST_ERROR;
        }
    }
    // Stars left at the end of the pattern match the empty rest.
    while (*w == '*')
        w++;
    return *w == '\0' ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_path_has_slash(const char *path) {
    CHECK_POINTER(path);
    const size_t length = strlen(path);
    return length > 0 && IsSlash(path[length - 1]) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_path_remove_slash(char *path) {
    CHECK_POINTER(path);
    size_t length = strlen(path);
    while (length > 0 && IsSlash(path[length - 1]))
        path[--length] = '\0';
    return MZ_OK;
}

int32_t mz_path_remove_filename(char *path) {
    if (path == nullptr)
        return MZ_PARAM_ERROR;
    // The folder part is the beginning of the path, so its length is where the text is cut.
    path[File_GetDirectory(path).size()] = '\0';
    return MZ_OK;
}

int32_t mz_path_resolve(const char *path, char *output, int32_t max_output) {
    if (path == nullptr || output == nullptr || max_output <= 0)
        return MZ_PARAM_ERROR;
    const std::string text = File_MakeExpandedPath(path);
    // Counts the terminator. A text that does not fit leaves the output untouched instead of being
    // cut.
    if (text.size() + 1 > (size_t)max_output)
        return MZ_INTERNAL_ERROR;
    memcpy(output, text.c_str(), text.size() + 1);
    return MZ_OK;
}

// ---- File stream ----

void *mz_stream_os_create() {
    // The block comes from the core allocator and the object is constructed in it, so
    // mz_stream_os_delete must run the destructor and MEMORY_FREE rather than use delete.
    void *block = MEMORY_ALLOC(sizeof(OsStream), MEMORY_ZERO);
    OsStream *os = new (block) OsStream{};
    os->head.vtbl = &kOsStreamTable;
    return os;
}

void mz_stream_os_delete(void **stream) {
    CHECK_POINTER(stream);
    if (*stream == nullptr)
        return;
    OsStream *os = AsOsStream(*stream);
    // The status of this close is dropped. A caller that must know whether written data arrived
    // calls mz_stream_os_close first.
    mz_stream_os_close(os);
    os->~OsStream();
    MEMORY_FREE(os);
    *stream = nullptr;
}

int32_t mz_stream_os_open(void *stream, const char *path, int32_t mode) {
    OsStream *os = AsOsStream(stream);
    if (path == nullptr)
        return MZ_PARAM_ERROR;
    uint32_t fileMode = 0;
    // Read without write wins over the other flags. Next, append is tested before create, so a
    // mode with both keeps the existing content. Write with neither, such as 0x02, is refused.
    if ((mode & MZ_OPEN_MODE_READWRITE) == MZ_OPEN_MODE_READ)
        fileMode = FileMode_Read | FileMode_ShareRead;
    else if ((mode & MZ_OPEN_MODE_APPEND) != 0)
        fileMode = FileMode_Read | FileMode_Write | FileMode_Append | FileMode_ShareRead;
    else if ((mode & MZ_OPEN_MODE_CREATE) != 0)
        fileMode = FileMode_Read | FileMode_Write | FileMode_Truncate | FileMode_ShareRead;
    else
        return MZ_PARAM_ERROR;
    if ((fileMode & FileMode_Write) != 0 && File_Exists(path))
        File_MakeWritable(path);
    // Reusing a stream closes its previous file, but only after the arguments were accepted, so a
    // refused mode leaves that file open.
    mz_stream_os_close(os);
    os->file = File_Create();
    if (!File_Open(os->file, path, fileMode)) {
        // The error must be read before the release, since it is taken from the File.
        os->error = File_GetError(os->file);
        File_Release(&os->file);
        return MZ_OPEN_ERROR;
    }
    // Also clears an error left by closing the previous file.
    os->error = 0;
    return MZ_OK;
}

int32_t mz_stream_os_is_open(void *stream) {
    return AsOsStream(stream)->file != nullptr ? MZ_OK : MZ_OPEN_ERROR;
}

int32_t mz_stream_os_read(void *stream, void *buf, int32_t size) {
    OsStream *os = AsOsStream(stream);
    if (os->file == nullptr)
        return MZ_OPEN_ERROR;
    if (size <= 0)
        return 0;
    int32_t count = 0;
    if (File_Read(os->file, buf, (uint32_t)size, &count))
        return count;
    // A read that returns false without an error is the end of the file, so the count is returned
    // instead of a failure.
    if (File_GetError(os->file) != 0)
        return Fail(os, MZ_READ_ERROR);
    return count;
}

int32_t mz_stream_os_write(void *stream, const void *buf, int32_t size) {
    OsStream *os = AsOsStream(stream);
    if (os->file == nullptr)
        return MZ_OPEN_ERROR;
    if (size <= 0)
        return 0;
    int32_t count = 0;
    // A partial write counts as a failure, so a non-negative result equals the size asked for, or
    // 0 when the size was not positive.
    if (!File_Write(os->file, buf, (uint32_t)size, &count) || count != size)
        return Fail(os, MZ_WRITE_ERROR);
    return count;
}

// Positions and status codes share the return value; the codes are negative, so callers test the
// sign.
int64_t mz_stream_os_tell(void *stream) {
    OsStream *os = AsOsStream(stream);
    if (os->file == nullptr)
        return MZ_OPEN_ERROR;
    int64_t position = 0;
    if (!File_Tell(os->file, &position))
        return Fail(os, MZ_TELL_ERROR);
    return position;
}

int32_t mz_stream_os_seek(void *stream, int64_t offset, int32_t origin) {
    OsStream *os = AsOsStream(stream);
    if (os->file == nullptr)
        return MZ_OPEN_ERROR;
    if (origin != MZ_SEEK_SET && origin != MZ_SEEK_CUR && origin != MZ_SEEK_END)
        return MZ_SEEK_ERROR;
    // The origin is passed on unchanged, so the MZ_SEEK_ values must agree with those File_Seek
    // takes.
    if (!File_Seek(os->file, offset, origin))
        return Fail(os, MZ_SEEK_ERROR);
    return MZ_OK;
}

int32_t mz_stream_os_close(void *stream) {
    OsStream *os = AsOsStream(stream);
    if (os->file == nullptr)
        return MZ_OK;
    // A close that reports an error may have lost written data: say so rather than pass it for success.
    const bool closed = File_Close(os->file);
    // Read before the release, which happens even when the close failed. A second close then finds
    // no file and returns MZ_OK.
    if (!closed)
        os->error = File_GetError(os->file);
    File_Release(&os->file);
    return closed ? MZ_OK : MZ_CLOSE_ERROR;
}

int32_t mz_stream_os_error(void *stream) {
    // Successful reads, writes and seeks leave an earlier error standing; a successful open resets
    // it.
    return AsOsStream(stream)->error;
}

void *mz_stream_os_get_interface() {
    // The cast only fits the untyped return. The table is a const object, so nothing may write
    // through the pointer.
    return const_cast<mz_stream_vtbl *>(&kOsStreamTable);
}
