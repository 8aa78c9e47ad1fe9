// The control layer of the IE back end: interface identifiers, the URL cache table and its walk, the control's
// version look-up and the parent links of control windows.
#include "browser/ie/mshtml.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/file.h"
#include "core/folders.h"
#include "core/strw.h"
#include "core/version.h"

// Gives out the interface identifiers and keeps one process-wide record, under a single mutex, of
// cached URLs, the version look-up and window parents. The record starts empty: entries arrive
// through UrlCache_Add, and parent links through IEControl_SetParentWindow. A cache reader starts
// with FindFirstUrlCacheEntryW, enlarges its buffer and retries when told the size, steps with
// FindNextUrlCacheEntryW and ends with FindCloseUrlCache. Both reading calls go through FillEntry,
// which takes the lock for one entry at a time, so the table can change between two steps.
const CLSID CLSID_WebBrowser = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
const IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceSite = {0x00000119, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceActiveObject = {0x00000117, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleInPlaceFrame = {0x00000116, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
const IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID DIID_DWebBrowserEvents = {0xEAB22AC2, 0x30C1, 0x11CF, {0xA7, 0xEB, 0x00, 0x00, 0xC0, 0x5B, 0xAE, 0x0B}};
const IID DIID_DWebBrowserEvents2 = {0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4A, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};
const IID IID_IDocHostUIHandler = {0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
const IID IID_IDocHostShowUI = {0xC4D244B0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
const IID IID_IOleCommandTarget = {0xB722BCCB, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
const IID IID_IServiceProvider = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
const IID IID_IInternetSecurityManager = {0x79EAC9EE, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
const IID IID_IAuthenticate = {0x79EAC9D0, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
const IID IID_IAuthenticateEx = {0x2AD1EDAF, 0xD83D, 0x48B5, {0x9A, 0xDF, 0x03, 0xDB, 0xE1, 0x9F, 0x53, 0xBD}};
const IID IID_IAdviseSink = {0x0000010F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IHTMLDocument2 = {0x332C4425, 0x26CB, 0x11D0, {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19}};
const IID IID_IHTMLWindow2 = {0x332C4427, 0x26CB, 0x11D0, {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19}};
const IID IID_IDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
// These last three belong to the program, while the values above are fixed by OLE and MSHTML and
// must match them bit for bit, since interfaces are matched by value.
const IID IID_IEWebBrowserSite = {0xE4F035C5, 0xA4E1, 0x4F90, {0x88, 0x1E, 0x3B, 0xCE, 0x4C, 0xC4, 0xDE, 0xB7}};
const IID IID_IEWindowBrowserSite = {0x07BEFCF3, 0xDFAF, 0x4ADC, {0x83, 0x52, 0xB9, 0xEB, 0x7D, 0x3E, 0xEA, 0x35}};
const IID IID_IEPopupBrowserSite = {0x1388808E, 0xD586, 0x4D54, {0xAB, 0x7B, 0x6A, 0x9A, 0xD4, 0xAE, 0xBE, 0x1F}};

namespace {

// Texts are held as UTF-16, the form the walk hands out, so FillEntry can copy them unconverted.
struct CacheEntry {
    std::u16string url;
    std::u16string localFile;
    DWORD type;
};
// The position is an index rather than an iterator, so it stays usable when an entry added between
// two steps makes the vector reallocate.
struct CacheWalk {
    size_t next = 0;
};

// The mutex is not recursive: code holding it must not call another function here that locks.
struct ControlLayer {
    std::mutex lock;
    std::vector<CacheEntry> entries;
    IEVersionLookup version = nullptr;
    std::map<uintptr_t, HWND> parents;
};
ControlLayer &Layer() {
    // Built on the first call, so code running during static initialisation can already use the
    // layer.
    static ControlLayer layer;
    return layer;
}

// Copies entry index into the buffer; false with the error when it does not fit or the walk is over.
bool FillEntry(CacheWalk *walk, INTERNET_CACHE_ENTRY_INFOW *entry, DWORD *size) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    if (walk->next >= layer.entries.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS_CODE);
        return false;
    }
    // The reference points into the vector and is good only while the lock is held, hence the
    // copying below happens under it.
    const CacheEntry &item = layer.entries[walk->next];
    // Both terminators are counted. A 10-character URL with an empty file name takes (10 + 1 + 0 +
    // 1) * 2 = 24 bytes after the fixed part.
    const size_t texts = (item.url.size() + 1 + item.localFile.size() + 1) * sizeof(char16_t);
    const DWORD needed = static_cast<DWORD>(sizeof(INTERNET_CACHE_ENTRY_INFOW) + texts);
    // A null entry with a valid size works as a size query. The walk does not move on failure, so
    // a retry with a larger buffer gets the same entry.
    if (size == nullptr || entry == nullptr || *size < needed) {
        if (size != nullptr)
            *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER_CODE);
        return false;
    }
    // The texts start right behind the fixed part, URL first, then file name. Both pointers lead
    // into the caller's buffer, so they last only as long as it does and go stale if it is moved
    // or reused.
    char16_t *text = reinterpret_cast<char16_t *>(entry + 1);
    entry->dwStructSize = sizeof(INTERNET_CACHE_ENTRY_INFOW);
    entry->CacheEntryType = item.type;
    entry->lpszSourceUrlName = text;
    memcpy(text, item.url.c_str(), (item.url.size() + 1) * sizeof(char16_t));
    text += item.url.size() + 1;
    entry->lpszLocalFileName = text;
    memcpy(text, item.localFile.c_str(), (item.localFile.size() + 1) * sizeof(char16_t));
    *size = needed;
    // Advances only after a complete copy, which is what makes the retry possible.
    walk->next++;
    return true;
}

} // namespace

HANDLE FindFirstUrlCacheEntryW(const char16_t *, INTERNET_CACHE_ENTRY_INFOW *entry, DWORD *size) {
    // The pattern is ignored, so a walk covers the whole table whatever the caller passes.
    CacheWalk *walk = new CacheWalk();
    if (!FillEntry(walk, entry, size)) {
        // No handle survives a failed first call, even when only the buffer was too small; the
        // caller starts again with this function, not with the next step.
        delete walk;
        return nullptr;
    }
    return walk;
}

bool FindNextUrlCacheEntryW(HANDLE walk, INTERNET_CACHE_ENTRY_INFOW *entry, DWORD *size) {
    // A null walk gives false without setting an error. Reaching the end does not free the walk;
    // the caller still has to close it.
    return walk != nullptr && FillEntry(static_cast<CacheWalk *>(walk), entry, size);
}

bool FindCloseUrlCache(HANDLE walk) {
    delete static_cast<CacheWalk *>(walk);
    return walk != nullptr;
}

bool DeleteUrlCacheEntryW(const char16_t *url) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    for (auto it = layer.entries.begin(); it != layer.entries.end(); ++it)
        if (url != nullptr && it->url == url) {
            // Erasing invalidates the iterator, so the loop is left at once. With duplicates, one
            // call removes only the oldest match.
            layer.entries.erase(it);
            return true;
        }
    return false;
}

void UrlCache_Add(const char *url, const char *localFile, DWORD type) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    // Duplicates are not checked for: adding the same URL twice makes two entries, both counted
    // and both walked. A null file name is stored as an empty text.
    layer.entries.push_back({StrW_ToWide(url), StrW_ToWide(localFile != nullptr ? localFile : ""), type});
}

void UrlCache_Clear() {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    layer.entries.clear();
}

size_t UrlCache_Count() {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    return layer.entries.size();
}

bool UrlCache_Contains(const char *url) {
    // Converted once and before locking, which keeps the lock to the comparison alone.
    const std::u16string wide = StrW_ToWide(url);
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    for (const CacheEntry &item : layer.entries)
        if (item.url == wide)
            return true;
    return false;
}

void IEControl_SetVersionLookup(IEVersionLookup lookup) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    layer.version = lookup;
}

std::optional<std::string> IEControl_GetVersion() {
    IEVersionLookup lookup = nullptr;
    {
        ControlLayer &layer = Layer();
        std::lock_guard<std::mutex> hold(layer.lock);
        // Only the pointer is read under the lock. The look-up runs after its release, because one
        // that called back into this layer would otherwise deadlock.
        lookup = layer.version;
    }
    if (lookup != nullptr)
        return lookup();
    // The slash is added only when missing, so "/sys" and "/sys/" both give "/sys/mshtml.dll". An
    // empty directory gets none, which keeps the name from becoming a root path.
    std::string path = Platform_GetSystemDirectory();
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += "mshtml.dll";
    if (!File_Exists(path.c_str()))
        return std::nullopt;
    return VersionInfo_GetProductVersion(path.c_str());
}

void IEControl_SetParentWindow(HWND window, HWND parent) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    // Setting a parent again replaces the earlier link.
    layer.parents[window.value] = parent;
}

void IEControl_ForgetWindow(HWND window) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    // Forgetting an unknown window does nothing. A link stays until erased here, so a later window
    // with the same handle value would otherwise inherit the old parent.
    layer.parents.erase(window.value);
}

HWND IEControl_GetParentWindow(HWND window) {
    ControlLayer &layer = Layer();
    std::lock_guard<std::mutex> hold(layer.lock);
    // Uses find rather than the index operator, which would insert an empty link for each unknown
    // window asked about.
    auto it = layer.parents.find(window.value);
    return it != layer.parents.end() ? it->second : HWND();
}
