"""The module as Python callers get it: installed with pip from a fresh clone, as a wheel into
another interpreter's environment, and the one wheel's module under every CPython 3 of the
machine. Run by CTest with Debian's interpreter:

    install_tests.py from-clone          clone, pip install into a venv, pip wheel; use it
    install_tests.py sdist               the clone's sdist, pip install into a fresh venv; use it
    install_tests.py capture-script      scripts/capture in a clone: cold, warm, after a change
    install_tests.py other-interpreter   the wheel in a venv of another interpreter; use it
    install_tests.py stub                mypy and stubtest against the installed module
    install_tests.py matrix PYTHON       the wheel's module under PYTHON
    install_tests.py absent VERSION      says that no CPython VERSION is on the machine

Environment: CAPTURE_SOURCE_DIR (the source tree), CAPTURE_INSTALL_WORK (this run's folder,
shared by the tests through their fixture), CAPTURE_INSTALL_CACHE (cffi's source and the
runtimes built from it, kept between runs), CAPTURE_PYENV_ROOT.
An interpreter without cffi gets cffi's runtime built from Debian's source package of cffi.
"""

import contextlib
import email.parser
import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

SOURCE = os.environ["CAPTURE_SOURCE_DIR"]
WORK = os.environ["CAPTURE_INSTALL_WORK"]
CACHE = os.environ["CAPTURE_INSTALL_CACHE"]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(SOURCE, "tests", "binding"))
import support  # noqa: E402

SKIP = 77
MODULE = "_CaptureScreenshot"
PROGRAMS_FOLDER = MODULE + "-programs"
PROGRAMS = [MODULE + "-clipboard-owner", MODULE + "-screen-size"]
CLONE = os.path.join(WORK, "clone")
FIRST_VENV = os.path.join(WORK, "venv")
WHEELS = os.path.join(WORK, "wheels")
UNPACKED = os.path.join(WORK, "unpacked")
# The folders of the source tree that the module's build reads, beside the top CMakeLists.txt.
BUILD_FOLDERS = ["binding", "capture", "cmake", "demo", "platform"]


class Skip(Exception):
    pass


def run(command, **kwargs):
    """Runs a command; on failure its output goes to the log with the reason."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, **kwargs)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        raise AssertionError("%s exited with %d" % (" ".join(command), result.returncode))
    return result.stdout


def venv_python(venv):
    return os.path.join(venv, "bin", "python")


def describe(python):
    """The interpreter's own path, version, extension suffix, header folder and site folder."""
    return json.loads(run([python, "-c",
        "import json, platform, sys, sysconfig; print(json.dumps({"
        "'executable': sys.executable, 'version': platform.python_version(),"
        "'suffix': sysconfig.get_config_var('EXT_SUFFIX'),"
        "'include': sysconfig.get_paths()['include'],"
        "'site': sysconfig.get_paths()['platlib']}))"]))


