"""Calls with arguments of random kinds and values from a seeded generator. Each call either
raises the error that its first unconvertible argument calls for, with nothing written, or
returns one of the twelve codes with what that code says on disk: the one file under the
name given, or none.

Each kind of argument is a row of a table: a maker that draws a value and says what the
wrapper must make of it (the characters of the path or the coordinate's integer, or the
error class)."""

import os
import random

import cases
import support

SEED = int(os.environ.get("CAPTURE_RANDOM_SEED", "20261221"))
CALLS = 400

INT_MIN, INT_MAX = cases.INT_MIN, cases.INT_MAX
NAME_MAX = 255
SMALL_BITMAP_PIXELS = 2**17
CODES = range(12)
NO_ERROR, BITMAP_ERROR, FILE_ERROR = cases.NO_ERROR, cases.BITMAP_ERROR, cases.FILE_ERROR
AFTER_THE_FILE = {9, 10, 11}  # clipboard steps: the file is written before them


class Ok:
    """An argument the wrapper converts: `value` is the path's characters up to where the
    routine reads it, or the coordinate's integer (None for a null path)."""

    def __init__(self, value):
        self.value = value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    __int__ = __index__


class IndexOnly:
    """The runtime's integer conversion asks for __int__: this is no integer to it."""

    def __index__(self):
        return 1


class SmallInt(int):
    pass


class Name(str):
    pass


# Characters of generated names: plain ones, ones that take two to four bytes in the file
# system's encoding, escaped bytes that are not UTF-8 (they become those bytes), and lone
# surrogates, which no file name can hold.
PLAIN = "abcxyz0189_-.~ "
WIDE = "\u00e9\u4e2d\U0001f600"
ESCAPED = "\udc80\udcc3\udca9\udcff"
LONE = "\ud800\udbff\udc00\udfff"


def random_name(rng):
    length = rng.choice([1, 2, 5, 12, 40, NAME_MAX - 1, NAME_MAX, NAME_MAX + 1, 5000])
    pool = rng.choice([PLAIN, PLAIN + WIDE, PLAIN + ESCAPED, PLAIN + WIDE + LONE])
    return "".join(rng.choice(pool) for _ in range(length))


def with_nul(rng, name):
    at = rng.randrange(len(name) + 1)
    return name[:at] + "\0" + name[at:]


def array_outcome(units):
    """A native array ends at its first NUL, which must come within it, with only NULs
    after it."""
    if "\0" not in units:
        return ValueError
    end = units.index("\0")
    return Ok(units[:end]) if set(units[end:]) == {"\0"} else ValueError


def path_kinds(ffi):
    """Rows of (kind, weight, maker); a maker draws (path, outcome[, what to keep alive])."""
    def text(rng):
        name = random_name(rng)
        return name, Ok(name)

    def text_with_nul(rng):
        return with_nul(rng, random_name(rng)), ValueError

    def sequence(rng):
        name = random_name(rng)
        return rng.choice([list, tuple])(name), Ok(name)

    def sequence_with_nul(rng):
        name = random_name(rng)
        nul = rng.choice(["\0", ffi.cast("wchar_t", 0)])
        at = rng.randrange(len(name) + 1)
        return list(name[:at]) + [nul] + list(name[at:]), ValueError

    def sequence_of_no_characters(rng):
        return list(random_name(rng)) + [rng.choice([7, "ab", b"a", None, 1.5])], TypeError

    def any_units(rng):
        return random_name(rng) if rng.random() < 0.6 else with_nul(rng, random_name(rng))

    def array(rng):
        units = any_units(rng)
        return ffi.new("wchar_t[]", units), array_outcome(units + "\0")

    def sized_array(rng):
        units = any_units(rng)
        size = max(0, len(units) + rng.choice([-1, 0, 0, 1, 5]))
        units = (units + "\0" * size)[:size]
        return ffi.new(f"wchar_t[{size}]", units), array_outcome(units)

    def pointer(rng):
        # No size to check: the routine reads up to the first NUL, wherever it is.
        units = any_units(rng)
        keep = ffi.new("wchar_t[]", units)
        cast = ffi.cast(rng.choice(["wchar_t *", "LPCTSTR", "void *"]), keep)
        return cast, Ok(units.split("\0")[0]), keep

    def null(rng):
        return rng.choice([ffi.NULL, ffi.cast("wchar_t *", 0)]), Ok(None)

    def no_path(rng):
        return rng.choice([b"x.bmp", 7, 2**100, 1.5, None, True, Index(3), object(),
                           bytearray(b"x"), ffi.new("int[]", [65, 0])]), TypeError

    return [
        ("str", 6, text),
        ("str subclass", 1, lambda rng: (lambda made: (Name(made[0]), made[1]))(text(rng))),
        ("str with a NUL", 2, text_with_nul),
        ("sequence", 4, sequence),
        ("sequence with a NUL", 1, sequence_with_nul),
        ("sequence of no characters", 1, sequence_of_no_characters),
        ("empty sequence", 1, lambda rng: (rng.choice([[], ()]), Ok(""))),
        ("array", 2, array),
        ("sized array", 2, sized_array),
        ("pointer", 2, pointer),
        ("null pointer", 1, null),
        ("no path", 2, no_path),
    ]


