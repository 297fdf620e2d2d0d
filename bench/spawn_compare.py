#!/usr/bin/env python3
"""Whole-process spawn comparison: runs spawn_bench under each configuration,
interleaved (A B C, A B C, ...) one mode at a time so that drift of a shared
machine hits every configuration alike, and prints medians and per-round
ratios. The figure that matters: the extra time per exec over bare, as a
multiple of the minimal forwarder's extra.

Configurations:
  bare         no preload
  forwarder    bench-forwarder.so: resolves and forwards the six calls, nothing else
  fwd_c_env    the forwarder given every variable the library gets (the fair floor:
               the loader and each exec then carry the same environment)
  lib-nomatch  the capture library, TOLMARIX_SITE_CC=nomatch (no command is a compiler)
  lib-match    the capture library, TOLMARIX_SITE_CC='*' and a translator that is /bin/true
  lib-other    another build of the library (--other-lib), as lib-nomatch
  libear       libear.so (--libear) with the same variables, writing its records
  ld_logger    the build logger of ../shared/bench-peers/ldlogger.so (--ldlogger), with the
               same variables and its own, writing its JSON file; in the default
               configurations when the file is there
  var-NAME     --variant NAME=PATH: another build of the library (or any preload
               library), as lib-nomatch; one per --variant, for side-by-side builds
  bear         bear --output F -- spawn_bench ... (fewer execs per run: it is slow)
The capture library gets the variables tolmarix-build sets by default (debug
off, TOLMARIX_ZERO_VERBOSITY unset, so every exec writes its EXECUTING line),
with the build log on the build directory's file system.
--children-only: LD_PRELOAD and the suite's variables go to the children only
(spawn_bench -c), so the spawning side runs bare and a run measures what the
library adds to a child's start.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

MODES = ["posix_spawn", "fork_execve", "vfork_execve", "execvp"]
CONFIGS = ["bare", "forwarder", "fwd_c_env", "lib-nomatch", "lib-match", "ld_logger", "bear"]
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Beside the repository's checkout, as the shared peers' directory is laid out.
LDLOGGER = os.path.join(os.path.dirname(SOURCE), "shared", "bench-peers", "ldlogger.so")
LDLOGGER_COMPILERS = "gcc:g++:clang:clang++:/cc:c++"  # its README's list


def pinning(cpus):
    """A preexec_fn that pins the run to CPUS ("6" or "4-7,9"), or None. Set
    in the child before its exec, not by running taskset: taskset's own exec
    would pass through the library and leave one more line in the log."""
    if not cpus:
        return None
    chosen = set()
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        chosen.update(range(int(lo), int(hi or lo) + 1))
    return lambda: os.sched_setaffinity(0, chosen)


def extra_vars(count):
    return [f"BENCH_EXTRA_VAR_{i:05d}=/some/path/value/of/moderate/length/{i:05d}" for i in range(count)]


def base_env():
    return [
        "PATH=" + os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "HOME=" + os.environ.get("HOME", "/"),
        "LANG=C.UTF-8",
    ]


def capture_env(lib, work, site_cc, bin_dir):
    # As tolmarix-build lays them out by default, after the inherited entries.
    return [
        "LD_PRELOAD=" + lib,
        "TOLMARIX_LD_PRELOAD=" + lib,
        "TOLMARIX_SITE_CC=" + site_cc,
        "TOLMARIX_BIN=" + bin_dir,
        "TOLMARIX_EMIT=" + os.path.join(work, "emit"),
        "TOLMARIX_OUTPUT=" + os.path.join(work, "build.log"),
        "TOLMARIX_TEMP=" + os.path.join(work, "temp"),
        "TOLMARIX_JAVA_CONFIG=/nonexistent/template-javac#TEMPLATE###",
        "TOLMARIX_COMPILER_PATH_MISMATCH_FILE=" + os.path.join(work, "java-path-mismatch"),
        "TOLMARIX_JAVA14_WARNING_FILE=" + os.path.join(work, "java14-warning"),
        "TOLMARIX_IS_COMPILER=0",
        "TOLMARIX_IS_COMPILER_DESCENDANT=0",
        "TOLMARIX_TOP_PROCESS=1",
        "TOLMARIX_USING_VFORK=1",
    ]


def to_dict(entries):
    return dict(e.split("=", 1) for e in entries)


class Runner:
    def __init__(self, args, work_name="spawn"):
        self.args = args
        build = os.path.abspath(args.build)
        self.spawn_bench = os.path.join(build, "bench", "spawn_bench")
        self.forwarder = os.path.join(build, "bench", "libbench-forwarder.so")
        self.lib = os.path.realpath(os.path.join(build, "lib", "libtolmarix-capture.so"))
        for f in (self.spawn_bench, self.forwarder, self.lib):
            if not os.path.exists(f):
                sys.exit(f"spawn_compare: missing {f}; build the tree first")
        self.work = os.path.join(build, "bench-work", work_name)
        shutil.rmtree(self.work, ignore_errors=True)
        for d in ("emit", "temp", "bin", "nobin"):
            os.makedirs(os.path.join(self.work, d))
        os.symlink("/bin/true", os.path.join(self.work, "bin", "tolmarix-translate"))
        self.log = os.path.join(self.work, "build.log")
        self.bear = shutil.which("bear")
        self.ldlogger = getattr(args, "ldlogger", None) or LDLOGGER
        self.variants = dict(v.split("=", 1) for v in (getattr(args, "variant", None) or []))
        self.children_only = getattr(args, "children_only", False)

    def has_ldlogger(self):
        return os.path.exists(self.ldlogger)

    def env_for(self, config, extra):
        env = base_env() + extra_vars(extra)
        if config == "forwarder":
            env.append("LD_PRELOAD=" + self.forwarder)
        elif config == "fwd_c_env":
            env += [e for e in capture_env(self.lib, self.work, "nomatch", os.path.join(self.work, "nobin"))
                    if not e.startswith("LD_PRELOAD=")]
            env.append("LD_PRELOAD=" + self.forwarder)
        elif config == "lib-nomatch":
            env += capture_env(self.lib, self.work, "nomatch", os.path.join(self.work, "nobin"))
        elif config == "libear":  # --libear: the preload library of another capture tool, same variables
            env += [e for e in capture_env(self.lib, self.work, "nomatch", os.path.join(self.work, "nobin"))
                    if not e.startswith("LD_PRELOAD=")]
            os.makedirs(os.path.join(self.work, "libear-out"), exist_ok=True)
            env += ["INTERCEPT_BUILD_TARGET_DIR=" + os.path.join(self.work, "libear-out"),
                    "LD_PRELOAD=" + self.args.libear]
        elif config == "lib-other":  # another build of the library (--other-lib), as lib-nomatch
            env += capture_env(self.args.other_lib, self.work, "nomatch", os.path.join(self.work, "nobin"))
        elif config == "ld_logger":  # the peer logger, same variables and its own
            env += [e for e in capture_env(self.lib, self.work, "nomatch", os.path.join(self.work, "nobin"))
                    if not e.startswith("LD_PRELOAD=")]
            env += ["CC_LOGGER_GCC_LIKE=" + LDLOGGER_COMPILERS,
                    "CC_LOGGER_FILE=" + os.path.join(self.work, "ldlogger.json"),
                    "LD_PRELOAD=" + self.ldlogger]
        elif config.startswith("var-"):  # --variant NAME=PATH, as lib-nomatch
            env += capture_env(self.variants[config[4:]], self.work, "nomatch", os.path.join(self.work, "nobin"))
        elif config == "lib-match":
            env += capture_env(self.lib, self.work, "*", os.path.join(self.work, "bin"))
        if self.children_only:
            # Everything past the ordinary and extra entries is the preload's: the children's only.
            keep = len(base_env()) + extra
            env = env[:keep] + ["BENCH_CHILD_" + e for e in env[keep:]]
        return to_dict(env)

    def run(self, config, mode, extra):
        n = self.args.bear_n if config == "bear" else self.args.n
        cmd = [self.spawn_bench, "-n", str(n), "-w", str(self.args.warmup), "-m", mode]
        if self.children_only:
            cmd.insert(1, "-c")
        if config == "bear":
            cmd = [self.bear, "--output", os.path.join(self.work, "bear.json"), "--"] + cmd
        # A variant may be any preload library (a forwarder built another way): its log is not checked.
        engaged = config.startswith("lib-") and not self.children_only
        if config.startswith(("lib-", "var-")):
            open(self.log, "w").close()
        r = subprocess.run(cmd, env=self.env_for(config, extra), capture_output=True, text=True,
                           preexec_fn=pinning(self.args.taskset))
        if r.returncode != 0:
            sys.exit(f"spawn_compare: {config} {mode} failed ({r.returncode}):\n{r.stderr}")
        if engaged:
            # Proof that the library was engaged: one EXECUTING line per exec.
            with open(self.log, errors="replace") as f:
                lines = sum(1 for line in f if "EXECUTING" in line)
            if lines < n:
                sys.exit(f"spawn_compare: {config} {mode}: {lines} EXECUTING lines for {n} execs")
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 8 and f[0] == "MODE" and f[1] == mode:
                return {"wall": float(f[5]), "cpu": float(f[7])}
        sys.exit(f"spawn_compare: no figure from {config} {mode}:\n{r.stdout}")


def fmt(x, spec):
    return format("-", spec.rstrip(".0123456789f")) if x is None else format(x, spec)


def report(all_results, configs, modes, extra, args, out, metric):
    results = {k: [run[metric] for run in v] for k, v in all_results.items()}
    rounds = args.rounds
    what = "wall time" if metric == "wall" else "CPU time (user+sys of the process and its children; bear's server not counted)"
    title = (f"spawn of /bin/true, {extra} extra environment variables, N={args.n} per run "
             f"(bear {args.bear_n}), {rounds} interleaved rounds: {what}")
    lines = [f"== {title} ==",
             f"{'mode':<13} {'config':<12} {'median us':>10} {'x bare':>7} {'extra us':>9} "
             f"{'extra/fwd':>9} {'(of medians)':>12}"]
    tsv = []
    for mode in modes:
        bare = results[(mode, "bare")]
        # The reference is the forwarder given the same variables when it ran.
        ref = "fwd_c_env" if (mode, "fwd_c_env") in results else "forwarder"
        fwd = results.get((mode, ref))
        mb = statistics.median(bare)
        mf_extra = statistics.median(fwd) - mb if fwd else None
        for c in configs:
            v = results[(mode, c)]
            med = statistics.median(v)
            ratio = statistics.median([a / b for a, b in zip(v, bare)])
            extra_us = statistics.median([a - b for a, b in zip(v, bare)])
            per_round = None
            of_medians = None
            if fwd and c not in ("bare", "forwarder", ref):
                pairs = [(a - b) / (f - b) for a, b, f in zip(v, bare, fwd) if f - b > 0]
                per_round = statistics.median(pairs) if pairs else None
                of_medians = (med - mb) / mf_extra if mf_extra and mf_extra > 0 else None
            lines.append(f"{mode if c == configs[0] else '':<13} {c:<12} {med:>10.1f} {ratio:>7.3f} "
                         f"{extra_us:>9.1f} {fmt(per_round, '>9.2f')} {fmt(of_medians, '>12.2f')}")
            tsv.append("\t".join([metric, str(extra), mode, c, f"{med:.2f}", f"{ratio:.4f}", f"{extra_us:.2f}",
                                  fmt(per_round, ".3f"), fmt(of_medians, ".3f")]))
    lines.append("x bare, extra us and extra/fwd: medians of the per-round figures; "
                 f"(of medians): (median - bare median) / ({ref} median - bare median)")
    text = "\n".join(lines)
    print(text, flush=True)
    out.write("\n".join(tsv) + "\n")
    out.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("-n", type=int, default=2000, help="execs per run (default 2000)")
    p.add_argument("--bear-n", type=int, default=100, help="execs per bear run (default 100)")
    p.add_argument("--warmup", type=int, default=20, help="uncounted execs per run (default 20)")
    p.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    p.add_argument("--libear", help="config libear: this build of Debian clang-tools' libear.so "
                   "(built outside the tree; see README)")
    p.add_argument("--other-lib", help="config lib-other: this build of the library, run as lib-nomatch "
                   "(an earlier build, for a before/after in one run)")
    p.add_argument("--ldlogger", help=f"config ld_logger: this ldlogger.so (default {LDLOGGER}, when there)")
    p.add_argument("--variant", action="append", metavar="NAME=PATH",
                   help="config var-NAME: this preload library, run as lib-nomatch (repeatable)")
    p.add_argument("--children-only", action="store_true",
                   help="the preload and its variables in the children only (spawn_bench -c)")
    p.add_argument("--env-sizes", default="0,10,1000,5000", help="extra variable counts (default 0,10,1000,5000)")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--configs", default=",".join(CONFIGS))
    p.add_argument("--taskset", metavar="CPUS", help="pin each run (and everything it starts) to CPUS, as taskset -c would")
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    args = p.parse_args()

    runner = Runner(args)
    configs = [c for c in args.configs.split(",") if c]
    if "bear" in configs and not runner.bear:
        print("spawn_compare: bear not installed; leaving it out", file=sys.stderr)
        configs.remove("bear")
    if "ld_logger" in configs and not runner.has_ldlogger():
        print(f"spawn_compare: {runner.ldlogger} not there; leaving ld_logger out", file=sys.stderr)
        configs.remove("ld_logger")
    configs += ["var-" + name for name in runner.variants if "var-" + name not in configs]
    if "bare" not in configs:
        configs.insert(0, "bare")
    modes = [m for m in args.modes.split(",") if m]
    out = open(args.tsv, "a") if args.tsv else open(os.devnull, "w")
    for extra in [int(x) for x in args.env_sizes.split(",") if x]:
        results = {(m, c): [] for m in modes for c in configs}
        for r in range(args.rounds):
            for m in modes:
                for c in configs:
                    results[(m, c)].append(runner.run(c, m, extra))
        for metric in ("wall", "cpu"):
            report(results, configs, modes, extra, args, out, metric)


if __name__ == "__main__":
    main()
