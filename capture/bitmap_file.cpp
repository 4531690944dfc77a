#include "capture/bitmap_file.h"

#include <stdint.h>

namespace {

// The headers go out little-endian whatever the host's byte order.
BYTE* Put16(BYTE* at, WORD value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    return at + 2;
}

BYTE* Put32(BYTE* at, DWORD value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
    return at + 4;
}

BYTE* Put32(BYTE* at, LONG value)
{
    return Put32(at, static_cast<DWORD>(value));
}

bool WriteAll(HANDLE file, LPCVOID data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

}  // namespace

bool PrepareBitmapInfo(const BITMAP& description, BITMAPINFOHEADER* info, LONG* pixelSize)
{
    // Rows of 32-bit pixels are whole 32-bit words, so the row size is width x 4. Work in
    // 64 bits so that no product wraps before it is checked.
    const int64_t width = description.bmWidth;
    const int64_t height = description.bmHeight;
    const int64_t rowBits = width * 32;
    if (width < 0 || height < 0 || rowBits > INT32_MAX)
        return false;
    const int64_t size = (rowBits + 31) / 32 * height * 4;
    if (size > INT32_MAX - static_cast<int64_t>(kBitmapHeadersSize))
        return false;

    info->biSize = sizeof(BITMAPINFOHEADER);
    info->biWidth = description.bmWidth;
    info->biHeight = description.bmHeight;  // positive: bottom row first
    info->biPlanes = 1;
    info->biBitCount = 32;
    info->biCompression = BI_RGB;
    info->biSizeImage = 0;
    info->biXPelsPerMeter = 0;
    info->biYPelsPerMeter = 0;
    info->biClrUsed = 0;
    info->biClrImportant = 0;
    *pixelSize = static_cast<LONG>(size);
    return true;
}

bool WriteBitmapFile(HANDLE file, LPCTSTR path, const BITMAPINFOHEADER& info, LPCVOID pixels,
                     LONG pixelSize)
{
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;  // "BM"
    header.bfSize = kBitmapHeadersSize + static_cast<DWORD>(pixelSize);
    header.bfReserved1 = 0;
    header.bfReserved2 = 0;
    header.bfOffBits = kBitmapHeadersSize;

    BYTE fileHeader[14];
    BYTE* at = Put16(fileHeader, header.bfType);
    at = Put32(at, header.bfSize);
    at = Put16(at, header.bfReserved1);
    at = Put16(at, header.bfReserved2);
    Put32(at, header.bfOffBits);

    BYTE infoHeader[40];
    at = Put32(infoHeader, info.biSize);
    at = Put32(at, info.biWidth);
    at = Put32(at, info.biHeight);
    at = Put16(at, info.biPlanes);
    at = Put16(at, info.biBitCount);
    at = Put32(at, info.biCompression);
    at = Put32(at, info.biSizeImage);
    at = Put32(at, info.biXPelsPerMeter);
    at = Put32(at, info.biYPelsPerMeter);
    at = Put32(at, info.biClrUsed);
    Put32(at, info.biClrImportant);

    const bool written = WriteAll(file, fileHeader, sizeof fileHeader) &&
                         WriteAll(file, infoHeader, sizeof infoHeader) &&
                         WriteAll(file, pixels, static_cast<DWORD>(pixelSize));
    // Asked before the close: once closed, the handle can no longer tell a regular file from
    // a device that merely refused the bytes.
    const bool regular = GetFileType(file) == FILE_TYPE_DISK;
    const bool closed = CloseHandle(file) != FALSE;
    if (written && closed)
        return true;
    if (regular)
        DeleteFileW(path);  // an incomplete file must not pass for a screenshot
    return false;
}
