"""Makes the Windows wheel of the distribution from a cross-build, on the build machine: the
module folder that `cmake --install --component module` laid out (the module, its stubs and
the public package), and the metadata and licence of pyproject.toml.

    windows_wheel.py --pyproject FILE --folder INSTALLED --platform win32|win_amd64
                     --out FOLDER

The wheel is tagged cp35-abi3-PLATFORM: the module is built for the stable ABI of 3.5. Files
go in sorted, dated 1980-01-01, so that the same input makes the same wheel. Old wheels in
FOLDER are removed.
"""

import argparse
import base64
import hashlib
import os
import re
import sys
import zipfile

try:
    import tomllib
except ImportError:  # before 3.11
    tomllib = None

MODULE = "_CaptureScreenshot"
TAG = "cp35-abi3"
DATE = (1980, 1, 1, 0, 0, 0)
# Beside pyproject.toml, and carried in the wheel's metadata folder.
LICENCE_FILE = "LICENSE"
# pyproject.toml names every system the project builds for; this wheel is for Windows alone.
OPERATING_SYSTEM = "Operating System :: Microsoft :: Windows"


def fail(message):
    sys.exit("windows_wheel.py: " + message)


def project_table(path):
    if tomllib is None:
        fail("needs Python 3.11 or later (tomllib) to read " + path)
    with open(path, "rb") as file:
        project = tomllib.load(file).get("project")
    if not project or "name" not in project or "version" not in project:
        fail(path + " has no [project] with a name and a version")
    return project


def metadata(project, folder):
    lines = ["Metadata-Version: 2.1",
             "Name: " + project["name"],
             "Version: " + project["version"]]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    for author in project.get("authors", []):
        if "name" in author:
            lines.append("Author: " + author["name"])
        if "email" in author:
            lines.append("Author-email: " + author["email"])
    licence = project.get("license", {})
    if "text" in licence:
        lines.append("License: " + licence["text"])
    lines.append("License-File: " + LICENCE_FILE)
    for classifier in project.get("classifiers", []):
        if classifier.startswith("Operating System ::"):
            classifier = OPERATING_SYSTEM
        if "Classifier: " + classifier not in lines:
            lines.append("Classifier: " + classifier)
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    for requirement in project.get("dependencies", []):
        lines.append("Requires-Dist: " + requirement)
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        with open(os.path.join(folder, readme), encoding="utf-8") as file:
            body = file.read()
        kind = "text/markdown" if readme.endswith(".md") else "text/plain"
        lines.append("Description-Content-Type: " + kind)
    return "\n".join(lines) + "\n\n" + body


def files_of(folder, under=""):
    """(name in the wheel, path) of every file below folder, caches left out."""
    found = []
    for root, folders, names in os.walk(folder):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(root, name)
            found.append((os.path.join(under, os.path.relpath(path, folder)).replace(os.sep, "/"),
                          path))
    return found


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pyproject", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--platform", required=True, choices=["win32", "win_amd64"])
    parser.add_argument("--out", required=True)
    options = parser.parse_args()

    project = project_table(options.pyproject)
    name, version = project["name"], project["version"]
    # The wheel's file and folder names spell the distribution's name with underscores.
    escaped = re.sub(r"[-_.]+", "_", name)
    dist_info = "%s-%s.dist-info" % (escaped, version)

    entries = files_of(options.folder)
    if (MODULE + ".pyd") not in [entry for entry, _ in entries]:
        fail("%s holds no %s.pyd" % (options.folder, MODULE))
    names = [entry for entry, _ in entries]
    repeated = sorted(set(n for n in names if names.count(n) > 1))
    if repeated:
        fail("two files for " + ", ".join(repeated))

    top_level = sorted(set(entry.split("/")[0].split(".")[0] for entry in names
                           if not entry.split("/")[0].endswith("-stubs")))
    source = os.path.dirname(os.path.abspath(options.pyproject))
    with open(os.path.join(source, LICENCE_FILE), "rb") as file:
        licence = file.read()
    generated = [
        (dist_info + "/METADATA", metadata(project, source).encode()),
        (dist_info + "/" + LICENCE_FILE, licence),
        (dist_info + "/WHEEL",
         ("Wheel-Version: 1.0\nGenerator: windows_wheel.py\nRoot-Is-Purelib: false\n"
          "Tag: %s-%s\n" % (TAG, options.platform)).encode()),
        (dist_info + "/top_level.txt", ("\n".join(top_level) + "\n").encode()),
    ]

    os.makedirs(options.out, exist_ok=True)
    for old in os.listdir(options.out):
        if old.endswith(".whl"):
            os.unlink(os.path.join(options.out, old))
    wheel = os.path.join(options.out, "%s-%s-%s-%s.whl" % (escaped, version, TAG,
                                                            options.platform))
    record = []
    with zipfile.ZipFile(wheel + ".part", "w", zipfile.ZIP_DEFLATED) as archive:
        def put(entry, data):
            info = zipfile.ZipInfo(entry, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)

        for entry, path in sorted(entries):
            with open(path, "rb") as file:
                data = file.read()
            put(entry, data)
            record.append(record_line(entry, data))
        for entry, data in generated:
            put(entry, data)
            record.append(record_line(entry, data))
        # The record lists itself without a checksum.
        record.append(dist_info + "/RECORD,,")
        put(dist_info + "/RECORD", "\n".join(record) + "\n")
    os.replace(wheel + ".part", wheel)
    print("made " + wheel)


if __name__ == "__main__":
    main()
