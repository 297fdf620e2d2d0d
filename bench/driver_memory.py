#!/usr/bin/env python3
"""The driver's own memory and its time after the build, at any build size.

Generated builds of N compiles (make -r -B -jJ over N empty sources, the
compiler a stand-in, build/bench/stand_in_cc installed as gcc, that only
creates its -o file), each run under tolmarix-build once per configuration:

  plain   a build into an empty output directory
  merge   the same build again into the same directory: the new capture is
          merged into the earlier database of N entries
  debug   as plain, with --debug (the library's traces make the log large)
  huge    --huge-count compiles (default 50) whose command lines are
          --huge-mb MB each (default 1), into an empty directory
  wide    one gcc -c of --wide-sources sources (default 8,000) and one javac
          of half as many: each splits into one entry per source
  from    no build: --from over a made-up run directory of --from-records
          capture records (default 1,000,000; --all, as their sources do not
          exist), into an empty directory and then again over the database
          the first wrote (end s is then the driver's whole run)

For each it prints the driver's peak resident memory (VmHWM of the driver
process alone, read when it exits: the build's processes, make included, are
not counted), the seconds from the build's end (the build command's last act
is to touch a file) to the driver's end, the size of the build log, the
capture database and the compilation database, and the entries written
(which must be N, or the run fails: a driver that drops compiles cannot look
cheap). The driver is started from outside only, so any build of it can be
measured: --driver PATH takes another one (its library and translator are
found beside it, as installed).

  bench/driver_memory.py [--build DIR] [--sizes 10000,200000] [--configs plain,merge,debug,huge,wide,from]
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CFLAGS = "-O2 -g -Wall -Wextra -std=c11 -fPIC -Iinclude -Isrc -DNDEBUG -DBENCH_BUILD=1"
PER_DIR = 1000

PTRACE_CONT = 7
PTRACE_SEIZE = 0x4206
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def make_project(root, n, huge_mb=0):
    """N empty sources under root/src (PER_DIR a directory) and a Makefile;
    with huge_mb, every compile gets a command line of that many MB."""
    done = os.path.join(root, ".complete")
    if os.path.exists(done):
        return root
    shutil.rmtree(root, ignore_errors=True)
    for i in range(n):
        d = os.path.join(root, "src", f"d{i // PER_DIR:04d}")
        if i % PER_DIR == 0:
            os.makedirs(d)
        os.close(os.open(os.path.join(d, f"f{i:07d}.c"), os.O_WRONLY | os.O_CREAT, 0o644))
    os.makedirs(os.path.join(root, "include"))
    with open(os.path.join(root, "Makefile"), "w") as f:
        f.write(f"CC := gcc\nCFLAGS := {CFLAGS}\n")
        if huge_mb:
            # Options of 1,000 bytes each: a single argument may not exceed 128 KiB.
            count = huge_mb * 1024 * 1024 // 1000
            words = [f"-DHUGE_{k:06d}=" + "x" * (1000 - 16) for k in range(count)]
            f.write("CFLAGS += " + " ".join(words) + "\n")
        f.write("SRCS := $(wildcard src/*/*.c)\nOBJS := $(SRCS:.c=.o)\nall: $(OBJS)\n"
                "%.o: %.c\n\t$(CC) $(CFLAGS) -c $< -o $@\n")
    open(done, "w").close()
    return root


def make_wide_project(root, k):
    """k C sources compiled by one gcc -c, k/2 Java sources by one javac."""
    done = os.path.join(root, ".complete")
    if os.path.exists(done):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "src"))
    os.makedirs(os.path.join(root, "java"))
    for i in range(k):
        open(os.path.join(root, "src", f"s{i:05d}.c"), "w").close()
    for i in range(k // 2):
        open(os.path.join(root, "java", f"J{i:05d}.java"), "w").close()
    with open(os.path.join(root, "Makefile"), "w") as f:
        f.write("all:\n\tgcc -c -O2 -Wall $(wildcard src/*.c)\n\tjavac -d out -g $(wildcard java/*.java)\n")
    open(done, "w").close()
    return root


def make_run_dir(root, n):
    """A run directory whose capture database holds n compile records."""
    done = os.path.join(root, ".complete")
    if os.path.exists(done):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "emit"))
    argv = ["gcc"] + CFLAGS.split()
    with open(os.path.join(root, "emit", "capture-db.jsonl"), "w") as f:
        for i in range(n):
            src = f"src/d{i // PER_DIR:04d}/f{i:07d}.c"
            f.write(json.dumps({"argv": argv + ["-c", src, "-o", src[:-2] + ".o"], "cwd": "/made/up/project",
                                "pid": i}, separators=(",", ":")) + "\n")
    open(done, "w").close()
    return root


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def run_traced(argv, env, cwd, stderr_path):
    """Runs argv with stdout to /dev/null and stderr to a file; returns (exit
    status, VmHWM in KiB at its exit, monotonic-free wall time of its end in
    ns). The process is traced only for its exit event."""
    null = os.open(os.devnull, os.O_WRONLY)
    err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    old = os.getcwd()
    os.chdir(cwd)
    try:
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                                               (os.POSIX_SPAWN_DUP2, err, 2)])
    finally:
        os.chdir(old)
        os.close(null)
        os.close(err)
    traced = libc.ptrace(PTRACE_SEIZE, pid, None, PTRACE_O_TRACEEXIT) == 0
    if not traced:
        print(f"driver_memory: cannot trace the driver ({os.strerror(ctypes.get_errno())}); "
              "its peak memory is not measured", file=sys.stderr)
    hwm = -1
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            end_ns = time.time_ns()
            return os.waitstatus_to_exitcode(status), hwm, end_ns
        if os.WIFSTOPPED(status):
            event = status >> 16
            sig = os.WSTOPSIG(status)
            if event == PTRACE_EVENT_EXIT:
                hwm = vm_hwm_kib(pid)
                sig = 0
            elif event != 0:  # a group stop or another event: nothing to pass on
                sig = 0
            libc.ptrace(PTRACE_CONT, pid, None, sig)


def count_entries(path):
    pattern = re.compile(rb'"file"\s*:')
    n = 0
    tail = b""
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            data = tail + chunk
            # Matches wholly inside the tail were counted with the chunk before.
            n += sum(1 for m in pattern.finditer(data) if m.end() > len(tail))
            tail = data[-64:]
    return n


def newest_run(out):
    state = os.path.join(out, ".tolmarix")
    runs = sorted(r for r in os.listdir(state) if r.startswith("run-"))
    return os.path.join(state, runs[-1])


def size_mb(path):
    return os.path.getsize(path) / 1e6 if os.path.exists(path) else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="CMake binary directory (default: build)")
    p.add_argument("--driver", help="the tolmarix-build to measure (default: DIR/bin/tolmarix-build)")
    p.add_argument("--sizes", default="10000,200000", help="compiles per build, comma-separated")
    p.add_argument("--configs", default="plain,merge,debug,huge,wide,from")
    p.add_argument("-j", "--jobs", type=int, default=8, help="make -j (default 8)")
    p.add_argument("--huge-count", type=int, default=50)
    p.add_argument("--huge-mb", type=int, default=1)
    p.add_argument("--wide-sources", type=int, default=8000)
    p.add_argument("--from-records", type=int, default=1000000)
    p.add_argument("--label", default="", help="a name for this driver in the table and the TSV rows")
    p.add_argument("--tsv", help="also append the figures as tab-separated rows to this file")
    args = p.parse_args()

    build = os.path.abspath(args.build)
    driver = os.path.abspath(args.driver or os.path.join(build, "bin", "tolmarix-build"))
    stand_in = os.path.join(build, "bench", "stand_in_cc")
    for f in (driver, stand_in):
        if not os.access(f, os.X_OK):
            sys.exit(f"driver_memory: {f} missing (build the targets tolmarix-build and bench_stand_in_cc)")
    work = os.path.join(build, "bench-work", "driver_memory")
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    for name in ("gcc", "javac"):
        link = os.path.join(bindir, name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(stand_in, link)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLMARIX") and k != "LD_PRELOAD"}
    env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
    configs = [c for c in args.configs.split(",") if c]
    sizes = [int(s) for s in args.sizes.split(",") if s]

    runs = []  # (config, compiles)
    for n in sizes:
        runs += [(c, n) for c in configs if c not in ("huge", "wide", "from")]
    if "huge" in configs:
        runs.append(("huge", args.huge_count))
    if "wide" in configs:
        runs.append(("wide", args.wide_sources + args.wide_sources // 2))
    if "from" in configs:
        runs += [("from", args.from_records), ("from-merge", args.from_records)]

    label = args.label or os.path.relpath(driver, os.getcwd())
    print(f"== tolmarix-build's own memory and its time after the build: {label} ==")
    print(f"{'config':<10} {'compiles':>9} {'peak MB':>8} {'end s':>6} {'build s':>8} {'log MB':>8} "
          f"{'capture MB':>10} {'db MB':>7} {'entries':>8} {'KB/entry':>8}")
    rows = []
    for config, n in runs:
        if config.startswith("from"):
            run_dir = make_run_dir(os.path.join(work, f"run-{n}"), n)
            out = os.path.join(work, f"out-from-{n}")
            if config == "from":
                shutil.rmtree(out, ignore_errors=True)
            argv = [driver, "--output", out, "--all", "--from", run_dir]
            t0 = time.time_ns()
            status, hwm, end_ns = run_traced(argv, env, work, os.path.join(work, f"stderr-{config}-{n}.txt"))
            db = os.path.join(out, "compile_commands.json")
            entries = count_entries(db) if status == 0 else -1
            if status != 0 or entries != n:
                sys.exit(f"driver_memory: {config} {n}: status {status}, {entries} entries, not {n}")
            peak_mb, end_s, db_mb = hwm / 1024, (end_ns - t0) / 1e9, size_mb(db)
            cap_mb = size_mb(os.path.join(run_dir, "emit", "capture-db.jsonl"))
            print(f"{config:<10} {n:>9} {peak_mb:>8.1f} {end_s:>6.2f} {'-':>8} {'-':>8} "
                  f"{cap_mb:>10.1f} {db_mb:>7.1f} {entries:>8} {hwm * 1.024 / n:>8.2f}", flush=True)
            rows.append(f"driver_memory\t{label}\t{config}\t{n}\t{peak_mb:.1f}\t{end_s:.2f}\t{db_mb:.1f}")
            if config == "from-merge":
                shutil.rmtree(out, ignore_errors=True)
            continue
        if config == "wide":
            project = make_wide_project(os.path.join(work, f"project-wide-{args.wide_sources}"), args.wide_sources)
        elif config == "huge":
            project = make_project(os.path.join(work, f"project-huge-{n}x{args.huge_mb}"), n, args.huge_mb)
        else:
            project = make_project(os.path.join(work, f"project-{n}"), n)
        out = os.path.join(work, f"out-{'plain' if config == 'merge' else config}-{n}")
        if config != "merge":
            shutil.rmtree(out, ignore_errors=True)
        elif not os.path.exists(os.path.join(out, "compile_commands.json")):
            sys.exit("driver_memory: merge needs the plain run before it (--configs plain,merge)")
        marker = os.path.join(work, "build-ended")
        if os.path.exists(marker):
            os.unlink(marker)
        script = f'make -r -B -j{args.jobs} -s >/dev/null; s=$?; : >"$0"; exit $s'
        argv = [driver, "--output", out] + (["--debug"] if config == "debug" else []) + \
            ["--", "/bin/sh", "-c", script, marker]
        t0 = time.time_ns()
        status, hwm, end_ns = run_traced(argv, env, project, os.path.join(work, f"stderr-{config}-{n}.txt"))
        if status != 0 or not os.path.exists(marker):
            with open(os.path.join(work, f"stderr-{config}-{n}.txt")) as f:
                sys.exit(f"driver_memory: {config} {n} failed (status {status}):\n{f.read()[-3000:]}")
        built_ns = os.stat(marker).st_mtime_ns
        db = os.path.join(out, "compile_commands.json")
        entries = count_entries(db)
        if entries != n:
            sys.exit(f"driver_memory: {config} {n}: {entries} entries in {db}, not {n}")
        run = newest_run(out)
        log_mb = size_mb(os.path.join(run, "build.log"))
        cap_mb = size_mb(os.path.join(run, "emit", "capture-db.jsonl"))
        db_mb = size_mb(db)
        peak_mb = hwm / 1024
        end_s = (end_ns - built_ns) / 1e9
        build_s = (built_ns - t0) / 1e9
        print(f"{config:<10} {n:>9} {peak_mb:>8.1f} {end_s:>6.2f} {build_s:>8.1f} {log_mb:>8.1f} "
              f"{cap_mb:>10.1f} {db_mb:>7.1f} {entries:>8} {hwm * 1.024 / n:>8.2f}", flush=True)
        rows.append(f"driver_memory\t{label}\t{config}\t{n}\t{peak_mb:.1f}\t{end_s:.2f}\t{db_mb:.1f}")
        if config != "plain" or "merge" not in configs:
            shutil.rmtree(out, ignore_errors=True)
    print("peak MB: VmHWM of the driver process alone; end s: from the build's last act to the driver's exit")
    if args.tsv:
        with open(args.tsv, "a") as f:
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
