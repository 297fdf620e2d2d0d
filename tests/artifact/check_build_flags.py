#!/usr/bin/env python3
"""The build's compile commands keep two promises, whatever the compiler and
build type: warnings are errors exactly when CMAKE_COMPILE_WARNING_AS_ERROR
asks for it (never hard-coded in a target, so a user's build survives a new
compiler's warnings), and each vfork helper is compiled at its own
optimisation level (the last -O on a command line is the one that counts).
Fails naming each command that breaks one.
  check_build_flags.py COMPILE_COMMANDS_JSON WARNINGS_AS_ERRORS(ON|OFF)"""
import json
import shlex
import sys


def main():
    db_path, werror = sys.argv[1], sys.argv[2].upper() in ("ON", "1", "TRUE", "YES")
    with open(db_path) as f:
        entries = json.load(f)
    problems = []
    helpers = {"ft_vfork_O0.c": "-O0", "ft_vfork_O2.c": "-O2"}
    seen = set()
    for e in entries:
        args = e.get("arguments") or shlex.split(e["command"])
        source = e["file"]
        name = source.rsplit("/", 1)[-1]
        # The fuzz targets never make warnings errors: a finding matters more.
        fuzz = any(a.startswith("-fsanitize=fuzzer") for a in args)
        has_werror = "-Werror" in args
        if has_werror and not werror:
            problems.append(f"{source}: -Werror without CMAKE_COMPILE_WARNING_AS_ERROR")
        if werror and not has_werror and not fuzz:
            problems.append(f"{source}: no -Werror although CMAKE_COMPILE_WARNING_AS_ERROR is on")
        if name in helpers:
            seen.add(name)
            levels = [a for a in args if a.startswith("-O")]
            if not levels or levels[-1] != helpers[name]:
                problems.append(f"{source}: built at {levels[-1] if levels else 'the default level'}, "
                                f"not {helpers[name]}")
    for name in sorted(set(helpers) - seen):
        problems.append(f"{name}: not in the compile commands")
    for p in problems:
        print(p)
    print(f"build flags: {len(entries)} commands, " + ("ok" if not problems else f"{len(problems)} problem(s)"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
