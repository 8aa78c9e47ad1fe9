// Folder listing and tree walks, and the tree operations built on them: erase, copy, size and the empty test. A
// walk enters only real folders, so no operation here reaches through a link into another part of the disk.
#include "core/dir.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"

#include <ctime>
#include <vector>

namespace {

constexpr const char *kLogName = "DirectoryList";
constexpr int32_t kLevelEverything = 0x7fffffff;
constexpr int32_t kLevelNone = -2;

void CheckList(const DirectoryList *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, DIRECTORY_LIST_CLASS_ID, list->tag);
}

void ResetEntry(DirectoryEntry *entry) {
    entry->attributes = 0;
    entry->creationTime = {};
    entry->accessTime = {};
    entry->writeTime = {};
    entry->size = 0;
    entry->allocatedSize = 0;
    entry->name.clear();
    entry->shortName.clear();
    entry->clusterSize = 1;
}

double FieldsToSeconds(const struct tm &fields) {
    struct tm copy = fields;
    return static_cast<double>(Time_MakeTime(&copy));
}

bool IsDotName(const std::string &name) {
    return name == "." || name == "..";
}

// A name the path layer cannot carry: it would read the '\' as a separator and name another path.
bool IsUnnameable(const std::string &name) {
    return name.find('\\') != std::string::npos;
}

bool LogEnabled(DirectoryList *list) {
    return ObjectLog_GetLevel(&list->log) > 0;
}

// One folder of a walk: the folder path ends with '/'.
bool WalkFolder(DirectoryList *walker, const std::string &folder, int32_t depth, const char *pattern) {
    if (walker->maxDepth != -1 && walker->maxDepth < depth)
        return true;
    DirectoryListCallback fn = nullptr;
    void *user = nullptr;
    Callback_GetAs(&walker->callback, &user, &fn);

    DirectoryList list;
    DirectoryList_Create(&list);
    const bool folderLast = walker->order == DIRECTORY_ORDER_FOLDER_LAST;

    if (DirectoryList_Open(&list, false, folder.c_str())) {
        do {
            const std::string &name = list.entry.name;
            if (IsDotName(name) || !DirectoryList_IsDirectory(&list) || DirectoryList_IsLink(&list))
                continue;
            if (IsUnnameable(name)) {
                if (LogEnabled(&list))
                    ObjectLog_Print(&list.log, LOG_LEVEL_DEBUG, 0, "Skipped - {}{}", folder, name);
                continue;
            }
            const std::string child = File_MakeFixedPath(folder + name, true);
            // The folder may have been swapped for a link since it was listed: such a child is not entered.
            auto enter = [&]() {
                return !File_IsDirectory(child.c_str()) || WalkFolder(walker, child, depth + 1, pattern);
            };
            if (folderLast && !enter()) {
                DirectoryList_Destroy(&list);
                return false;
            }
            if ((walker->reportFlags & DIRECTORY_REPORT_FOLDERS) != 0) {
                if (LogEnabled(&list))
                    ObjectLog_Print(&list.log, LOG_LEVEL_DEBUG, 0, "Directory - {}", child);
                if (fn != nullptr && !fn(&list, user, depth, child.c_str()))
                    continue;
            }
            if (!folderLast && !enter()) {
                DirectoryList_Destroy(&list);
                return false;
            }
        } while (DirectoryList_Next(&list));
        DirectoryList_Close(&list);
    }

    bool result = true;
    if ((walker->reportFlags & DIRECTORY_REPORT_FILES) != 0 && DirectoryList_Open(&list, false, folder.c_str())) {
        do {
            const std::string &name = list.entry.name;
            if (IsDotName(name) || (DirectoryList_IsDirectory(&list) && !DirectoryList_IsLink(&list)))
                continue;
            if (IsUnnameable(name)) {
                if (LogEnabled(&list))
                    ObjectLog_Print(&list.log, LOG_LEVEL_DEBUG, 0, "Skipped - {}{}", folder, name);
                continue;
            }
            const std::string child = File_MakeFixedPath(folder + name, false);
            if (LogEnabled(&list))
                ObjectLog_Print(&list.log, LOG_LEVEL_DEBUG, 0, "File - {}", child);
            if ((pattern == nullptr || Str_MatchWildcardListNoCase(name.c_str(), pattern)) && fn != nullptr &&
                !fn(&list, user, depth, child.c_str()))
                result = false;
        } while (DirectoryList_Next(&list));
    }
    DirectoryList_Destroy(&list);
    return result;
}

// The walk root: expanded, canonical, ending with '/'. An empty root is the working folder, written "./" so that no
// child path can begin with a "~" that expanding would read as the home folder.
std::string WalkRoot(const char *path) {
    std::string root = File_MakeExpandedPath(path);
    File_FixPath(root, true);
    if (root.empty())
        root = "./";
    return root;
}

} // namespace