def has_cffi(python, extra_path=None):
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    if extra_path:
        environment["PYTHONPATH"] = extra_path
    return subprocess.run([python, "-c", "import _cffi_backend"], env=environment,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on path for the tests that fill the same cache at once."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def cffi_source():
    """The folder of Debian's source package of cffi, fetched once through an apt
    configuration of its own: a deb-src entry for each archive the machine installs from."""
    def unpacked():
        found = glob.glob(os.path.join(CACHE, "source", "python-cffi-*", "c", "_cffi_backend.c"))
        return os.path.dirname(os.path.dirname(found[0])) if found else None

    with locked(os.path.join(CACHE, "source.lock")):
        if unpacked():
            return unpacked()
        apt = os.path.join(CACHE, "apt")
        shutil.rmtree(apt, ignore_errors=True)
        shutil.rmtree(os.path.join(CACHE, "source"), ignore_errors=True)
        for folder in ["parts", "lists/partial", "cache/archives/partial"]:
            os.makedirs(os.path.join(apt, folder))
        targets = run(["apt-get", "indextargets", "--format",
                       "$(REPO_URI) $(RELEASE) $(COMPONENT)", "Identifier: Packages"])
        keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
        option = " [signed-by=%s]" % keyring if os.path.exists(keyring) else ""
        entries = sorted({"deb-src%s %s" % (option, line.strip())
                          for line in targets.splitlines() if line.strip()})
        if not entries:
            raise Skip("the machine has no apt archive to fetch cffi's source from")
        with open(os.path.join(apt, "sources.list"), "w") as listing:
            listing.write("\n".join(entries) + "\n")
        options = ["-o", "Dir::Etc::SourceList=" + os.path.join(apt, "sources.list"),
                   "-o", "Dir::Etc::SourceParts=" + os.path.join(apt, "parts"),
                   "-o", "Dir::State::Lists=" + os.path.join(apt, "lists"),
                   "-o", "Dir::Cache=" + os.path.join(apt, "cache"),
                   "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root", "-qq"]
        fetch = os.path.join(CACHE, "fetch")
        shutil.rmtree(fetch, ignore_errors=True)
        os.makedirs(fetch)
        try:
            run(["apt-get"] + options + ["update"])
            run(["apt-get"] + options + ["source", "python-cffi"], cwd=fetch)
        except AssertionError as error:
            raise Skip("Debian's source of cffi could not be fetched (%s)" % error)
        os.rename(fetch, os.path.join(CACHE, "source"))
        return unpacked()


def built_runtime(python):
    """A folder holding cffi's runtime for python: none when it has its own; else built
    from Debian's source of cffi into the cache. Skip says why there is none."""
    if has_cffi(python):
        return None
    facts = describe(python)
    folder = os.path.join(CACHE, "runtime-" + facts["version"])
    with locked(folder + ".lock"):
        built = os.path.join(folder, "_cffi_backend" + facts["suffix"])
        if not os.path.exists(built):
            source = cffi_source()
            os.makedirs(folder, exist_ok=True)
            flags = run(["pkg-config", "--cflags", "--libs", "libffi"]).split()
            result = subprocess.run(
                # A call of a function the interpreter no longer declares is an error
                # here: the runtime would only fail later, at its import.
                ["gcc", "-shared", "-fPIC", "-O2", "-Werror=implicit-function-declaration",
                 "-DUSE__THREAD",
                 "-DHAVE_SYNC_SYNCHRONIZE", "-I" + facts["include"],
                 os.path.join(source, "c", "_cffi_backend.c"), "-o", built + ".part"] + flags
                + ["-lffi"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                universal_newlines=True)
            if result.returncode != 0:
                errors = [line for line in result.stdout.splitlines() if "error:" in line]
                raise Skip("cffi %s's runtime does not build for CPython %s: %s" % (
                    os.path.basename(source).split("-")[-1], facts["version"],
                    errors[0].strip() if errors else result.stdout.strip()[-300:]))
            os.rename(built + ".part", built)
    if not has_cffi(python, folder):
        raise Skip("cffi's runtime built for CPython %s does not import" % facts["version"])
    return folder


def check_use(python, module_folder, extra_path=None, clipboard=False):
    """Runs use_module.py under python from a folder outside the source tree, on a private X
    server; with clipboard, also reads the image from the clipboard once the caller has
    exited, which only the owner program beside the module can serve."""
    server = support.XServer(320, 240)
    try:
        outside = tempfile.mkdtemp(prefix="install-use-")
        assert not os.path.realpath(outside).startswith(os.path.realpath(SOURCE) + os.sep)
        environment = dict(os.environ, DISPLAY=server.display)
        environment.pop("PYTHONPATH", None)
        if extra_path:
            environment["PYTHONPATH"] = extra_path
        shot = os.path.join(outside, "shot.bmp")
        try:
            print(run([python, os.path.join(HERE, "use_module.py"), shot, module_folder],
                      cwd=outside, env=environment), end="")
            width, height, _ = support.read_bmp(shot)
            assert (width, abs(height)) == (48, 32), (width, height)
            # The whole screen, whose size the install's own program tells.
            said = run([python, "-m", "capturescreenshot", shot], cwd=outside, env=environment)
            assert said == "NoError\n", said
            width, height, _ = support.read_bmp(shot)
            assert (width, abs(height)) == (server.width, server.height), (width, height)
        finally:
            shutil.rmtree(outside)
        if clipboard:
            read = ["xclip", "-display", server.display, "-selection", "clipboard", "-o", "-t"]
            targets = run(read + ["TARGETS"], timeout=30).split()
            assert "image/png" in targets, "the clipboard offers %s" % targets
            png = subprocess.run(read + ["image/png"], stdout=subprocess.PIPE, timeout=30,
                                 check=True).stdout
            assert png.startswith(b"\x89PNG\r\n\x1a\n"), png[:16]
            print("after the caller exited the clipboard offers %s" % " ".join(targets))
    finally:
        server.stop()


def check_installed(venv):
    """The files of the wheel in the environment's site folder, and the module usable from
    there: its programs runnable in their folder beside it and none at the top, the public
    package typed, the stubs where type checkers look, the metadata pip shows."""
    python = venv_python(venv)
    site = describe(python)["site"]
    for program in PROGRAMS:
        path = os.path.join(site, PROGRAMS_FOLDER, program)
        assert os.path.isfile(path) and os.access(path, os.X_OK), "no runnable %s" % path
    ours = [name for name in os.listdir(site) if "capturescreenshot" in name.lower()]
    stray = [name for name in ours if os.path.isfile(os.path.join(site, name))
             and os.access(os.path.join(site, name), os.X_OK)
             and not name.startswith(MODULE + ".")]
    assert not stray, "programs at the top of site-packages: %s" % stray
    for stub in [MODULE + ".pyi", os.path.join(MODULE + "-stubs", "__init__.pyi"),
                 os.path.join("capturescreenshot", "py.typed")]:
        assert os.path.isfile(os.path.join(site, stub)), "no %s installed" % stub
    check_metadata(python, site)
    check_use(python, site, clipboard=True)


def check_metadata(python, site):
    """What pip show tells: the licence, the author and the version, which is the public
    package's; the licence's text beside the metadata."""
    shown = {}
    for line in run([python, "-m", "pip", "show", "--verbose", "CaptureScreenshot"],
                    env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")).splitlines():
        key, _, value = line.partition(":")
        shown.setdefault(key.strip(), value.strip())
    assert shown["License"] == "MIT", shown
    assert shown["Author"] == "CaptureScreenshot developers", shown
    assert shown["Author-email"].endswith(".example"), shown
    version = run([python, "-c", "import capturescreenshot as c; print(c.__version__)"],
                  cwd=tempfile.gettempdir()).strip()
    assert shown["Version"] == version, (shown["Version"], version)
    dist_info = os.path.join(site, "CaptureScreenshot-%s.dist-info" % version)
    with open(os.path.join(dist_info, "METADATA")) as file:
        classifiers = email.parser.Parser().parse(file).get_all("Classifier")
    for classifier in ["License :: OSI Approved :: MIT License",
                       "Operating System :: POSIX :: Linux",
                       "Operating System :: Microsoft :: Windows", "Programming Language :: C++",
                       "Programming Language :: Python :: 3 :: Only",
                       "Topic :: Multimedia :: Graphics :: Capture :: Screen Capture"]:
        assert classifier in classifiers, (classifier, classifiers)
    licence = os.path.join(dist_info, "LICENSE")
    with open(licence) as file:
        assert file.read().startswith("MIT License"), licence
    print("pip shows CaptureScreenshot %s, licence %s, by %s" % (version, shown["License"],
                                                                shown["Author"]))


def from_clone():
    """A fresh clone installed with pip into a venv of Debian's interpreter (with Debian's
    cffi), then made into a wheel; both offline, without build isolation."""
    if not os.path.exists(os.path.join(SOURCE, ".git")):  # a folder, or a worktree's file
        raise Skip("%s is not a git repository: there is nothing to clone" % SOURCE)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    run(["git", "clone", "--quiet", "--no-hardlinks", SOURCE, CLONE])
    run([sys.executable, "-m", "venv", "--system-site-packages", FIRST_VENV])
    environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_NO_INDEX="1",
                       PIP_DISABLE_PIP_VERSION_CHECK="1")
    pip = [venv_python(FIRST_VENV), "-m", "pip"]
    run(pip + ["install", "--no-build-isolation", CLONE], env=environment)
    run(pip + ["wheel", "--no-build-isolation", "--no-deps", "-w", WHEELS, CLONE],
        env=environment)
    wheels = os.listdir(WHEELS)
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert len(wheels) == 1 and wheels[0].endswith("-cp35-abi3-%s.whl" % platform), wheels
    with zipfile.ZipFile(os.path.join(WHEELS, wheels[0])) as wheel:
        wheel.extractall(UNPACKED)
        # zipfile drops the mode bits: the run bit is restored from the wheel's own record.
        for entry in wheel.infolist():
            os.chmod(os.path.join(UNPACKED, entry.filename), (entry.external_attr >> 16) & 0o777)
    print("built %s" % wheels[0])
    check_installed(FIRST_VENV)


def sdist():
    """The sdist of the fresh clone as `python -m build --sdist` makes it, offline: the files
    the module's CMake build reads and setuptools' own, nothing else; installed with pip into
    a fresh venv, it works as the clone's install does."""
    try:
        import build  # noqa: F401
    except ImportError:
        raise Skip("no python -m build for %s (Debian: python3-build)" % sys.executable)
    folder = os.path.join(WORK, "sdist")
    shutil.rmtree(folder, ignore_errors=True)
    offline = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_NO_INDEX="1",
                   PIP_DISABLE_PIP_VERSION_CHECK="1")
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", folder, CLONE],
        env=offline, cwd=WORK)
    archives = os.listdir(folder)
    assert len(archives) == 1 and archives[0].endswith(".tar.gz"), archives
    archive = os.path.join(folder, archives[0])
    with tarfile.open(archive) as tar:
        names = [member.name for member in tar.getmembers() if member.isfile()]
    top = archives[0][:-len(".tar.gz")]
    assert all(name.startswith(top + "/") for name in names), names
    held = {name[len(top) + 1:] for name in names}
    tracked = run(["git", "-C", CLONE, "ls-files"]).split()
    needed = {name for name in tracked if name.split("/")[0] in BUILD_FOLDERS}
    needed |= {"CMakeLists.txt", "LICENSE", "README.md", "pyproject.toml", "setup.py",
               "setup.cfg", "MANIFEST.in", "PKG-INFO"}
    assert held == needed, "missing: %s; stray: %s" % (sorted(needed - held),
                                                      sorted(held - needed))
    print("%s: %d files, the build's and setuptools' own" % (archives[0], len(held)))
    venv = os.path.join(WORK, "venv-sdist")
    shutil.rmtree(venv, ignore_errors=True)
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    run([venv_python(venv), "-m", "pip", "install", "--no-build-isolation", archive],
        env=offline, cwd=WORK)
    check_installed(venv)


