"""Configures and builds other variants of the project in folders below this build.

build_variants.py SOURCE WORK CMAKE x11-only
    CAPTURE_WAYLAND off: the module and the capture program build, no object reads a header
    of Wayland, sd-bus or libspng, and nothing built needs their libraries.
build_variants.py SOURCE WORK CMAKE wlr-protocols-dir
    With the folder Debian keeps wlroots' protocols in hidden (a private mount namespace,
    which needs root): a folder given in CAPTURE_WLR_PROTOCOLS_DIR is taken, and without one
    the configure step fails saying to set it.
"""
import os
import shutil
import subprocess
import sys

SKIPPED = 77
CARGO_REGISTRY = "/usr/share/cargo/registry"
# Headers and libraries that only the Wayland and portal parts use.
FOREIGN = ("wayland-", "systemd/sd-bus", "spng")


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs)


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def configure(cmake, source, build, options, prefix=()):
    return run(list(prefix) + [cmake, "-S", source, "-B", build, "-G", "Ninja",
                               "-DCAPTURE_TESTS=OFF"] + options)


def x11_only(source, work, cmake):
    build = fresh(os.path.join(work, "x11-only"))
    result = configure(cmake, source, build, ["-DCAPTURE_WAYLAND=OFF"])
    print(result.stdout)
    assert result.returncode == 0, "the X11-only build does not configure"
    result = run([cmake, "--build", build, "-j", "4", "--target", "capture_demo",
                  "_CaptureScreenshot"])
    print(result.stdout[-4000:])
    assert result.returncode == 0, "the X11-only build does not build"
    # Every header each object was compiled with, as Ninja recorded them from the compiler.
    deps = run(["ninja", "-C", build, "-t", "deps"])
    assert deps.returncode == 0 and ".o: #deps" in deps.stdout, deps.stdout[-2000:]
    readers = set()
    target = ""
    for line in deps.stdout.splitlines():
        if not line.startswith(" "):
            target = line.split(":")[0]
        elif any("/" + foreign in line for foreign in FOREIGN):
            readers.add(target)
    assert not readers, "objects that read Wayland, sd-bus or libspng headers: %s" % sorted(readers)
    binaries = os.path.join(build, "bin")
    for name in sorted(os.listdir(binaries)):
        path = os.path.join(binaries, name)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            continue
        needed = run(["readelf", "-d", path]).stdout
        assert not any("[lib" + foreign in needed for foreign in FOREIGN), \
            "%s needs a library of Wayland, sd-bus or libspng:\n%s" % (name, needed)
        assert "wayland" not in name, "%s is built" % name
    print("the X11-only build builds without Wayland, sd-bus and libspng")


def wlr_protocols_dir(source, work, cmake):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: hiding the protocols' folder needs root and unshare")
        return SKIPPED
    found = [os.path.join(CARGO_REGISTRY, name, "wlr-protocols", "unstable")
             for name in sorted(os.listdir(CARGO_REGISTRY))
             if name.startswith("wayland-protocols-")] if os.path.isdir(CARGO_REGISTRY) else []
    if not found:
        print("skipped: no wlroots protocols here to copy (librust-wayland-protocols-dev)")
        return SKIPPED
    given = fresh(os.path.join(work, "wlr-protocols"))
    for name in os.listdir(found[-1]):
        shutil.copy(os.path.join(found[-1], name), given)
    # The registry emptied for the configure step alone, in a mount namespace of its own.
    hidden = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount -t tmpfs none "$0" && exec "$@"', CARGO_REGISTRY]
    result = configure(cmake, source, fresh(os.path.join(work, "wlr-given")),
                       ["-DCAPTURE_WLR_PROTOCOLS_DIR=" + given], hidden)
    print(result.stdout)
    assert result.returncode == 0, "a folder given in CAPTURE_WLR_PROTOCOLS_DIR is not taken"
    result = configure(cmake, source, fresh(os.path.join(work, "wlr-missing")), [], hidden)
    print(result.stdout)
    assert result.returncode != 0, "the configure step went on without the protocols"
    assert "set CAPTURE_WLR_PROTOCOLS_DIR" in result.stdout, "no hint where to find them"
    print("the folder given is taken, and without one the hint is given")


def main(argv):
    source, work, cmake, what = argv
    os.makedirs(work, exist_ok=True)
    if what == "x11-only":
        return x11_only(source, work, cmake)
    return wlr_protocols_dir(source, work, cmake)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
