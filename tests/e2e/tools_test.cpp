// The companion programs on their own and on small builds: the translator's
// records and argument file, the driver's environment and its answers to bad
// input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_record.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

using tsupport::temp_dir;

using e2e::real;

// The bare environment with each NAME=value of extra set (replacing).
std::vector<std::string> env_with(const std::vector<std::string>& extra) {
  auto env = e2e::bare_env();
  for (const auto& e : extra) {
    // Splits at the first '=', so a value may hold more of them: "GOFLAGS=-mod=mod" sets GOFLAGS
    // to "-mod=mod".
    auto eq = e.find('=');
    env = tsupport::with(env, e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

// parse throws on a line that is not whole JSON, so a torn record fails the test that reads it.
std::vector<nlohmann::json> json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& l : tsupport::read_lines(path)) out.push_back(nlohmann::json::parse(l));
  return out;
}

// Keeps the permission bits and drops the file type. A missing file gives 0, which none of the
// expected modes equals.
mode_t mode_of(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- tolmarix-translate ----

TEST(translate, appends_one_whole_record_per_run_when_many_run_at_once) {
  temp_dir t;
  std::string dir = real(t.path());
  std::string big(6000, 'x');  // a record far above any pipe or page size
  // The tool's path arrives as $0, the first argument after the script. Each '&' starts a
  // translator without waiting for the last one, and the final wait holds the shell until the
  // records are written.
  std::string script =
      "i=0; while [ $i -lt 200 ]; do \"$0\" cc -DBIG=" + big + " -c \"file $i.c\" & i=$((i+1)); done; wait";
  auto r =
      tsupport::run({"sh", "-c", script, e2e::tool("tolmarix-translate")}, env_with({"TOLMARIX_EMIT=" + dir}), dir);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto records = json_lines(dir + "/capture-db.jsonl");
  // A wait without operands returns 0 whatever its children did, so a translator that failed shows
  // up here as a missing record, not in the exit status above.
  ASSERT_EQ(records.size(), 200u);
  std::set<std::string> files;
  for (const auto& rec : records) {
    EXPECT_EQ(rec.at("cwd"), dir);
    EXPECT_GT(rec.at("pid").get<int>(), 0);
    auto argv = rec.at("argv").get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 4u);
    // The long argument has to come back unbroken; two writes that mixed would damage it or the
    // JSON around it.
    EXPECT_EQ(argv[1], "-DBIG=" + big);
    files.insert(argv[3]);
  }
  // Together with the count of 200 records, 200 different names mean that none was lost and none
  // written twice.
  EXPECT_EQ(files.size(), 200u);
}

TEST(translate, writes_the_java_argument_file_whole_with_mode_0644_whatever_the_umask) {
  temp_dir t;
  std::string dir = real(t.path());
  t.mkdir("tmp", 0700);
  std::string argfile = dir + "/tmp/javac___usr_bin_javac.cmdline";
  // The second "sh" only fills $0, so "$@" starts at the translator. With umask 077 a file created
  // with mode 0644 would end up as 0600, which the mode check below would catch.
  auto r = tsupport::run({"sh", "-c", "umask 077; exec \"$@\"", "sh", e2e::tool("tolmarix-translate"),
                          "--inject-capture-argfile", argfile, "javac", "-d", "out", "A.java"},
                         env_with({"TOLMARIX_EMIT=" + dir, "TOLMARIX_TEMP=" + dir + "/tmp"}), dir);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(mode_of(argfile), 0644u);
  auto lines = tsupport::read_lines(argfile);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("-J-Dtolmarix.", 0), 0u) << l;
  EXPECT_EQ(lines[0], "-J-Dtolmarix.emit.dir=" + dir);
  // Nothing but the file itself is left in the directory.
  auto left = e2e::tree_contents(dir + "/tmp");
  // tree_contents lists regular files by relative path, so a temporary file left beside the
  // argument file would make this 2.
  EXPECT_EQ(left.size(), 1u);
  auto records = json_lines(dir + "/capture-db.jsonl");
  ASSERT_EQ(records.size(), 1u);
  // The option and its file name belong to the translator and must not appear in the recorded
  // command.
  EXPECT_EQ(records[0].at("argv"), (std::vector<std::string>{"javac", "-d", "out", "A.java"}));
}