def capture_script():
    """scripts/capture in a copy of the fresh clone, as a user runs it: without a display, on
    its private Xvfb. Run again with nothing changed it installs nothing and builds nothing;
    after a change to a tracked source it installs that change."""
    clone = os.path.join(WORK, "capture-clone")
    shutil.rmtree(clone, ignore_errors=True)
    run(["git", "clone", "--quiet", "--no-hardlinks", CLONE, clone])
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET")}
    environment.update(CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_NO_INDEX="1")
    state = os.path.join(clone, "build", "capture")
    module = os.path.join(state, "venv", "lib")

    def capture(*rectangle):
        shot = os.path.join(WORK, "script-shot.bmp")
        said = run([os.path.join(clone, "scripts", "capture"), shot] + list(rectangle),
                   cwd=WORK, env=environment)
        assert said.splitlines()[-1] == "NoError", said
        return support.read_bmp(shot)[:2]

    def public_source():
        found = glob.glob(os.path.join(module, "python3*", "site-packages", "capturescreenshot",
                                       "__init__.py"))
        assert len(found) == 1, found
        return found[0]

    def times():
        """When the installed package and the demo's build files were last written."""
        return [os.stat(path).st_mtime_ns for path in
                [public_source(), os.path.join(state, "demo", "build.ninja"),
                 os.path.join(state, "demo", "CMakeCache.txt")]]

    assert capture() == (1280, 800)
    first = times()
    assert capture("0", "0", "32", "16") == (32, 16)
    assert times() == first, "a second run with nothing changed installed or configured again"
    with open(os.path.join(clone, "binding", "capturescreenshot", "__init__.py"), "a") as file:
        file.write("# a change of the work tree\n")
    assert capture("0", "0", "8", "8") == (8, 8)
    with open(public_source()) as file:
        assert file.read().endswith("# a change of the work tree\n"), "the change is not installed"
    print("scripts/capture: warm runs install nothing, a changed source is installed")


