"""Checks that docs/protocol.md names only what the helpers use, so that the page cannot promise a
code or a field that no helper sends or reads, and that every request it lists has an example.

  check_protocol_names.py PAGE SOURCE_DIR

Each helper's section is read for the names it gives in `backticks`: in its request tables (the
op, its fields, its answers and their fields) and in its error codes (the voice helper's error
table, the others' "Error codes:" paragraph). Every such name must appear as a string literal in
that helper's own sources (tests left out). Every op of a request table must be sent by one of the
section's example exchanges.
"""
import json
import os
import re
import sys
import unittest

PAGE = None
TOP = None
HELPERS = {
    # heading of the section: (the helper's name in exchange blocks, its source folder)
    "Voice helper": ("voice", "apps/desktop/voice/Sources"),
    "Mac control helper": ("mac-control", "apps/desktop/mac-control/Sources"),
    "Calendar helper": ("calendar", "apps/desktop/calendar/Sources"),
}
SHARED = "apps/desktop/common"
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


def sections(text):
    """{helper heading: section text} for the page's level-2 sections."""
    out = {}
    for part in re.split(r"^## ", text, flags=re.M)[1:]:
        heading, _, body = part.partition("\n")
        for known in HELPERS:
            if heading.startswith(known):
                out[known] = body
    return out


def names_in(cell):
    """The names a table cell or paragraph gives in backticks; the quoted names of a JSON-like span
    (`{"calendars":[{"id","title"}]}`) count too."""
    out = []
    for span in re.findall(r"`([^`]+)`", cell):
        if NAME.match(span) and span not in ("null", "true", "false"):
            out.append(span)
        elif span.startswith("{"):
            out.extend(re.findall(r'"([A-Za-z_][A-Za-z0-9_]*)"', span))
    return out


def tables(body):
    """(header cells, rows of cells) for every table of a section."""
    out = []
    rows = []
    for line in body.splitlines() + [""]:
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
            continue
        if rows:
            out.append((rows[0], [r for r in rows[2:]]))
            rows = []
    return out


def error_paragraph(body):
    m = re.search(r"^Error codes:(.*?)(?:\n\n|\Z)", body, re.M | re.S)
    return m.group(1) if m else ""


def literals(folder):
    """Every string literal of the C++ sources under the folders, tests left out."""
    found = set()
    for base in (os.path.join(TOP, folder), os.path.join(TOP, SHARED)):
        for root, dirs, files in os.walk(base):
            dirs[:] = [d for d in dirs if d.lower() not in ("tests", "test")]
            for name in files:
                if name.endswith((".cpp", ".hpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                        found.update(re.findall(r'"((?:[^"\\\n]|\\.)*)"', f.read()))
    return found


def sent_ops(body, helper):
    ops = set()
    for m in re.finditer(r"^```exchange (\S+)[^\n]*\n(.*?)^```", body, re.M | re.S):
        if m.group(1) != helper:
            continue
        for line in m.group(2).splitlines():
            if line.startswith("> "):
                try:
                    request = json.loads(line[2:])
                except ValueError:
                    continue
                if isinstance(request, dict) and isinstance(request.get("op"), str):
                    ops.add(request["op"])
    return ops


class Names(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PAGE, encoding="utf-8") as f:
            cls.sections = sections(f.read())

    def test_every_helper_has_its_section(self):
        self.assertEqual(set(self.sections), set(HELPERS))

    def test_every_named_code_and_field_is_one_the_helper_uses(self):
        for heading, body in self.sections.items():
            helper, folder = HELPERS[heading]
            known = literals(folder)
            named = set(names_in(error_paragraph(body)))
            for header, rows in tables(body):
                if header[0] in ("`op`", "`error`"):
                    for row in rows:
                        for cell in row:
                            named.update(names_in(cell))
            self.assertTrue(named, heading)
            with self.subTest(helper=helper):
                self.assertEqual(sorted(n for n in named if n not in known), [],
                                 "named on the page but nowhere in the %s helper's sources" % helper)

    def test_every_listed_request_has_an_example(self):
        for heading, body in self.sections.items():
            helper, _ = HELPERS[heading]
            listed = set()
            for header, rows in tables(body):
                if header[0] == "`op`":
                    listed.update(n for row in rows for n in names_in(row[0]))
            self.assertTrue(listed, heading)
            with self.subTest(helper=helper):
                self.assertEqual(sorted(listed - sent_ops(body, helper)), [], "requests without an example")


if __name__ == "__main__":
    PAGE, TOP = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]])
