#!/usr/bin/python3
"""Fails when a file of a layer includes a header of a layer above it.

    check_layers.py SOURCE_DIR

Each layer may include its own headers, those of the layers beneath it, and system headers; an
include (quoted or in angle brackets, a path from the including file's folder taken as the tree's
folder it reaches) that names a folder of a higher layer is a fault. Test scaffolding of the runtime
(a test plug-in built with the plug-in glue) is left out where noted.
"""
import os
import sys

# Layer folder, the include prefixes it must not use, and subfolders left out of the check.
ABOVE_PLATFORM = ("foundation/", "application_base/", "application/", "audio_mixer/",
                  "audio_mixer_impl/", "component/", "app/", "service/", "bus/", "controller/",
                  "view/")
RULES = [
    ("platform", ABOVE_PLATFORM, ()),
    ("foundation", ABOVE_PLATFORM[1:], ()),
    ("application_base", ABOVE_PLATFORM[2:], ()),
    ("application", ABOVE_PLATFORM[3:], ("tests",)),
    ("audio_mixer", ABOVE_PLATFORM[5:], ()),
    ("component", ABOVE_PLATFORM[6:], ()),
]
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text.startswith("#"):
                continue
            text = text[1:].lstrip()
            if not text.startswith("include"):
                continue
            text = text[len("include"):].strip()
            close = {'"': '"', "<": ">"}.get(text[:1])
            if close:
                end = text.find(close, 1)
                if end > 0:
                    yield number, text[1:end]


def main():
    root = sys.argv[1]
    faults = []
    for layer, forbidden, skipped in RULES:
        top = os.path.join(root, layer)
        for folder, dirs, files in os.walk(top):
            rel = os.path.relpath(folder, top)
            dirs[:] = [d for d in dirs if not (rel == "." and d in skipped)]
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                for number, header in includes(path):
                    if header.startswith("."):
                        reached = os.path.relpath(os.path.normpath(os.path.join(folder, header)), root)
                        header = reached.split(os.sep, 1)[0] + "/"
                    if header.startswith(forbidden):
                        faults.append("%s:%d includes \"%s\", from a layer above %s/" %
                                      (os.path.relpath(path, root), number, header, layer))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("every layer includes only what lies beneath it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
