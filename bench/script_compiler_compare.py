#!/usr/bin/env python3
"""Wall time of make -jJ over N compiles under the capture library, with a
translator that takes SLEEP seconds, when the compiler is a script (a wrapper
named gcc that execs the real one) and when it is the ELF compiler itself.
make 4.3 starts its recipes with posix_spawn from its own process: a
translator run in the spawner would hold make up, one compile after the
other; run in the started process (the compiler, or the script's
interpreter) it overlaps like the compiles do. Prints each configuration's
median over the rounds and the script/ELF ratio (target: at most 2).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("-n", type=int, default=40, help="compiles (default 40)")
    p.add_argument("-j", type=int, default=8, help="make jobs (default 8)")
    p.add_argument("--sleep", type=float, default=0.2, help="translator time in seconds (default 0.2)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    args = p.parse_args()
    lib = os.path.realpath(os.path.join(args.build, "lib", "libtolmarix-capture.so"))
    gcc = shutil.which("gcc")
    if not os.path.exists(lib) or not gcc or not shutil.which("make"):
        sys.exit("script_compiler_compare: needs the built library, gcc and make")

    work = tempfile.mkdtemp(prefix="tolmarix-script-bench-")
    try:
        bin_dir = os.path.join(work, "bin")
        wrap_dir = os.path.join(work, "wrap")
        os.makedirs(bin_dir)
        os.makedirs(wrap_dir)
        translator = os.path.join(bin_dir, "tolmarix-translate")
        with open(translator, "w") as f:
            f.write(f"#!/bin/sh\nsleep {args.sleep}\n")
        os.chmod(translator, 0o755)
        script = os.path.join(wrap_dir, "gcc")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nexec {gcc} "$@"\n')
        os.chmod(script, 0o755)
        src = os.path.join(work, "src")
        os.makedirs(src)
        objs = []
        for i in range(args.n):
            with open(os.path.join(src, f"f{i}.c"), "w") as f:
                f.write(f"int f{i}(void) {{ return {i}; }}\n")
            objs.append(f"f{i}.o")
        with open(os.path.join(src, "Makefile"), "w") as f:
            f.write("all: " + " ".join(objs) + "\n%.o: %.c\n\t$(CC) -c $< -o $@\n")

        env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLMARIX", "MAKE", "LD_PRELOAD"))}
        env.update({"LD_PRELOAD": lib, "TOLMARIX_LD_PRELOAD": lib, "TOLMARIX_SITE_CC": "gcc",
                    "TOLMARIX_BIN": bin_dir, "TOLMARIX_OUTPUT": os.path.join(work, "build.log"),
                    "TOLMARIX_EMIT": os.path.join(work, "emit"), "TOLMARIX_IS_COMPILER": "0",
                    "TOLMARIX_IS_COMPILER_DESCENDANT": "0", "TOLMARIX_TOP_PROCESS": "1",
                    "TOLMARIX_USING_VFORK": "1"})
        configs = [("elf", gcc), ("script", script)]
        times = {name: [] for name, _ in configs}
        for _ in range(args.rounds):
            for name, cc in configs:
                subprocess.run(["make", "-s", "clean"], cwd=src, capture_output=True)
                for o in objs:
                    try:
                        os.remove(os.path.join(src, o))
                    except FileNotFoundError:
                        pass
                t0 = time.monotonic()
                r = subprocess.run(["make", f"-j{args.j}", f"CC={cc}"], cwd=src, env=env, capture_output=True,
                                   text=True)
                times[name].append(time.monotonic() - t0)
                if r.returncode != 0:
                    sys.exit(f"script_compiler_compare: make failed for {name}:\n{r.stderr[-2000:]}")
        med = {name: statistics.median(v) for name, v in times.items()}
        print(f"== make -j{args.j}, {args.n} compiles, translator {args.sleep} s ==")
        for name, _ in configs:
            print(f"{name:<8} median {med[name]:6.2f} s  (rounds: {', '.join(f'{t:.2f}' for t in times[name])})")
        ratio = med["script"] / med["elf"]
        print(f"script/elf {ratio:.2f}  (target: <= 2)")
        if args.tsv:
            with open(args.tsv, "a") as f:
                f.write(f"script\t{args.n}\telf\t{med['elf']:.3f}\nscript\t{args.n}\tscript\t{med['script']:.3f}\n"
                        f"script\t{args.n}\tratio\t{ratio:.3f}\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
