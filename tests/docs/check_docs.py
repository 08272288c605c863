#!/usr/bin/env python3
"""Checks the README and docs/ as a reader meets them: every relative link
leads to a file that exists and, with a #fragment, to a heading in it; the
README's C host compiles as C89 with the installed header's rules; the C#
declarations in docs/hosts.md are those of examples/Kqlib.cs, which the
csharp test runs; the apt-get lines that install the build's packages name
the release set of tools/debian-packages, which ./run.sh installs.

    check_docs.py SOURCE_DIR C_COMPILER
"""

import pathlib
import re
import subprocess
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")


def prose(text):
    """The text outside fenced code blocks."""
    inside, kept = False, []
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            kept.append(line)
    return "\n".join(kept)


def anchor(heading):
    """The fragment a Markdown renderer gives a heading."""
    slug = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return slug.replace(" ", "-")


def anchors(path):
    return {anchor(m.group(1)) for m in re.finditer(r"^#+ (.*)$", prose(path.read_text()), re.M)}


def check_links(source):
    faults = []
    for doc in [source / "README.md", *sorted((source / "docs").glob("*.md"))]:
        for target in LINK.findall(prose(doc.read_text())):
            if re.match(r"^[a-z]+:", target):
                continue
            file, _, fragment = target.partition("#")
            dest = (doc.parent / file).resolve() if file else doc
            where = f"{doc.relative_to(source)}: link {target}"
            if not dest.exists():
                faults.append(f"{where}: no such file")
            elif fragment and fragment not in anchors(dest):
                faults.append(f"{where}: no heading '{fragment}' in {dest.name}")
    return faults


def check_c_example(source, compiler):
    blocks = re.findall(r"^```c\n(.*?)^```", (source / "README.md").read_text(), re.M | re.S)
    if len(blocks) != 1:
        return [f"README.md: expected one C block, found {len(blocks)}"]
    with tempfile.TemporaryDirectory() as work:
        host = pathlib.Path(work, "host.c")
        host.write_text(blocks[0])
        run = subprocess.run([compiler, "-std=c89", "-pedantic-errors", "-Wall", "-Werror",
                              "-I", str(source / "include"), "-c", str(host), "-o", str(host) + ".o"],
                             capture_output=True, text=True)
    if run.returncode != 0:
        return ["README.md: the C host does not compile as C89:\n" + run.stderr]
    return []


def check_csharp_declarations(source):
    """Each line of the page's C# block, in order, is a line of the example."""
    blocks = re.findall(r"^```csharp\n(.*?)^```", (source / "docs/hosts.md").read_text(), re.M | re.S)
    if len(blocks) != 1:
        return [f"docs/hosts.md: expected one C# block, found {len(blocks)}"]
    example = iter(line.strip() for line in (source / "examples/Kqlib.cs").read_text().splitlines())
    for line in (line.strip() for line in blocks[0].splitlines()):
        if line and line not in example:
            return [f"docs/hosts.md: C# line not in examples/Kqlib.cs (or out of its order): {line}"]
    return []


def package_set(source, wanted):
    """The packages of one set of tools/debian-packages, in its order."""
    names = []
    for line in (source / "tools/debian-packages").read_text().splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("#") and fields[0] == wanted and fields[2] not in names:
            names.append(fields[2])
    return names


def check_install_lines(source):
    """Every `apt-get install` of cmake in the README and docs/building.md
    names exactly the release set, so a new machine given that line builds."""
    release = package_set(source, "release")
    faults, found = [], 0
    for doc in (source / "README.md", source / "docs/building.md"):
        for line in re.findall(r"apt-get install ([^`\n#]*)", doc.read_text()):
            names = [word for word in line.split() if not word.startswith("-")]
            if "cmake" not in names:
                continue
            found += 1
            if names != release:
                faults.append(f"{doc.relative_to(source)}: 'apt-get install {' '.join(names)}' is not the release "
                              f"set of tools/debian-packages: {' '.join(release)}")
    if found < 2:
        faults.append(f"README.md and docs/building.md: {found} apt-get line(s) with cmake, expected one in each")
    return faults


def main():
    source, compiler = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
    faults = (check_links(source) + check_c_example(source, compiler) + check_csharp_declarations(source) +
              check_install_lines(source))
    for fault in faults:
        print(f"check_docs: {fault}", file=sys.stderr)
    if faults:
        return 1
    print("check_docs: links resolve, the C host compiles as C89, the C# declarations are the example's, "
          "the apt-get lines name the release packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
