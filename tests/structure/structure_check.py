#!/usr/bin/env python3
"""Checks the shape of the source tree: every include goes down the layers (or stays in its own
folder), no product file is longer than 600 lines, and the README stays short with its
documents beside it. Prints every breach and exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()

# What each product folder may include besides itself, from the bottom up.
BELOW = {
    "core": set(),
    "config": {"core"},
    "net": {"core"},
    "pipeline": {"core", "config", "net"},
    "sources": {"core", "config", "net", "pipeline"},
    "collector": {"core", "config", "net", "pipeline", "sources"},
    "ui": {"core", "config", "net", "pipeline", "sources", "collector"},
    "app": {"core", "config", "net", "pipeline", "sources", "collector", "ui"},
    "headless": {"core", "config", "net", "pipeline", "sources", "collector", "ui", "app"},
    "server": {"core"},
}
MAX_LINES = 600
README_MAX_LINES = 300
DOCS = ["performance.md", "reliability.md", "security.md"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')


def product_sources():
    for folder in BELOW:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and "node_modules" not in path.parts:
                yield folder, path


def main():
    breaches = []
    for folder, path in product_sources():
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        name = path.relative_to(ROOT)
        if len(lines) > MAX_LINES:
            breaches.append(f"{name}: {len(lines)} lines (at most {MAX_LINES})")
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target != folder and target in BELOW and target not in BELOW[folder]:
                breaches.append(f"{name}:{number}: {folder}/ includes {target}/, a layer above it")
    readme = ROOT / "README.md"
    count = len(readme.read_text(encoding="utf-8").splitlines())
    if count >= README_MAX_LINES:
        breaches.append(f"README.md: {count} lines (fewer than {README_MAX_LINES})")
    for doc in DOCS:
        if not (ROOT / "docs" / doc).is_file():
            breaches.append(f"docs/{doc} is missing")
    for breach in breaches:
        print(breach)
    print(f"structure: {len(breaches)} breach(es)")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
