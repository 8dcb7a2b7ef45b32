"""The layer check finds each kind of fault on a small tree of its own."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import check_layers  # noqa: E402

LAYERS = {"ground": [], "middle": ["ground"], "top": ["middle"]}
INSIDE = {"middle": ["middle/base", "middle", "middle/upper"]}


class CheckLayers(unittest.TestCase):
    def tree(self, files):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root.name, path)), exist_ok=True)
            with open(os.path.join(root.name, path), "w") as f:
                f.write(text)
        return root.name

    def faults(self, files, layers=LAYERS, inside=INSIDE):
        return check_layers.faults_of(self.tree(files), layers, inside)

    def test_includes_below_and_through_lower_layers_pass(self):
        self.assertEqual(self.faults({
            "ground/a.hpp": "",
            "middle/base/b.hpp": '#include "ground/a.hpp"\n',
            "middle/m.hpp": '#include "middle/base/b.hpp"\n',
            "middle/upper/u.cpp": '#include "middle/m.hpp"\n#include "middle/upper/u.hpp"\n',
            "middle/upper/u.hpp": "",
            "top/t.cpp": '#include "ground/a.hpp"\n#include "middle/upper/u.hpp"\n#include <vector>\n',
        }), [])

    def test_an_include_of_a_higher_top_folder_is_named_with_its_line(self):
        self.assertEqual(self.faults({"ground/a.cpp": '// x\n#include "top/t.hpp"\n', "top/t.hpp": ""}),
                         ["ground/a.cpp:2: ground may not include top/t.hpp"])

    def test_inside_a_top_folder_a_lower_folder_may_not_include_a_higher_one(self):
        self.assertEqual(self.faults({"middle/base/b.cpp": '#include "middle/m.hpp"\n', "middle/m.hpp": ""}),
                         ["middle/base/b.cpp:1: middle/base may not include middle/m.hpp"])

    def test_a_cycle_between_top_folders_is_named_even_when_no_file_follows_it(self):
        layers = {"ground": ["top"], "middle": ["ground"], "top": ["middle"]}
        self.assertEqual(self.faults({"ground/a.hpp": ""}, layers),
                         ["top folders form a cycle: ground -> top -> middle -> ground"])

    def test_folders_and_rows_the_tables_do_not_know_are_faults(self):
        self.assertEqual(self.faults({"other/o.hpp": "", "middle/new/n.hpp": ""}, dict(LAYERS, top=["gone"])),
                         ["top names gone, which is no top folder", "middle/new has no place in INSIDE['middle']",
                          "other has no row in LAYERS"])

    def test_a_binding_file_without_python_or_reaching_above_its_layer_is_a_fault(self):
        src = self.tree({"ground/a.hpp": "", "middle/m.hpp": "", "top/t.hpp": ""})
        binding = self.tree({
            "zorvane/module.cpp": '#include "middle/m.hpp"\n#include "binding/entry.hpp"\nPyObject* f();\n',
            "zorvane/binding/args.hpp": "namespace zorvane::binding {}\n",
            "zorvane/plain.cpp": '#include "ground/a.hpp"\nint plain() { return 1; }\n',
            "zorvane/high.cpp": '#include "top/t.hpp"\nPyObject* g();\n',
        })
        self.assertEqual(check_layers.binding_faults_of(os.path.join(binding, "zorvane"), src, LAYERS, "middle"), [
            "zorvane/high.cpp:1: the Python module may not include top/t.hpp",
            "zorvane/plain.cpp is not about Python: code without Python goes under src/",
        ])


if __name__ == "__main__":
    unittest.main()
