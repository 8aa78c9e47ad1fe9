// IEPopup: the window a page of the IE control opens (window.open, a link with a target): a top-level window of its
// own class holding a second control on a plain site, owned by the skin window's IEWindow so that it closes with
// it. The popup follows its page's requests to move, resize and retitle its window. Main thread only.
#pragma once

#include <cstdint>

#include "browser/ie/mshtml.h"

struct Dictionary;
struct IEWindow;
struct IEPopup;

// CRC-32 of "IEPopupStruct".
constexpr uint32_t IEPOPUP_CLASS_ID = 0x6c26a0c7;
constexpr int32_t IEPOPUP_WIDTH = 600, IEPOPUP_HEIGHT = 400;

IEPopup *IEPopup_New();
// Creates the 600 x 400 window (frame style `popupFrame`) and its control; false when the window or the control
// cannot be made.
bool IEPopup_Embed(IEPopup *popup, Dictionary *config);
void IEPopup_Show(IEPopup *popup);
// Posts WM_CLOSE to the window.
void IEPopup_Close(IEPopup *popup);
IOleObject *IEPopup_GetBrowser(IEPopup *popup);
IEWindow *IEPopup_GetOwner(IEPopup *popup);
HWND IEPopup_GetWindow(IEPopup *popup);
// Takes a reference on the owner and joins its popup list.
void IEPopup_SetOwner(IEPopup *popup, IEWindow *owner);
// Leaves the owner's list, drops the owner, destroys the control and frees the record; clears the pointer.
void IEPopup_Release(IEPopup **popup);
// Resizes the control to the client area when they differ.
void IEPopup_OnSize(IEPopup *popup);

// The new-window step of either site: cancels the control's new window, opens a popup with the configuration and,
// when its control gives an application object, hands that over and sets the owner. *cancel ends VARIANT_TRUE when
// no popup could take the window.
void IEPopup_OpenNewWindow(Dictionary *config, IEWindow *owner, IDispatch **application, VARIANT_BOOL *cancel);
