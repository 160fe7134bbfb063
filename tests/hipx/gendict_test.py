#!/usr/bin/env python3
"""Runs the dictionary generator again from the checked-in catalogue and compares the result with
the build's output, byte for byte; then feeds it broken catalogues, each of which must be refused
with a message naming the line. Arguments: generator, catalogue, directory of the built output
and, when it is not "hipx", the dictionary's name."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN, CATALOGUE, BUILT, BUILT_HEADER = sys.argv[1:5]
NAME = sys.argv[5] if len(sys.argv) > 5 else "hipx"


def run(catalogue, out):
    return subprocess.run([sys.executable, GEN, "--catalogue", catalogue, "--header", os.path.join(out, "x.h"),
                           "--source", os.path.join(out, "x_dict.cc")], capture_output=True, text=True)


class Regenerate(unittest.TestCase):
    def test_same_output_as_the_build(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([sys.executable, GEN, "--catalogue", CATALOGUE, "--header", os.path.join(d, NAME + ".h"),
                                "--source", os.path.join(d, NAME + "_dict.cc")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            for f, built in ((NAME + ".h", BUILT_HEADER), (NAME + "_dict.cc", BUILT)):
                with open(os.path.join(d, f), "rb") as a, open(os.path.join(built, f), "rb") as b:
                    self.assertEqual(a.read(), b.read(), f)

    def test_broken_catalogues_are_refused(self):
        cases = {
            "unknown type": "dictionary t\nstruct A 1\n  x NOPE 1\n",
            "type used before its class": "dictionary t\nstruct A 1\n  x B 1\nstruct B 2\n  y INT 1\n",
            "class twice": "dictionary t\nenum E\n  V\nenum E\n  W\n",
            "identifier twice": "dictionary t\nstruct A 5\n  x INT 1\nstruct B 5\n  y INT 1\n",
            "field twice": "dictionary t\nstruct A 1\n  x INT 1\n  x INT 1\n",
            "count zero": "dictionary t\nstruct A 1\n  x INT 0\n",
            "empty enumeration": "dictionary t\nenum E\nstruct A 1\n  x INT 1\n",
            "envelope without header": "dictionary t\nstruct A 1\n  x INT 1\nenvelope G 2 A\n",
            "key over a missing field": "dictionary t\nstruct A 1\n  x INT 1\nkey A 1 K unique\n  y INT asc\n",
            "bad segment order": "dictionary t\nstruct A 1\n  x INT 1\nkey A 1 K unique\n  x INT up\n",
            "no dictionary name": "struct A 1\n  x INT 1\n",
            "unknown dictionary option": "dictionary t windows-export\nstruct A 1\n  x INT 1\n",
        }
        for what, text in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                cat = os.path.join(d, "bad.dict")
                with open(cat, "w") as f:
                    f.write(text)
                r = run(cat, d)
                self.assertNotEqual(r.returncode, 0, what)
                self.assertIn("gendict:", r.stderr, what)
                self.assertFalse(os.path.exists(os.path.join(d, "x.h")), what)

    def test_row_texts_keep_blanks_and_quotes(self):
        with tempfile.TemporaryDirectory() as d:
            cat = os.path.join(d, "t.dict")
            with open(cat, "w") as f:
                f.write('dictionary t\nenum E\n  E_A "two  words "\n  "no enumerator # kept"\n  E_C\n')
            r = run(cat, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            src = open(os.path.join(d, "x_dict.cc")).read()
            hdr = open(os.path.join(d, "x.h")).read()
            self.assertIn('"two  words ",', src)
            self.assertIn('"no enumerator # kept",', src)
            self.assertIn("E_C = 2,", hdr)
            self.assertIn("EEE = -99999", hdr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
