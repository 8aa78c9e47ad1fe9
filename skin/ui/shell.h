// The desktop shell's side of the window layer: notification-area icons, the file-open dialog, and the shell
// objects TaskbarList, ProgressDialog and FileOpenDialog, each kept as records and shown through the driver.
#pragma once

#include "skin/ui/com.h"
#include "skin/ui/uidriver.h"
#include "skin/ui/win32.h"

// ---- Notification area ----

constexpr UINT NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10;
constexpr DWORD NIIF_NONE = 0, NIIF_INFO = 1, NIIF_WARNING = 2, NIIF_ERROR = 3;
constexpr UINT NOTIFYICON_VERSION = 3;
constexpr DWORD NOTIFYICONDATAW_V2_SIZE = 952;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    char16_t szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    char16_t szInfo[256];
    UINT uVersion;
    char16_t szInfoTitle[64];
    DWORD dwInfoFlags;
};

// Adds, changes or removes the icon of (window, id), or sets its version; false for an unknown window, a
// structure of another size, a second add, or a change of an icon that was never added.
bool Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW *data);

// ---- File-open dialog ----

constexpr DWORD OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4, OFN_ALLOWMULTISELECT = 0x200,
                OFN_PATHMUSTEXIST = 0x800, OFN_FILEMUSTEXIST = 0x1000, OFN_EXPLORER = 0x80000,
                OFN_ENABLESIZING = 0x800000;
constexpr DWORD OPENFILENAMEW_SIZE = 152;

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    const char16_t *lpstrFilter; // pairs of terminated texts, closed by an empty one
    char16_t *lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    char16_t *lpstrFile;
    DWORD nMaxFile;
    char16_t *lpstrFileTitle;
    DWORD nMaxFileTitle;
    const char16_t *lpstrInitialDir;
    const char16_t *lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    const char16_t *lpstrDefExt;
};

// Asks for a file: true with the path in lpstrFile (and its name in lpstrFileTitle); false when cancelled or when
// the path does not fit.
bool GetOpenFileNameW(OPENFILENAMEW *request);

// ---- Shell objects ----

extern const CLSID CLSID_TaskbarList, CLSID_ProgressDialog, CLSID_FileOpenDialog;
extern const IID IID_ITaskbarList3, IID_IProgressDialog, IID_IFileOpenDialog, IID_IShellItem;

constexpr DWORD TBPF_NOPROGRESS = 0, TBPF_INDETERMINATE = 0x1, TBPF_NORMAL = 0x2, TBPF_ERROR = 0x4, TBPF_PAUSED = 0x8;
constexpr DWORD PROGDLG_NORMAL = 0, PROGDLG_NOTIME = 0x4, PROGDLG_NOCANCEL = 0x40;
constexpr DWORD FOS_PICKFOLDERS = 0x20;
constexpr DWORD SIGDN_FILESYSPATH = 0x80058000;

class ITaskbarList3 : public IUnknown {
public:
    virtual HRESULT HrInit() = 0;
    virtual HRESULT SetProgressValue(HWND hwnd, uint64_t completed, uint64_t total) = 0;
    virtual HRESULT SetProgressState(HWND hwnd, DWORD flags) = 0;
    virtual HRESULT SetOverlayIcon(HWND hwnd, HICON icon, const char16_t *description) = 0;
};

class IProgressDialog : public IUnknown {
public:
    virtual HRESULT StartProgressDialog(HWND parent, IUnknown *modeless, DWORD flags, void *reserved) = 0;
    virtual HRESULT StopProgressDialog() = 0;
    virtual HRESULT SetTitle(const char16_t *title) = 0;
    virtual HRESULT SetLine(DWORD line, const char16_t *text, bool compactPath, void *reserved) = 0;
    virtual HRESULT SetProgress(DWORD completed, DWORD total) = 0;
    virtual HRESULT SetProgress64(uint64_t completed, uint64_t total) = 0;
    virtual bool HasUserCancelled() = 0;
};

class IShellItem : public IUnknown {
public:
    // The item's path as a new text freed with CoTaskMemFree.
    virtual HRESULT GetDisplayName(DWORD form, char16_t **name) = 0;
};

class IFileOpenDialog : public IUnknown {
public:
    // S_OK when the user chose; HRESULT_CANCELLED when cancelled.
    virtual HRESULT Show(HWND owner) = 0;
    virtual HRESULT SetOptions(DWORD options) = 0;
    virtual HRESULT GetOptions(DWORD *options) = 0;
    virtual HRESULT SetFolder(IShellItem *folder) = 0;
    virtual HRESULT SetTitle(const char16_t *title) = 0;
    virtual HRESULT GetResult(IShellItem **item) = 0;
};

// A shell item for a path of the file system (it need not exist).
HRESULT SHCreateItemFromParsingName(const char16_t *path, void *bindContext, const IID &iid, void **item);

// The creator of a built-in shell class, or null (for CoCreateInstance).
ComClassCreator Shell_FindClass(const CLSID &clsid);

// The progress a window's taskbar button shows: TBPF_* state, value and total; false for a window without any.
bool Shell_GetTaskbarProgress(HWND hwnd, DWORD *state, uint64_t *completed, uint64_t *total);
