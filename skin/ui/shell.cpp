// Notification-area icons and taskbar states as records handed to the driver, and the shell's dialog objects over
// the driver's dialogs.
#include "skin/ui/shell.h"

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/strw.h"
#include "skin/ui/uidriver.h"

// Keeps what the shell would remember about notification icons and taskbar buttons, and offers
// COM-style objects and Win32-style calls that pass the visible work to the driver from
// UIDriver_Get. Icon and taskbar calls change a record under one shared lock, copy it, release the
// lock and then hand the driver the copy. The dialog objects instead hold their settings in their
// own fields until they are started or shown. Shell_FindClass leads from a class id to a creator,
// which makes the object and returns the requested interface. Text arrives as UTF-16, is held and
// passed to the driver as UTF-8, and chosen paths are converted back.
const CLSID CLSID_TaskbarList = {0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
const IID IID_ITaskbarList3 = {0xEA1AFB91, 0x9E28, 0x4B86, {0x90, 0xE9, 0x9E, 0x9F, 0x8A, 0x5E, 0xEF, 0xAF}};
const CLSID CLSID_ProgressDialog = {0xF8383852, 0xFCD3, 0x11D1, {0xA6, 0xB9, 0x00, 0x60, 0x97, 0xDF, 0x5B, 0xD4}};
const IID IID_IProgressDialog = {0xEBBC7C04, 0x315E, 0x11D2, {0xB6, 0x2F, 0x00, 0x60, 0x97, 0xDF, 0x5B, 0xD4}};
const CLSID CLSID_FileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const IID IID_IFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

namespace {

// What one window's taskbar button shows. A total of 0 goes with a button that has had no value
// yet or whose progress was removed.
struct TaskbarState {
    DWORD state = TBPF_NOPROGRESS;
    uint64_t completed = 0;
    uint64_t total = 0;
    HICON overlay;
};

// The lock guards both maps. Icons are keyed by window and id together, so one window can own
// several icons; taskbar records are keyed by window alone.
struct ShellState {
    std::mutex lock;
    std::map<std::pair<uint64_t, UINT>, UINotifyIcon> icons;
    std::map<uint64_t, TaskbarState> taskbar;
};

// The state is built on first use, which C++ makes thread-safe, so it does not depend on the
// initialisation order of other globals.
ShellState &Shell() {
    static ShellState state;
    return state;
}

// Converts a fixed-size text field. The scan stops at the terminator or at the capacity, so a
// completely filled field without a terminator is not read past its end.
std::string Utf8Of(const char16_t *text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length] != 0)
        length++;
    return StrW_ToUtf8(std::u16string_view(text, length));
}

// Has no fields of its own: the records live in Shell(), keyed by window, so separate instances
// work on the same button.
class TaskbarList final : public ComObject<ITaskbarList3> {
public:
    HRESULT QueryInterface(const IID &iid, void **object) override { return QueryOwn(iid, IID_ITaskbarList3, object); }
    HRESULT HrInit() override { return S_OK; }
    HRESULT SetProgressValue(HWND hwnd, uint64_t completed, uint64_t total) override {
        if (!IsWindow(hwnd) || total == 0)
            return E_INVALIDARG;
        TaskbarState now;
        {
            std::lock_guard<std::mutex> hold(Shell().lock);
            TaskbarState &record = Shell().taskbar[hwnd.value];
            // Clamped so that the bar cannot pass its end: 150 of 100 is kept as 100 of 100. An
            // error or paused state survives the new value.
            record.completed = std::min(completed, total);
            record.total = total;
            // A value shown while there was no progress makes the bar a normal one, as the shell does.
            if (record.state == TBPF_NOPROGRESS || record.state == TBPF_INDETERMINATE)
                record.state = TBPF_NORMAL;
            // The driver gets this copy after the lock is released. std::mutex is not recursive,
            // so calling out while holding it would deadlock if the call came back here.
            now = record;
        }
        UIDriver_Get()->TaskbarProgress(hwnd, (int)now.state, now.completed, now.total);
        return S_OK;
    }
    HRESULT SetProgressState(HWND hwnd, DWORD flags) override {
        if (!IsWindow(hwnd))
            return E_INVALIDARG;
        TaskbarState now;
        {
            std::lock_guard<std::mutex> hold(Shell().lock);
            TaskbarState &record = Shell().taskbar[hwnd.value];
            record.state = flags;
            // Removing the progress also forgets the numbers. Other states keep them, so pausing
            // at 40 of 100 still hands 40 of 100 to the driver.
            if (flags == TBPF_NOPROGRESS)
                record.completed = record.total = 0;
            now = record;
        }
        UIDriver_Get()->TaskbarProgress(hwnd, (int)now.state, now.completed, now.total);
        return S_OK;
    }
    HRESULT SetOverlayIcon(HWND hwnd, HICON icon, const char16_t *) override {
        if (!IsWindow(hwnd))
            return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> hold(Shell().lock);
            Shell().taskbar[hwnd.value].overlay = icon;
        }
        UIDriver_Get()->TaskbarOverlay(hwnd, icon);
        return S_OK;
    }
};

