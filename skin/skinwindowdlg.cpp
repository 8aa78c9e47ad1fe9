// SkinWindowDialog: requests queued under a lock and run on the main thread or on the window's dialog thread, the
// message-box type bits and answers, and the three response notifications.
#include "skin/skinwindowdlg.h"

#include <deque>
#include <mutex>
#include <string>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "skin/ui/uidriver.h"

namespace {

// Turns message-box, file and folder requests into native dialogs and reports each outcome as a
// notification addressed to the window's instance id. The public request functions fill a
// DialogRequest and hand it to Queue, which either calls Run on the spot or leaves the request for
// ThreadProc to pass to Run. The dialog thread exists only while there is work: it ends when it
// finds the queue empty, and a later request starts a new one. The queue and the two state flags
// are shared between the threads under one lock, which is not held while a dialog is open.
// Requests dropped unshown go through AnswerCancelled instead of Run.
struct DialogRequest {
    uint8_t kind = 0;
    HWND owner;
    // Which strings count depends on kind: caption serves message boxes, startFile and the two
    // file type strings serve file dialogs, startPath serves both browse kinds. They are copies,
    // so a queued request does not depend on the caller's buffers.
    std::string text, caption, startPath, startFile, fileTypeDesc, fileTypeExt;
    int32_t type = 0;
};

} // namespace

struct SkinWindowDialog {
    uint32_t tag;
    // Target of the responses. The dialog thread reads it without the lock, so it must not change
    // while that thread runs.
    std::string windowId;
    SkinWindow *window = nullptr;
    // The last thread started. The handle stays here after that thread has ended, until the next
    // start in Queue or Destroy joins it.
    Thread *thread = nullptr;
    // Guards queue, threadRunning and closing; the other fields are used without it.
    std::mutex lock;
    std::deque<DialogRequest> queue;
    bool useThread = false;
    bool threadRunning = false; // guarded by lock: the thread has not yet found the queue empty
    bool closing = false;       // guarded by lock
};

namespace {

constexpr const char *kSender = "SkinWindow";
// Upper bound of one join attempt in Destroy, so that the driver's loop gets a turn between two
// attempts.
constexpr int32_t kJoinStepMs = 10;

SkinWindowDialog *Checked(SkinWindowDialog *dialog) {
    CHECK_POINTER(dialog);
    CHECK_TAG(dialog, SKINWINDOWDIALOG_CLASS_ID, dialog->tag);
    return dialog;
}

bool OnMainThread() {
    return Thread_GetCurrentId() == Thread_GetMainId();
}

// Uses the delayed form even on the main thread, unlike the file response, so listeners do not run
// inside this call.
void FireMessageBoxResponse(const std::string &target, bool successful, int32_t result) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    Dictionary_SetInt64ByKey(info, "result", result);
    NotificationCenter_FireAfterDelay(kSender, "MessageBoxResponse", target.c_str(), 0, info);
    Dictionary_Release(&info);
}

// The file response is delivered at once on the main thread. The dialog thread queues it rather than waiting for the
// main thread, which may itself be waiting for the dialog thread to end.
void FirePathResponse(const std::string &target, const char *notification, const std::string &path, bool successful,
                      bool atOnce) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    Dictionary_SetStringByKey(info, "path", path.c_str());
    // Both conditions are needed: folder answers pass atOnce as false and are queued on either
    // thread, while file answers are fired directly only when the caller is already on the main
    // thread.
    if (atOnce && OnMainThread())
        NotificationCenter_Fire(kSender, notification, target.c_str(), info);
    else
        NotificationCenter_FireAfterDelay(kSender, notification, target.c_str(), 0, info);
    Dictionary_Release(&info);
}

const char *ResponseName(uint8_t kind) {
    switch (kind) {
    case SKINWINDOWDIALOG_FOLDER:
        return "BrowseForFolderResponse";
    case SKINWINDOWDIALOG_FILE:
        return "BrowseForFileResponse";
    default:
        return "MessageBoxResponse";
    }
}