void DirectoryList_Create(DirectoryList *list) {
    CHECK_POINTER(list);
    ObjectLog_Init(&list->log, kLogName, nullptr);
    list->tag = DIRECTORY_LIST_CLASS_ID;
    list->find = nullptr;
    ResetEntry(&list->entry);
    list->folderPath.clear();
    list->reportFlags = DIRECTORY_REPORT_ALL;
    list->order = DIRECTORY_ORDER_FOLDER_FIRST;
    list->maxDepth = -1;
    list->callback = Callback{};
    list->findFirst = Platform_FindFirst;
    list->findNext = Platform_FindNext;
    list->findClose = Platform_FindClose;
}

void DirectoryList_Destroy(DirectoryList *list) {
    CheckList(list);
    DirectoryList_Close(list);
    list->folderPath = std::string();
    list->entry.name = std::string();
    list->entry.shortName = std::string();
}

void DirectoryList_SetLogLevel(DirectoryList *list, bool verbose) {
    CheckList(list);
    list->log.Level = verbose ? kLevelEverything : kLevelNone;
}

bool DirectoryList_SetReportFlags(DirectoryList *list, int32_t flags) {
    CheckList(list);
    list->reportFlags = flags;
    return true;
}

bool DirectoryList_SetOrder(DirectoryList *list, int32_t order) {
    CheckList(list);
    list->order = order;
    return true;
}

bool DirectoryList_SetMaxDepth(DirectoryList *list, int32_t depth) {
    CheckList(list);
    list->maxDepth = depth;
    return true;
}

void DirectoryList_SetCallback(DirectoryList *list, void *user, DirectoryListCallback fn) {
    CheckList(list);
    if (fn == nullptr)
        Callback_Clear(&list->callback);
    else
        Callback_Set(&list->callback, false, user, reinterpret_cast<void *>(fn));
}

bool DirectoryList_Open(DirectoryList *list, bool isPattern, const char *path) {
    CheckList(list);
    CHECK_POINTER(path);
    DirectoryList_Close(list);
    list->folderPath = File_MakeExpandedPath(path);
    std::string pattern;
    if (isPattern) {
        pattern = list->folderPath;
        File_RemoveFileName(list->folderPath);
    } else {
        File_RemoveFileName(list->folderPath);
        pattern = list->folderPath + "*";
    }
    // An empty folder part names the working folder; the text stays non-empty while the listing is open.
    if (list->folderPath.empty())
        list->folderPath = "./";
    ResetEntry(&list->entry);
    if (!list->findFirst(pattern.c_str(), &list->entry, &list->find)) {
        list->find = nullptr;
        return false;
    }
    return true;
}

bool DirectoryList_Next(DirectoryList *list) {
    CheckList(list);
    if (list->find == nullptr)
        return false;
    return list->findNext(list->find, &list->entry);
}

bool DirectoryList_Close(DirectoryList *list) {
    CheckList(list);
    if (!list->folderPath.empty()) {
        list->folderPath.clear();
        if (list->find != nullptr)
            list->findClose(&list->find);
        list->find = nullptr;
    }
    return true;
}

const char *DirectoryList_GetName(DirectoryList *list) {
    CheckList(list);
    return list->entry.name.c_str();
}

uint64_t DirectoryList_GetSize(DirectoryList *list) {
    CheckList(list);
    return list->entry.size;
}

uint64_t DirectoryList_GetAllocatedSize(DirectoryList *list) {
    CheckList(list);
    return list->entry.allocatedSize;
}

double DirectoryList_GetCreationTime(DirectoryList *list) {
    CheckList(list);
    return FieldsToSeconds(list->entry.creationTime);
}

double DirectoryList_GetModifiedTime(DirectoryList *list) {
    CheckList(list);
    return FieldsToSeconds(list->entry.writeTime);
}

bool DirectoryList_IsDirectory(DirectoryList *list) {
    CheckList(list);
    return (list->entry.attributes & FileAttributes_Folder) != 0;
}

bool DirectoryList_IsHidden(DirectoryList *list) {
    CheckList(list);
    return (list->entry.attributes & FileAttributes_Hidden) != 0;
}

bool DirectoryList_IsReadOnly(DirectoryList *list) {
    CheckList(list);
    return (list->entry.attributes & FileAttributes_ReadOnly) != 0;
}

bool DirectoryList_IsLink(DirectoryList *list) {
    CheckList(list);
    return (list->entry.attributes & FileAttributes_Link) != 0;
}

bool DirectoryList_IsDotEntry(DirectoryList *list) {
    CheckList(list);
    return IsDotName(list->entry.name);
}

