#!/usr/bin/env python3
"""Paired per-exec comparison: start_ab over the configurations of
spawn_compare.py, exec by exec, one cell (mode, number of extra variables) at
a time. Each configuration's spawner is a worker process started with that
configuration's environment (start_ab -m), so a preload library runs on the
spawning side and in the started /bin/true alike, as in a build. Prints, per
cell, the median extra µs per exec over bare (paired), and the library's
extra over fwd_c_env's.

Configurations: bare, fwd_c_env, lib-nomatch, ld_logger (when its file is
there), lib-other (--other-lib PATH, another build of the library, as
lib-nomatch). The library's log is checked for one EXECUTING line per exec of
its runs.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spawn_compare as sc  # noqa: E402

MODES = ["posix_spawn", "fork_execve", "vfork_execve"]


def write_env(path, env):
    with open(path, "w") as f:
        for k, v in env.items():
            f.write(f"{k}={v}\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("-n", type=int, default=3000, help="execs per configuration and cell (default 3000)")
    p.add_argument("--env-sizes", default="10,5000", help="extra variable counts (default 10,5000)")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--other-lib", help="config lib-other: this build of the library, as lib-nomatch")
    p.add_argument("--ldlogger", help=f"config ld_logger: this ldlogger.so (default {sc.LDLOGGER}, when there)")
    p.add_argument("--taskset", metavar="CPU", default=None,
                   help="pin start_ab (and everything it starts) to CPU (default: none)")
    args = p.parse_args()
    args.variant = None
    args.children_only = False

    runner = sc.Runner(args, work_name="start")
    start_ab = os.path.join(os.path.abspath(args.build), "bench", "start_ab")
    if not os.access(start_ab, os.X_OK):
        sys.exit(f"start_compare: missing {start_ab}; build the tree first")
    configs = ["bare", "fwd_c_env", "lib-nomatch"]
    if runner.has_ldlogger():
        configs.append("ld_logger")
    if args.other_lib:
        configs.append("lib-other")
    envdir = os.path.join(runner.work, "env")
    os.makedirs(envdir, exist_ok=True)

    print(f"== extra µs per exec of /bin/true over bare, median of {args.n} paired execs ==")
    print(f"{'cell':<24}" + "".join(f"{c:>12}" for c in configs[1:]) + f"{'lib - fwd':>12}")
    for extra in [int(x) for x in args.env_sizes.split(",") if x]:
        specs = []
        for c in configs:
            path = os.path.join(envdir, f"{c}-{extra}.env")
            env = runner.env_for(c, extra)
            if c == "bare":
                env = sc.to_dict(sc.base_env() + sc.extra_vars(extra))
            write_env(path, env)
            specs.append(f"{c}:{path}:/bin/true")
        for m in [x for x in args.modes.split(",") if x]:
            open(runner.log, "w").close()
            r = subprocess.run([start_ab, "-m", m, "-n", str(args.n)] + specs, capture_output=True, text=True,
                               preexec_fn=sc.pinning(args.taskset))
            if r.returncode != 0:
                sys.exit(f"start_compare: start_ab {m} failed:\n{r.stderr}")
            diff = {}
            for line in r.stdout.splitlines()[1:]:
                f = line.split()
                if len(f) == 5:
                    diff[f[0]] = float(f[4])
            with open(runner.log, errors="replace") as f:
                lines = sum(1 for line in f if "EXECUTING" in line)
            runs = args.n * (1 + ("lib-other" in configs))
            if lines < runs:
                sys.exit(f"start_compare: {m}: {lines} EXECUTING lines for {runs} execs of the library")
            cell = f"{m}, {extra} vars"
            print(f"{cell:<24}" + "".join(f"{diff[c]:>12.1f}" for c in configs[1:])
                  + f"{diff['lib-nomatch'] - diff['fwd_c_env']:>+12.1f}")


if __name__ == "__main__":
    main()