// A dialog whose driver id is 0 is not on screen. Title and lines are only stored by their setters
// and read when the dialog starts, so they must be set before StartProgressDialog; progress, in
// contrast, reaches the driver only after it.
class ProgressDialog final : public ComObject<IProgressDialog> {
public:
    // Releasing the last reference closes a dialog that is still showing, so it cannot outlive its
    // object.
    ~ProgressDialog() override { StopProgressDialog(); }
    HRESULT QueryInterface(const IID &iid, void **object) override {
        return QueryOwn(iid, IID_IProgressDialog, object);
    }
    HRESULT StartProgressDialog(HWND, IUnknown *, DWORD, void *) override {
        // A second start while the dialog is showing succeeds without opening another one, which
        // would lose the first id.
        if (id_ != 0)
            return S_OK;
        // The driver takes a single text: the third line when it is set, otherwise the first.
        id_ = UIDriver_Get()->ShowProgress(title_, lines_[2].empty() ? lines_[0] : lines_[2]);
        return id_ != 0 ? S_OK : E_FAIL;
    }
    HRESULT StopProgressDialog() override {
        if (id_ != 0)
            UIDriver_Get()->CloseProgress(id_);
        // Clearing the id makes a repeated stop harmless, including the one from the destructor,
        // and lets the dialog be started again.
        id_ = 0;
        return S_OK;
    }
    HRESULT SetTitle(const char16_t *title) override {
        title_ = title != nullptr ? StrW_ToUtf8(title) : "";
        return S_OK;
    }
    HRESULT SetLine(DWORD line, const char16_t *text, bool, void *) override {
        if (line < 1 || line > 3)
            return E_INVALIDARG;
        // Lines are numbered from 1 to 3 by callers and stored at 0 to 2; a null text empties the
        // line.
        lines_[line - 1] = text != nullptr ? StrW_ToUtf8(text) : "";
        return S_OK;
    }
    HRESULT SetProgress(DWORD completed, DWORD total) override { return SetProgress64(completed, total); }
    HRESULT SetProgress64(uint64_t completed, uint64_t total) override {
        if (id_ != 0)
            UIDriver_Get()->SetProgress(id_, completed, total);
        return S_OK;
    }
    bool HasUserCancelled() override { return false; }

private:
    uint64_t id_ = 0;
    std::string title_;
    std::string lines_[3];
};