const char *DirectoryList_GetFolderPath(DirectoryList *list) {
    CheckList(list);
    return list->folderPath.c_str();
}

bool DirectoryList_Walk(DirectoryList *list, const char *root, const char *pattern) {
    CheckList(list);
    CHECK_POINTER(root);
    const std::string folder = WalkRoot(root);
    if (LogEnabled(list))
        ObjectLog_Print(&list->log, LOG_LEVEL_DEBUG, 0, "Root - {}", folder);
    return WalkFolder(list, folder, 0, pattern);
}

// ---------------------------------------------------------------------------------------------------------------
// Erasing a tree

namespace {

} // namespace

bool File_EraseDirectory(const char *path, uint32_t *error) {
    CHECK_POINTER(path);
    const std::string target = File_MakeFixedPath(File_MakeExpandedPath(path), false);
    uint32_t code = 0;
    uint32_t attributes = 0;
    if (target.empty() || !File_GetAttributes(target.c_str(), &attributes, &code)) {
        if (error != nullptr)
            *error = code;
        return Platform_IsErrorMissing(code);
    }
    // A link names another place: only the link goes, whatever it leads to stays.
    if ((attributes & FileAttributes_Link) != 0)
        return File_Erase(target.c_str(), 1, error);

    // The erase walks by folder descriptors, never through a link: see Platform_EraseTree.
    const bool ok = Platform_EraseTree(target.c_str());
    if (error != nullptr)
        *error = ok ? 0 : Platform_GetLastError();
    return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Copying a tree

namespace {

// A created folder whose times and permissions are set once its contents are in place: a read-only folder could
// not take its files, and every file written would move its time again.
struct FolderProperties {
    std::string path;
    uint32_t mode;
    double modifiedTime;
    uint32_t attributes;
};

struct CopyContext {
    std::string source; // canonical, ending with '/'
    std::string target; // canonical, ending with '/'
    bool overwrite = false;
    bool recursive = false;
    bool failed = false; // a folder that could not be made (its contents are skipped)
    std::vector<FolderProperties> folders;
};

bool ApplyProperties(const char *path, uint32_t mode, double modifiedTime, uint32_t attributes) {
    const bool writable = File_MakeWritable(path);
    const bool time = File_SetModifiedTime(path, modifiedTime);
    const bool permissions = File_SetMode(path, mode);
    const bool readOnly = File_SetAttributes(path, attributes);
    return writable && time && permissions && readOnly;
}

bool CopyFolderEntry(CopyContext *context, const std::string &target, const FolderProperties &properties, bool exists,
                     bool targetIsLink) {
    if (exists && !targetIsLink)
        File_MakeWritable(target.c_str());
    if (exists && targetIsLink) {
        // Never write through a link of the target tree: without overwrite the folder is left out, with it the link
        // gives way to a real folder.
        if (!context->overwrite || !File_Erase(target.c_str(), 1))
            return false;
    }
    if (!File_CreateDirectories(target.c_str(), false)) {
        context->failed = true;
        return false;
    }
    context->folders.push_back(properties);
    return true;
}

bool CopyCallback(DirectoryList *list, void *user, int32_t depth, const char *path) {
    auto *context = static_cast<CopyContext *>(user);
    if (!context->recursive && depth > 0)
        return true;
    const bool isFolder = DirectoryList_IsDirectory(list) && !DirectoryList_IsLink(list);
    const std::string_view entry(path);
    std::string target = context->target;
    target.append(entry.substr(context->source.size()));
    File_FixPath(target, isFolder);

    uint32_t attributes = 0;
    FileStatus status{};
    if (!File_GetAttributes(path, &attributes) || !File_Stat(path, false, &status)) {
        context->failed = context->failed || isFolder;
        return false;
    }
    const bool isLink = (attributes & FileAttributes_Link) != 0;
    double modifiedTime = 0;
    if (isLink || !File_GetModifiedTime(path, &modifiedTime))
        modifiedTime = static_cast<double>(status.modifiedTime);
    const uint32_t mode = status.mode & FILE_MODE_PERMISSIONS;

    FileStatus targetStatus{};
    const bool exists = File_Stat(target.c_str(), false, &targetStatus);
    const bool targetIsLink = exists && (targetStatus.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_LINK;
    const bool targetIsFolder = exists && (targetStatus.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_FOLDER;

    if (isFolder) {
        // Without recursive no sub-folder is made and nothing below one is copied.
        if (!context->recursive)
            return false;
        if (exists && !targetIsLink && !context->overwrite)
            return true;
        return CopyFolderEntry(context, target, FolderProperties{target, mode, modifiedTime, attributes}, exists,
                               targetIsLink);
    }

    if (exists) {
        if (!context->overwrite)
            return true;
        // A link or file in the way is removed as itself, so that nothing is written or changed where it leads.
        if (targetIsLink || isLink) {
            if (targetIsFolder || !File_Erase(target.c_str(), 1))
                return false;
        } else if (!File_MakeWritable(target.c_str())) {
            return false;
        }
    }

    if (isLink) {
        const std::string linkTarget = File_GetSymlinkTarget(path);
        // A link has no permissions or attributes of its own here: setting them would change what it leads to.
        return !linkTarget.empty() && File_CreateSymlink(target.c_str(), linkTarget.c_str(), false);
    }
    uint32_t error = 0;
    if (!File_CopyWithProgress(path, target.c_str(), false, 1, &error, nullptr, nullptr))
        return false;
    return ApplyProperties(target.c_str(), mode, modifiedTime, attributes);
}

std::string AbsoluteFolder(const std::string &folder) {
    if (File_IsAbsolute(folder))
        return folder;
    return File_MakeFixedPath(Platform_GetWorkingDirectory() + folder, true);
}

// Whether the canonical folder (ending with '/') lies inside, or is, the other one.
bool IsInside(const std::string &folder, const std::string &outer) {
    return folder.size() >= outer.size() && File_IsSamePath(folder.substr(0, outer.size()), outer, false);
}

} // namespace

bool File_CopyDirectory(const char *source, const char *target, bool overwrite, bool recursive) {
    CHECK_POINTER(source);
    CHECK_POINTER(target);
    CopyContext context;
    context.source = WalkRoot(source);
    context.target = WalkRoot(target);
    context.overwrite = overwrite;
    context.recursive = recursive;
    // A target inside the source would be walked while it grows.
    if (recursive && IsInside(AbsoluteFolder(context.target), AbsoluteFolder(context.source))) {
        LOG_DEBUG("CopyDirectory(%s, %s) target lies inside the source", source, target);
        return false;
    }

    DirectoryList list;
    DirectoryList_Create(&list);
    DirectoryList_SetCallback(&list, &context, CopyCallback);
    bool ok = DirectoryList_Walk(&list, context.source.c_str(), nullptr);
    DirectoryList_Destroy(&list);

    // Deepest folders first, so that setting a folder's time is not undone by a change inside it.
    for (auto it = context.folders.rbegin(); it != context.folders.rend(); ++it) {
        if (!ApplyProperties(it->path.c_str(), it->mode, it->modifiedTime, it->attributes))
            ok = false;
    }
    return ok && !context.failed;
}

// ---------------------------------------------------------------------------------------------------------------
// Measuring and the empty test

namespace {

bool Cancelled(const std::atomic<int32_t> *cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_acquire) != 0;
}

} // namespace

bool File_GetDirectorySize(const char *folder, const std::atomic<int32_t> *cancel, uint64_t *total) {
    CHECK_POINTER(folder);
    CHECK_POINTER(total);
    *total = 0;
    if (Cancelled(cancel))
        return false;
    const std::string path = WalkRoot(folder);
    DirectoryList list;
    DirectoryList_Create(&list);
    if (!DirectoryList_Open(&list, false, path.c_str())) {
        DirectoryList_Destroy(&list);
        return false;
    }
    uint64_t sum = 0;
    bool ok = true;
    do {
        const std::string &name = list.entry.name;
        if (IsDotName(name))
            continue;
        if (DirectoryList_IsDirectory(&list) && !DirectoryList_IsLink(&list)) {
            if (IsUnnameable(name))
                continue;
            uint64_t sub = 0;
            ok = File_GetDirectorySize(File_MakeFixedPath(path + name, true).c_str(), cancel, &sub);
            sum += sub;
            if (!ok)
                break;
            continue;
        }
        sum += DirectoryList_GetAllocatedSize(&list);
        if (Cancelled(cancel)) {
            ok = false;
            break;
        }
    } while (DirectoryList_Next(&list));
    DirectoryList_Destroy(&list);
    *total = sum;
    return ok;
}

bool File_IsDirectoryEmpty(const char *path, bool ignoreMetadata) {
    CHECK_POINTER(path);
    DirectoryList list;
    DirectoryList_Create(&list);
    bool empty = true;
    if (DirectoryList_Open(&list, false, WalkRoot(path).c_str())) {
        do {
            const char *name = DirectoryList_GetName(&list);
            if (DirectoryList_IsDotEntry(&list))
                continue;
            if (ignoreMetadata && (Str_EqualNoCase(name, ".DS_Store") || Str_EqualNoCase(name, "desktop.ini") ||
                                   Str_EqualNoCase(name, "thumbs.db")))
                continue;
            empty = false;
            break;
        } while (DirectoryList_Next(&list));
    }
    DirectoryList_Destroy(&list);
    return empty;
}
