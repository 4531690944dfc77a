// The clipboard on X11. Not there yet: every operation refuses.
#include "platform/win32.h"

extern "C" {

BOOL OpenClipboard(HWND) { return FALSE; }
BOOL EmptyClipboard(void) { return FALSE; }
HANDLE SetClipboardData(UINT, HANDLE) { return nullptr; }
BOOL CloseClipboard(void) { return FALSE; }

}
