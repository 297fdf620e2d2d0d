// tolmarix-build among the processes around it: a console that is gone, a
// caller that kills its whole process group, a shell with job control, a
// small stack, and a terminal the build writes to as well.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using tsupport::temp_dir;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

std::string driver() { return e2e::tool("tolmarix-build"); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::set<std::string> files_of(const std::string& compile_commands) {
  std::set<std::string> out;
  if (!tsupport::file_exists(compile_commands)) return out;
  for (const auto& e : nlohmann::json::parse(tsupport::read_file(compile_commands)))
    out.insert(e.at("file").get<std::string>());
  return out;
}

// ---- a console that is gone ----

enum class gone { pipe_reader, stderr_fd };

// The exit status of argv (argv[0] a path) run in cwd: with standard output
// and error on a pipe whose reader has closed it, or with standard error
// closed and standard output on /dev/null.
int status_without_console(gone how, const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> env = e2e::bare_env();
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return -1;
  close(p[0]);  // every write to the pipe fails with EPIPE
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(how == gone::pipe_reader ? p[1] : null, 1);
    if (how == gone::pipe_reader)
      dup2(p[1], 2);
    else
      close(2);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    execve(args[0], args.data(), envp.data());
    _exit(121);
  }
  close(p[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(driver_console_gone, writes_the_database_and_returns_the_status_of_the_bare_build) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  const std::vector<std::vector<std::string>> builds = {
      {"/bin/sh", "-c", "gcc -c a.c"},
      {"/bin/sh", "-c", "gcc -c a.c; exit 3"},
      {"/bin/sh", "-c", "gcc -c a.c; echo two"},  // the build's own write: SIGPIPE as bare
  };
  int round = 0;
  for (gone how : {gone::pipe_reader, gone::stderr_fd})
    for (const auto& build : builds) {
      SCOPED_TRACE(testing::Message() << (how == gone::pipe_reader ? "closed pipe: " : "stderr closed: ")
                                      << build.back());
      std::string out = dir + "/out" + std::to_string(round++);
      std::vector<std::string> argv = {driver(), "-o", out, "--"};
      argv.insert(argv.end(), build.begin(), build.end());
      EXPECT_EQ(status_without_console(how, argv, dir), status_without_console(how, build, dir));
      EXPECT_EQ(files_of(out + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
      // What the driver had to say went nowhere, not into a file it opened.
      for (const auto& [name, content] : e2e::tree_contents(out))
        EXPECT_FALSE(contains(content, "tolmarix-build")) << name;
    }
}

}  // namespace