TEST(translate, fails_with_a_clear_message_without_its_settings_or_database) {
  temp_dir t;
  // Each row carries its whole capture environment, since env_with starts from one without
  // TOLMARIX variables. message is a part of the expected error text, not all of it.
  struct row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } rows[] = {
      {"no TOLMARIX_EMIT", {"cc", "-c", "a.c"}, {}, "TOLMARIX_EMIT is not set"},
      {"database cannot be opened",
       {"cc", "-c", "a.c"},
       {"TOLMARIX_EMIT=" + t.path() + "/missing"},
       "cannot open capture database"},
      {"no compiler command", {}, {"TOLMARIX_EMIT=" + t.path()}, "no compiler command"},
      {"argument file without a command",
       {"--inject-capture-argfile", t.file("f")},
       {"TOLMARIX_EMIT=" + t.path()},
       "--inject-capture-argfile needs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> argv = {e2e::tool("tolmarix-translate")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = tsupport::run(argv, env_with(row.env), t.path());
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

// The program runs without the C library: what it writes must be what the
// shared writer makes of the same command, for names JSON cannot hold,
// response files of every kind, argument files and a working directory
// longer than the kernel reports (the walk up to "/").
TEST(translate, records_what_the_shared_writer_makes_of_each_command) {
  temp_dir t;
  const std::string dir = real(t.path());
  t.write("r1", "-c a.c\n");
  t.write("bad", "not\xff text");
  t.write("empty", "");
  t.write("sub/r1", "second");
  t.write("n\xff", "named");
  t.write("big", std::string(200000, 'a'));
  t.write("big2", std::string(100000, 'b'));  // past the 256 KiB of texts with big
  t.write("mid", std::string(150000, 'm'));
  t.mkdir("emit");
  t.mkdir("args");
  t.mkdir("d\xff\xfe");
  // A directory path of about 5 KiB, made and entered one step at a time.
  const std::string step(250, 'e');
  std::string deep = dir;
  {
    int back = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (int i = 0; i < 20; ++i, deep += "/" + step)
      ASSERT_EQ(mkdir(step.c_str(), 0755) == 0 && chdir(step.c_str()) == 0, true);
    ASSERT_EQ(fchdir(back), 0);
    close(back);
  }
  using files = std::map<std::string, std::string>;
  struct row {
    const char* what;
    std::string cwd;
    std::vector<std::string> args;
    files response_files;
    std::string argfile = {};
  } rows[] = {
      {"plain", dir, {"gcc", "-c", "a.c"}, {}},
      {"names that are not UTF-8", dir, {"cc", "\xff", "a\xc3", "\xed\xa0\x80", "", "t\t\"q\"\\", "\x01\x7f"}, {}},
      {"a directory that is not UTF-8", dir + "/d\xff\xfe", {"cc", "-c", "a.c"}, {}},
      {"a directory longer than a page", deep, {"cc", "-c", "a.c"}, {}},
      {"response files",
       dir,
       {"cc", "@r1", "@bad", "@empty", "@missing", "@sub", "@", "@sub/r1", "@" + dir + "/r1", "@n\xff", "@big",
        "@big2"},
       {{"r1", "-c a.c\n"},
        {"sub/r1", "second"},
        {dir + "/r1", "-c a.c\n"},
        {"n\xff", "named"},
        {"big", std::string(200000, 'a')}}},
      // Each naming counts towards the bound, though the record holds the file once.
      {"a response file named twice",
       dir + "/sub",
       {"cc", "@../big2", "@r1", "@../big2", "@../mid"},
       {{"../big2", std::string(100000, 'b')}, {"r1", "second"}}},
      {"an argument file", dir, {"javac", "A.java"}, {}, dir + "/args/javac.cmdline"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    unlink((dir + "/emit/capture-db.jsonl").c_str());
    std::vector<std::string> argv = {e2e::tool("tolmarix-translate")};
    if (!row.argfile.empty()) argv.insert(argv.end(), {"--inject-capture-argfile", row.argfile});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    int back = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (std::size_t at = dir.size() + 1; at < row.cwd.size();) {  // one step at a time
      std::size_t end = std::min(row.cwd.find('/', at), row.cwd.size());
      ASSERT_EQ(chdir(row.cwd.substr(at, end - at).c_str()), 0);
      at = end + 1;
    }
    auto r = tsupport::run(argv, env_with({"TOLMARIX_EMIT=" + dir + "/emit", "TOLMARIX_OUTPUT=/o/build.log"}));
    ASSERT_EQ(fchdir(back), 0);
    close(back);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = tsupport::read_lines(dir + "/emit/capture-db.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    auto got = tcommon::parse_record(lines[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pid, r.pid);
    EXPECT_EQ(lines[0] + "\n", tcommon::format_record({row.cwd, row.args, r.pid, row.argfile, row.response_files}));
    if (!row.argfile.empty()) {
      EXPECT_EQ(tsupport::read_file(row.argfile),
                "-J-Dtolmarix.emit.dir=" + dir + "/emit\n-J-Dtolmarix.build.log=/o/build.log\n");
    }
  }
  // The tree is deeper than a path may be: taken down one step at a time.
  int back = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (int i = 0; i < 19; ++i) ASSERT_EQ(chdir(step.c_str()), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(rmdir(step.c_str()) == 0 && chdir("..") == 0, true);
  ASSERT_EQ(fchdir(back), 0);
  close(back);
}

// The C library's texts for the system's errors, and the exit statuses.
TEST(translate, says_why_it_failed_as_before) {
  temp_dir t;
  const std::string dir = real(t.path());
  t.write("file", "x");
  t.mkdir("emit");
  const std::string usage = tsupport::run({e2e::tool("tolmarix-translate"), "--help"}, env_with({})).out;
  ASSERT_EQ(usage.rfind("usage: tolmarix-translate COMPILER [ARGS...]\n", 0), 0u) << usage;
  struct row {
    std::vector<std::string> args;
    std::string emit;
    int status;
    std::string err;
  } rows[] = {
      {{"cc"},
       dir + "/missing",
       3,
       "cannot open capture database " + dir + "/missing/capture-db.jsonl: No such file or directory\n"},
      {{"cc"}, dir + "/file", 3, "cannot open capture database " + dir + "/file/capture-db.jsonl: Not a directory\n"},
      {{"--inject-capture-argfile", dir + "/none/a", "javac"},
       dir + "/emit",
       3,
       "cannot create argument file in " + dir + "/none: No such file or directory\n"},
      {{"--inject-capture-argfile", dir + "/emit", "javac"},
       dir + "/emit",
       3,
       "cannot write argument file " + dir + "/emit: Is a directory\n"},
      {{"--inject-capture-argfile", "x"},
       dir + "/emit",
       2,
       "--inject-capture-argfile needs FILE and a compiler command\n" + usage},
      {{}, dir + "/emit", 2, "no compiler command given\n" + usage},
      {{"cc"}, "", 2, "TOLMARIX_EMIT is not set; run the build under tolmarix-build\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    std::vector<std::string> argv = {e2e::tool("tolmarix-translate")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = tsupport::run(argv, env_with({"TOLMARIX_EMIT=" + row.emit}), dir);
    EXPECT_EQ(r.exit_code(), row.status);
    EXPECT_EQ(r.err, "tolmarix-translate: " + row.err);
  }
  // No temporary file is left where an argument file was refused.
  for (const auto& [name, text] : e2e::tree_contents(dir)) EXPECT_EQ(name.find(".tolmarix-argfile"), std::string::npos);
}

// ---- tolmarix-build ----

struct small_project {
  // Declared before dir, because members are initialized in this order and dir is computed from t.
  temp_dir t;
  std::string dir = real(t.path());
  // The three files compile on their own. fail.c is valid C too; only its name matters, to the
  // translator script of one test.
  small_project() {
    t.write("a.c", "int a(void) { return 1; }\n");
    t.write("b.c", "int b(void) { return 2; }\n");
    t.write("fail.c", "int f(void) { return 3; }\n");
  }
  // Runs "driver opts -- cmd" inside dir, so relative output names in the tests end up there.
  // extra_env is added after the inherited settings were removed, which lets a test put one back.
  tsupport::proc_result capture(std::vector<std::string> opts, std::vector<std::string> cmd,
                                const std::string& driver = e2e::tool("tolmarix-build"),
                                std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> argv = {driver};
    argv.insert(argv.end(), opts.begin(), opts.end());
    // Added even for an empty cmd; that is how the test for a missing command gets its case.
    argv.push_back("--");
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return tsupport::run(argv, env_with(extra_env), dir);
  }
  std::set<std::string> files_in(const std::string& db) const {
    std::set<std::string> out;
    // database_keys also fails the test on duplicate entries, which this set of names alone would
    // hide.
    for (const auto& k : e2e::database_keys(db)) out.insert(std::get<1>(k));
    return out;
  }
};

TEST(build_driver, returns_the_build_status_and_still_writes_the_database) {
  small_project p;
  // The "&&" gives status 3 only if the compile succeeded, so a broken gcc cannot pass for the
  // expected result.
  auto r = p.capture({"--output", "out"}, {"sh", "-c", "gcc -c a.c && exit 3"});
  EXPECT_EQ(r.exit_code(), 3) << r.err;
  EXPECT_EQ(p.files_in(p.dir + "/out/compile_commands.json"), std::set<std::string>{p.dir + "/a.c"});
  EXPECT_NE(r.err.find("build exited with status 3"), std::string::npos) << r.err;
}

TEST(build_driver, reports_a_build_command_that_does_not_exist) {
  small_project p;
  auto r = p.capture({}, {"no-such-build-command-here", "all"});
  // 127 is the shell's status for a command that was not found.
  EXPECT_EQ(r.exit_code(), 127);
  EXPECT_NE(r.err.find("cannot run no-such-build-command-here"), std::string::npos) << r.err;
  // No output option was given, so the check looks in the working directory.
  EXPECT_FALSE(tsupport::file_exists(p.dir + "/compile_commands.json"));
}

TEST(build_driver, refuses_an_output_directory_it_cannot_write) {
  small_project p;
  p.t.write("plain-file", "x");
  std::vector<std::pair<std::string, std::string>> rows = {
      {"a regular file", p.dir + "/plain-file"},
      {"below a regular file", p.dir + "/plain-file/out"},
      {"inside /proc", "/proc/tolmarix-no-such-dir"},
  };
  // Root may write to a directory of mode 0555, so the row would not be refused there.
  if (geteuid() != 0) rows.emplace_back("a read-only directory", p.t.mkdir("ro", 0555));
  for (const auto& [what, out] : rows) {
    SCOPED_TRACE(what);
    // The build command leaves a file behind if it runs at all, which the last check of the loop
    // looks for.
    auto r = p.capture({"--output", out}, {"touch", "ran"});
    // 125 is the status these tests expect when the driver itself refuses, apart from 127 for a
    // command that cannot be found and from the build's own status.
    EXPECT_EQ(r.exit_code(), 125);
    EXPECT_NE(r.err.find("tolmarix-build: "), std::string::npos) << r.err;
    EXPECT_FALSE(tsupport::file_exists(p.dir + "/ran")) << "the build ran";
  }
}

TEST(build_driver, refuses_to_run_without_a_command_or_its_library) {
  small_project p;
  auto none = p.capture({}, {});
  EXPECT_EQ(none.exit_code(), 125);
  EXPECT_NE(none.err.find("no build command given"), std::string::npos) << none.err;

  // A copy of the driver with no library near it. It has to report that rather than run the build
  // without capturing.
  p.t.mkdir("alone/bin");
  std::string copy = p.dir + "/alone/bin/tolmarix-build";
  ASSERT_EQ(tsupport::run({"cp", e2e::tool("tolmarix-build"), copy}, e2e::bare_env()).exit_code(), 0);
  auto r = p.capture({}, {"touch", "ran"}, copy);
  EXPECT_EQ(r.exit_code(), 125);
  EXPECT_NE(r.err.find("capture library not found"), std::string::npos) << r.err;
  EXPECT_FALSE(tsupport::file_exists(p.dir + "/ran"));

  // capture still appends "--" with no command after it, so this also shows that --help is
  // answered before a command is asked for.
  auto help = p.capture({"--help"}, {});
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_NE(help.out.find("--output"), std::string::npos);
  auto version = tsupport::run({e2e::tool("tolmarix-build"), "--version"}, e2e::bare_env());
  EXPECT_EQ(version.exit_code(), 0);
  EXPECT_EQ(version.out.rfind("tolmarix-build ", 0), 0u) << version.out;
}

TEST(build_driver, goes_on_and_counts_a_translator_that_fails_for_one_compile) {
  small_project p;
  // A suite directory of our own: the driver, the real library and a
  // translator that fails for fail.c and records everything else.
  p.t.mkdir("suite/bin");
  p.t.mkdir("suite/lib");
  std::string bin = p.dir + "/suite/bin";
  ASSERT_EQ(tsupport::run({"cp", e2e::tool("tolmarix-build"), bin + "/"}, e2e::bare_env()).exit_code(), 0);
  // The library is linked under the name and place expected beside bin, while the driver is a real
  // copy that runs from the suite directory.
  ASSERT_EQ(symlink(tsupport::lib_path().c_str(), (p.dir + "/suite/lib/libtolmarix-capture.so").c_str()), 0);
  // "$*" joins the arguments into one string, so fail.c is found at any position. Other calls are
  // handed to the real translator by exec, with their arguments unchanged.
  p.t.write("suite/bin/tolmarix-translate",
            "#!/bin/sh\ncase \"$*\" in *fail.c*) exit 7;; esac\nexec " + e2e::tool("tolmarix-translate") + " \"$@\"\n",
            0755);
  auto r = p.capture({"--output", "out"}, {"sh", "-c", "gcc -c a.c && gcc -c fail.c && gcc -c b.c"},
                     bin + "/tolmarix-build");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  // The compile itself must go on when its translator fails, and so must the next one; otherwise
  // the && chain would stop before b.o.
  EXPECT_TRUE(tsupport::file_exists(p.dir + "/fail.o"));
  EXPECT_TRUE(tsupport::file_exists(p.dir + "/b.o"));
  EXPECT_NE(r.err.find("translator failures: 1"), std::string::npos) << r.err;
  // fail.c is absent because no record of it was written, although it was compiled.
  EXPECT_EQ(p.files_in(p.dir + "/out/compile_commands.json"), (std::set<std::string>{p.dir + "/a.c", p.dir + "/b.c"}));
  auto log = tsupport::read_lines(e2e::only_run_dir(p.dir + "/out") + "/build.log");
  EXPECT_EQ(tsupport::grep(log, "tolmarix-translate exited with non-zero status: 7").size(), 1u);
}

TEST(build_driver, keeps_earlier_captures_in_the_same_output_directory) {
  small_project p;
  std::string db = p.dir + "/out/compile_commands.json";
  ASSERT_EQ(p.capture({"-o", "out"}, {"gcc", "-c", "a.c"}).exit_code(), 0);
  // Read before the second capture replaces the file, to compare with the backup that capture
  // leaves.
  std::string first = tsupport::read_file(db);
  ASSERT_EQ(p.capture({"-o", "out"}, {"gcc", "-c", "b.c"}).exit_code(), 0);
  EXPECT_EQ(p.files_in(db), (std::set<std::string>{p.dir + "/a.c", p.dir + "/b.c"}));
  EXPECT_EQ(tsupport::read_file(db + ".bak"), first);
  auto runs = e2e::run_dirs(p.dir + "/out");
  ASSERT_EQ(runs.size(), 2u);
  // Each run directory holds only its own record; the combined view exists in the database alone.
  for (const auto& run : runs) EXPECT_EQ(json_lines(run + "/emit/capture-db.jsonl").size(), 1u);

  std::string second = tsupport::read_file(db);
  // With --replace the entry for a.c goes away instead of being merged, but the backup and the
  // earlier run directories stay.
  ASSERT_EQ(p.capture({"-o", "out", "--replace"}, {"gcc", "-c", "b.c"}).exit_code(), 0);
  EXPECT_EQ(p.files_in(db), (std::set<std::string>{p.dir + "/b.c"}));
  EXPECT_EQ(tsupport::read_file(db + ".bak"), second);
  EXPECT_EQ(e2e::run_dirs(p.dir + "/out").size(), 3u);
}

std::map<std::string, std::string> env_file(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const auto& l : tsupport::read_lines(path)) {
    auto eq = l.find('=');
    // Lines without '=' are skipped; env prints such lines when a value contains a newline.
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

TEST(build_driver, sets_every_variable_the_library_reads) {
  small_project p;
  std::string user_lib = "/lib/x86_64-linux-gnu/libm.so.6";
  if (!tsupport::file_exists(user_lib)) GTEST_SKIP() << "no " << user_lib;
  auto r = p.capture({"-o", "out", "--quiet-log", "--disengage", "rsync", "--disengage", "ssh"},
                     {"sh", "-c", "env > env.txt"}, e2e::tool("tolmarix-build"),
                     {"LD_PRELOAD=" + user_lib, "TOLMARIX_DEBUG=1"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto env = env_file(p.dir + "/env.txt");
  std::string run = e2e::only_run_dir(p.dir + "/out");
  std::string lib = real(tsupport::lib_path());
  EXPECT_EQ(env["LD_PRELOAD"], lib + " " + user_lib);
  EXPECT_EQ(env["TOLMARIX_LD_PRELOAD"], lib);
  EXPECT_EQ(env["TOLMARIX_SITE_CC"],
            "gcc;g++;cc;c++;c89;c99;clang;clang++;gcc-?;gcc-1?;gcc-2?;gcc-?.?;g++-?;g++-1?;g++-2?;g++-?.?;"
            "clang-?;clang-1?;clang-2?;clang++-?;clang++-1?;clang++-2?;*-gcc;*-gcc-?;*-gcc-1?;*-gcc-2?;*-gcc-?.?;"
            "*-g++;*-g++-?;*-g++-1?;*-g++-2?;*-g++-?.?;*-clang;*-clang++;javac;ccache;sccache;distcc;icecc");
  EXPECT_EQ(env["TOLMARIX_BIN"],
            real(e2e::tool("tolmarix-translate")).substr(0, real(e2e::tool("tolmarix-translate")).rfind('/')));
  EXPECT_EQ(env["TOLMARIX_EMIT"], run + "/emit");
  EXPECT_EQ(env["TOLMARIX_OUTPUT"], run + "/build.log");
  EXPECT_EQ(env["TOLMARIX_TEMP"], run + "/temp");
  EXPECT_EQ(env["TOLMARIX_JAVA_CONFIG"], "/nonexistent/template-javac#TEMPLATE###");
  EXPECT_EQ(env["TOLMARIX_DISENGAGE_EXES"], "rsync;ssh");
  EXPECT_EQ(env.count("TOLMARIX_ZERO_VERBOSITY"), 1u);
  EXPECT_EQ(env.count("TOLMARIX_DEBUG"), 0u) << "an inherited setting leaked into the build";
  EXPECT_EQ(env.count("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE"), 0u);
  EXPECT_EQ(env["TOLMARIX_USING_VFORK"], "1");
  for (const char* marker : {"TOLMARIX_IS_COMPILER", "TOLMARIX_IS_COMPILER_DESCENDANT", "TOLMARIX_TOP_PROCESS"})
    EXPECT_EQ(env.count(marker), 1u) << marker;
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_EQ(mode_of(run + "/temp"), 0700u);
  EXPECT_EQ(mode_of(p.dir + "/out/.tolmarix"), 0700u);

  auto sized = p.capture({"-o", "sized", "--java-cmd-line-buf-size", "65536"}, {"sh", "-c", "env > env2.txt"});
  ASSERT_EQ(sized.exit_code(), 0) << sized.err;
  EXPECT_EQ(env_file(p.dir + "/env2.txt")["TOLMARIX_JAVA_CMD_LINE_BUF_SIZE"], "65536");
  auto forks = p.capture({"-o", "forks", "--no-vfork"}, {"sh", "-c", "env > env3.txt"});
  ASSERT_EQ(forks.exit_code(), 0) << forks.err;
  EXPECT_EQ(env_file(p.dir + "/env3.txt").count("TOLMARIX_USING_VFORK"), 0u);
  auto log = tsupport::read_lines(e2e::only_run_dir(p.dir + "/sized") + "/build.log");
  EXPECT_FALSE(tsupport::grep(log, "[CAPTURE] New buffer size is 65536 bytes").empty());
}

}  // namespace

namespace {

TEST(build_driver, finds_its_library_and_translator_after_installation) {
  small_project p;
  std::string bin = e2e::tool("tolmarix-build");
  // Everything before the last "/bin/" of the driver's path, which is the build directory that
  // cmake installs from.
  std::string build_dir = bin.substr(0, bin.rfind("/bin/"));
  std::string prefix = p.dir + "/prefix";
  auto inst = tsupport::run({"cmake", "--install", build_dir, "--prefix", prefix}, e2e::bare_env());
  ASSERT_EQ(inst.exit_code(), 0) << inst.out << inst.err;
  auto r = p.capture({"-o", "out"}, {"gcc", "-c", "a.c"}, prefix + "/bin/tolmarix-build");
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(p.files_in(p.dir + "/out/compile_commands.json"), std::set<std::string>{p.dir + "/a.c"});
  auto log = tsupport::read_lines(e2e::only_run_dir(p.dir + "/out") + "/build.log");
  // The translator's path in the log starts with the prefix, which shows that the installed copy
  // ran and not the one in the build tree.
  EXPECT_EQ(tsupport::grep(log, "COMPILING: " + prefix + "/bin/tolmarix-translate gcc -c a.c").size(), 1u);
}

}  // namespace

namespace {

TEST(build_driver, replaces_or_extends_the_site_compiler_list_on_request) {
  small_project p;
  // A compiler wrapper: with its name on the list it is the compile, and the
  // gcc it runs is its descendant.
  p.t.write("tools/mycc", "#!/bin/sh\nexec gcc \"$@\"\n", 0755);
  // The wrapper's directory goes in front and the old PATH stays behind it, so that mycc can still
  // find gcc.
  std::string path = "PATH=" + p.dir + "/tools:" + std::string(getenv("PATH"));
  // The same command runs in each row and only the list changes. By default mycc is unknown and
  // the gcc it execs is recorded; once mycc is listed, it is recorded and gcc is passed over as
  // its descendant. With only clang listed, neither matches and nothing is recorded.
  struct row {
    const char* what;
    std::vector<std::string> opts;
    std::string compiler;  // argv[0] of the one recorded run, or empty
  } rows[] = {
      {"default list", {}, "gcc"},
      {"extended", {"--add-site-cc", "mycc"}, "mycc"},
      {"replaced", {"--site-cc", "mycc"}, "mycc"},
      {"replaced without the wrapper", {"--site-cc", "clang"}, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A separate output directory for each row (out0, out1 and so on), so that only_run_dir finds
    // a single run.
    std::string out = "out" + std::to_string(n++);
    auto opts = row.opts;
    opts.insert(opts.end(), {"-o", out});
    auto r = p.capture(opts, {"mycc", "-c", "a.c"}, e2e::tool("tolmarix-build"), {path});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> compilers;
    for (const auto& [cwd, argv] :
         e2e::capture_records(e2e::only_run_dir(p.dir + "/" + out) + "/emit/capture-db.jsonl"))
      compilers.push_back(argv[0]);
    // Comparing whole vectors checks the number of records as well as the name.
    EXPECT_EQ(compilers, row.compiler.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.compiler});
  }
}

}  // namespace

namespace {

TEST(build_driver, captures_the_compiles_of_a_ksh_script_without_an_interpreter_line) {
  small_project p;
  // ksh runs a script that the kernel refuses (no "#!") itself.
  p.t.write("build-b", "gcc -c b.c\n", 0755);
  auto r = p.capture({"-o", "out"}, {"ksh", "-c", "gcc -c a.c && ./build-b"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // a.c is compiled by the ksh command itself and b.c from inside the script, so a missing b.c
  // points at the script's way of starting.
  EXPECT_EQ(p.files_in(p.dir + "/out/compile_commands.json"), (std::set<std::string>{p.dir + "/a.c", p.dir + "/b.c"}));
}

}  // namespace

// Three javac runs of one make build, two into one output directory: each is
// recorded and reaches the database, the argument file is written once (its
// name depends on the compiler only), every class file is built.
TEST(build_driver, records_every_javac_run_of_a_build_and_writes_the_argument_file_once) {
  if (access("/usr/bin/javac", X_OK) != 0 || access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "no javac or make";
  small_project p;
  p.t.write("a/A.java", "class A {}\n");
  p.t.write("b/B.java", "class B {}\n");
  p.t.write("c/C.java", "class C {}\n");
  // Make runs each recipe line in a shell of its own, so the three javac runs are separate
  // processes.
  p.t.write("Makefile",
            "all:\n"
            "\tjavac -d out a/A.java\n"
            "\tjavac -d out b/B.java\n"
            "\tjavac -d other c/C.java\n");
  auto r = p.capture({"-o", "capture"}, {"make"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  for (const char* cls : {"out/A.class", "out/B.class", "other/C.class"})
    EXPECT_TRUE(tsupport::file_exists(p.dir + "/" + cls)) << cls;
  auto records = json_lines(e2e::only_run_dir(p.dir + "/capture") + "/emit/capture-db.jsonl");
  // The order of the records is not checked, but a source recorded twice would show.
  std::multiset<std::string> sources;
  int with_argfile = 0;
  for (const auto& rec : records) {
    sources.insert(rec.at("argv").back().get<std::string>());
    // Adds 1 for a record that has an argfile field. Only the run that wrote the file is expected
    // to carry one, so the sum must be 1.
    with_argfile += rec.contains("argfile");
  }
  EXPECT_EQ(sources, (std::multiset<std::string>{"a/A.java", "b/B.java", "c/C.java"}));
  EXPECT_EQ(with_argfile, 1);
  EXPECT_EQ(p.files_in(p.dir + "/capture/compile_commands.json"),
            (std::set<std::string>{p.dir + "/a/A.java", p.dir + "/b/B.java", p.dir + "/c/C.java"}));
}

// go build starts gcc through Go's own exec (a raw system call, which no
// interposed function sees): the C file of a cgo package is still recorded,
// once, and nothing below gcc is.
TEST(build_driver, records_the_c_compile_of_a_cgo_build) {
  if (access("/usr/bin/go", X_OK) != 0) GTEST_SKIP() << "no go (Debian's golang-go)";
  small_project p;
  p.t.write("go.mod", "module example.com/hello\n\ngo 1.19\n");
  p.t.write("main.go",
            "package main\n\n// int add(int a, int b);\nimport \"C\"\nimport \"fmt\"\n\n"
            "func main() { fmt.Println(C.add(1, 2)) }\n");
  p.t.write("add.c", "int add(int a, int b) { return a + b; }\n");
  const std::string home = p.t.mkdir("home");
  auto r = p.capture({"-o", "capture"}, {"go", "build", "-o", "hello", "."}, e2e::tool("tolmarix-build"),
                     {"HOME=" + home, "GOCACHE=" + home + "/cache", "GOPATH=" + home + "/go", "GOFLAGS=-mod=mod",
                      "CGO_ENABLED=1", "GOTOOLCHAIN=local"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto ran = tsupport::run({p.dir + "/hello"}, e2e::bare_env());
  EXPECT_EQ(ran.out, "3\n");
  int add_compiles = 0;
  for (const auto& rec : json_lines(e2e::only_run_dir(p.dir + "/capture") + "/emit/capture-db.jsonl")) {
    auto argv = rec.at("argv").get<std::vector<std::string>>();
    const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    EXPECT_EQ(name, "gcc") << argv[0];  // never cc1, as, collect2 or ld
    for (const auto& a : argv)
      add_compiles += a == "add.c" || (a.size() > 6 && a.compare(a.size() - 6, 6, "/add.c") == 0);
  }
  EXPECT_EQ(add_compiles, 1);
}
