"""Compares the installed stub's classes with the objects they describe, which stubtest
cannot see into: `lib` has exactly the stub's names, its codes the stub's values, and every
name the stub gives `ffi` is there.

    python stub_names.py MODULE
"""

import ast
import importlib
import os
import sys


def members(tree, name):
    """The names declared in the stub's class `name`, with the value of each constant."""
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[item.name] = None
                elif isinstance(item, ast.AnnAssign):
                    found[item.target.id] = (ast.literal_eval(item.value)
                                             if item.value is not None else None)
    assert found, "the stub has no class " + name
    return found


def main(name):
    module = importlib.import_module(name)
    stub = os.path.join(os.path.dirname(module.__file__), name + ".pyi")
    with open(stub) as file:
        tree = ast.parse(file.read())

    lib = members(tree, "_Lib")
    real = {attribute for attribute in dir(module.lib) if not attribute.startswith("_")}
    assert set(lib) == real, "stub only: %s; module only: %s" % (
        sorted(set(lib) - real), sorted(real - set(lib)))
    for attribute, value in lib.items():
        if value is not None:
            assert getattr(module.lib, attribute) == value, (attribute, value)

    missing = [attribute for attribute in members(tree, "_FFI")
               if not hasattr(module.ffi, attribute)]
    assert not missing, "the stub gives ffi names it lacks: %s" % missing
    print("the stub's %d names of lib and %d of ffi are the module's"
          % (len(lib), len(members(tree, "_FFI"))))


if __name__ == "__main__":
    main(sys.argv[1])
