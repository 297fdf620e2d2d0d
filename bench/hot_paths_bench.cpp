// In-process cost of the library's hot paths, linked from the same logic
// objects as the preload library: the start-up, the per-call settings, the
// pseudoheap estimate and the child environment, for environments of 10,
// 1,000 and 5,000 extra entries laid out as tolmarix-build leaves them (the
// suite's variables after the inherited ones). Nothing here execs: the real
// functions are resolved by capture_init but never called.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "process/process.h"
#include "decision/decision.h"
#include "entry/entry.h"
#include "log/log.h"
#include "memory/memory.h"

extern char** environ;

namespace {

// An environment like a build's: a few ordinary variables, `extra` more, then
// LD_PRELOAD and the TOLMARIX_* settings as the driver appends them.
struct bench_env {
  std::string dir;
  std::vector<std::string> text;
  std::vector<char*> ptrs;

  bench_env(int extra, const char* site_cc) {
    char tmpl[] = "/tmp/tolmarix-hot-paths-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made ? made : "/tmp";
    text.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    text.push_back("HOME=/home/builder");
    text.push_back("LANG=C.UTF-8");
    char line[160];
    for (int i = 0; i < extra; ++i) {
      std::snprintf(line, sizeof line, "BENCH_EXTRA_VAR_%05d=/some/path/value/of/moderate/length/%05d", i, i);
      text.push_back(line);
    }
    const std::string lib = TOLMARIX_BENCH_LIB;
    text.push_back("LD_PRELOAD=" + lib);
    text.push_back("TOLMARIX_LD_PRELOAD=" + lib);
    text.push_back(std::string("TOLMARIX_SITE_CC=") + site_cc);
    text.push_back("TOLMARIX_BIN=" + dir + "/bin");
    text.push_back("TOLMARIX_EMIT=" + dir + "/emit");
    text.push_back("TOLMARIX_OUTPUT=" + dir + "/build.log");
    text.push_back("TOLMARIX_TEMP=" + dir + "/temp");
    text.push_back("TOLMARIX_JAVA_CONFIG=/nonexistent/template-javac#TEMPLATE###");
    text.push_back("TOLMARIX_COMPILER_PATH_MISMATCH_FILE=" + dir + "/java-path-mismatch");
    text.push_back("TOLMARIX_JAVA14_WARNING_FILE=" + dir + "/java14-warning");
    text.push_back("TOLMARIX_IS_COMPILER=0");
    text.push_back("TOLMARIX_IS_COMPILER_DESCENDANT=0");
    text.push_back("TOLMARIX_TOP_PROCESS=1");
    for (auto& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  ~bench_env() {
    std::string log = dir + "/build.log";
    unlink(log.c_str());
    rmdir(dir.c_str());
  }
  char** envp() { return ptrs.data(); }
};

// The default list of tolmarix-build: what a non-compiler is matched against.
constexpr const char* default_site_cc =
    "gcc;g++;cc;c++;clang;clang++;*-gcc;*-g++;gcc-*;g++-*;clang-*;clang++-*;"
    "*-gcc-*;*-g++-*;javac";

// Swaps the process environment for the benchmark's and restores it after.
struct environ_scope {
  char** saved;
  explicit environ_scope(char** env) : saved(environ) { environ = env; }
  ~environ_scope() { environ = saved; }
};

alignas(16) char heap_block[capture::env_heap_max_bytes];

void BM_capture_init(benchmark::State& state) {
  bench_env env(static_cast<int>(state.range(0)), default_site_cc);
  environ_scope scope(env.envp());
  for (auto _ : state) {
    capture::capture_init();
    benchmark::ClobberMemory();
  }
}

void BM_load_capture_config(benchmark::State& state) {
  bench_env env(static_cast<int>(state.range(0)), default_site_cc);
  environ_scope scope(env.envp());
  capture::capture_init();
  for (auto _ : state) {
    capture::begin_intercepted_call();
    capture::load_capture_config();
    benchmark::DoNotOptimize(capture::site_compilers);
  }
}

void BM_get_env_pseudoheap_size(benchmark::State& state) {
  bench_env env(static_cast<int>(state.range(0)), default_site_cc);
  environ_scope scope(env.envp());
  capture::capture_init();
  capture::load_capture_config();
  for (auto _ : state) benchmark::DoNotOptimize(capture::get_env_pseudoheap_size(env.envp()));
}

// What the entry point does between the settings and the real call for a
// program that is not a compiler: size the pseudoheap, classify, build the
// child environment, close the log. With `quiet`, no EXECUTING line (no
// log open/write/close): only the environment work is left.
void prepare_exec_loop(benchmark::State& state, bool quiet) {
  bench_env env(static_cast<int>(state.range(0)), default_site_cc);
  environ_scope scope(env.envp());
  capture::capture_init();
  capture::zero_verbosity = quiet ? 1 : 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    capture::begin_intercepted_call();
    capture::load_capture_config();
    std::size_t bytes = capture::get_env_pseudoheap_size(env.envp()) + capture::preload_copy_room(env.envp());
    if (bytes > sizeof heap_block) {
      state.SkipWithError("pseudoheap estimate past the bound");
      break;
    }
    capture::pseudoheap heap;
    capture::ph_init(&heap, heap_block, static_cast<std::int32_t>(bytes));
    capture::exec_plan plan;
    char** child_env = capture::prepare_exec(argv, argv[0], env.envp(), env.envp(), false, &heap, &plan);
    capture::build_log_close();
    benchmark::DoNotOptimize(child_env);
  }
  capture::zero_verbosity = 0;
}

void BM_prepare_exec_non_compiler(benchmark::State& state) { prepare_exec_loop(state, false); }
void BM_prepare_exec_non_compiler_quiet(benchmark::State& state) { prepare_exec_loop(state, true); }

// The child environment alone, as prepare_exec builds it for a non-compiler.
void BM_build_child_env(benchmark::State& state) {
  bench_env env(static_cast<int>(state.range(0)), default_site_cc);
  environ_scope scope(env.envp());
  capture::capture_init();
  capture::load_capture_config();
  std::size_t bytes = capture::get_env_pseudoheap_size(env.envp()) + capture::preload_copy_room(env.envp());
  for (auto _ : state) {
    capture::pseudoheap heap;
    capture::ph_init(&heap, heap_block, static_cast<std::int32_t>(bytes));
    capture::exec_plan plan;
    char** child_env = capture::build_child_env(env.envp(), &plan, &heap);
    benchmark::DoNotOptimize(child_env);
  }
}

#define ENV_SIZES Arg(10)->Arg(1000)->Arg(5000)
BENCHMARK(BM_capture_init)->ENV_SIZES;
BENCHMARK(BM_load_capture_config)->ENV_SIZES;
BENCHMARK(BM_get_env_pseudoheap_size)->ENV_SIZES;
BENCHMARK(BM_build_child_env)->ENV_SIZES;
BENCHMARK(BM_prepare_exec_non_compiler_quiet)->ENV_SIZES;
BENCHMARK(BM_prepare_exec_non_compiler)->ENV_SIZES;

}  // namespace

BENCHMARK_MAIN();