def coordinate_kinds(ffi):
    """Rows of (kind, maker); a maker turns a drawn coordinate into (argument, outcome)."""
    def out_of_range(rng):
        return rng.choice([INT_MAX + 1 + rng.randrange(2**20), INT_MIN - 1 - rng.randrange(2**20),
                           2**64, -2**64, 2**1000])

    return [
        ("int", lambda rng, v: (v, Ok(v))),
        ("int subclass", lambda rng, v: (SmallInt(v), Ok(v))),
        ("with __index__", lambda rng, v: (Index(v), Ok(v))),
        ("native int", lambda rng, v: (ffi.cast("int", v), Ok(v))),
        ("bool", lambda rng, v: (lambda b: (b, Ok(int(b))))(rng.choice([False, True]))),
        ("out of range", lambda rng, v: (rng.choice([int, Index])(out_of_range(rng)),
                                         OverflowError)),
        ("native long out of range", lambda rng, v: (
            ffi.cast("long long", rng.choice([INT_MAX + 1, INT_MIN - 1, 2**62])), OverflowError)),
        ("no integer", lambda rng, v: (rng.choice([1.0, float(v), None, "3", b"3", [v], 1j,
                                                   IndexOnly()]), TypeError)),
    ]


def random_rectangle(rng, screen):
    """Anywhere in the 32-bit range: small, empty, or beyond the largest bitmap the layer
    makes in both directions, so that no call has much to copy."""
    def edge_pair(size):
        lowest, highest = INT_MIN - min(size, 0), INT_MAX - max(size, 0)
        if rng.random() < 0.5:
            low = rng.randint(lowest, highest)
        else:  # on the screen or near it
            low = min(max(rng.randint(-2 * screen, 2 * screen), lowest), highest)
        return low, low + size

    mode = rng.random()
    if mode < 0.7:
        sizes = rng.randint(1, 40), rng.randint(1, 40)
    elif mode < 0.85:
        sizes = rng.randint(-5, 0), rng.randint(-40, 40)
        if rng.random() < 0.5:
            sizes = sizes[::-1]
    else:
        sizes = rng.randint(2**16, INT_MAX), rng.randint(2**16, INT_MAX)
    (left, right), (top, bottom) = edge_pair(sizes[0]), edge_pair(sizes[1])
    return left, top, right, bottom


def bitmap_pixels(rectangle):
    """The pixels of the bitmap the layer makes for the rectangle; 0 when it makes none."""
    bitmap = cases.Bitmap(*rectangle)
    return bitmap.width * bitmap.height if bitmap.made else 0


def expected_code(path, rectangle):
    """The code for arguments that all convert: the bitmap step comes before the file, and a
    bitmap other than the one asked for stays off the clipboard after it."""
    bitmap = cases.Bitmap(*rectangle)
    if not bitmap.made:
        return BITMAP_ERROR
    if path in (None, "", ".", ".."):
        return FILE_ERROR
    try:
        encoded = path.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return FILE_ERROR
    return FILE_ERROR if len(encoded) > NAME_MAX else bitmap.code