// A request that will never be shown still gets its one answer.
void AnswerCancelled(const std::string &target, const DialogRequest &request) {
    // A cancelled message box reports successful false with result 2, the Cancel bit. An unknown
    // kind gets no answer here, just as Run gives it none.
    if (request.kind == SKINWINDOWDIALOG_MESSAGEBOX)
        FireMessageBoxResponse(target, false, SkinWindowDialog_MapAnswer(IDCANCEL));
    else if (request.kind == SKINWINDOWDIALOG_FILE || request.kind == SKINWINDOWDIALOG_FOLDER)
        FirePathResponse(target, ResponseName(request.kind), "", false, request.kind == SKINWINDOWDIALOG_FILE);
}

// Lives on Run's stack and points at the caller's target string, so the callback may use it only
// until the browse call in Run has returned.
struct PathAnswer {
    const std::string *target;
    uint8_t kind;
    bool answered;
};

void OnPathChosen(void *user, const char *path) {
    auto *answer = static_cast<PathAnswer *>(user);
    // The first call decides. A repeated callback, or Run's own fallback call, cannot fire a
    // second response.
    if (answer->answered)
        return;
    answer->answered = true;
    // A null path and an empty one both mean that nothing was chosen: the response then carries an
    // empty path and successful false.
    const std::string chosen = path != nullptr ? path : "";
    FirePathResponse(*answer->target, ResponseName(answer->kind), chosen, !chosen.empty(),
                     answer->kind == SKINWINDOWDIALOG_FILE);
}

// Blocks until the native dialog returns. True means that the kind was known and an answer was
// fired, not that the user accepted; an unknown kind returns false and fires nothing.
bool Run(const std::string &target, const DialogRequest &request) {
    switch (request.kind) {
    case SKINWINDOWDIALOG_MESSAGEBOX: {
        const int answer = NativeUI_MessageBox(request.owner, request.text.c_str(), request.caption.c_str(),
                                               SkinWindowDialog_TypeToFlags(request.type));
        // Pressing Cancel still counts as successful, because the box was shown: IDCANCEL gives
        // successful true and result 2, whereas a request dropped unshown gives false and 2.
        FireMessageBoxResponse(target, true, SkinWindowDialog_MapAnswer(answer));
        return true;
    }
    case SKINWINDOWDIALOG_FILE: {
        PathAnswer answer{&target, request.kind, false};
        NativeUI_BrowseForFile(request.owner, request.text.c_str(), request.startPath.c_str(),
                               request.startFile.c_str(), &answer, OnPathChosen, 0, 1, request.fileTypeDesc.c_str(),
                               request.fileTypeExt.c_str());
        // The browse call may return without having used the callback; this supplies the empty
        // answer, so the page is not left waiting.
        if (!answer.answered)
            OnPathChosen(&answer, "");
        return true;
    }
    case SKINWINDOWDIALOG_FOLDER: {
        PathAnswer answer{&target, request.kind, false};
        NativeUI_BrowseForFolder(request.owner, request.text.c_str(), request.startPath.c_str(), &answer, OnPathChosen);
        // Exactly one answer, also when no dialog could be made at all.
        if (!answer.answered)
            OnPathChosen(&answer, "");
        return true;
    }
    default:
        return false;
    }
}

uint64_t ThreadProc(void *user) {
    auto *dialog = static_cast<SkinWindowDialog *>(user);
    for (;;) {
        // Checked before each request is taken, so a stop asked for during a dialog takes effect
        // once that dialog has closed.
        if (Thread_WaitForStop(1))
            break;
        Thread_ProcessEvents();
        DialogRequest request;
        {
            // The lock covers only taking the request out. Run happens after this block, otherwise
            // an open dialog would block every caller of Queue until the user closed it.
            std::lock_guard<std::mutex> hold(dialog->lock);
            if (dialog->queue.empty() || dialog->closing)
                break;
            request = std::move(dialog->queue.front());
            dialog->queue.pop_front();
        }
        Run(dialog->windowId, request);
    }
    // Said under the lock, so that a request queued from now on starts a new thread instead of waiting here.
    std::lock_guard<std::mutex> hold(dialog->lock);
    dialog->threadRunning = false;
    return 0;
}

