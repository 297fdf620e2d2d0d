#!/usr/bin/env python3
"""What a translated compile costs beyond its translator's own run: the
clone, the exec, the wait and the log lines around the translator. Runs
spawn_bench on a stand-in compiler (bench/noop.c dynamically linked, so the
library loads in it as in a real compile; installed as cc, compile-like
arguments) and a stand-in translator (noop.c statically linked, installed as
TOLMARIX_BIN/tolmarix-translate), interleaved (A B C, A B C, ...) one mode at
a time:

  nomatch           the library, TOLMARIX_SITE_CC=nomatch: the exec of cc, untranslated
  match             the library, TOLMARIX_SITE_CC=cc: the same exec, translated
  translator-alone  the stand-in translator started the same way, nothing preloaded,
                    with the compile's command line behind it: its exec, start and exit
  bare-cc           the stand-in compiler, nothing preloaded
  launcher          nothing preloaded, a compiler stand-in (bench/launch_noop.c) that
                    posix_spawns the stand-in translator and waits for it: the
                    translator's run as it happens inside a compile, without the library
  nomatch-novfork,  as nomatch and match without TOLMARIX_USING_VFORK (tolmarix-build
  match-novfork     --no-vfork): a fork or vfork child then runs the translator itself,
                    before its exec, instead of the started compiler

The library gets the variables tolmarix-build sets by default (as
spawn_compare.py gives them), the build log under DIR/bench-work. With the
build's vfork marker every mode moves the translation into the started
compiler's constructor; without it only posix_spawn does.

Overhead per compile = (match - nomatch) - translator-alone, taken per round,
then the median, in wall and CPU time. A process start nested in a fresh
process costs more than the same start from a long-lived one (on a
virtual machine, several hundred microseconds more), so the script also
gives the overhead against the nested floor: (match - nomatch) -
(launcher - bare-cc). Both in wall and CPU time (user+system of spawn_bench and its
waited-for descendants). Each library run's log must hold one COMPILING line
per translated compile (none untranslated), an EXECUTING line per exec and
no error or failed translator, so a broken setup cannot look fast. No
instruction counts: under valgrind the spawner's LD_PRELOAD holds the tool's
library, the call cannot hand the translation on, and the translator runs
in the spawner, untraced.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spawn_compare as sc  # noqa: E402

MODES = ["posix_spawn", "fork_execve", "vfork_execve", "execvp"]
CONFIGS = ["nomatch", "match", "translator-alone", "bare-cc", "launcher", "nomatch-novfork", "match-novfork"]
UNPRELOADED = ("translator-alone", "bare-cc", "launcher")
COMPILE_ARGS = ["-c", "x.c", "-o", "x.o"]
TARGET_US = 300.0
# Pairs whose difference, less translator-alone, is the overhead.
PAIRS = [("match", "nomatch", "vfork marker"), ("match-novfork", "nomatch-novfork", "--no-vfork")]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Setup:
    def __init__(self, args):
        build = os.path.abspath(args.build)
        self.spawn_bench = os.path.join(build, "bench", "spawn_bench")
        self.lib = os.path.realpath(os.path.join(build, "lib", "libtolmarix-capture.so"))
        noop_dyn = os.path.join(build, "bench", "noop_dynamic")
        noop_static = os.path.join(build, "bench", "noop_static")
        launch = os.path.join(build, "bench", "launch_noop")
        for f in (self.spawn_bench, self.lib, noop_dyn, noop_static, launch):
            if not os.path.exists(f):
                sys.exit(f"translation_compare: missing {f}; build the tree first")
        self.work = os.path.join(build, "bench-work", "translation")
        shutil.rmtree(self.work, ignore_errors=True)
        for d in ("emit", "temp", "bin", "nobin", "cc-dir", "launch-dir"):
            os.makedirs(os.path.join(self.work, d))
        self.cc = os.path.join(self.work, "cc-dir", "cc")
        self.translator = os.path.join(self.work, "bin", "tolmarix-translate")
        shutil.copy2(noop_dyn, self.cc)  # copies: no symlink to resolve on each exec
        shutil.copy2(noop_static, self.translator)
        self.launcher = os.path.join(self.work, "launch-dir", "cc")
        shutil.copy2(launch, self.launcher)
        self.log = os.path.join(self.work, "build.log")
        self.args = args
        self.extra = args.extra_vars

    def env_for(self, config):
        env = sc.base_env() + sc.extra_vars(self.extra)
        # cc and the translator first on PATH, for execvp's search, in every configuration.
        cc_dir = "launch-dir" if config == "launcher" else "cc-dir"
        env[0] = "PATH=" + os.path.join(self.work, cc_dir) + ":" + os.path.join(self.work, "bin") + ":" + env[0][5:]
        bin_dir = os.path.join(self.work, "bin")
        site = "cc" if config.startswith("match") else "nomatch"
        lib_env = sc.capture_env(self.lib, self.work, site, bin_dir)
        if config.endswith("-novfork"):
            lib_env = [e for e in lib_env if not e.startswith("TOLMARIX_USING_VFORK=")]
        if config in UNPRELOADED:  # the same variables, nothing preloaded
            lib_env = [e for e in lib_env if not e.startswith("LD_PRELOAD=")]
            lib_env.append("BENCH_TRANSLATOR=" + self.translator)
        return sc.to_dict(env + lib_env)

    def command(self, config, mode, n, warmup):
        if config == "translator-alone":  # as the library starts it: its path, then the compile's argv
            return [self.spawn_bench, "-n", str(n), "-w", str(warmup), "-m", mode, "-p", self.translator, "--",
                    self.cc if mode != "execvp" else "cc"] + COMPILE_ARGS
        cc = self.launcher if config == "launcher" else self.cc
        return [self.spawn_bench, "-n", str(n), "-w", str(warmup), "-m", mode, "-p", cc, "--"] + COMPILE_ARGS

    def check_log(self, config, mode, execs):
        with open(self.log, errors="replace") as f:
            text = f.read()
        executing = len(re.findall(r"^\[\d+\] EXECUTING: ", text, re.M))
        compiling = len(re.findall(r"^\[\d+\] COMPILING: ", text, re.M))
        bad = [line for line in text.splitlines()
               if "[ERROR]" in line or "tolmarix-translate exited" in line or "tolmarix-translate died" in line
               or "assertion failed" in line]
        want_compiling = execs if config.startswith("match") else 0
        if executing != execs or compiling != want_compiling or bad:
            sys.exit(f"translation_compare: {config} {mode}: {executing} EXECUTING and {compiling} COMPILING "
                     f"lines for {execs} execs (want {execs} and {want_compiling})"
                     + ("; log errors:\n" + "\n".join(bad[:5]) if bad else ""))

    def run(self, config, mode):
        a = self.args
        cmd = self.command(config, mode, a.n, a.warmup)
        lib = config not in UNPRELOADED
        if lib:
            open(self.log, "w").close()
        r = subprocess.run(cmd, env=self.env_for(config), capture_output=True, text=True,
                           preexec_fn=sc.pinning(self.args.taskset))
        if r.returncode != 0:
            sys.exit(f"translation_compare: {config} {mode} failed ({r.returncode}):\n{r.stderr}")
        if lib:
            self.check_log(config, mode, a.n + a.warmup)
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 8 and f[0] == "MODE" and f[1] == mode:
                return {"wall": float(f[5]), "cpu": float(f[7])}
        sys.exit(f"translation_compare: no figure from {config} {mode}:\n{r.stdout}")


def references(results, m, configs):
    """Per-round costs of the translator's own run: alone, and nested in a compile (when run)."""
    refs = [("translator-alone", results[(m, "translator-alone")])]
    if "launcher" in configs and "bare-cc" in configs:
        refs.append(("launcher - bare-cc", [a - b for a, b in zip(results[(m, "launcher")], results[(m, "bare-cc")])]))
    return refs


