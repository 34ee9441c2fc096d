#!/usr/bin/env python3
"""docs/layout.md held to the build.

Run by ctest with the repository's root and the list of libraries the build declares (one line
each: the target, its folder, and the libraries it links, separated by ";"). Checks that every
package the floors name exists, that no folder is on two floors, that a package links only
packages on its own floor or below, that the third floor is listed in the order
internal/CMakeLists.txt adds its folders, and that every top-level folder of the source tree is on
the map.
"""

import os
import re
import sys
import unittest

ROOT = None
LINKS = None


def floors(text):
    """The numbered items of "## The floors": {floor number: [folders under the root]}, each
    folder written as in the build ("internal/surface/microsoft"). A name in backticks that ends
    in "/" is a folder; one without "internal/" or "cmd/" in front is taken under internal/. Names
    that are not folders holding a CMakeLists.txt (the sub-folders of a library, such as base's)
    are not packages and are left out."""
    section = text.split("## The floors", 1)[1].split("\n## ", 1)[0]
    out = {}
    for m in re.finditer(r"^(\d+)\. (.*?)(?=^\d+\. |\Z)", section, re.M | re.S):
        names = []
        for name in re.findall(r"`([^`\s]+)/`", m.group(2)):
            path = name if name.startswith(("internal/", "cmd/")) else "internal/" + name
            if os.path.isfile(os.path.join(ROOT, path, "CMakeLists.txt")):
                names.append(path)
        out[int(m.group(1))] = names
    return out


def libraries():
    """{target: (folder, [linked tevu_ targets])} from the build's list."""
    out = {}
    with open(LINKS, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            links = parts[2].split(";") if len(parts) > 2 and parts[2] else []
            out[parts[0]] = (parts[1], [l for l in links if l.startswith("tevu_")])
    return out


class LayoutFloors(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "docs", "layout.md"), encoding="utf-8") as f:
            cls.doc = f.read()
        cls.floors = floors(cls.doc)
        cls.libs = libraries()

    def floor_of(self, folder):
        """The floor of the nearest folder the map names at or above `folder`; floor 3 holds
        the rest of internal/ ("and the rest")."""
        best, floor = "", None
        for n, names in self.floors.items():
            for name in names:
                if (folder == name or folder.startswith(name + "/")) and len(name) > len(best):
                    best, floor = name, n
        return floor if floor is not None else 3

    def test_floors_name_real_packages_once(self):
        self.assertEqual(sorted(self.floors), [1, 2, 3, 4, 5, 6])
        seen = {}
        for n, names in self.floors.items():
            self.assertTrue(names, "floor %d names no package" % n)
            for name in names:
                with self.subTest(package=name):
                    self.assertNotIn(name, seen, "%s is on floors %s and %d"
                                     % (name, seen.get(name), n))
                    seen[name] = n

    def test_no_package_links_a_higher_floor(self):
        bad = []
        for target, (folder, links) in sorted(self.libs.items()):
            mine = self.floor_of(folder)
            for dep in links:
                if dep not in self.libs:
                    continue
                theirs = self.floor_of(self.libs[dep][0])
                if theirs > mine:
                    bad.append("%s (%s, floor %d) links %s (%s, floor %d)"
                               % (target, folder, mine, dep, self.libs[dep][0], theirs))
        self.assertEqual(bad, [])

    def test_third_floor_in_build_order(self):
        with open(os.path.join(ROOT, "internal", "CMakeLists.txt"), encoding="utf-8") as f:
            order = ["internal/" + d for d in re.findall(r"add_subdirectory\(([^)]+)\)", f.read())]
        listed = [n for n in self.floors[3] if n in order]
        self.assertEqual(listed, sorted(listed, key=order.index))

    def test_every_top_level_folder_is_on_the_map(self):
        tracked = [d for d in sorted(os.listdir(ROOT))
                   if os.path.isdir(os.path.join(ROOT, d)) and not d.startswith(".")
                   and not d.startswith("build")]
        for d in tracked:
            with self.subTest(folder=d):
                self.assertIn("`%s/" % d, self.doc)


if __name__ == "__main__":
    ROOT, LINKS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
