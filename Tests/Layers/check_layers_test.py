"""scripts/check-layers against small trees: what it must refuse, and what it must let through."""
import os
import sys
import tempfile
import types
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/check-layers")
# The script has no .py name to import it by: its text is run into a module of its own.
check_layers = types.ModuleType("check_layers")
with open(SCRIPT, encoding="utf-8") as script:
    exec(compile(script.read(), SCRIPT, "exec"), check_layers.__dict__)

LAYERS = """# Architecture
```layers
Base
Core/Low Core/Side   # two components of one layer
Core/High
Shell
```
"""


class LayerCheck(unittest.TestCase):
    def tree(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        everything = {"docs/ARCHITECTURE.md": LAYERS, "Sources/Base/Clock.h": "", "Sources/Core/Low/Ring.h": "",
                      "Sources/Core/Side/Codec.h": "", "Sources/Core/High/Server.h": "", "Sources/Shell/App.h": ""}
        everything.update(files)
        for path, text in everything.items():
            full = os.path.join(folder.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return folder.name

    def test_cases(self):
        cases = [
            # (file, its text, the words a problem must hold; None: no problem)
            ("Sources/Core/High/Server.cpp", '#include "Core/Low/Ring.h"\n#include "Base/Clock.h"\n', None),
            ("Sources/Core/Low/Ring.cpp", '#include "Core/Low/Ring.h"\n#include <vector>\n#include "Local.h"\n', None),
            ("Sources/Core/Low/Ring.cpp", '#include "Core/High/Server.h"\n', "a layer above"),
            ("Sources/Base/Clock.cpp", '  #  include "Shell/App.h"\n', "a layer above"),
            ("Sources/Core/Low/Ring.cpp", '#include "Core/Side/Codec.h"\n', "its own layer"),
            ("Sources/Stray/Thing.cpp", '#include "Base/Clock.h"\n', "in no layer"),
            # a quoted include that is not one of ours is not judged
            ("Sources/Base/Clock.cpp", '#include "vendor/lib.h"\n', None),
        ]
        for path, text, problem in cases:
            with self.subTest(path=path, text=text):
                found = check_layers.check(self.tree({path: text}))
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(problem, found[0])
                    self.assertTrue(found[0].startswith(path), found[0])

    def test_a_component_in_two_layers_is_refused(self):
        root = self.tree({"docs/ARCHITECTURE.md": "```layers\nBase\nBase\n```\n"})
        with self.assertRaises(SystemExit):
            check_layers.check(root)


if __name__ == "__main__":
    unittest.main()