def spread(v):
    return f"({min(v):.0f}..{max(v):.0f})"


def report(results, modes, configs, metric, rounds):
    print(f"== {metric}, us per compile: medians over {rounds} rounds ==")
    print(f"{'mode':<13} " + " ".join(f"{c:>16}" for c in configs))
    for m in modes:
        print(f"{m:<13} " + " ".join(f"{statistics.median(results[(m, c)]):>16.1f}" for c in configs))
    pairs = [p for p in PAIRS if p[0] in configs and p[1] in configs]
    refs = [name for name, _ in references(results, modes[0], configs)]
    print(f"{'mode':<13} {'vfork':<13} {'match-nomatch':>14} {'(min..max)':>14} "
          + " ".join(f"{'overhead vs ' + r:>31} {'(min..max)':>14}" for r in refs))
    rows = []
    for m in modes:
        for hi, lo, label in pairs:
            extra = [a - b for a, b in zip(results[(m, hi)], results[(m, lo)])]
            line = f"{m:<13} {label:<13} {statistics.median(extra):>14.1f} {spread(extra):>14} "
            overs = []
            for name, ref in references(results, m, configs):
                over = [e - t for e, t in zip(extra, ref)]
                overs.append(statistics.median(over))
                line += f"{overs[-1]:>31.1f} {spread(over):>14} "
            rows.append((m, label, statistics.median(extra), overs))
            print(line)
    print(f"overhead: (match - nomatch) - the reference, per round, then the median (target: under {TARGET_US:.0f} us)")
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("-n", type=int, default=1000, help="compiles per run (default 1000)")
    p.add_argument("--warmup", type=int, default=20, help="uncounted compiles per run (default 20)")
    p.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default 7)")
    p.add_argument("--modes", default=",".join(MODES), help=f"spawn_bench modes (default {','.join(MODES)})")
    p.add_argument("--configs", default=",".join(CONFIGS),
                   help="configurations (default all; translator-alone is always run)")
    p.add_argument("--extra-vars", type=int, default=10, help="extra environment variables (default 10)")
    p.add_argument("--taskset", metavar="CPUS", help="pin each run (and everything it starts) to CPUS, as taskset -c would")
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    args = p.parse_args()

    setup = Setup(args)
    configs = [c for c in args.configs.split(",") if c]
    if "translator-alone" not in configs:
        configs.append("translator-alone")
    modes = [m for m in args.modes.split(",") if m]
    print(f"translation_compare: N={args.n} (+{args.warmup} uncounted) per run, {args.rounds} rounds, "
          f"{args.extra_vars} extra variables{', pinned to CPUs ' + args.taskset if args.taskset else ''}; "
          f"load average {load_average()}", flush=True)
    results = {(m, c): {"wall": [], "cpu": []} for m in modes for c in configs}
    for r in range(args.rounds):
        for m in modes:
            for c in configs:
                fig = setup.run(c, m)
                for k in ("wall", "cpu"):
                    results[(m, c)][k].append(fig[k])
        print(f"  round {r + 1} done, load average {load_average()}", file=sys.stderr, flush=True)
    tsv = []
    for metric in ("wall", "cpu"):
        rows = report({k: v[metric] for k, v in results.items()}, modes, configs, f"{metric} time", args.rounds)
        tsv += [f"translation\t{metric}\t{m}\t{label}\t{e:.2f}\t" + "\t".join(f"{o:.2f}" for o in overs)
                for m, label, e, overs in rows]
        print()
    print(f"load average at the end {load_average()}")

    if args.tsv:
        with open(args.tsv, "a") as f:
            f.write("\n".join(tsv) + "\n")


if __name__ == "__main__":
    main()
