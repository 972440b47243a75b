#!/usr/bin/env python3
"""Writes cmake/unity_groups.cmake: the library's sources in groups of up to
eight, each group compiled as one unit (every build but VORBIX_UNITY=OFF).

Most of a unit's compile time is the headers it parses (the JSON value type,
fmt, and in the command modules CLI11, whose validators are built again in
every unit that includes it). A group parses them once.

Two files of a group are one unit, so their file-local names must not meet:
a file-local function, type or variable (an anonymous namespace or `static`)
in one file and any same-named file-local entity or using-declaration in
another. Two same-named functions with different parameters would not even
fail to compile, one would silently overload the other; so a group never
holds two files that define the same file-local name. The names come from
the symbols of an unoptimised build (every function a file uses is there),
kept where the file's own text defines them.

Run after adding a source file (it is compiled alone until then) or when a
grouped build reports a redefinition, on a build of the library file by file:
    cmake -S . -B build/nounity -G Ninja -DVORBIX_UNITY=OFF -DVORBIX_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
    cmake --build build/nounity --target vorbix_lib vorbix_platform
    python3 scripts/unity-groups.py [BUILD_DIR]      # default build/nounity

With --check [REPO] it builds nothing and exits 1 when the file has drifted from the
tree: a listed file is gone, or a source is neither in a group nor listed as
compiled alone (a new file compiles alone without a word otherwise).
"""
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_SIZE = 8
# Compiled alone: a file that defines a macro before the headers it tunes,
# one with its own compile definitions, the executable's main, and the
# largest unit (Beast's websocket client), which is a group's length by itself.
ALONE = {
    "src/vorbix/cli/root/main.cpp",
    "src/vorbix/bootstrap/ws_client.cpp",
    "src/vorbix/platform/simdjson_loader.cpp",
    "src/vorbix/platform/sha256.cpp",
    "src/vorbix/platform/regex.cpp",
    "src/vorbix/agents/claude_code/line_skim.cpp",
}
TARGETS = ("vorbix_platform", "vorbix_lib")


def local_names(obj):
    """The names of the file-local entities an object file defines."""
    listing = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in listing.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "tdbr":
            continue
        symbol = parts[2]
        if symbol.startswith(("_GLOBAL__", "__static_init", ".L", "__tcf", "guard variable", "_sub_")) or "asan" in symbol:
            continue
        if "(anonymous namespace)::" in symbol:
            match = re.match(r"[A-Za-z_]\w*", symbol.split("(anonymous namespace)::")[-1])
            if match:
                names.add(match.group(0))
        else:
            base = re.sub(r"<.*>", "", symbol.split("(")[0]).split("::")[-1]
            if re.fullmatch(r"[A-Za-z_]\w*", base):
                names.add(base)
    return names


def file_keys(text, names):
    """What a file brings into its group's unit: definitions and using-declarations."""
    defined = {
        n for n in names
        if not n.startswith("__")
        and re.search(r"(struct|class|enum|[\w>&*]\s+|\bconst\s+)" + re.escape(n) + r"\b\s*[({=;:<\[]", text)
    }
    using = {n: q + n for q, n in re.findall(r"^\s*using\s+((?:\w+::)+)(\w+)\s*;", text, re.M)}
    return defined, using


def clash(a, b):
    (da, ua), (db, ub) = a, b
    if da & db or da & set(ub) or db & set(ua):
        return True
    return any(ua[n] != ub[n] for n in set(ua) & set(ub))


def library_sources(repo):
    root = os.path.join(repo, "src", "vorbix")
    return {
        os.path.relpath(os.path.join(folder, entry), repo)
        for folder, _, entries in os.walk(root)
        for entry in entries
        if entry.endswith(".cpp")
    }


def check(repo):
    path = os.path.join(repo, "cmake", "unity_groups.cmake")
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as e:
        print(f"unity-groups: cannot read {path}: {e.strerror}", file=sys.stderr)
        return 1
    grouped = re.findall(r"^  (src/\S+\.cpp)$", text, re.M)
    alone = re.findall(r"^#   (src/\S+\.cpp)$", text, re.M)
    listed = set(grouped) | set(alone)
    faults = [f"{f}: listed, but the file is gone" for f in sorted(listed) if not os.path.exists(os.path.join(repo, f))]
    faults += [f"{f}: in no group and not listed as alone" for f in sorted(library_sources(repo) - listed)]
    for fault in faults:
        print(f"unity-groups: {fault}", file=sys.stderr)
    if faults:
        print("unity-groups: regenerate cmake/unity_groups.cmake as this script's header says", file=sys.stderr)
    return 1 if faults else 0


def main():
    if sys.argv[1:2] == ["--check"]:
        sys.exit(check(sys.argv[2] if len(sys.argv) > 2 else REPO))
    build = os.path.join(REPO, sys.argv[1] if len(sys.argv) > 1 else "build/nounity")
    files = {}  # source -> (target, uses CLI11, keys)
    for target in TARGETS:
        root = os.path.join(build, "CMakeFiles", target + ".dir")
        if os.path.isdir(os.path.join(root, "Unity")):
            sys.exit(f"unity-groups: {build} is a grouped build; configure one with -DVORBIX_UNITY=OFF")
        for folder, _, entries in os.walk(root):
            for entry in entries:
                if not entry.endswith(".cpp.o"):
                    continue
                obj = os.path.join(folder, entry)
                source = os.path.relpath(obj, root)[: -len(".o")]
                if source in ALONE or not os.path.exists(os.path.join(REPO, source)):
                    continue
                text = open(os.path.join(REPO, source), encoding="utf-8").read()
                uses_cli = "command_kit.hpp" in text or "CLI/CLI.hpp" in text
                files[source] = (target, uses_cli, file_keys(text, local_names(obj)))
    if not files:
        sys.exit(f"unity-groups: no objects under {build}; build vorbix_lib and vorbix_platform there first")

    # Neighbouring files share most headers; the command modules, which alone
    # include CLI11, go together.
    groups = []
    for source in sorted(files, key=lambda s: (files[s][0], not files[s][1], s)):
        target, uses_cli, keys = files[source]
        for group in groups:
            if (group["target"], group["cli"]) == (target, uses_cli) and len(group["files"]) < GROUP_SIZE \
                    and not any(clash(keys, files[other][2]) for other in group["files"]):
                group["files"].append(source)
                break
        else:
            groups.append({"target": target, "cli": uses_cli, "files": [source]})

    out = ["# Written by scripts/unity-groups.py: which library sources compile as one unit.", ""]
    counters = {}
    singles = sorted(ALONE | {g["files"][0] for g in groups if len(g["files"]) < 2})
    for group in groups:
        if len(group["files"]) < 2:
            continue
        prefix = group["target"].removeprefix("vorbix_") + ("_commands" if group["cli"] else "")
        counters[prefix] = counters.get(prefix, 0) + 1
        out.append("set_source_files_properties(")
        out.extend("  " + f for f in group["files"])
        out.append(f"  PROPERTIES UNITY_GROUP {prefix}_{counters[prefix]})")
    out.append("")
    out.append("# Compiled alone:")
    out.extend("#   " + f for f in singles)
    with open(os.path.join(REPO, "cmake", "unity_groups.cmake"), "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    grouped = sum(len(g["files"]) for g in groups if len(g["files"]) > 1)
    print(f"unity-groups: {grouped} of {len(files)} sources in {sum(counters.values())} groups")


if __name__ == "__main__":
    main()
