"""Decoding of the captures the benchmark compares, into one form: rows top to bottom, each
row blue, green, red, zero for every pixel (the fourth byte of a pixel carries nothing
on a 24-bit display, so it is cleared before comparing).

Only what the tools here write is decoded: uncompressed bitmap files of 24 or 32 bits
(plain or with channel masks, either row order) and X window dumps in Z format of 24 or 32
bits. Anything else is refused by name, so that a tool changing its output cannot pass.
"""

import struct


class Image:
    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows  # list of bytes, top row first, 4 bytes a pixel


class FormatError(Exception):
    pass


def _clear_fourth(row):
    row = bytearray(row)
    row[3::4] = bytes(len(row) // 4)
    return bytes(row)


def _from_24(row, width):
    out = bytearray(width * 4)
    out[0::4] = row[0::3]
    out[1::4] = row[1::3]
    out[2::4] = row[2::3]
    return bytes(out)


def _shift(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def _from_masks(row, width, masks, little):
    """A 32-bit row whose channels sit where `masks` (red, green, blue) say. The common
    layouts are sliced directly; anything else is taken pixel by pixel."""
    red, green, blue = masks
    if (red, green, blue) == (0xFF0000, 0x00FF00, 0x0000FF):
        return _clear_fourth(row) if little else _clear_fourth(_swap32(row))
    if (red, green, blue) == (0x0000FF, 0x00FF00, 0xFF0000) and little:
        out = bytearray(width * 4)
        out[0::4] = row[2::4]
        out[1::4] = row[1::4]
        out[2::4] = row[0::4]
        return bytes(out)
    out = bytearray(width * 4)
    fmt = ("<" if little else ">") + "%dI" % width
    channels = [_shift(blue), _shift(green), _shift(red)]
    for x, value in enumerate(struct.unpack(fmt, row)):
        for c, (shift, bits) in enumerate(channels):
            out[x * 4 + c] = (value >> shift) & bits
    return bytes(out)


def _swap32(row):
    out = bytearray(len(row))
    for i in range(4):
        out[i::4] = row[3 - i :: 4]
    return bytes(out)


def decode_bmp(data):
    if data[:2] != b"BM":
        raise FormatError("not a bitmap file")
    offset = struct.unpack_from("<I", data, 10)[0]
    header_size, width, height, planes, bits, compression = struct.unpack_from(
        "<IiiHHI", data, 14
    )
    if planes != 1 or header_size < 40:
        raise FormatError("unexpected bitmap header (size %d, planes %d)" % (header_size, planes))
    top_down = height < 0
    height = abs(height)
    if bits == 24 and compression == 0:
        stride = (width * 3 + 3) & ~3
        convert = lambda row: _from_24(row, width)
    elif bits == 32 and compression in (0, 3, 6):
        stride = width * 4
        if compression == 0:
            masks = (0xFF0000, 0x00FF00, 0x0000FF)
        elif header_size >= 52:
            masks = struct.unpack_from("<III", data, 14 + 40)
        else:  # the masks follow a 40-byte header
            masks = struct.unpack_from("<III", data, 14 + header_size)
        convert = lambda row: _from_masks(row, width, masks, True)
    else:
        raise FormatError("bitmap of %d bits, compression %d, is not decoded" % (bits, compression))
    if len(data) < offset + stride * height:
        raise FormatError("bitmap file is short: %d bytes" % len(data))
    rows = [
        convert(data[offset + y * stride : offset + y * stride + (stride if bits == 32 else width * 3)])
        for y in range(height)
    ]
    if not top_down:
        rows.reverse()
    return Image(width, height, rows)


def decode_xwd(data):
    fields = struct.unpack_from(">25I", data, 0)
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits, stride, _visual, red, green, blue, _rgb_bits,
     _entries, colours) = fields[:20]
    if version != 7 or pixmap_format != 2:
        raise FormatError("window dump version %d, format %d is not decoded" % (version, pixmap_format))
    if bits != 32 or depth not in (24, 32):
        raise FormatError("window dump of %d bits a pixel, depth %d, is not decoded" % (bits, depth))
    offset = header_size + colours * 12
    if len(data) < offset + stride * height:
        raise FormatError("window dump is short: %d bytes" % len(data))
    little = byte_order == 0
    rows = [
        _from_masks(data[offset + y * stride : offset + y * stride + width * 4], width,
                    (red, green, blue), little)
        for y in range(height)
    ]
    return Image(width, height, rows)


def decode_file(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"BM":
        return decode_bmp(data)
    if len(data) >= 100 and struct.unpack_from(">I", data, 4)[0] == 7:
        return decode_xwd(data)
    raise FormatError("%s: neither a bitmap file nor a window dump" % path)


def crop(image, x, y, width, height):
    rows = [row[x * 4 : (x + width) * 4] for row in image.rows[y : y + height]]
    return Image(width, height, rows)


def differences(image, reference):
    """None when the pixels agree; otherwise a sentence saying how they differ."""
    if (image.width, image.height) != (reference.width, reference.height):
        return "size %dx%d, expected %dx%d" % (image.width, image.height,
                                                 reference.width, reference.height)
    bad_rows = [y for y, (a, b) in enumerate(zip(image.rows, reference.rows)) if a != b]
    if not bad_rows:
        return None
    y = bad_rows[0]
    row, expected = image.rows[y], reference.rows[y]
    bad = [x for x in range(image.width) if row[x * 4 : x * 4 + 3] != expected[x * 4 : x * 4 + 3]]
    x = bad[0]
    return "%d of %d rows differ; first at (%d, %d): BGR %s, expected %s (%d pixels of that row)" % (
        len(bad_rows), image.height, x, y, row[x * 4 : x * 4 + 3].hex(),
        expected[x * 4 : x * 4 + 3].hex(), len(bad))
