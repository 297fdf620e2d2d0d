// tolmarix-build as a user meets it: an earlier database of another tool,
// captures running at once into one directory, a directory shared with
// another user, signals, compiles that outlive the build, names that JSON
// cannot hold, and what the console and the disk are left with.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_support.h"

// Runs tolmarix-build as a child process in temporary directories, with real compilers, shells,
// make and ninja as the build, and judges it by its exit status, its standard error and the files
// it leaves. Most tests go through capture, which waits for the driver to end, and then read the
// result back with database or files_of. The signal tests need the pid while the build still runs,
// so they use start_driver and collect the process themselves. Tests that need a second user, new
// groups or a mount skip themselves when not run as root.
extern char** environ;

namespace {

using tsupport::temp_dir;

using e2e::real;
using e2e::driver;
using e2e::contains;
using e2e::files_of;

// Runs the driver to its end in cwd, so relative sources and output names in the tests resolve
// there. The "--" is put in here between options and build command; a test of a command line that
// lacks it, or has it elsewhere, must build its own argument list.
tsupport::proc_result capture(const std::string& cwd, std::vector<std::string> opts,
                              const std::vector<std::string>& cmd) {
  std::vector<std::string> argv = {driver()};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back("--");
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return tsupport::run(argv, e2e::bare_env(), cwd);
}

// parse throws on text that is not JSON, so reading a database through this also fails the test
// when the driver wrote a broken file.
nlohmann::json database(const std::string& path) { return nlohmann::json::parse(tsupport::read_file(path)); }

// ---- the user's data ----

TEST(driver_data, merges_a_cmake_made_database_and_keeps_an_unreadable_one) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("out/compile_commands.json",
          R"([{"directory": "/proj/build", "command": "/usr/bin/cc \"-DX=\\\"1 2\\\"\" '-DY=a b' -o x.o -c /proj/x.c",)"
          R"( "file": "/proj/x.c"}])");
  // The second round meets a database that already holds a.c from the first. The size must still
  // be 2, so a repeated compile replaces its entry and does not add another.
  for (int round = 0; round < 2; ++round) {
    auto r = capture(dir, {"-o", "out"}, {"gcc", "-c", "a.c"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
  }
  auto db = database(dir + "/out/compile_commands.json");
  ASSERT_EQ(db.size(), 2u) << db.dump();
  // The earlier entry has a command string, which must come back split as a shell would split it.
  // After JSON decoding the text holds "-DX=\"1 2\"" and '-DY=a b'; the outer quotes go, the
  // escaped ones and the spaces stay, and two arguments result: -DX="1 2" and -DY=a b.
  EXPECT_EQ(db[0].at("arguments"),
            (std::vector<std::string>{"/usr/bin/cc", "-DX=\"1 2\"", "-DY=a b", "-o", "x.o", "-c", "/proj/x.c"}));
  EXPECT_EQ(db[1].at("file"), dir + "/a.c");

  // Collects the contents of the copies set aside. The part of the name after the dash is the
  // driver's choice, so copies are found by their prefix and compared by content.
  auto unreadable = [&] {
    std::vector<std::string> out;
    for (const auto& [name, content] : e2e::tree_contents(dir + "/out", {}))
      if (name.find("compile_commands.json.unreadable-") == 0) out.push_back(content);
    return out;
  };
  // Cut short, and broken after a good entry: nothing of either is merged.
  const std::string broken[] = {"[{\"directory\": \"/p\", \"file\": ",
                                R"([{"directory": "/p", "arguments": ["cc", "-c", "p.c"], "file": "p.c"}, 5])"};
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    // Removes the copy left by the round before, so that the list of exactly one text below speaks
    // of this round alone.
    for (const auto& [name, content] : e2e::tree_contents(dir + "/out", {}))
      if (name.find("compile_commands.json.unreadable-") == 0) unlink((dir + "/out/" + name).c_str());
    t.write("out/compile_commands.json", text);
    auto r = capture(dir, {"-o", "out"}, {"gcc", "-c", "a.c"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_TRUE(contains(r.err, "cannot be read")) << r.err;
    EXPECT_EQ(unreadable(), std::vector<std::string>{text});
    EXPECT_TRUE(contains(r.err, "compile_commands.json.unreadable-")) << r.err;
    auto db = database(dir + "/out/compile_commands.json");
    // One entry, not two: the second broken text starts with a well-formed entry for p.c, and
    // taking that over would give a database that is half of something unknown.
    ASSERT_EQ(db.size(), 1u) << db.dump();
    EXPECT_EQ(db[0].at("file"), dir + "/a.c");
  }
  // A later run does not touch the kept copy.
  ASSERT_EQ(capture(dir, {"-o", "out"}, {"gcc", "-c", "a.c"}).exit_code(), 0);
  EXPECT_EQ(unreadable().size(), 1u);
}

TEST(driver_data, judges_the_earlier_database_by_the_rules_of_this_capture) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("vendor/v.c", "int v;\n");
  // Three earlier entries, one for each rule. The first names the same source as the new compile,
  // though its directory ends in a slash and its file is relative, so it must be replaced. The
  // second names a file that does not exist. The third names one that does, but under the excluded
  // directory.
  nlohmann::json earlier = nlohmann::json::array({
      {{"directory", dir + "/"}, {"arguments", {"gcc", "-DSTALE", "-c", "a.c"}}, {"file", "a.c"}, {"output", "a.o"}},
      {{"directory", dir}, {"arguments", {"gcc", "-c", "deleted.c"}}, {"file", "deleted.c"}},
      {{"directory", dir}, {"arguments", {"gcc", "-c", "vendor/v.c"}}, {"file", "vendor/v.c"}},
  });
  t.write("out/compile_commands.json", earlier.dump());
  auto r = capture(dir, {"-o", "out", "--exclude", "vendor"}, {"gcc", "-DNEW", "-c", "a.c"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  std::string text = tsupport::read_file(dir + "/out/compile_commands.json");
  EXPECT_FALSE(contains(text, "STALE")) << text;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  // The replaced a.c entry is in neither count: it was superseded, not left out.
  EXPECT_TRUE(
      contains(r.err, "left out of the earlier database: 1 source gone (probes), 1 filtered by --include/--exclude"))
      << r.err;
  EXPECT_EQ(text.back(), '\n');
}

TEST(driver_data, leaves_out_option_probes_and_reads_response_files_and_module_units) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("b.c", "int b;\n");
  t.write("args.rsp", "-c a.c -o a.o\n");
  t.write("m.cppm", "export module m;\nexport int f() { return 1; }\n");
  // Kbuild's cc-option probes, a response file, a module unit, and CMake's
  // try_compile: a source that stays, compiled in a directory that goes.
  std::string build =
      "gcc -Werror -c -x c /dev/null -o /dev/null; echo 'int x;' | gcc -x c -c - -o stdin.o; gcc @args.rsp;"
      " clang++ -std=c++20 -c m.cppm -o m.o;"
      " mkdir TryCompile-1 && cd TryCompile-1 && gcc -c ../b.c && cd .. && rm -r TryCompile-1";
  auto r = capture(dir, {"-o", "out"}, {"sh", "-c", build});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // Five compiles run and two stay. The /dev/null and standard input ones make the count of 2
  // below. The one in TryCompile-1 makes the count of 1, because its directory is gone at the end
  // even though b.c itself is still there.
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), (std::set<std::string>{dir + "/a.c", dir + "/m.cppm"}));
  EXPECT_TRUE(contains(r.err, "left out: 1 directory gone (probes), 2 of /dev/null or standard input (option probes)"))
      << r.err;
  auto db = database(dir + "/out/compile_commands.json");
  for (const auto& e : db) {
    if (e.at("file") == dir + "/a.c") {
      // The entry holds what args.rsp contained in place of @args.rsp, so a reader of the database
      // does not depend on that file.
      EXPECT_EQ(e.at("arguments"), (std::vector<std::string>{"gcc", "-c", "a.c", "-o", "a.o"}));
    }
  }
}

