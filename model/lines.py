#!/usr/bin/env python3
"""Keeps the table "Steps and the code" in model/README.md true to the headers.

The table names each model step's code with line numbers, as `name` (file.h N)
or `name` (N), the file being the last one named before it.

  model/lines.py --check     each `name` given a single line is on that line
                             (the last identifier of the name appears there);
                             exits 1, listing the ones that moved, otherwise
  model/lines.py --update    moves every line number of the table with the
                             code, matching the headers as they were in the
                             last commit of model/README.md (whose table the
                             suite checked there) against the headers now;
                             prints the numbers whose lines changed, to be
                             looked at by hand. Run it once per change.
  model/lines.py --update C  the same from commit C, whose headers the table
                             matched (after a merge, the branch that moved it)
"""
import difflib
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
readme = root / "model" / "README.md"
heading = "## Steps and the code"
fileName = re.compile(r"\b(\w+\.h)\b")
# A reference: a parenthesis or a bare "file.h" followed by numbers and ranges.
numbers = re.compile(r"(?<![\w.])(\d+)(?:-(\d+))?(?![\w.])")
named = re.compile(r"`([^`]+)`\s*\((?:(\w+\.h)\s+)?(\d+)\)")


def section(text):
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    return start, (len(text) if end < 0 else end)


def headerLines(name, commit=None):
    path = f"queue/{name}"
    if commit is None:
        return (root / path).read_text().splitlines()
    shown = subprocess.run(["git", "-C", str(root), "show", f"{commit}:{path}"], capture_output=True, text=True)
    return shown.stdout.splitlines() if shown.returncode == 0 else None  # None: not in that commit


def lastIdentifier(name):
    words = re.findall(r"[A-Za-z_]\w*", name)
    return words[-1] if words else name


def tableRows(body):
    return [line for line in body.splitlines() if line.startswith("| ") and not line.startswith("| ---")]


def check():
    text = readme.read_text()
    start, end = section(text)
    moved = []
    current = "waitqueue.h"
    files = {}
    for row in tableRows(text[start:end])[1:]:
        code = row.split(" | ", 1)[1]
        position = 0
        for m in named.finditer(code):
            for f in fileName.findall(code[position:m.start()]):
                current = f
            if m.group(2):
                current = m.group(2)
            position = m.end()
            lines = files.setdefault(current, headerLines(current))
            line = int(m.group(3))
            word = lastIdentifier(m.group(1))
            if not (0 < line <= len(lines) and word in lines[line - 1]):
                moved.append(f"`{m.group(1)}` is not on {current} line {line}")
        for f in fileName.findall(code[position:]):
            current = f
    for problem in moved:
        print(f"model/lines.py: {problem}", file=sys.stderr)
    if moved:
        print("model/lines.py: run model/lines.py --update and look at what it prints", file=sys.stderr)
    return 1 if moved else 0


def lineMap(old, new):
    """Each old line's new number, and the old lines that did not survive as they were."""
    mapping, changed = {}, set()
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, old, new, autojunk=False).get_opcodes():
        for k in range(i1, i2):
            if tag == "equal":
                mapping[k + 1] = j1 + (k - i1) + 1
            else:
                mapping[k + 1] = min(j1 + (k - i1), max(j2 - 1, j1)) + 1
                changed.add(k + 1)
    return mapping, changed


def update(commit=None):
    text = readme.read_text()
    start, end = section(text)
    body = text[start:end]
    if commit is None:
        commit = subprocess.run(["git", "-C", str(root), "log", "-1", "--format=%h", "--", "model/README.md"],
                                capture_output=True, text=True, check=True).stdout.strip()
    maps = {}
    review = []

    def remap(name, number):
        if name not in maps:
            old = headerLines(name, commit)
            maps[name] = lineMap(old, headerLines(name)) if old is not None else None
        if maps[name] is None:
            review.append(f"{name} {number} (the file was not in {commit})")
            return number
        mapping, changed = maps[name]
        if number in changed:
            review.append(f"{name} {number}")
        return mapping.get(number, number)

    out = []
    carried = "waitqueue.h"  # the file named last, in this row or an earlier one
    for line in body.splitlines(keepends=True):
        if not line.startswith("| ") or line.startswith("| ---") or line.startswith("| model"):
            out.append(line)
            continue
        model, code = line.split(" | ", 1)
        pieces, position = [], 0
        current = None
        for m in numbers.finditer(code):
            for f in fileName.findall(code[position:m.start()]):
                current = f
            pieces.append(code[position:m.start()])
            name = current or carried
            first = remap(name, int(m.group(1)))
            pieces.append(str(first) if not m.group(2) else f"{first}-{remap(name, int(m.group(2)))}")
            position = m.end()
        pieces.append(code[position:])
        for f in fileName.findall(code):
            carried = f
        out.append(model + " | " + "".join(pieces))
    readme.write_text(text[:start] + "".join(out) + text[end:])
    for r in review:
        print(f"changed since {commit}, look at: {r}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--check"]:
        sys.exit(check())
    if sys.argv[1:] == ["--update"]:
        sys.exit(update())
    if len(sys.argv) == 3 and sys.argv[1] == "--update":
        sys.exit(update(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