// Answers every queued request as cancelled: no thread will take them (none could start, or the queue closes).
void CancelQueued(SkinWindowDialog *dialog, bool closing) {
    std::deque<DialogRequest> pending;
    {
        std::lock_guard<std::mutex> hold(dialog->lock);
        // The two modes differ in what later requests meet: closing makes Queue refuse them for
        // good, while clearing threadRunning lets the next request try to start a thread again.
        if (closing)
            dialog->closing = true;
        else
            dialog->threadRunning = false;
        // The requests are moved out and answered after the lock is released, because a file
        // answer on the main thread runs its listeners at once, and a listener that asks for
        // another dialog would need this same non-recursive lock.
        pending.swap(dialog->queue);
    }
    for (const DialogRequest &request : pending)
        AnswerCancelled(dialog->windowId, request);
}

bool Queue(SkinWindowDialog *dialog, DialogRequest &&request) {
    // The window handle is looked up here, on the caller's thread, so the dialog thread needs only
    // the stored value and not the SkinWindow.
    if (dialog->window != nullptr)
        request.owner = SkinWindow_GetHwnd(dialog->window);
    // Without the dialog thread the caller waits here until the dialog is closed, and the queue is
    // not used.
    if (!dialog->useThread)
        return Run(dialog->windowId, request);
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(dialog->lock);
        if (dialog->closing) {
            AnswerCancelled(dialog->windowId, request);
            return false;
        }
        dialog->queue.push_back(std::move(request));
        // Decided under the same lock as the push, so only one caller starts a thread. With an
        // idle queue the first request sets start; a second one, made while the first dialog is
        // open, is merely appended and returns true.
        if (!dialog->threadRunning)
            start = dialog->threadRunning = true;
    }
    if (!start)
        return true;
    // A previous thread has said it ends and takes no more requests: collecting it waits for nothing else.
    if (dialog->thread != nullptr)
        Thread_Join(-1, &dialog->thread);
    // On failure this request is already in the queue, so CancelQueued answers it along with any
    // others before false is returned.
    if (!Thread_Create(&dialog->thread, dialog, ThreadProc)) {
        CancelQueued(dialog, false);
        return false;
    }
    return true;
}

} // namespace

SkinWindowDialog *SkinWindowDialog_Construct() {
    auto *dialog = new SkinWindowDialog();
    dialog->tag = SKINWINDOWDIALOG_CLASS_ID;
    return dialog;
}

void SkinWindowDialog_SetWindow(SkinWindowDialog *dialog, SkinWindow *window) {
    Checked(dialog)->window = window;
    dialog->windowId = window != nullptr ? SkinWindow_GetInstanceId(window) : "";
}

// Affects later requests only; those already queued remain with the dialog thread.
void SkinWindowDialog_SetUseThread(SkinWindowDialog *dialog, bool useThread) {
    Checked(dialog)->useThread = useThread;
}

bool SkinWindowDialog_MessageBox(SkinWindowDialog *dialog, const char *text, const char *caption, int32_t type) {
    Checked(dialog);
    CHECK_POINTER(text);
    CHECK_POINTER(caption);
    DialogRequest request;
    request.kind = SKINWINDOWDIALOG_MESSAGEBOX;
    request.text = text;
    request.caption = caption;
    request.type = type;
    return Queue(dialog, std::move(request));
}

