// SkinWindowDialog: the native dialogs a page asks its skin window for (message box, file-open, folder). Requests
// run at once on the main thread, or, for a web view that asks for it, one after another on a dialog thread of the
// window; each answer is a "SkinWindow" response notification fired for the window.
#pragma once

#include <cstdint>

struct SkinWindow;
struct SkinWindowDialog;

// CRC-32 of "SkinWindowDialogStruct".
constexpr uint32_t SKINWINDOWDIALOG_CLASS_ID = 0x9bd062b2;

// Request kinds.
constexpr uint8_t SKINWINDOWDIALOG_FOLDER = 1, SKINWINDOWDIALOG_FILE = 2, SKINWINDOWDIALOG_MESSAGEBOX = 3;

// A new dialog queue without window and thread; never null.
SkinWindowDialog *SkinWindowDialog_Construct();
// The window the responses are fired for (its hwnd owns the dialogs).
void SkinWindowDialog_SetWindow(SkinWindowDialog *dialog, SkinWindow *window);
// Whether requests go through the queue and the dialog thread.
void SkinWindowDialog_SetUseThread(SkinWindowDialog *dialog, bool useThread);
// Queue one request; true (false once the queue is being destroyed: the request is answered as cancelled). Missing
// texts are fatal.
bool SkinWindowDialog_MessageBox(SkinWindowDialog *dialog, const char *text, const char *caption, int32_t type);
bool SkinWindowDialog_BrowseForFile(SkinWindowDialog *dialog, const char *text, const char *fileTypeDesc,
                                    const char *fileTypeExt, const char *startPath, const char *startFile);
bool SkinWindowDialog_BrowseForFolder(SkinWindowDialog *dialog, const char *text, const char *startPath);
// The script's message-box type bits: buttons and icon; an answer is the bit of the button that was pressed.
enum SkinDialogBit : int32_t {
    SkinDialogBit_Ok = 1,
    SkinDialogBit_Cancel = 2,
    SkinDialogBit_Yes = 4,
    SkinDialogBit_No = 8,
    SkinDialogBit_Question = 16,
    SkinDialogBit_Warning = 32,
    SkinDialogBit_Error = 64,
};
// The message-box flags (MB_*) of script type bits.
uint32_t SkinWindowDialog_TypeToFlags(int32_t type);
// The script answer (SkinDialogBit) of a message-box result (IDOK ...); 0 for any other result.
int32_t SkinWindowDialog_MapAnswer(int answer);
// Answers every queued request as cancelled, stops and joins the thread (the dialog open at that moment is finished
// first), frees the record and clears the variable. Main thread only.
void SkinWindowDialog_Destroy(SkinWindowDialog **dialog);
