"""The Windows wheels as a Windows user gets them: each one's files, record and metadata, the
module of the right machine inside, and the 32-bit one unpacked into a folder on sys.path,
as a wheel is installed without pip, then imported and used from there."""

import base64
import hashlib
import os
import re
import struct
import subprocess
import sys
import unittest
import zipfile

import windows_support as support

MODULE = "_CaptureScreenshot"
PACKAGE = "capturescreenshot"
NAME = "CaptureScreenshot"
# The machine field of a Windows module's file header, by the wheel's platform tag.
MACHINES = {"win32": 0x14C, "win_amd64": 0x8664}


def project_version():
    with open(os.path.join(support.setting("CAPTURE_SOURCE_DIR"), "pyproject.toml")) as file:
        text = file.read()
    project = text[text.index("[project]"):]
    return re.search(r'^version\s*=\s*"([^"]+)"', project, re.M).group(1)


def wheels():
    """Every wheel in the run's wheel folders, by platform tag."""
    found = {}
    for folder in support.setting("CAPTURE_WHEELS").split(";"):
        for name in os.listdir(folder):
            if name.endswith(".whl"):
                found[name[:-len(".whl")].split("-")[-1]] = os.path.join(folder, name)
    return found


def machine(module):
    """The machine a Windows module's code is for."""
    offset = struct.unpack_from("<I", module, 0x3C)[0]
    if module[:2] != b"MZ" or module[offset:offset + 4] != b"PE\0\0":
        raise AssertionError("not a Windows module")
    return struct.unpack_from("<H", module, offset + 4)[0]


def fields(text):
    """The header fields of a metadata file, name to values."""
    found = {}
    for line in text.split("\n\n")[0].splitlines():
        name, _, value = line.partition(": ")
        found.setdefault(name, []).append(value)
    return found


class Wheels(unittest.TestCase):
    def test_there_is_a_wheel_for_each_windows_platform(self):
        self.assertEqual(sorted(wheels()), sorted(MACHINES))

    def test_each_wheel_records_its_files_and_metadata(self):
        version = project_version()
        dist_info = "%s-%s.dist-info" % (NAME, version)
        for platform, path in sorted(wheels().items()):
            with self.subTest(platform=platform):
                self.assertEqual(os.path.basename(path),
                                 "%s-%s-cp35-abi3-%s.whl" % (NAME, version, platform))
                with zipfile.ZipFile(path) as wheel:
                    self.assertIsNone(wheel.testzip())
                    contents = dict((name, wheel.read(name)) for name in wheel.namelist())
                for name in (MODULE + ".pyd", MODULE + ".pyi", MODULE + "-stubs/__init__.pyi",
                             PACKAGE + "/__init__.py", PACKAGE + "/__main__.py",
                             PACKAGE + "/py.typed", dist_info + "/LICENSE"):
                    self.assertIn(name, contents)
                self.assertEqual(machine(contents[MODULE + ".pyd"]), MACHINES[platform])

                record = contents[dist_info + "/RECORD"].decode().splitlines()
                self.assertEqual(sorted(line.split(",")[0] for line in record),
                                 sorted(contents))
                for line in record:
                    name, digest, size = line.rsplit(",", 2)
                    if name == dist_info + "/RECORD":
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = contents[name]
                    expected = base64.urlsafe_b64encode(
                        hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, int(size)), ("sha256=" + expected, len(data)),
                                     name)

                wheel_fields = fields(contents[dist_info + "/WHEEL"].decode())
                self.assertEqual(wheel_fields["Wheel-Version"], ["1.0"])
                self.assertEqual(wheel_fields["Root-Is-Purelib"], ["false"])
                self.assertEqual(wheel_fields["Tag"], ["cp35-abi3-" + platform])
                metadata = fields(contents[dist_info + "/METADATA"].decode())
                self.assertEqual(metadata["Name"], [NAME])
                self.assertEqual(metadata["Version"], [version])
                self.assertEqual(metadata["Requires-Dist"], ["cffi"])
                self.assertEqual(metadata["Requires-Python"], [">=3.5"])
                self.assertIn("Operating System :: Microsoft :: Windows", metadata["Classifier"])
                self.assertNotIn("Operating System :: POSIX :: Linux", metadata["Classifier"])
                self.assertEqual(metadata["License"], ["MIT"])
                self.assertEqual(metadata["Author"], ["CaptureScreenshot developers"])
                self.assertEqual(len(metadata["Author-email"]), 1)
                self.assertEqual(sorted(contents[dist_info + "/top_level.txt"].decode().split()),
                                 [MODULE, PACKAGE])

    def test_the_32_bit_wheel_unpacked_on_sys_path_imports_and_captures(self):
        folder = support.scratch_folder("unpacked")
        with zipfile.ZipFile(wheels()["win32"]) as wheel:
            wheel.extractall(folder)
        shot = os.path.join(support.setting("CAPTURE_SCRATCH"), "from-the-wheel.bmp")
        script = ("import sys\n"
                  "sys.path.insert(0, %r)\n"
                  "import _CaptureScreenshot, capturescreenshot\n"
                  "print(_CaptureScreenshot.__file__)\n"
                  "print(capturescreenshot.__file__)\n"
                  "print(_CaptureScreenshot.lib.CaptureScreenshot(%r, 2, 3, 9, 8))\n"
                  % (folder, shot))
        # The interpreter starts only with pipes for its standard streams under Wine.
        with support.clipboard_lock:
            run = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = run.communicate(timeout=120)[0].decode(errors="replace")
        self.assertEqual(run.returncode, 0, output)
        loaded_from, package_from, code = output.strip().splitlines()
        self.assertEqual(os.path.normcase(loaded_from),
                         os.path.normcase(os.path.join(folder, MODULE + ".pyd")))
        self.assertEqual(os.path.normcase(package_from),
                         os.path.normcase(os.path.join(folder, PACKAGE, "__init__.py")))
        self.assertEqual(code, "0")
        support.assert_headers(self, support.read(shot), 7, 5)