def pyenv_pythons():
    """pyenv's CPython 3 interpreters, oldest first."""
    root = os.environ.get("CAPTURE_PYENV_ROOT", "")
    found = glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))

    def version(python):
        name = os.path.basename(os.path.dirname(os.path.dirname(python)))
        return [int(part) if part.isdigit() else 0 for part in name.split(".")]
    return sorted(found, key=version)


def other_interpreter():
    """The wheel installed with pip into a venv of the newest other CPython that has cffi's
    runtime or can have it built. One that lacks cffi gets the built runtime through a .pth
    file, and the wheel without its dependency, which pip cannot fetch offline."""
    first = os.path.realpath(describe(venv_python(FIRST_VENV))["executable"])
    reasons = []
    for python in reversed(pyenv_pythons()):
        if os.path.realpath(python) == first:
            continue
        try:
            runtime = built_runtime(python)
        except Skip as why:
            reasons.append(str(why))
            continue
        venv = os.path.join(WORK, "venv-" + describe(python)["version"])
        run([python, "-m", "venv", "--system-site-packages", venv])
        install = [venv_python(venv), "-m", "pip", "install", "--no-index",
                   "--disable-pip-version-check"]
        print("the wheel into a venv of CPython %s, %s" % (
            describe(python)["version"], "with cffi's runtime built from Debian's source and "
            "without the requirement, which pip cannot fetch offline" if runtime
            else "with its own cffi"))
        if runtime:
            with open(os.path.join(describe(venv_python(venv))["site"], "cffi-runtime.pth"),
                      "w") as pth:
                pth.write(runtime + "\n")
            install.append("--no-deps")
        run(install + glob.glob(os.path.join(WHEELS, "*.whl")))
        check_installed(venv)
        return
    raise Skip("no other CPython with cffi's runtime: %s" % ("; ".join(reasons) or
                                                             "none found"))


