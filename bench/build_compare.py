#!/usr/bin/env python3
"""Real-build comparison: a clean `make -j$(nproc)` of the generated project
(tests/e2e/gen_project.py, the end-to-end tests' project),
interleaved bare, under tolmarix-build and under bear, round after round.
Prints the median wall time of each and the medians of the per-round ratios
to bare. Only the build is timed: the clean and the removal of the previous
capture's output happen before the clock starts.

More configurations, to take tolmarix-build's extra apart (--configs):
  forwarder        the build with bench-forwarder.so preloaded
  lib-nomatch      the capture library preloaded directly, no compiler matched
  lib-translate-true  the library with tolmarix-build's default compiler list
                   and a translator that is /bin/true (no driver, no database)
  tolmarix-build-other  --other-driver DIR: DIR/bin/tolmarix-build (another
                   build's driver, with its library and translator beside it: an
                   earlier commit's, for a before and after in one run)
  ld_logger        the peer build logger (../shared/bench-peers/ldlogger.so, or
                   --ldlogger), writing its JSON file; in the default
                   configurations when the file is there
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spawn_compare as sc  # noqa: E402

DEFAULT_SITE_CC = ("gcc;g++;cc;c++;clang;clang++;*-gcc;*-g++;gcc-*;g++-*;clang-*;clang++-*;"
                   "*-gcc-*;*-g++-*;javac")

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def generator():
    shared = os.path.join(SOURCE, "tests", "e2e", "gen_project.py")
    if not os.path.exists(shared):
        sys.exit(f"build_compare: {shared} missing")
    return shared


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default 7)")
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count(), help="make -j (default: nproc)")
    p.add_argument("--configs", default="bare,tolmarix-build,ld_logger,bear")
    p.add_argument("--ldlogger", default=sc.LDLOGGER, help=f"config ld_logger: this ldlogger.so (default {sc.LDLOGGER})")
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    p.add_argument("--other-driver", metavar="DIR",
                   help="adds tolmarix-build-other: DIR/bin/tolmarix-build (another build directory or install prefix)")
    args = p.parse_args()

    build = os.path.abspath(args.build)
    driver = os.path.join(build, "bin", "tolmarix-build")
    work = os.path.join(build, "bench-work", "build")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    project = os.path.join(work, "project")
    gen = generator()
    subprocess.run([sys.executable, gen, project], check=True, stdout=subprocess.DEVNULL)

    configs = [c for c in args.configs.split(",") if c]
    other_driver = os.path.join(os.path.abspath(args.other_driver), "bin", "tolmarix-build") if args.other_driver else None
    if other_driver and "tolmarix-build-other" not in configs:
        configs.append("tolmarix-build-other")
    if "tolmarix-build" in configs and not os.access(driver, os.X_OK):
        print(f"build_compare: {driver} missing; leaving tolmarix-build out", file=sys.stderr)
        configs.remove("tolmarix-build")
    if "bear" in configs and not shutil.which("bear"):
        print("build_compare: bear not installed; leaving it out", file=sys.stderr)
        configs.remove("bear")
    if "ld_logger" in configs and not os.path.exists(args.ldlogger):
        print(f"build_compare: {args.ldlogger} not there; leaving ld_logger out", file=sys.stderr)
        configs.remove("ld_logger")
    if "bare" not in configs:
        configs.insert(0, "bare")

    make = ["make", f"-j{args.jobs}"]
    capture_out = os.path.join(work, "capture")

    lib = os.path.realpath(os.path.join(build, "lib", "libtolmarix-capture.so"))
    forwarder = os.path.join(build, "bench", "libbench-forwarder.so")
    for d in ("emit", "temp", "nobin", "truebin"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    if not os.path.lexists(os.path.join(work, "truebin", "tolmarix-translate")):
        os.symlink("/bin/true", os.path.join(work, "truebin", "tolmarix-translate"))

    def environment(config):
        env = dict(os.environ)
        env = {k: v for k, v in env.items() if not k.startswith("TOLMARIX") and k != "LD_PRELOAD"}
        if config == "forwarder":
            env["LD_PRELOAD"] = forwarder
        elif config == "ld_logger":
            env.update({"LD_PRELOAD": args.ldlogger, "CC_LOGGER_GCC_LIKE": sc.LDLOGGER_COMPILERS,
                        "CC_LOGGER_FILE": os.path.join(work, "ldlogger.json")})
        elif config in ("lib-nomatch", "lib-translate-true"):
            site = "nomatch" if config == "lib-nomatch" else DEFAULT_SITE_CC
            bindir = os.path.join(work, "nobin" if config == "lib-nomatch" else "truebin")
            env.update(sc.to_dict(sc.capture_env(lib, work, site, bindir)))
        return env

    def command(config):
        if config == "tolmarix-build":
            return [driver, "--output", capture_out, "--"] + make
        if config == "tolmarix-build-other":
            return [other_driver, "--output", capture_out, "--"] + make
        if config == "bear":
            return ["bear", "--output", os.path.join(work, "bear.json"), "--"] + make
        return make

    times = {c: [] for c in configs}
    cpu = {c: [] for c in configs}
    for r in range(args.rounds + 1):  # the first round warms caches and is not counted
        for c in configs:
            subprocess.run(["make", "clean"], cwd=project, check=True, stdout=subprocess.DEVNULL)
            shutil.rmtree(capture_out, ignore_errors=True)
            for f in ("build.log", "bear.json", "ldlogger.json"):
                if os.path.exists(os.path.join(work, f)):
                    os.unlink(os.path.join(work, f))
            u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            res = subprocess.run(command(c), cwd=project, env=environment(c), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            t1 = time.monotonic()
            u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            if res.returncode != 0:
                sys.exit(f"build_compare: {c} failed ({res.returncode}):\n{res.stderr[-3000:]}")
            if r > 0:
                times[c].append(t1 - t0)
                cpu[c].append((u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime))

    bare = times["bare"]
    print(f"== clean make -j{args.jobs} of {os.path.relpath(gen, SOURCE)}'s project, {args.rounds} "
          f"interleaved rounds (one warm-up round not counted) ==")
    print(f"{'config':<16} {'median s':>9} {'min s':>7} {'max s':>7} {'x bare':>7} {'x bare min..max':>17}"
          f" {'CPU s':>7} {'CPU x bare':>10}")
    rows = []
    for c in configs:
        v = times[c]
        ratios = [a / b for a, b in zip(v, bare)]
        cpu_ratios = [a / b for a, b in zip(cpu[c], cpu["bare"])]
        print(f"{c:<16} {statistics.median(v):>9.3f} {min(v):>7.3f} {max(v):>7.3f} "
              f"{statistics.median(ratios):>7.3f} {min(ratios):>8.3f}..{max(ratios):.3f}"
              f" {statistics.median(cpu[c]):>7.2f} {statistics.median(cpu_ratios):>10.3f}")
        rows.append(f"build\t{c}\t{statistics.median(v):.4f}\t{statistics.median(ratios):.4f}")
    print("x bare: median of the per-round ratios; CPU: user+sys of the whole build, every process waited for")
    if args.tsv:
        with open(args.tsv, "a") as f:
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