class ShellItem final : public ComObject<IShellItem> {
public:
    explicit ShellItem(std::u16string path) : path_(std::move(path)) {}
    HRESULT QueryInterface(const IID &iid, void **object) override { return QueryOwn(iid, IID_IShellItem, object); }
    HRESULT GetDisplayName(DWORD form, char16_t **name) override {
        if (name == nullptr)
            return E_POINTER;
        *name = nullptr;
        if (form != SIGDN_FILESYSPATH)
            return E_INVALIDARG;
        // The caller owns this copy and frees it with CoTaskMemFree. The extra unit is for the
        // terminator: a path of 2 units takes 3 x 2 = 6 bytes.
        auto *copy = static_cast<char16_t *>(CoTaskMemAlloc((path_.size() + 1) * sizeof(char16_t)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        std::copy(path_.begin(), path_.end(), copy);
        copy[path_.size()] = 0;
        *name = copy;
        return S_OK;
    }
    const std::u16string &Path() const { return path_; }

private:
    std::u16string path_;
};

// Options, title and folder are collected first, Show runs the driver's dialog and blocks for its
// answer, and GetResult then wraps the stored path in a new item.
class FileOpenDialog final : public ComObject<IFileOpenDialog> {
public:
    HRESULT QueryInterface(const IID &iid, void **object) override {
        return QueryOwn(iid, IID_IFileOpenDialog, object);
    }
    HRESULT Show(HWND owner) override {
        std::string path;
        bool chosen;
        // The one option that changes the course here: it selects the driver's folder picker
        // instead of its file dialog.
        if ((options_ & FOS_PICKFOLDERS) != 0) {
            chosen = UIDriver_Get()->PickFolder(owner, title_, folder_, &path);
        } else {
            UIFileRequest request;
            request.owner = owner;
            request.title = title_;
            request.initialFolder = folder_;
            chosen = UIDriver_Get()->OpenFile(request, &path);
        }
        // Both fields are replaced on each Show, so after a cancelled one GetResult fails rather
        // than returning an earlier choice.
        result_ = chosen ? StrW_ToWide(path) : std::u16string();
        chosen_ = chosen;
        return chosen ? S_OK : HRESULT_CANCELLED;
    }
    HRESULT SetOptions(DWORD options) override {
        options_ = options;
        return S_OK;
    }
    HRESULT GetOptions(DWORD *options) override {
        if (options == nullptr)
            return E_POINTER;
        *options = options_;
        return S_OK;
    }
    HRESULT SetFolder(IShellItem *folder) override {
        if (folder == nullptr)
            return E_INVALIDARG;
        char16_t *name = nullptr;
        const HRESULT hr = folder->GetDisplayName(SIGDN_FILESYSPATH, &name);
        if (FAILED(hr))
            return hr;
        // The name is a copy made for this call, so it is freed once converted. When the item
        // gives no name, the earlier folder stays.
        folder_ = StrW_ToUtf8(name);
        CoTaskMemFree(name);
        return S_OK;
    }
    HRESULT SetTitle(const char16_t *title) override {
        title_ = title != nullptr ? StrW_ToUtf8(title) : "";
        return S_OK;
    }
    HRESULT GetResult(IShellItem **item) override {
        if (item == nullptr)
            return E_POINTER;
        *item = nullptr;
        if (!chosen_)
            return E_FAIL;
        *item = new (std::nothrow) ShellItem(result_);
        return *item != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    DWORD options_ = 0;
    std::string title_;
    std::string folder_;
    std::u16string result_;
    bool chosen_ = false;
};

// Makes an object and asks it for the interface. A successful query holds its own reference, so
// the creator's is then released; after a failed query that same release destroys the object.
template <typename Object> HRESULT Create(const IID &iid, void **object) {
    Object *made = new (std::nothrow) Object();
    if (made == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

} // namespace

// Finds or makes the record, merges the fields flagged in uFlags, and passes the whole record to
// the driver, so a change of the tip alone still carries the icon and message set earlier.
bool Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW *data) {
    if (data == nullptr || data->cbSize != NOTIFYICONDATAW_V2_SIZE || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto key = std::make_pair(data->hWnd.value, data->uID);
    UINotifyIcon shown;
    DWORD operation = message;
    {
        std::lock_guard<std::mutex> hold(Shell().lock);
        auto it = Shell().icons.find(key);
        switch (message) {
        case NIM_ADD:
            if (it != Shell().icons.end())
                return false;
            it = Shell().icons.emplace(key, UINotifyIcon{}).first;
            it->second.hwnd = data->hWnd;
            it->second.id = data->uID;
            break;
        case NIM_MODIFY:
        case NIM_DELETE:
        case NIM_SETVERSION:
            if (it == Shell().icons.end())
                return false;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // A version request is only checked. It returns before the merge, so it neither stores
        // anything, clears a balloon nor reaches the driver.
        if (message == NIM_SETVERSION)
            return data->uVersion <= 4;
        UINotifyIcon &icon = it->second;
        if ((data->uFlags & NIF_MESSAGE) != 0)
            icon.callbackMessage = data->uCallbackMessage;
        if ((data->uFlags & NIF_ICON) != 0)
            icon.icon = data->hIcon;
        if ((data->uFlags & NIF_TIP) != 0)
            icon.tip = Utf8Of(data->szTip, 128);
        // A balloon belongs to one call: without this clearing, a later change of just the icon
        // would hand the old balloon to the driver again.
        icon.balloonTitle.clear();
        icon.balloonText.clear();
        if ((data->uFlags & NIF_INFO) != 0) {
            icon.balloonTitle = Utf8Of(data->szInfoTitle, 64);
            icon.balloonText = Utf8Of(data->szInfo, 256);
            icon.balloonFlags = data->dwInfoFlags;
        }
        // Copied before the erase below, because icon refers into the map and the driver still
        // needs the record to remove the icon.
        shown = icon;
        if (message == NIM_DELETE)
            Shell().icons.erase(it);
    }
    const bool done = UIDriver_Get()->NotifyIcon(operation, shown);
    // The record was entered before the driver was asked. Taking it out after a refusal lets the
    // caller try the add again instead of being turned away as a duplicate.
    if (!done && message == NIM_ADD) {
        std::lock_guard<std::mutex> hold(Shell().lock);
        Shell().icons.erase(key);
    }
    return done;
}

// Translates the request into the driver's form, waits for the choice and writes the path back.
// When the user cancels, lpstrFile keeps its contents and no error is set.
bool GetOpenFileNameW(OPENFILENAMEW *request) {
    if (request == nullptr || request->lStructSize != OPENFILENAMEW_SIZE || request->lpstrFile == nullptr ||
        request->nMaxFile == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    UIFileRequest ask;
    ask.owner = request->hwndOwner;
    ask.flags = request->Flags;
    if (request->lpstrTitle != nullptr)
        ask.title = StrW_ToUtf8(request->lpstrTitle);
    if (request->lpstrInitialDir != nullptr)
        ask.initialFolder = StrW_ToUtf8(request->lpstrInitialDir);
    // lpstrFile is both input and output: it holds the suggested name now and receives the chosen
    // path later, so it must be terminated text, or empty, on entry.
    ask.initialFile = Utf8Of(request->lpstrFile, request->nMaxFile);
    if (request->lpstrDefExt != nullptr)
        ask.defaultExtension = StrW_ToUtf8(request->lpstrDefExt);
    // The filter: (description, pattern) pairs of terminated texts up to an empty text.
    for (const char16_t *at = request->lpstrFilter; at != nullptr && *at != 0;) {
        // Each step skips a text and its terminator. For "Images", "*.png" and the closing empty
        // text, the pattern starts at 7 and the next description at 13, where the empty text ends
        // the loop.
        const std::u16string description(at);
        at += description.size() + 1;
        const std::u16string pattern(at);
        at += pattern.size() + 1;
        ask.filters.emplace_back(StrW_ToUtf8(description), StrW_ToUtf8(pattern));
        // An empty pattern means the closing terminator has already been passed, so reading
        // another description would run beyond the list.
        if (pattern.empty())
            break;
    }
    std::string path;
    if (!UIDriver_Get()->OpenFile(ask, &path))
        return false;
    const std::u16string wide = StrW_ToWide(path);
    // The terminator must fit too: a path of 260 units needs nMaxFile of at least 261. A longer
    // one is refused rather than cut, since a shortened path would name another file.
    if (wide.size() + 1 > request->nMaxFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    StrW_CopyView(request->lpstrFile, wide, request->nMaxFile);
    const size_t slash = wide.find_last_of(u'/');
    const size_t nameAt = slash == std::u16string::npos ? 0 : slash + 1;
    request->nFileOffset = (WORD)nameAt;
    const size_t dot = wide.find_last_of(u'.');
    // A dot counts only after the first character of the name. "/tmp/a.png" gives name offset 5
    // and extension offset 7; "/a.b/c" and "/.rc" have no extension and give the text's length, 6
    // and 4.
    request->nFileExtension = (WORD)(dot != std::u16string::npos && dot > nameAt ? dot + 1 : wide.size());
    if (request->lpstrFileTitle != nullptr && request->nMaxFileTitle > 0)
        StrW_CopyView(request->lpstrFileTitle, std::u16string_view(wide).substr(nameAt), request->nMaxFileTitle);
    return true;
}

// Wraps the path without looking at the file system. *item is cleared first, so it is null after
// the argument and memory failures.
HRESULT SHCreateItemFromParsingName(const char16_t *path, void *, const IID &iid, void **item) {
    if (item == nullptr)
        return E_POINTER;
    *item = nullptr;
    if (path == nullptr || path[0] == 0)
        return E_INVALIDARG;
    ShellItem *made = new (std::nothrow) ShellItem(path);
    if (made == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, item);
    made->Release();
    return hr;
}

// Returns the creator function, not an object, so looking up a class allocates nothing.
ComClassCreator Shell_FindClass(const CLSID &clsid) {
    if (clsid == CLSID_TaskbarList)
        return Create<TaskbarList>;
    if (clsid == CLSID_ProgressDialog)
        return Create<ProgressDialog>;
    if (clsid == CLSID_FileOpenDialog)
        return Create<FileOpenDialog>;
    return nullptr;
}

// The three out pointers are written untested and must be valid. A record also exists after an
// overlay was set or progress was removed, so true can come with TBPF_NOPROGRESS and zero numbers.
bool Shell_GetTaskbarProgress(HWND hwnd, DWORD *state, uint64_t *completed, uint64_t *total) {
    std::lock_guard<std::mutex> hold(Shell().lock);
    auto it = Shell().taskbar.find(hwnd.value);
    if (it == Shell().taskbar.end())
        return false;
    *state = it->second.state;
    *completed = it->second.completed;
    *total = it->second.total;
    return true;
}
