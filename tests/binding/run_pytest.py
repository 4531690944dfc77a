"""Runs pytest under the interpreter that runs this script. An interpreter without pytest
of its own may borrow the one installed for another interpreter of the same version: its
folder goes after this interpreter's own paths, so that its own packages, the cffi runtime
first of all, are the ones imported.

    python run_pytest.py [--borrow FOLDER] [pytest arguments]
"""

import sys


def main(args):
    if args[:1] == ["--borrow"]:
        sys.path.append(args[1])
        args = args[2:]
    import pytest
    return pytest.main(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