bool SkinWindowDialog_BrowseForFile(SkinWindowDialog *dialog, const char *text, const char *fileTypeDesc,
                                    const char *fileTypeExt, const char *startPath, const char *startFile) {
    Checked(dialog);
    CHECK_POINTER(text);
    CHECK_POINTER(startPath);
    CHECK_POINTER(startFile);
    DialogRequest request;
    request.kind = SKINWINDOWDIALOG_FILE;
    request.text = text;
    // The file type strings are optional and become empty when null, unlike the other three texts.
    request.fileTypeDesc = fileTypeDesc != nullptr ? fileTypeDesc : "";
    request.fileTypeExt = fileTypeExt != nullptr ? fileTypeExt : "";
    request.startPath = startPath;
    request.startFile = startFile;
    return Queue(dialog, std::move(request));
}

bool SkinWindowDialog_BrowseForFolder(SkinWindowDialog *dialog, const char *text, const char *startPath) {
    Checked(dialog);
    CHECK_POINTER(text);
    CHECK_POINTER(startPath);
    DialogRequest request;
    request.kind = SKINWINDOWDIALOG_FOLDER;
    request.text = text;
    request.startPath = startPath;
    return Queue(dialog, std::move(request));
}

uint32_t SkinWindowDialog_TypeToFlags(int32_t type) {
    constexpr int32_t okCancel = SkinDialogBit_Ok | SkinDialogBit_Cancel;
    constexpr int32_t yesNo = SkinDialogBit_Yes | SkinDialogBit_No;
    constexpr int32_t yesNoCancel = yesNo | SkinDialogBit_Cancel;
    uint32_t flags = MB_OK;
    // Buttons are tested in order and the first match wins. Yes, No and Cancel (14) must come
    // before Yes and No (12), since 14 contains both bits of 12. Example: 28 is 4 + 8 + 16 and
    // gives MB_YESNO with MB_ICONQUESTION. A set without a listed combination, such as Cancel
    // alone (2), keeps MB_OK.
    if ((type & okCancel) == okCancel)
        flags = MB_OKCANCEL;
    else if ((type & SkinDialogBit_Ok) != 0)
        flags = MB_OK;
    else if ((type & yesNoCancel) == yesNoCancel)
        flags = MB_YESNOCANCEL;
    else if ((type & yesNo) == yesNo)
        flags = MB_YESNO;
    // One icon at most: with 16 and 32 both set, the question icon wins.
    if ((type & SkinDialogBit_Question) != 0)
        flags |= MB_ICONQUESTION;
    else if ((type & SkinDialogBit_Warning) != 0)
        flags |= MB_ICONWARNING;
    else if ((type & SkinDialogBit_Error) != 0)
        flags |= MB_ICONERROR;
    return flags;
}

int32_t SkinWindowDialog_MapAnswer(int answer) {
    switch (answer) {
    case IDOK:
        return SkinDialogBit_Ok;
    case IDCANCEL:
        return SkinDialogBit_Cancel;
    case IDYES:
        return SkinDialogBit_Yes;
    case IDNO:
        return SkinDialogBit_No;
    default:
        return 0;
    }
}

void SkinWindowDialog_Destroy(SkinWindowDialog **dialog) {
    CHECK_POINTER(dialog);
    if (*dialog == nullptr)
        return;
    SkinWindowDialog *record = Checked(*dialog);
    // Comes before the stop request: with closing set and the queue emptied, the thread has
    // nothing more to take after its current dialog.
    CancelQueued(record, true);
    if (record->thread != nullptr) {
        Thread_RequestStop(Thread_GetThreadId(record->thread));
        // A dialog open now may be run by the window driver's loop on this thread (the desktop's dialogs always
        // are): keep that loop going while waiting.
        UIDriver *driver = UIDriver_Get();
        // Has no overall time limit, because the record may be freed only once the thread no
        // longer uses it; an open dialog therefore keeps Destroy here until it ends.
        while (!Thread_Join(kJoinStepMs, &record->thread)) {
            if (driver != nullptr && driver->OwnsThread(GetCurrentThreadId()))
                driver->Pump(0);
        }
    }
    record->tag = 0;
    delete record;
    *dialog = nullptr;
}
