// The Windows services the capture routine calls, by their Windows names.
//
// On Windows this is the system header. Elsewhere the same names are declared here and
// implemented by one of the folders beside this file (the real layer for the host, or the
// scripted one the native tests link instead). The capture source compiles unchanged
// against either, so only what it uses is declared, with the same types and values.
#pragma once

#if defined(_WIN32)

// Wide strings throughout: the path is handed to the file services unchanged.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

#include <stddef.h>
#include <stdint.h>

// Scalar types, with the widths the Windows ABI gives them (LONG and DWORD stay 32-bit on
// 64-bit hosts, unlike C's long).
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef intptr_t LONG_PTR;
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;

// The character-width family, with the wide choice made (as UNICODE does on Windows).
typedef WCHAR TCHAR;
typedef WCHAR TBYTE;
typedef const TCHAR* LPCTSTR;
typedef const TCHAR* PCTSTR;
typedef TCHAR* LPTSTR;
typedef TCHAR* PTSTR;
typedef TCHAR* PTCHAR;
typedef TBYTE* PTBYTE;

// Handles. Each kind is its own pointer type, so that passing a bitmap where a device
// context belongs does not compile here either.
typedef void* HANDLE;
typedef void* HGDIOBJ;
typedef HANDLE HGLOBAL;
typedef struct HDC__* HDC;
typedef struct HBITMAP__* HBITMAP;
typedef struct HWND__* HWND;

// Records the routine only passes as null; their contents are never read.
typedef struct _DEVMODEW DEVMODEW;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Raster operation: a plain copy of the source.
#define SRCCOPY ((DWORD)0x00CC0020)
// Pixel read: the colour table, if any, holds RGB values.
#define DIB_RGB_COLORS 0
// Uncompressed pixels.
#define BI_RGB 0L

#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040

#define GENERIC_WRITE 0x40000000L
#define CREATE_ALWAYS 2
#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define CF_BITMAP 2

// A bitmap's description. Its size follows the pointer width (24 bytes on 32-bit hosts,
// 32 on 64-bit ones), which is why callers ask for sizeof(BITMAP), never a constant.
typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP;

// The 14-byte header at the start of a bitmap file; the 32-bit size sits at offset 2, so
// the record is packed to 2-byte alignment.
#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

// The 40-byte header that describes a device-independent pixel layout.
typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;
typedef BITMAPINFO* LPBITMAPINFO;

static_assert(sizeof(BITMAPFILEHEADER) == 14, "file header must be 14 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "info header must be 40 bytes");

#ifdef __cplusplus
extern "C" {
#endif

// Graphics
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* mode);
HDC CreateCompatibleDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop);
int GetObjectW(HANDLE object, int size, LPVOID description);
int GetDIBits(HDC dc, HBITMAP bitmap, UINT firstRow, UINT rows, LPVOID pixels, LPBITMAPINFO info,
              UINT usage);
BOOL DeleteObject(HGDIOBJ object);
BOOL DeleteDC(HDC dc);

// Memory
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

// Files
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile);
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
DWORD GetFileType(HANDLE file);
BOOL CloseHandle(HANDLE object);
BOOL DeleteFileW(LPCWSTR path);

// Clipboard
BOOL OpenClipboard(HWND owner);
BOOL EmptyClipboard(void);
HANDLE SetClipboardData(UINT format, HANDLE data);
BOOL CloseClipboard(void);

#ifdef __cplusplus
}
#endif

#endif
