"""The distribution's build: the project's CMake build makes the module, and its install
rules (`cmake --install --component module`) lay out the files that go into the wheel: the
module, the programs it starts in their folder beside it, the typed stub and the public
package capturescreenshot. The sdist holds what that build needs (MANIFEST.in)."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULE = "_CaptureScreenshot"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        temp = os.path.abspath(self.build_temp)
        build = os.path.join(temp, "cmake")
        stage = os.path.join(temp, "stage")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCAPTURE_TESTS=OFF", "-DCAPTURE_REQUIRE_MODULE=ON",
                     "-DCAPTURE_PYTHON=" + sys.executable,
                     "-DCAPTURE_MODULE_INSTALL_DIR=."]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", MODULE])
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call(["cmake", "--install", build, "--component", "module",
                               "--prefix", stage])

        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        if not os.path.isfile(os.path.join(stage, os.path.basename(target))):
            raise RuntimeError("the CMake build did not install %s: it has %s"
                               % (os.path.basename(target), sorted(os.listdir(stage))))
        for folder, _, names in os.walk(stage):
            destination = os.path.join(os.path.dirname(target), os.path.relpath(folder, stage))
            os.makedirs(destination, exist_ok=True)
            for name in names:
                # copy2 keeps the owner program's run bit, which the wheel records.
                shutil.copy2(os.path.join(folder, name), destination)


class SourceDistribution(sdist):
    """setuptools lists its SOURCES.txt in the sdist, which setup.cfg keeps under build/; the
    sdist holds nothing of build/: its own builds make their metadata anew."""

    def make_release_tree(self, base_dir, files):
        build = os.path.normpath(self.get_finalized_command("build").build_base)
        kept = [name for name in files
                if not os.path.normpath(name).startswith(build + os.sep)]
        super().make_release_tree(base_dir, kept)


os.makedirs(os.path.join(ROOT, "build", "pip"), exist_ok=True)  # setup.cfg's egg_base
setup(
    # The one module is built by CMake; no folder of the source tree is a Python package.
    packages=[],
    py_modules=[],
    ext_modules=[Extension(MODULE, sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild, "sdist": SourceDistribution},
)
