"""The folder check on small layers of its own: a clean one passes, and each kind of fault
(an include against the table, a table that names a folder below, a folder it does not name)
fails with a line that says where."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_folders.py")

CASES = [
    # name, the table, {file: its text}, the fault's words (None: passes)
    ("clean", "low:\nhigh: low\n",
     {"low/a.h": "#pragma once\n", "high/b.cpp": '#include "platform/linux/low/a.h"\n'}, None),
    ("include against the table", "low:\nhigh: low\n",
     {"low/a.cpp": '#include "platform/linux/high/b.h"\n', "high/b.h": "#pragma once\n"},
     "low includes high, which it may not"),
    ("table names a folder below", "low: high\nhigh:\n",
     {"low/a.h": "", "high/b.h": ""}, "low may include high, which is not above it"),
    ("folder the table does not name", "low:\n", {"low/a.h": "", "stray/c.h": ""},
     "a folder that"),
]


class CheckFolders(unittest.TestCase):
    def test_each_case(self):
        for name, table, files, fault in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as layer:
                with open(os.path.join(layer, "dependencies.txt"), "w") as out:
                    out.write(table)
                for path, text in files.items():
                    os.makedirs(os.path.join(layer, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(layer, path), "w") as out:
                        out.write(text)
                run = subprocess.run([sys.executable, CHECK, layer], capture_output=True,
                                     text=True)
                if fault is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn(fault, run.stdout)


if __name__ == "__main__":
    unittest.main()
