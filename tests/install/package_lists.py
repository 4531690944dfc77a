"""scripts/capture installs what building and capturing need, and nothing a test area needs:
no package that a list of scripts/packages/tests/ names is among what a fresh machine would
install for the lists scripts/capture names, their dependencies included. apt resolves them
against an empty package database, from the machine's package lists, offline.

    package_lists.py SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def names(path):
    """The package names of a list: one a line, a # starting a comment."""
    with open(path) as listing:
        return [line.split("#")[0].strip() for line in listing if line.split("#")[0].strip()]


def capture_lists(source):
    """The package lists scripts/capture installs, as it names them."""
    with open(os.path.join(source, "scripts", "capture")) as script:
        named = re.findall(r"scripts/packages/[\w./-]+\.txt", script.read())
    assert named, "scripts/capture names no package list"
    return sorted({os.path.join(source, path) for path in named})


def fresh_install(packages):
    """What apt would install for the packages on a machine that has nothing installed."""
    with tempfile.TemporaryDirectory(prefix="package-lists-") as folder:
        status = os.path.join(folder, "status")
        open(status, "w").close()
        result = subprocess.run(
            ["apt-get", "install", "--simulate", "--no-install-recommends",
             "-o", "Dir::State::status=" + status,
             "-o", "Dir::State::extended_states=" + os.path.join(folder, "extended_states"),
             "-o", "Debug::NoLocking=1"] + packages,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if "Unable to locate package" in result.stdout and not any(
            line.startswith("Inst ") for line in result.stdout.splitlines()):
        return None, result.stdout
    assert result.returncode == 0, result.stdout
    return {line.split()[1] for line in result.stdout.splitlines()
            if line.startswith("Inst ")}, result.stdout


def main(source):
    lists = capture_lists(source)
    ours = [name for path in lists for name in names(path)]
    test_lists = sorted(os.path.join(source, "scripts", "packages", "tests", name)
                        for name in os.listdir(os.path.join(source, "scripts", "packages",
                                                            "tests")))
    assert not set(lists) & set(test_lists), "scripts/capture installs a test area's list"
    named_by = {}
    for path in test_lists:
        for name in names(path):
            named_by.setdefault(name.split(":")[0], []).append(os.path.relpath(path, source))

    installed, log = fresh_install(ours)
    if installed is None:
        print(log)
        print("skipped: apt knows none of the packages (no package lists: apt-get update)")
        return SKIP
    # Each capture list names what it needs itself, whether or not another brings it along.
    missing = sorted(set(name.split(":")[0] for name in ours) - installed)
    assert not missing, "apt would not install %s" % missing
    tests_only = sorted(name for name in installed if name in named_by)
    assert not tests_only, "scripts/capture would install test packages: %s" % "; ".join(
        "%s (%s)" % (name, ", ".join(named_by[name])) for name in tests_only)
    print("scripts/capture: %d names in %s; %d packages on a machine with none, none of the %d "
          "that the test lists name" % (len(ours), ", ".join(os.path.relpath(path, source)
                                                           for path in lists),
                                        len(installed), len(named_by)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
