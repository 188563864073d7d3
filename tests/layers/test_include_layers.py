#!/usr/bin/env python3
"""The includes under src/ run one way: each folder includes only itself and the folders below it,
and no two sources include each other's headers."""
import re
import sys
import unittest
from pathlib import Path

SRC = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).parents[2] / "src")

# Each folder and what it may include directly; what those may include follows.
BELOW = {
    "platform": [],
    "common": ["platform"],
    "catalogue": ["common"],
    "runner": ["common"],
    "session/replies": ["common"],
    "session/library": ["common"],
    "session/login": ["session/library", "session/replies"],
    "session/connection": ["session/login", "session/replies", "runner"],
    "session/tracking": ["session/connection", "catalogue"],
    "execution": ["session/tracking", "runner"],
    "console": ["execution"],
    "console/cli": ["console"],
    "console/window": ["console/cli"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def reachable(folder):
    seen, todo = set(), [folder]
    while todo:
        for lower in BELOW[todo.pop()]:
            if lower not in seen:
                seen.add(lower)
                todo.append(lower)
    return seen | {folder}


def folder_of(path):
    """The folder a path under src/ belongs to: the longest one named in BELOW."""
    parts = Path(path).parent.parts
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in BELOW:
            return name
    return None


def sources():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path.relative_to(SRC).as_posix(), path.read_text(encoding="utf-8", errors="replace")


def project_includes(text):
    return [name for name in INCLUDE.findall(text) if folder_of(name) is not None]


class IncludeLayers(unittest.TestCase):
    def test_every_source_belongs_to_a_known_folder(self):
        stray = [path for path, _ in sources() if folder_of(path) is None]
        self.assertEqual(stray, [], "sources in folders the layer list does not name")

    def test_includes_go_only_down(self):
        upward = []
        for path, text in sources():
            allowed = reachable(folder_of(path))
            upward += [f"{path} includes {name}" for name in project_includes(text)
                       if folder_of(name) not in allowed]
        self.assertEqual(upward, [])

    def test_no_two_sources_include_each_others_headers(self):
        includes = {}
        for path, text in sources():
            stem = path.rsplit(".", 1)[0]
            includes.setdefault(stem, set()).update(
                name.rsplit(".", 1)[0] for name in project_includes(text))
        pairs = sorted({tuple(sorted((a, b))) for a, names in includes.items() for b in names
                        if b != a and a in includes.get(b, ())})
        self.assertEqual(pairs, [])


class TheCheckItself(unittest.TestCase):
    def test_a_folder_reaches_what_lies_below_and_not_above(self):
        self.assertIn("platform", reachable("execution"))
        self.assertIn("session/replies", reachable("session/tracking"))
        self.assertNotIn("execution", reachable("session/tracking"))
        self.assertNotIn("catalogue", reachable("runner"))
        self.assertNotIn("console/cli", reachable("console"))

    def test_a_path_belongs_to_its_deepest_named_folder(self):
        cases = [("platform/posix/Files.cpp", "platform"), ("console/cli/CommandLine.h", "console/cli"),
                 ("session/replies/ReplyTrail.h", "session/replies"), ("console/TForm1.h", "console"),
                 ("ui_MainWindow.h", None), ("session/Stray.h", None)]
        for path, folder in cases:
            self.assertEqual(folder_of(path), folder, path)


if __name__ == "__main__":
    unittest.main()
