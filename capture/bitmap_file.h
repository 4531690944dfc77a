// The bitmap file the capture writes: a 14-byte file header, a 40-byte info header and
// uncompressed 32-bit pixels, bottom row first, with no colour table.
#pragma once

#include "platform/win32.h"

// Offset of the pixel data: both headers, nothing between them.
constexpr DWORD kBitmapHeadersSize = 14 + 40;

// Fills `info` for a 32-bit, uncompressed, bottom-up layout of the described bitmap (every
// field set, the six from biCompression on zero) and stores its pixel size in `pixelSize`.
// Returns false, leaving both alone, when the description is negative or when the pixel
// size or the file size would not fit in a signed 32-bit integer.
bool PrepareBitmapInfo(const BITMAP& description, BITMAPINFOHEADER* info, LONG* pixelSize);

// Writes the file header, the info header as it stands, and the pixels to `file`, then
// closes it. If any write fails or falls short, or the close fails, the file is removed
// when it is a regular file (a device or a pipe at `path` stays) and false is returned.
bool WriteBitmapFile(HANDLE file, LPCTSTR path, const BITMAPINFOHEADER& info, LPCVOID pixels,
                     LONG pixelSize);