class Call:
    """One call: its arguments, and the first error they call for, if any; else the path's
    characters and the coordinates as the routine gets them."""

    def __init__(self, rng, paths, coordinates, screen):
        self.label, _, make = rng.choices(paths, weights=[row[1] for row in paths])[0]
        made = make(rng)
        self.path, path_outcome = made[:2]
        self.keep = made[2:]  # what a cast pointer points into
        while True:
            self.args, outcomes, labels = [self.path], [path_outcome], []
            for value in random_rectangle(rng, screen):
                name, kind = rng.choice(coordinates) if rng.random() < 0.15 else coordinates[0]
                argument, outcome = kind(rng, value)
                self.args.append(argument)
                outcomes.append(outcome)
                labels.append(name)
            converted = tuple(o.value if isinstance(o, Ok) else 0 for o in outcomes[1:])
            # A coordinate of another kind may change the size: it stays small or is refused.
            if bitmap_pixels(converted) <= SMALL_BITMAP_PIXELS:
                break
        self.label += ", " + ", ".join(labels)
        self.kwargs = {}
        shape = rng.random()
        if shape < 0.05:
            self.args = self.args[:rng.randrange(5)]
        elif shape < 0.08:
            self.args.append(0)
        elif shape < 0.11:
            self.kwargs = {rng.choice(["path", "left", "extra"]): 0}
        errors = [o for o in outcomes if not isinstance(o, Ok)]
        if len(self.args) != 5 or self.kwargs:
            self.label += f", {len(self.args)} arguments, keywords {sorted(self.kwargs)}"
            self.error = TypeError
        else:
            self.error = errors[0] if errors else None
        self.characters, self.converted = outcomes[0], converted
        if isinstance(self.characters, Ok):
            self.characters = self.characters.value

    def run(self, function):
        return function(*self.args, **self.kwargs)


def files_here():
    return sorted(os.listdir(b"."))


def clear_here():
    for name in os.listdir(b"."):
        os.unlink(name)


def test_random_arguments_raise_their_error_or_return_a_code(ffi, lib, x_server, tmp_path):
    rng = random.Random(SEED)
    paths, coordinates = path_kinds(ffi), coordinate_kinds(ffi)
    print(f"seed {SEED} (CAPTURE_RANDOM_SEED sets another)")
    seen = {"errors": set(), "codes": set()}
    for number in range(CALLS):
        call = Call(rng, paths, coordinates, x_server.width)
        where = f"call {number}: {call.label}"
        try:
            code = call.run(lib.CaptureScreenshot)
        except (TypeError, OverflowError, ValueError) as error:  # any other is a failure
            assert type(error) is call.error, f"{where}: {error!r}"
            assert files_here() == [], where
            seen["errors"].add(call.error.__name__)
            continue
        assert call.error is None, f"{where}: code {code}, not {call.error.__name__}"
        assert type(code) is int and code in CODES, where
        expected = expected_code(call.characters, call.converted)
        seen["codes"].add(expected)
        if expected in (NO_ERROR, cases.SET_CLIPBOARD_ERROR):
            assert code == expected or code in AFTER_THE_FILE, f"{where}: code {code}"
            name = call.characters.encode("utf-8", "surrogateescape")
            assert files_here() == [name], where
            bitmap = cases.Bitmap(*call.converted)
            assert support.read_bmp(name)[:2] == (bitmap.width, bitmap.height), where
        else:
            assert code == expected, f"{where}: code {code}, not {expected}"
            assert files_here() == [], where
        clear_here()
    # The generator reached every outcome it is there to reach.
    assert seen["errors"] == {"TypeError", "OverflowError", "ValueError"}
    assert seen["codes"] == {NO_ERROR, BITMAP_ERROR, FILE_ERROR, cases.SET_CLIPBOARD_ERROR}

