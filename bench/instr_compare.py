#!/usr/bin/env python3
"""Repeatable counts where wall time is too noisy: instructions (valgrind
--tool=callgrind) and page faults (perf stat, a software counter) of

  start   one start of /bin/true (the dynamic loader, the preload library's
          load and constructor, the program), per process;
  spawn   the spawning side of one posix_spawn of /bin/true in a process
          that is not a compiler, per call: the difference between runs of
          200 and 100 spawns, divided by 100 (the children are not counted);

  per exec  the two together: what one exec of a non-compiler costs in all;

for bare, the forwarder (alone and given the library's variables: fwd_c_env)
and the capture library (TOLMARIX_SITE_CC=nomatch,
the variables as tolmarix-build sets them by default), with 10 and 5,000
extra environment variables. Prints each figure's extra over bare and that
extra as a multiple of the forwarder's extra. With --annotate, also the
functions of the library that cost the most (inclusive), per event.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spawn_compare as sc  # noqa: E402

CONFIGS = ["bare", "forwarder", "fwd_c_env", "lib-nomatch"]


def callgrind(cmd, env, out):
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd, env=env,
                       capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit(f"instr_compare: callgrind failed for {cmd}:\n{r.stderr[-2000:]}")
    return int(m.group(1))


def page_faults(cmd, env, runs):
    r = subprocess.run(["perf", "stat", "-x,", "-r", str(runs), "-e", "page-faults"] + cmd, env=env,
                       capture_output=True, text=True)
    for line in r.stderr.splitlines():
        f = line.split(",")
        if len(f) > 2 and "page-faults" in f[2]:
            try:
                return float(f[0])
            except ValueError:
                return None
    return None


def top_functions(out, limit):
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True, text=True)
    rows = []
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)", line)
        if m and "libtolmarix-capture" in line:
            rows.append((int(m.group(1).replace(",", "")), m.group(2)))
    return rows[:limit]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("--env-sizes", default="10,5000")
    p.add_argument("--annotate", action="store_true", help="list the library's costliest functions")
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    args = p.parse_args()
    for tool in ("valgrind", "callgrind_annotate"):
        if not shutil.which(tool):
            sys.exit(f"instr_compare: {tool} not installed (Debian package valgrind)")
    have_perf = shutil.which("perf") is not None

    class A:  # what sc.Runner reads
        build = args.build
    runner = sc.Runner(A, "instr")
    work = runner.work
    spawn = [runner.spawn_bench, "-w", "0", "-m", "posix_spawn", "-n"]
    tsv = []
    for extra in [int(x) for x in args.env_sizes.split(",") if x]:
        fig = {}
        for c in CONFIGS:
            env = runner.env_for(c, extra)
            start = callgrind(["/bin/true"], env, os.path.join(work, f"start-{extra}-{c}.out"))
            s100 = callgrind(spawn + ["100"], env, os.path.join(work, f"spawn100-{extra}-{c}.out"))
            s200 = callgrind(spawn + ["200"], env, os.path.join(work, f"spawn200-{extra}-{c}.out"))
            faults = page_faults(["/bin/true"], env, 50) if have_perf else None
            per_call = (s200 - s100) / 100
            fig[c] = {"start Ir": start, "spawn Ir": per_call, "per exec Ir": start + per_call,
                      "start faults": faults}
        print(f"== {extra} extra environment variables: instructions and page faults ==")
        print(f"{'figure':<14} {'config':<12} {'count':>12} {'extra':>11} {'extra/fwd':>9}")
        for key in ("start Ir", "spawn Ir", "per exec Ir", "start faults"):
            base = fig["bare"][key]
            for c in CONFIGS:
                v = fig[c][key]
                if v is None:
                    continue
                ex = v - base
                # The forwarder adds next to nothing on the spawning side: no multiple there.
                # The multiple is to the forwarder given the same variables.
                fwd = fig["fwd_c_env"][key]
                mult = ex / (fwd - base) if c == "lib-nomatch" and fwd is not None and fwd - base >= 5 else None
                print(f"{key if c == 'bare' else '':<14} {c:<12} {v:>12.0f} {ex:>11.0f} "
                      f"{'' if mult is None else format(mult, '.2f'):>9}")
                tsv.append(f"instr\t{extra}\t{key}\t{c}\t{v:.0f}\t{ex:.0f}\t{'' if mult is None else f'{mult:.3f}'}")
        if args.annotate:
            for what, name in (("start", f"start-{extra}-lib-nomatch.out"),
                               ("200 spawns", f"spawn200-{extra}-lib-nomatch.out")):
                print(f"-- the library's costliest functions, inclusive Ir, {what} --")
                for ir, fn in top_functions(os.path.join(work, name), 14):
                    print(f"{ir:>12,}  {fn[:150]}")
        print()
    if args.tsv:
        with open(args.tsv, "a") as f:
            f.write("\n".join(tsv) + "\n")


if __name__ == "__main__":
    main()