TEST(driver_data, reads_a_response_file_that_ninja_removed_after_the_compile) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("b.c", "int b;\n");
  // For this edge $out.rsp is b.o.rsp, and its content expands to -DVIA_RSP -c b.c -o b.o. Ninja
  // writes the file before the command and deletes it after a successful one, so the arguments can
  // be had only while the compile is under way.
  t.write("build.ninja",
          "rule cc\n  command = gcc @$out.rsp\n  rspfile = $out.rsp\n  rspfile_content = -DVIA_RSP -c $in -o $out\n"
          "build b.o: cc b.c\n");
  auto r = capture(dir, {"-o", "out"}, {"ninja"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // A precondition of the test: with the file still on disk, the checks below would pass even for
  // a driver that reads response files after the build.
  ASSERT_FALSE(tsupport::file_exists(dir + "/b.o.rsp")) << "ninja keeps its response files here";
  auto db = database(dir + "/out/compile_commands.json");
  ASSERT_EQ(db.size(), 1u) << db.dump();
  EXPECT_EQ(db[0].at("file"), dir + "/b.c");
  EXPECT_EQ(db[0].at("arguments"), (std::vector<std::string>{"gcc", "-DVIA_RSP", "-c", "b.c", "-o", "b.o"}));
}

TEST(driver_data, keeps_every_entry_of_captures_that_write_one_directory_at_once) {
  temp_dir t;
  std::string dir = real(t.path());
  std::string script;
  for (int p = 0; p < 4; ++p) {
    for (int f = 0; f < 10; ++f) t.write(tsupport::cat("p", p, "/f", f, ".c"), tsupport::cat("int f", f, ";\n"));
    // Each capture compiles in a directory of its own, so the 4 times 10 sources have 40 different
    // paths. A capture that overwrote the result of another instead of merging with it would leave
    // fewer, 30 if one set of ten were lost.
    script += driver() + " -q -o \"$1\" -- sh -c 'cd p" + std::to_string(p) + " && gcc -c *.c' & ";
  }
  // The shell's wait without operands returns 0 whatever the background jobs returned, so the
  // count of files is the check that tells whether a capture went wrong.
  script += "wait";
  // The outcome depends on timing, hence several rounds. Each has a fresh output directory, so the
  // captures also compete to create it.
  for (int round = 0; round < 5; ++round) {
    std::string out = dir + "/out" + std::to_string(round);
    auto r = tsupport::run({"sh", "-c", script, "sh", out}, e2e::bare_env(), dir);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(files_of(out + "/compile_commands.json").size(), 40u) << "round " << round << "\n" << r.err;
  }
}

// ---- a directory shared with another user ----

// Runs a shell command as the unprivileged user nobody.
std::string as_nobody(const std::string& command) {
  // The command is wrapped in single quotes and must contain none itself. The result is shell text
  // for sh -c, not an argument list. Changing the user ids needs root, so callers skip the test
  // without it.
  return "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
}

TEST(driver_shared_dir, refuses_a_directory_others_can_rename_in) {
  temp_dir t;
  std::string dir = real(t.path());
  t.mkdir("open", 0777);
  // The umask can take write bits from the mode given to mkdir; chmod sets the mode exactly.
  chmod((dir + "/open").c_str(), 0777);
  t.mkdir("open/mine", 0755);
  // The writable directory itself, a directory in it that exists, and one still to be made.
  // open/mine has mode 0755, but whoever can write open can rename mine away and put another
  // directory in its place, so its own mode does not help.
  for (const std::string out : {"open", "open/mine", "open/new"}) {
    SCOPED_TRACE(out);
    auto r = capture(dir, {"-o", out}, {"touch", "ran"});
    EXPECT_EQ(r.exit_code(), 125);
    EXPECT_TRUE(contains(r.err, "without the sticky bit")) << r.err;
    EXPECT_FALSE(tsupport::file_exists(dir + "/ran")) << "the build ran";
    EXPECT_FALSE(tsupport::file_exists(dir + "/" + out + "/.tolmarix"));
  }
}

// A group made for a test, with the given members, removed at the end.
struct test_group {
  std::string name;
  gid_t gid = 0;
  explicit test_group(const std::string& members) {
    // The pid keeps test processes that run side by side apart, and the counter keeps groups
    // within one process apart.
    name = "tb" + std::to_string(getpid()) + "-" + std::to_string(counter()++);
    std::vector<std::string> add = {"groupadd", name};
    if (!members.empty()) add.insert(add.end(), {"-U", members});
    EXPECT_EQ(tsupport::run(add, e2e::bare_env()).exit_code(), 0);
    std::string line = tsupport::run({"getent", "group", name}, e2e::bare_env()).out;
    // getent prints a line such as tb812-0:x:1001:daemon. The inner find gives the first colon and
    // the outer one the second; stoul then reads 1001 and stops at the third.
    std::size_t at = line.find(':', line.find(':') + 1);
    gid = static_cast<gid_t>(std::stoul(line.substr(at + 1)));
  }
  ~test_group() { tsupport::run({"groupdel", name}, e2e::bare_env()); }
  // The destructor deletes the group by its name, so a copy would delete it while the other object
  // still uses it, and then a second time.
  test_group(const test_group&) = delete;
  test_group& operator=(const test_group&) = delete;
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// The kernel's form of an access ACL: owner rwx, one named entry, owning group
// r-x, mask rwx, others r-x.
bool set_acl(const std::string& dir, std::uint16_t tag, std::uint32_t id, std::uint16_t perm) {
  // The id field of the entries that name no particular user or group.
  const std::uint32_t none = 0xffffffff;
  std::vector<std::pair<std::uint16_t, std::pair<std::uint16_t, std::uint32_t>>> entries = {
      {0x01, {7, none}}, {tag, {perm, id}}, {0x04, {5, none}}, {0x10, {7, none}}, {0x20, {5, none}}};
  // Pairs compare by their first member, which is the tag. A named entry with tag 0x02 therefore
  // lands second, and one with tag 0x08 lands third, after 0x04.
  std::sort(entries.begin(), entries.end());  // the kernel wants them in the order of their tags
  // The length is given because the header contains zero bytes, at the first of which a plain
  // string constructor would stop.
  std::string raw = std::string("\x02\0\0\0", 4);
  // The fields are appended one at a time because the nested pair has padding in memory. An entry
  // takes 2 + 2 + 4 = 8 bytes, so with the header the value is 4 + 5 * 8 = 44 bytes long.
  for (const auto& [t, e] : entries) {
    raw.append(reinterpret_cast<const char*>(&t), 2);
    raw.append(reinterpret_cast<const char*>(&e.first), 2);
    raw.append(reinterpret_cast<const char*>(&e.second), 4);
  }
  return setxattr(dir.c_str(), "system.posix_acl_access", raw.data(), raw.size(), 0) == 0;
}

TEST(driver_shared_dir, refuses_a_directory_that_an_acl_or_a_group_with_other_members_lets_write) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make groups and act as another user";
  temp_dir t;
  std::string dir = real(t.path());
  // Later in this test the driver runs as uid 65534, which has to be able to pass through this
  // directory to reach the output.
  chmod(dir.c_str(), 0755);
  test_group shared("daemon"), own("");

  // An ACL entry that lets another user or group write: as refused as mode o+w.
  struct acl_row {
    std::uint16_t tag;
    std::uint32_t id;
    std::uint16_t perm;
    bool refused;
  };
  // The last row has an entry for another user too, but with 5, which has no write bit. It must be
  // accepted, so the refusal hangs on the permission and not on the mere presence of an ACL.
  const acl_row acls[] = {{0x02, 65534, 7, true}, {0x08, shared.gid, 7, true}, {0x02, 65534, 5, false}};
  int n = 0;
  for (const auto& a : acls) {
    std::string name = "acl" + std::to_string(n++);
    SCOPED_TRACE(name);
    t.mkdir(name, 0755);
    if (!set_acl(dir + "/" + name, a.tag, a.id, a.perm)) GTEST_SKIP() << "no ACLs on this file system";
    // The output is a directory still to be made inside the one with the ACL, so the driver has to
    // look at the parent to notice it.
    auto r = capture(dir, {"-o", name + "/out"}, {"true"});
    EXPECT_EQ(r.exit_code(), a.refused ? 125 : 0) << r.err;
    EXPECT_EQ(contains(r.err, "through its ACL"), a.refused) << r.err;
    EXPECT_EQ(tsupport::file_exists(dir + "/" + name + "/out/.tolmarix"), !a.refused);
  }

  // Group-writable, the group being the user's own: refused once it has another member.
  for (const test_group* g : {&shared, &own}) {
    SCOPED_TRACE(g->name);
    std::string out = t.mkdir("g-" + g->name, 0775);
    chmod(out.c_str(), 0775);
    // The directory belongs to the user the driver runs as, and its group is that process's own.
    // The two cases then differ just in the group's member list: daemon in shared, nobody in own.
    ASSERT_EQ(chown(out.c_str(), 65534, g->gid), 0);
    // as_nobody fixes the group id at 65534, so this call spells out setpriv with the group under
    // test.
    auto r = tsupport::run({"setpriv", "--reuid=65534", "--regid=" + std::to_string(g->gid), "--clear-groups", driver(),
                            "-o", out, "--", "true"},
                           e2e::bare_env(), dir);
    bool refused = g == &shared;
    EXPECT_EQ(r.exit_code(), refused ? 125 : 0) << r.err;
    EXPECT_EQ(contains(r.err, "which has other members"), refused) << r.err;
  }
}

TEST(driver_shared_dir, names_the_directory_that_makes_the_output_unsafe) {
  temp_dir t;
  std::string dir = real(t.path());
  t.mkdir("open", 0777);
  chmod((dir + "/open").c_str(), 0777);
  // The writable directory is the output itself, its parent, or further up, and each distance has
  // a wording of its own. The messages give full paths although -o was relative.
  struct row {
    std::string out, says;
  } rows[] = {
      {"open", dir + "/open: it is writable by all users"},
      {"open/new", dir + "/open/new: its parent directory " + dir + "/open is writable by all users"},
      {"open/new/deeper", dir + "/open/new/deeper: " + dir + "/open, a directory above it, is writable by all users"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    auto refused = capture(dir, {"-o", r.out}, {"true"});
    EXPECT_EQ(refused.exit_code(), 125);
    EXPECT_TRUE(contains(refused.err, "refusing the output directory " + r.says)) << refused.err;
  }
}

TEST(driver_shared_dir, writes_nothing_another_user_planted_and_merges_nothing_of_theirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  temp_dir t;
  std::string dir = real(t.path());
  chmod(dir.c_str(), 0755);
  t.write("a.c", "int a;\n");
  std::string victim = t.write("victim", "untouched\n");
  // With the sticky bit other users can still create files here, but cannot rename or delete what
  // they do not own. The driver accepts such a directory and must then look at who owns what it
  // finds in it.
  std::string shared = t.mkdir("shared", 01777);
  chmod(shared.c_str(), 01777);
  // Before the capture: a database with a foreign entry. During it: the
  // temporary name of the old driver (its pid is the build's parent's), and
  // a swap of .tolmarix.
  t.write("foreign.json",
          R"([{"directory": "/", "arguments": ["cc", "-fplugin=/tmp/evil.so", "-c", "x.c"], "file": "/x.c"}])");
  // cp runs as the other user so that the database belongs to them. Its owner is what the driver
  // has to go by, since the text itself is well formed.
  ASSERT_EQ(tsupport::run({"sh", "-c", as_nobody("cp " + dir + "/foreign.json " + shared + "/compile_commands.json")},
                          e2e::bare_env())
                .exit_code(),
            0);
  // PPID is read in the build's own shell, where it is the driver's pid; inside the quoted command
  // it would be the pid of that shell. D is exported so that the inner shell can expand it. The
  // steps are joined with semicolons, so the later ones are tried even after the sticky bit has
  // stopped the mv.
  std::string attack =
      "export D=$PPID; " + as_nobody("ln -s " + victim + " " + shared + "/compile_commands.json.tmp.$D; " + "mv " +
                                     shared + "/.tolmarix " + shared + "/.gone; " + "mkdir -p " + shared +
                                     "/.tolmarix; ln -s " + victim + " " + shared + "/.tolmarix/build.log; true");
  auto r = capture(dir, {"-o", shared}, {"sh", "-c", attack + "; gcc -c a.c"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(contains(r.err, "owned by another user")) << r.err;
  EXPECT_EQ(tsupport::read_file(victim), "untouched\n");
  EXPECT_EQ(files_of(shared + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  EXPECT_FALSE(contains(tsupport::read_file(shared + "/compile_commands.json"), "evil"));
  EXPECT_FALSE(tsupport::file_exists(shared + "/.gone")) << "another user renamed our directory";
  EXPECT_EQ(e2e::run_dirs(shared).size(), 1u);

  // Planted before the driver creates it, .tolmarix is not ours: refused.
  std::string other = t.mkdir("other", 01777);
  chmod(other.c_str(), 01777);
  // The driver runs as root here and could write into this directory whatever its mode. The
  // refusal must therefore come from the check of the owner and not from a failed write.
  ASSERT_EQ(
      tsupport::run({"sh", "-c", as_nobody("mkdir -m 0700 " + other + "/.tolmarix")}, e2e::bare_env()).exit_code(), 0);
  auto refused = capture(dir, {"-o", other}, {"touch", "ran"});
  EXPECT_EQ(refused.exit_code(), 125) << refused.err;
  EXPECT_FALSE(tsupport::file_exists(dir + "/ran"));
}

// ---- signals and processes that outlive the build ----

struct started {
  pid_t pid;
  std::string err_file;
};

// Starts the driver without waiting for it. The shell is there to change directory and then
// replaces itself with exec, so the pid returned is the driver's own and a signal sent to it
// reaches the driver directly. cwd goes into the shell text unquoted and must hold no spaces or
// special characters. The caller has to collect the process with waitpid.
started start_driver(const std::string& cwd, const std::vector<std::string>& args) {
  started s{0, cwd + "/driver.err"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Standard error goes to a file, so nothing has to read it while the driver runs, and the tests
  // can look at it after the end.
  posix_spawn_file_actions_addopen(&fa, 2, s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string here = "cd " + cwd + " && exec \"$@\"";
  std::vector<std::string> all = {"/bin/sh", "-c", here, "sh", driver()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, and further down into those of env. Both vectors
  // must stay unchanged until posix_spawn has returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = e2e::bare_env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// pgrep leaves itself out, and nothing else of the test names the marker.
bool process_with_argument(const std::string& marker) {
  // With -f the marker is matched against whole command lines, not just program names. pgrep exits
  // with 0 if something matched; the "--" keeps a marker from being read as an option.
  return tsupport::run({"pgrep", "-f", "--", marker}, e2e::bare_env()).exit_code() == 0;
}

TEST(driver_signals, pass_int_term_and_hup_to_the_whole_build_and_write_what_was_done) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  // The statuses follow the shell's rule of 128 plus the signal number: 128 + 2 = 130, 128 + 15 =
  // 143, 128 + 1 = 129.
  struct row {
    int sig;
    int status;
  } rows[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& row : rows) {
    SCOPED_TRACE(strsignal(row.sig));
    std::string marker = "4242.5" + std::to_string(row.sig);  // a sleep that only this build runs
    // The marker stands in the Makefile and not on the driver's command line, so a match means the
    // recipes have started. In slow2 the "; true" keeps the shell from replacing itself with
    // sleep, which gives a process one level deeper that the signal must reach too.
    t.write("Makefile", "all: a.o slow1 slow2\na.o: a.c\n\tgcc -c a.c\nslow1:\n\tsleep " + marker +
                            "\nslow2:\n\tsh -c 'sleep " + marker + "; true'\n");
    // Without this, make would find a.o up to date from the round before and compile nothing, and
    // the wait below would take the old file for a new one.
    unlink((dir + "/a.o").c_str());
    std::string out = "out" + std::to_string(row.sig);
    started d = start_driver(dir, {"-o", out, "--", "make", "-j3"});
    // Waits up to 400 * 50 ms = 20 seconds until one compile is done and a sleep is running, so
    // the signal arrives in the middle of a build that already has something to record.
    for (int i = 0; i < 400 && !(tsupport::file_exists(dir + "/a.o") && process_with_argument(marker)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    // The signal goes to the driver alone, not to a process group as from a terminal, so the build
    // can end early only if the driver passes it on. The sleeps last over an hour and cannot end
    // by themselves within the bound below.
    kill(d.pid, row.sig);
    int status = 0;
    ASSERT_EQ(waitpid(d.pid, &status, 0), d.pid);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(8));
    // The driver must exit with a status and not die of the signal itself, since it still has a
    // database to write.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.status) << tsupport::read_file(d.err_file);
    EXPECT_FALSE(process_with_argument(marker)) << "a build process is left";
    EXPECT_EQ(files_of(dir + "/" + out + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
    EXPECT_TRUE(contains(tsupport::read_file(d.err_file), "interrupted")) << tsupport::read_file(d.err_file);
  }
}

TEST(driver_signals, end_at_once_on_a_second_signal_to_a_build_that_ignores_the_first) {
  temp_dir t;
  std::string dir = real(t.path());
  std::string marker = "4243.25";
  // An ignored signal stays ignored across exec, so the sleep started by this shell is as deaf to
  // SIGINT as the shell is.
  started d = start_driver(dir, {"-o", "out", "--", "sh", "-c", "trap '' INT; sleep " + marker + "; true"});
  for (int i = 0; i < 400 && !process_with_argument(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(d.pid, SIGINT);
  // Gives the driver time to act on the first signal. Sent right after it, the second could merge
  // with one still pending and count as one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(process_with_argument(marker)) << "the build ignores SIGINT";
  kill(d.pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(d.pid, &status, 0), d.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(process_with_argument(marker)) << "a build process is left";
  EXPECT_TRUE(contains(tsupport::read_file(d.err_file), "second SIGINT")) << tsupport::read_file(d.err_file);
}

TEST(driver_signals, reports_a_compile_that_finishes_after_the_build) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("late.c", "int late;\n");
  // The wait ends when the last process does: a long bound costs nothing.
  auto r = capture(dir, {"-o", "out", "--late-wait", "30"},
                   {"sh", "-c", "setsid sh -c 'sleep 1; gcc -c late.c' </dev/null >/dev/null 2>&1 & gcc -c a.c"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(contains(r.err, "1 compile started after the build's top process ended; all of them are in the database"))
      << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), (std::set<std::string>{dir + "/a.c", dir + "/late.c"}));
}

// ---- names JSON cannot hold ----

TEST(driver_names, leaves_out_a_source_whose_name_is_not_utf8_and_keeps_its_bytes) {
  temp_dir t;
  std::string dir = real(t.path());
  const std::string bad = "caf\xe9.c";  // Latin-1
  t.write(bad, "int cafe;\n");
  t.write("b.c", "int b;\n");
  // The shell gets the name as $1, so its bytes reach gcc untouched and need no quoting in the
  // script.
  auto r = capture(dir, {"-o", "out"}, {"sh", "-c", "gcc -c b.c && gcc -c \"$1\"", "sh", bad});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // The message shows the byte as the four characters \xe9, so the console output stays readable
  // text.
  EXPECT_TRUE(contains(r.err, "not UTF-8: " + dir + "/caf\\xe9.c")) << r.err;
  EXPECT_TRUE(contains(r.err, "1 not UTF-8")) << r.err;
  // Valid JSON throughout, with the other source.
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/b.c"});
  auto records = tsupport::read_lines(e2e::only_run_dir(dir + "/out") + "/emit/capture-db.jsonl");
  ASSERT_EQ(records.size(), 2u);
  // The compiles are joined with &&, so the second record is the one with the odd name. Its
  // arguments are gcc, -c and the name, hence index 2 below.
  auto rec = nlohmann::json::parse(records[1]);
  std::vector<std::string> hex = rec.at("argv_hex");
  ASSERT_EQ(hex.size(), 3u);
  std::string bytes;
  // Two digits give one byte: 636166e92e63 becomes the six bytes of caf\xe9.c. The bound i + 1
  // keeps substr from taking a lone last digit as a byte.
  for (std::size_t i = 0; i + 1 < hex[2].size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex[2].substr(i, 2), nullptr, 16));
  EXPECT_EQ(bytes, bad);
}

TEST(driver_names, says_when_a_command_line_and_not_the_name_is_not_utf8) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("d.c", "int d;\n");
  // The name of the source is plain ASCII here and the odd byte is in a macro. The entry cannot be
  // written either way, but the message has to point at the right part.
  auto r = capture(dir, {"-o", "out"}, {"sh", "-c", "gcc -c d.c \"$1\"", "sh", "-DNAME=caf\xe9"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(contains(r.err, "its command line is not UTF-8: " + dir + "/d.c")) << r.err;
  EXPECT_FALSE(contains(r.err, "its name is not UTF-8")) << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{});
}

// ---- console and disk ----

// The driver's own first process is no compile, whatever the patterns say;
// the build command is, when it is one.
TEST(driver_top, records_a_build_command_that_is_a_compile_and_nothing_of_its_own) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  for (const char* site : {"*", "gcc"}) {
    SCOPED_TRACE(site);
    auto r = capture(dir, {"--replace", "--site-cc", site}, {"gcc", "-c", "a.c", "-o", "a.o"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // No -o is given, so the database is looked for in the working directory itself.
    EXPECT_EQ(files_of(dir + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"}) << r.err;
  }
}

// The default patterns take compilers and the wrappers, and none of the
// tools that share a compiler's name: every name of a /usr/bin with gcc, g++,
// clang, clang-tools and binutils installed (recorded), and a few names of
// other machines.
TEST(driver_site_list, matches_compiler_names_and_none_of_the_tools_named_like_them) {
  temp_dir t;
  std::string dir = real(t.path());
  // The build prints the patterns the driver passes to it in the environment, so the test judges
  // the list in use and not a copy of it. printf adds no newline that would stick to the last
  // pattern.
  auto r = capture(dir, {}, {"sh", "-c", "printf %s \"$TOLMARIX_SITE_CC\" > site.txt"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  std::vector<std::string> patterns;
  std::string list = tsupport::read_file(dir + "/site.txt");
  // Splits at semicolons: "cc;gcc;;clang" gives cc, gcc and clang, the empty piece being skipped.
  // At the last piece j becomes the list's size, so i ends up past it and the loop stops.
  for (std::size_t i = 0, j; i <= list.size(); i = j + 1) {
    j = list.find(';', i);
    if (j == std::string::npos) j = list.size();
    if (j > i) patterns.push_back(list.substr(i, j - i));
  }
  // The whole expectation: a name in this set must match, and a name from the recorded list or
  // other_tools that is not in it must not.
  const std::set<std::string> compilers = {
      // of the recorded /usr/bin
      "c++", "c89", "c89-gcc", "c99", "c99-gcc", "cc", "ccache", "clang", "clang++", "clang++-14", "clang-14", "g++",
      "g++-12", "gcc", "gcc-12", "javac", "x86_64-linux-gnu-g++", "x86_64-linux-gnu-g++-12", "x86_64-linux-gnu-gcc",
      "x86_64-linux-gnu-gcc-12",
      // of other machines
      "gcc-9", "gcc-4.9", "g++-13", "clang-7", "clang-19", "clang++-17", "aarch64-linux-gnu-gcc-13",
      "arm-none-eabi-gcc", "arm-linux-gnueabihf-g++-4.9", "aarch64-linux-android21-clang",
      "aarch64-linux-android21-clang++", "sccache", "distcc", "icecc"};
  const std::vector<std::string> other_tools = {"gcc-ar-13",
                                                "gcc-nm-9",
                                                "clang-tidy-17",
                                                "clang-format-19",
                                                "clangd-17",
                                                "gcc-x86_64-has-stack-protector.sh",
                                                "aarch64-linux-gnu-gcc-ar-13",
                                                "clang-cpp-17"};
  std::vector<std::string> names = tsupport::read_lines(e2e::e2e_source_dir() + "/fixtures/usr-bin-names.txt");
  // Guards against a fixture that is missing or cut short, with which the loop below would pass
  // having checked very little.
  ASSERT_GT(names.size(), 1000u);
  names.insert(names.end(), other_tools.begin(), other_tools.end());
  for (const auto& c : compilers)
    if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  for (const auto& name : names) EXPECT_EQ(compilers.count(name) == 1, e2e::is_site_compiler(name, patterns)) << name;
}

// A build that removes the capture's files (a git clean of an output
// directory inside the tree) runs as it would bare; the driver says so and
// writes what was recorded before.
TEST(driver_lost_files, a_build_that_cleans_away_the_output_directory_succeeds_and_keeps_what_was_recorded) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("b.c", "int b;\n");
  // The sources are committed because git clean removes what is untracked, and with -x ignored
  // files too. That takes the output directory and b.o, but leaves a.c for the compile that
  // follows.
  for (const std::vector<std::string>& git :
       {std::vector<std::string>{"git", "init", "-q", "."},
        {"git", "add", "a.c", "b.c"},
        {"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qm", "init"}})
    ASSERT_EQ(tsupport::run(git, e2e::bare_env(), dir).exit_code(), 0);
  // The order is the point: b.c is compiled before the cleaning and must be in the database, while
  // a.c comes after it, when there is nothing left to record into, and must still compile.
  auto r = capture(dir, {"-o", "out"}, {"sh", "-c", "gcc -c b.c -o b.o && git clean -xdfq && gcc -c a.c -o a.o"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(tsupport::file_exists(dir + "/a.o"));
  EXPECT_TRUE(contains(r.err, "was removed while the build ran")) << r.err;
  EXPECT_FALSE(contains(r.err, "Aborted")) << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/b.c"});
}

// A umask that takes the write bits away must not make the build log look
// like the log of a capture that has ended: every compile is still recorded.
TEST(driver_lost_files, a_umask_without_write_permission_loses_no_compile) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("b.c", "int b;\n");
  // The umask passes through exec to the driver and on to the build. The driver's path comes after
  // the script, so it is $0 there.
  auto r = tsupport::run(
      {"sh", "-c", "umask 0222 && exec \"$0\" -o out -- sh -c 'gcc -c a.c -o a.o && gcc -c b.c -o b.o'", driver()},
      e2e::bare_env(), dir);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), (std::set<std::string>{dir + "/a.c", dir + "/b.c"})) << r.err;
}

// Waits for a file the server below writes when it has done a request.
bool appears(const std::string& path) {
  // Up to 1200 * 50 ms = 60 seconds. The file is looked for once more after the loop, so one that
  // shows up during the last sleep still counts.
  for (int i = 0; i < 1200 && !tsupport::file_exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return tsupport::file_exists(path);
}

// A build server started during a capture outlives it: the driver says what
// that means, never prunes the run directory under it, and what the server
// runs after the capture runs as without it, even once the run directory is
// gone.
TEST(driver_survivors, a_server_that_outlives_its_capture_leaves_no_trace_of_it) {
  // With the log's lines and without (a call that writes none learns it too).
  for (const std::vector<std::string>& log_opts : {std::vector<std::string>{}, {"--quiet-log"}}) {
    SCOPED_TRACE(testing::PrintToString(log_opts));
    temp_dir t;
    std::string dir = real(t.path());
    t.write("a.c", "int a;\n");
    // The server takes a request by deleting req, and touches doneN at the end whether or not the
    // compile worked; envN.txt exists only if it did, so the test looks for both. The loop also
    // ends when server.sh is gone, so a test that stops early does not leave the server running
    // once its directory is removed.
    t.write("server.sh",
            "n=0\n"
            "while [ ! -e stop ] && [ -e server.sh ]; do\n"
            "  if [ -e req ]; then rm -f req; n=$((n+1)); gcc -c a.c -o a.o && env > env$n.txt; touch done$n; fi\n"
            "  sleep 0.05\n"
            "done\n");
    // The server does not end by itself, so the driver waits out the whole of this time; hence a
    // short one.
    std::vector<std::string> opts = {"-o", "out", "--late-wait", "0.2"};
    opts.insert(opts.end(), log_opts.begin(), log_opts.end());
    // The server's streams lead to files, so it does not hold the driver's output open, and what
    // it or its children complain about can be checked at the end.
    auto first = capture(dir, opts, {"sh", "-c", "sh server.sh </dev/null >server.out 2>server.err &"});
    ASSERT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_TRUE(contains(first.err, "still running after the wait")) << first.err;
    EXPECT_TRUE(contains(first.err, "The capture has ended for them")) << first.err;
    std::string run = e2e::only_run_dir(dir + "/out");
    const std::string log = tsupport::read_file(run + "/build.log");

    // A later capture keeps only its own run, but not at the server's expense.
    auto second = capture(dir, {"-o", "out", "--keep-runs", "1"}, {"true"});
    ASSERT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_TRUE(tsupport::file_exists(run + "/build.log"));

    t.write("req", "");
    ASSERT_TRUE(appears(dir + "/done1"));
    EXPECT_TRUE(tsupport::file_exists(dir + "/env1.txt"));
    // env shows what a program started by the server now gets. The server itself was started under
    // the capture, so the variables must be gone from what it hands on. rfind with position 0 is a
    // test for a prefix.
    for (const std::string& e : tsupport::read_lines(dir + "/env1.txt")) {
      EXPECT_NE(0u, e.rfind("LD_PRELOAD=", 0)) << e;
      EXPECT_NE(0u, e.rfind("TOLMARIX_", 0)) << e;
    }
    // The log and the list of compiles are as they were when the capture ended, although the
    // server has compiled a.c since.
    EXPECT_EQ(log, tsupport::read_file(run + "/build.log"));
    EXPECT_EQ("", tsupport::read_file(run + "/emit/capture-db.jsonl"));

    // Now the run directory goes as well, and the server has to compile without it and without a
    // word on its standard error.
    ASSERT_EQ(tsupport::run({"rm", "-rf", run}, e2e::bare_env(), dir).exit_code(), 0);
    t.write("req", "");
    ASSERT_TRUE(appears(dir + "/done2"));
    EXPECT_TRUE(tsupport::file_exists(dir + "/env2.txt"));  // the compile succeeded
    t.write("stop", "");
    EXPECT_EQ("", tsupport::read_file(dir + "/server.err"));
  }
}

TEST(driver_console, quiet_keeps_one_line_and_old_runs_go_and_a_failed_start_leaves_nothing) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  auto quiet = capture(dir, {"-q", "-o", "out"}, {"gcc", "-c", "a.c"});
  ASSERT_EQ(quiet.exit_code(), 0) << quiet.err;
  EXPECT_EQ(tsupport::lines_of(quiet.err).size(), 1u) << quiet.err;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(capture(dir, {"-q", "-o", "out"}, {"true"}).exit_code(), 0);
  // Eight captures have run by now, and five run directories are kept by default.
  EXPECT_EQ(e2e::run_dirs(dir + "/out").size(), 5u);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(capture(dir, {"-q", "-o", "out", "--keep-runs", "0"}, {"true"}).exit_code(), 0);
  // With 0 nothing is pruned: the five from before and the two new ones make seven.
  EXPECT_EQ(e2e::run_dirs(dir + "/out").size(), 7u);

  auto missing = capture(dir, {"-o", "fresh"}, {"no-such-build-command-here"});
  // 127 is what a shell gives for a command that is not found. The output directory must not be
  // left behind for a build that did not start.
  EXPECT_EQ(missing.exit_code(), 127);
  EXPECT_FALSE(tsupport::file_exists(dir + "/fresh"));

  auto no_dashes = tsupport::run({driver(), "-o", "x", "make", "all"}, e2e::bare_env(), dir);
  EXPECT_EQ(no_dashes.exit_code(), 125);
  EXPECT_TRUE(contains(no_dashes.err, "the build command must follow \"--\"")) << no_dashes.err;
}

TEST(driver_console, names_what_is_wrong_with_a_command_line_and_starts_nothing) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("afile", "x\n");
  t.write("not-executable", "#!/bin/sh\ntouch ran\n", 0644);
  t.mkdir("subdir");
  using v = std::vector<std::string>;
  // The build would create a file named ran, so its absence shows that nothing was started.
  const v build = {"--", "touch", "ran"};
  auto with_build = [&](v args) {
    args.insert(args.end(), build.begin(), build.end());
    return args;
  };
  // Statuses follow the usual convention of programs that run another: 125 when the driver itself
  // refuses, 126 when the command exists but cannot be run.
  struct row {
    v args;
    int status;
    std::string says;
  } rows[] = {
      {{"--no-such-option"}, 125, "unknown option --no-such-option"},
      {{"--ouput", "x"}, 125, "unknown option --ouput (did you mean --output?)"},
      {with_build({"--ouput", "x"}), 125, "unknown option --ouput (did you mean --output?)"},
      {with_build({"-output"}), 125, "unknown option -output (did you mean --output?)"},
      {with_build({"-oout"}), 125, "-o takes its value as the next argument: -o out"},
      {with_build({"--output"}), 125, "--output needs a value"},
      {with_build({"-o", "out", "--output", "out2"}), 125, "--output is given more than once"},
      {with_build({"--all=3"}), 125, "--all takes no value"},
      {with_build({"--include", "a", "b"}), 125, "unexpected argument \"b\" before \"--\""},
      {with_build({"--late-wait", "9999"}), 125, "--late-wait takes a number of seconds from 0 to 3600, not \"9999\""},
      {with_build({"--keep-runs", "-1"}), 125, "--keep-runs takes a whole number of runs"},
      {with_build({"--from", "out"}), 125, "--from writes the database of an earlier capture and runs no build"},
      {{"--from", "run-1", "run-2"}, 125, "unexpected argument \"run-2\" (--from takes one run directory)"},
      {with_build({"-o", "afile"}), 125, "the output afile is a file, not a directory"},
      {{"-o", "out", "--", dir + "/subdir"}, 126, "cannot run " + dir + "/subdir: Is a directory"},
      {{"-o", "out", "--", "./not-executable"}, 126, "cannot run ./not-executable: Permission denied"},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    v argv = {driver()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto got = tsupport::run(argv, e2e::bare_env(), dir);
    EXPECT_EQ(got.exit_code(), r.status);
    EXPECT_TRUE(contains(got.err, r.says)) << got.err;
    EXPECT_EQ(tsupport::lines_of(got.err).size(), 1u) << got.err;
    // Names that a misread command line could create. For example, -output taken as -o with the
    // value utput would make a directory utput.
    for (const char* made : {"ran", "out", "x", "utput", ".tolmarix"})
      EXPECT_FALSE(tsupport::file_exists(dir + "/" + made)) << made;
  }
}

TEST(driver_console, takes_a_json_output_as_the_database_and_says_what_the_filters_left_out) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  auto r = capture(dir, {"-q", "--output", "compile_commands.json"}, {"gcc", "-c", "a.c"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(files_of(dir + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  // The whole of standard error is compared, so an extra line under -q fails the test too.
  EXPECT_EQ(r.err, "tolmarix-build: build exited with status 0, 1 compile command; " + dir +
                       "/compile_commands.json (1 entry)\n");
  EXPECT_EQ(tsupport::read_file(dir + "/compile_commands.json").back(), '\n');
  EXPECT_FALSE(tsupport::file_exists(e2e::only_run_dir(dir) + "/build.log.lost")) << "an empty file is left";

  // The directory sub does not exist yet, and neither does srcx. A filter on a missing directory
  // gives a warning and leaves a.c out, but the capture still succeeds and writes an empty array.
  auto filtered = capture(dir, {"-q", "-o", "sub/db.json", "--include", "srcx"}, {"gcc", "-c", "a.c"});
  ASSERT_EQ(filtered.exit_code(), 0) << filtered.err;
  EXPECT_TRUE(contains(filtered.err, "warning: --include srcx: no such directory")) << filtered.err;
  EXPECT_TRUE(contains(filtered.err, "0 compile commands, 1 left out by --include/--exclude; " + dir + "/sub/db.json"))
      << filtered.err;
  EXPECT_EQ(database(dir + "/sub/db.json"), nlohmann::json::array());

  // The directory given holds runs but is not one itself, so the driver refuses it and names the
  // run that was probably meant.
  auto hint = tsupport::run({driver(), "--from", "."}, e2e::bare_env(), dir);
  EXPECT_EQ(hint.exit_code(), 125);
  EXPECT_TRUE(contains(hint.err, "the newest is ./.tolmarix/run-")) << hint.err;
  auto again = tsupport::run({driver(), "-q", "--from", e2e::only_run_dir(dir), "-o", "again"}, e2e::bare_env(), dir);
  ASSERT_EQ(again.exit_code(), 0) << again.err;
  EXPECT_EQ(again.err.rfind("tolmarix-build: from " + e2e::only_run_dir(dir) + ", 1 compile command;", 0), 0u)
      << again.err;
}

TEST(driver_console, says_which_signal_ended_the_build_and_shows_plain_defaults_in_help) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  // As Ctrl-C on a terminal does: the signal reaches the build, not the driver.
  auto r = capture(dir, {"-o", "out"}, {"sh", "-c", "gcc -c a.c && kill -INT $$"});
  EXPECT_EQ(r.exit_code(), 130) << r.err;
  EXPECT_TRUE(
      contains(r.err, "build ended by SIGINT (status 130); the database holds what was compiled before it stopped"))
      << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});

  auto help = tsupport::run({driver(), "--help"}, e2e::bare_env());
  EXPECT_EQ(help.exit_code(), 0);
  for (const char* shown : {"--late-wait SECONDS", "(default: 3)", "-o,--output DIR", "--keep-runs N"})
    EXPECT_TRUE(contains(help.out, shown)) << shown << "\n" << help.out;
  for (const char* raw : {"TEXT", "FLOAT", "#TEMPLATE", "[0 - 3600]"})
    EXPECT_FALSE(contains(help.out, raw)) << raw << "\n" << help.out;
  EXPECT_EQ(help.out.back(), '\n');
}

TEST(driver_console, shows_the_live_line_asked_for_on_a_terminal_only) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  // script runs the command on a pseudo-terminal and, with -e, returns its status. stty gives that
  // terminal a size, as a new one may have none. The sleep keeps the build going long enough for
  // the line to be drawn.
  std::string cmd = "stty rows 24 cols 80; " + driver() + " --live-line -o out -- sh -c 'gcc -c a.c; sleep 1'";
  auto tty = tsupport::run({"script", "-qec", cmd, "/dev/null"}, tsupport::with(e2e::bare_env(), "TERM", "xterm"), dir);
  ASSERT_EQ(tty.exit_code(), 0) << tty.out;
  EXPECT_TRUE(contains(tty.out, "1 compile captured")) << tty.out;
  // This escape sequence sets the scrolling region back to the whole screen. Left out, the user's
  // terminal would go on scrolling in just a part of it.
  EXPECT_TRUE(contains(tty.out, "\033[r")) << "the terminal's scrolling region is given back";
  auto pipe = capture(dir, {"-o", "out", "--live-line"}, {"sh", "-c", "gcc -c a.c; sleep 0.6"});
  EXPECT_FALSE(contains(pipe.err, " captured, ")) << pipe.err;
}

TEST(driver_console, rebuilds_the_database_from_an_earlier_run) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("b.c", "int b;\n");
  // gcc -E only preprocesses, so b.c is not in the database by default. The run still has it on
  // record, which is why --all can bring it in below without running the build again.
  ASSERT_EQ(capture(dir, {"-o", "out"}, {"sh", "-c", "gcc -c a.c && gcc -E b.c >/dev/null"}).exit_code(), 0);
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  auto r = tsupport::run({driver(), "--from", e2e::only_run_dir(dir + "/out"), "-o", "again", "--all"}, e2e::bare_env(),
                         dir);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(contains(r.err, "kept by --all: 1 preprocess-only")) << r.err;
  EXPECT_EQ(files_of(dir + "/again/compile_commands.json"), (std::set<std::string>{dir + "/a.c", dir + "/b.c"}));
}

// ---- a log that cannot be written ----

TEST(driver_full_disk, names_the_cause_and_the_processes_it_ended) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  temp_dir tmp;
  const std::string disk = tmp.path() + "/disk";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
  // A file system of 2 MB can be filled for real without touching the disk of the machine.
  if (tsupport::run({"mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", disk}, e2e::bare_env()).exit_code() !=
      0)
    GTEST_SKIP() << "mount not allowed here";
  // Written after the mount; before it, the file would be hidden beneath the new file system.
  tmp.write("disk/a.c", "int main(void) { return 0; }\n");
  // Fill the disk once the capture has started, then run enough programs that
  // their lines outgrow the log's last page.
  auto r = capture(disk, {"-o", disk},
                   {"sh", "-c",
                    "head -c 4M /dev/zero > fill 2>/dev/null;"
                    " for i in $(seq 300); do /bin/true || { rm -f fill; exit 1; }; done; rm -f fill"});
  // Unmounted before the checks, so the temporary directory can be removed however they turn out.
  // With -l this works even if something still uses the file system.
  tsupport::run({"umount", "-l", disk}, e2e::bare_env());
  EXPECT_NE(0, r.exit_code()) << r.err;
  EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
  EXPECT_TRUE(contains(r.err, "could not be written (No space left on device); ended by it: pid ")) << r.err;
  EXPECT_TRUE(contains(r.err, ", sh")) << r.err;  // the program the full log ended
}

}  // namespace