def stub():
    """mypy accepts a right call and rejects wrong ones through the installed stub and the
    public package's annotations, and finds nothing wrong in the package; stubtest finds no
    difference from the module; every name the stub gives ffi and lib is real."""
    python = venv_python(FIRST_VENV)
    folder = tempfile.mkdtemp(prefix="install-stub-")
    try:
        # The right calls are written for 3.5, the oldest version the module is for, and
        # checked as such too: the stub must not need newer syntax.
        cases = [
            ("right.py", [], ("from _CaptureScreenshot import ffi, lib\n"
                              "def capture() -> bool:\n"
                              "    code = lib.CaptureScreenshot('a.bmp', 0, 0, 8, 8)\n"
                              "    return code == lib.NoError or code == lib.OpenClipboardError\n"
                              "def size() -> int:\n"
                              "    return ffi.sizeof('int')\n"), []),
            ("right.py", ["--python-version", "3.5"], None, []),
            ("wrong.py", [], ("from _CaptureScreenshot import lib\n"
                              "lib.CaptureScreenshot(b'a.bmp', 0, 0, 8, 8)\n"
                              "lib.CaptureScreenshot('a.bmp', 0, 0, 8)\n"
                              "name: str = lib.CaptureScreenshot('a.bmp', 0, 0, 8, 8)\n"
                              "lib.NoSuchCode\n"
                              "lib.CaptureScreenshot('a.bmp', left=0, top=0, right=8, bottom=8)\n"),
             ["2: error: Argument 1", "3: error: Too few arguments",
              "4: error: Incompatible types in assignment", "5: error: \"_Lib\"",
              "6: error: Unexpected keyword argument"]),
            # The public package, typed inline (py.typed).
            ("public.py", [], ("import pathlib\n"
                               "import capturescreenshot\n"
                               "from capturescreenshot import CaptureError, Result\n"
                               "def shoot(path: pathlib.Path) -> Result:\n"
                               "    try:\n"
                               "        capturescreenshot.capture(path, 0, 0, 8, 8)\n"
                               "        capturescreenshot.capture(b'a.bmp', 0, 0, 8, 8)\n"
                               "    except CaptureError as error:\n"
                               "        return error.code\n"
                               "    return Result.NoError\n"
                               "def width() -> int:\n"
                               "    left, _, right, _ = capturescreenshot.screen_rectangle()\n"
                               "    return right - left\n"
                               "def version() -> str:\n"
                               "    return capturescreenshot.__version__\n"), []),
            ("public_wrong.py", [], ("import capturescreenshot\n"
                                     "capturescreenshot.capture(1, 0, 0, 8, 8)\n"
                                     "capturescreenshot.capture('a.bmp', 0, 0, 8)\n"
                                     "code = capturescreenshot.capture('a.bmp', 0, 0, 8, 8)\n"
                                     "capturescreenshot.Result.NoSuchResult\n"
                                     "name: int = capturescreenshot.CaptureError(8).name\n"),
             ["2: error: Argument 1", "3: error: Missing positional argument",
              "4: error: \"capture\" does not return a value", "5: error: \"Type[Result]\"",
              "6: error: Incompatible types in assignment"]),
        ]
        for name, options, text, expected in cases:
            if text is not None:
                with open(os.path.join(folder, name), "w") as file:
                    file.write(text)
            result = subprocess.run(["mypy", "--python-executable", python, "--no-incremental",
                                     "--strict"] + options + [name],
                                    cwd=folder, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, universal_newlines=True)
            errors = [line for line in result.stdout.splitlines() if ": error:" in line]
            if not expected:
                assert result.returncode == 0, result.stdout
            for line in expected:
                assert any(e.startswith(name + ":" + line) for e in errors), (line, result.stdout)
            # No error on any other line (a keyword call has one for each keyword).
            assert ({e.split(":")[1] for e in errors}
                    == {line.split(":")[0] for line in expected}), result.stdout
        # The package itself, as strictly as the callers' code.
        print(run(["mypy", "--python-executable", python, "--no-incremental", "--strict", "-p",
                   "capturescreenshot"], cwd=folder), end="")
        print(run([python, "-m", "mypy.stubtest", "--concise", MODULE], cwd=folder), end="")
        print(run([python, os.path.join(HERE, "stub_names.py"), MODULE]), end="")
    finally:
        shutil.rmtree(folder)


def matrix(python):
    facts = describe(python)
    runtime = built_runtime(python)
    print("CPython %s at %s, cffi runtime %s" % (facts["version"], facts["executable"],
                                                   "built from Debian's source in " + runtime
                                                   if runtime else "of its own"))
    check_use(python, UNPACKED, os.pathsep.join([UNPACKED] + ([runtime] if runtime else [])))


def main(args):
    try:
        if args[0] == "from-clone":
            from_clone()
        elif args[0] == "capture-script":
            capture_script()
        elif args[0] == "sdist":
            sdist()
        elif args[0] == "other-interpreter":
            other_interpreter()
        elif args[0] == "stub":
            stub()
        elif args[0] == "matrix":
            matrix(args[1])
        elif args[0] == "absent":
            raise Skip("CPython %s is not on this machine" % args[1])
        else:
            raise SystemExit("unknown test " + args[0])
    except Skip as why:
        print("skipped: %s" % why)
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
