#!/usr/bin/env python3
"""Keeps the layers' direction: each folder of src/ may include only the folders below it,
and each layer's library lists every source of its folder."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Which layers a layer's files may include (a layer always includes itself).
ALLOWED = {
    "util": set(),
    "records": {"util"},
    "core": {"util"},
    "platform": {"core", "util"},
    "services": {"records", "core", "util"},
    "commands": {"services", "records", "core", "platform", "util"},
    "shell": {"commands", "services", "records", "core", "platform", "util"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main() -> int:
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.parent == SRC:
            continue  # src/main.cpp sits above every layer
        layer = path.relative_to(SRC).parts[0]
        if layer not in ALLOWED:
            problems.append(f"{path.relative_to(ROOT)}: folder {layer!r} is no known layer")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target != layer and target not in ALLOWED[layer]:
                problems.append(f"{path.relative_to(ROOT)}: {layer} may not include {target}/")

    listed = (ROOT / "cmake" / "layers.cmake").read_text(encoding="utf-8")
    for path in sorted(SRC.rglob("*.cpp")):
        rel = path.relative_to(ROOT).as_posix()
        if path.parent == SRC or rel.startswith("src/shell/gtk/"):
            continue  # the windowed program's own sources (cmake/app.cmake)
        if not re.search(rf"^\s+{re.escape(rel)}$", listed, re.M):
            problems.append(f"{rel}: not listed in cmake/layers.cmake")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
