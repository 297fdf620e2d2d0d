// The Java command-line rewrite on real files: configured options, the
// argument file (read, or written once by the fake translator), the warnings
// and markers, the file checks, the block sizes and the size advice.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "process/process.h"
#include "heap_counter.h"
#include "log/log.h"
#include "test_support.h"
#include "translator/translator.h"

namespace {

using strings = std::vector<std::string>;

// Runs the Java rewrite on real files, links and a fake translator, and compares the returned
// argument vector, the build log and the two marker files with what the configuration calls for.
// The fixture replaces the process-wide capture settings and puts them back afterwards. A test
// first calls configure(), which expands the compiler names and publishes the text. It then calls
// inject(), which sizes a result block, runs the rewrite in it and copies the words out, or calls
// the rewrite directly where allocations are counted. Log, markers and argument file stay on disk
// between calls, so the table loops remove them before each row.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  // realpath fails on a path that does not exist, and the result is then empty, so a file has to
  // be written before it is resolved.
  return realpath(path.c_str(), buf) ? buf : "";
}

// Flattens a path into one file name part: "/opt/jdk8/bin/javac" becomes "_opt_jdk8_bin_javac".
std::string mangled(std::string path) {
  for (char& c : path)
    if (c == '/') c = '_';
  return path;
}

// Each test gets its own directory: two compilers (J8 and JVM, executable
// files), bin/ with the fake translator, the temp dir, the log, the markers.
class java_rewrite : public testing::Test {
 protected:
  void SetUp() override {
    // The values are listed in the order of the fields of struct saved, because the aggregate is
    // filled by position.
    saved_ = {capture::bin_dir,  capture::emit_dir,       capture::java_config,
              capture::temp_dir, capture::build_log_path, capture::cmdline_buf_size,
              orig_execve};
    // The compilers are empty files, since just their resolved paths and execute bits matter.
    // Resolving them here keeps the expected paths right when the temp dir itself lies behind a
    // symbolic link.
    j8_ = real(dir_.write("opt/jdk8/bin/javac", "", 0755));
    jvm_ = real(dir_.write("usr/lib/jvm/bin/javac", "", 0755));
    bin_ = dir_.mkdir("bin");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(),
                         (bin_ + "/tolmarix-translate").c_str()));
    temp_ = dir_.mkdir("t");
    log_ = dir_.file("build.log");
    java14_marker_ = dir_.file("java14.marker");
    mismatch_marker_ = dir_.file("mismatch.marker");
    // The settings are bare pointers into the fixture's strings, so those strings must not change
    // while a setting points at them, and TearDown puts the old pointers back before the strings
    // are destroyed.
    capture::bin_dir = bin_.c_str();
    capture::emit_dir = "/emit";
    capture::temp_dir = temp_.c_str();
    capture::build_log_path = log_.c_str();
    capture::cmdline_buf_size = 4096;
    orig_execve = ::execve;  // the translator child really execs
    // Values from the surrounding environment are remembered and removed, so that they cannot
    // steer the translator or the markers. The three variables that the tests need are set again
    // below.
    for (const char* v :
         {"TOLMARIX_BIN", "TOLMARIX_JAVA14_WARNING_FILE", "TOLMARIX_COMPILER_PATH_MISMATCH_FILE",
          "FAKE_TRANSLATE_LOG", "FAKE_TRANSLATE_ARGFILE_LINES"}) {
      const char* value = getenv(v);
      saved_env_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(v);
    }
    setenv("TOLMARIX_BIN", bin_.c_str(), 1);
    setenv("TOLMARIX_JAVA14_WARNING_FILE", java14_marker_.c_str(), 1);
    setenv("TOLMARIX_COMPILER_PATH_MISMATCH_FILE", mismatch_marker_.c_str(), 1);
    rlimit no_core = {0, 0};  // death tests must not leave core files
    setrlimit(RLIMIT_CORE, &no_core);
  }

  void TearDown() override {
    // The log is closed and reset while build_log_path still names this test's file, before the
    // old path returns.
    capture::build_log_close();
    capture::build_log_reset();
    capture::bin_dir = saved_.bin;
    capture::emit_dir = saved_.emit;
    capture::java_config = saved_.config;
    capture::temp_dir = saved_.temp;
    capture::build_log_path = saved_.log;
    capture::cmdline_buf_size = saved_.size;
    orig_execve = saved_.execve;
    // A variable saved as nullopt was not set before the test, so it is unset again rather than
    // left as an empty string.
    for (const auto& [name, value] : saved_env_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

  // "J8" and "JVM" in a configuration stand for the two compilers' paths.
  void configure(std::string text) {
    // The search resumes behind the inserted path, so a key that occurs inside the path is not
    // replaced again and the loop ends. "J8#-g###" becomes the full path of the jdk8 javac
    // followed by "#-g###".
    for (auto [key, path] :
         {std::pair{std::string("JVM"), jvm_}, std::pair{std::string("J8"), j8_}})
      for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += path.size())
        text.replace(at, key.size(), path);
    // The text is kept in a member because java_config points into it for the rest of the test.
    config_ = text;
    capture::java_config = config_.c_str();
  }

  // Builds the name under which the rewrite looks for its argument file. Base "javac" and compiler
  // "/opt/jdk8/bin/javac" give "javac___opt_jdk8_bin_javac.cmdline" in the temp dir: two
  // separating underscores and a third from the leading slash.
  std::string argfile_for(const std::string& base, const std::string& compiler) const {
    return temp_ + "/" + base + "__" + mangled(compiler) + ".cmdline";
  }

  // The rewrite as an entry point runs it: a fresh result block of the size
  // java_result_block_bytes asks for. nullopt: the command runs unchanged.
  std::optional<strings> inject(const strings& args, const std::string& program) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The count includes the terminating null, so {"javac", "A.java"} is passed as 3.
    int argc = static_cast<int>(argv.size());
    std::size_t bytes = capture::java_result_block_bytes(argc, argv.data());
    block_bytes_ = bytes;
    // Elements of max_align_t give the block the strictest fundamental alignment. The division
    // rounds down and the extra element makes up for it: with 16-byte elements, 100 bytes take 7
    // elements. The heap below is still told the exact byte count.
    std::vector<std::max_align_t> block(bytes / sizeof(std::max_align_t) + 1);
    capture::pseudoheap heap;
    capture::ph_init(&heap, block.data(), static_cast<std::int32_t>(bytes));
    capture::build_log_reset();
    char** result = capture::inject_java_args(&heap, argc, argv.data(), nullptr, program.c_str());
    // Closed here so that the tests read a log that is no longer open for writing.
    capture::build_log_close();
    if (!result) return std::nullopt;
    // The words are copied out now because the block they were built in is freed when this method
    // returns.
    strings out;
    for (char** p = result; *p; ++p) out.emplace_back(*p);
    return out;
  }

  // A log that was never created counts as empty, so a test can expect "no message" without caring
  // whether the file exists.
  strings log_lines() const {
    return tsupport::file_exists(log_) ? tsupport::read_lines(log_) : strings{};
  }
  strings log_with(const std::string& needle) const { return tsupport::grep(log_lines(), needle); }

  struct saved {
    const char *bin, *emit, *config, *temp, *log;
    std::int32_t size;
    execve_fn execve;
  } saved_{};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  tsupport::temp_dir dir_;
  std::string j8_, jvm_, bin_, temp_, log_, java14_marker_, mismatch_marker_, config_;
  // Size asked for by the latest inject(), kept for the test that checks its bounds.
  std::size_t block_bytes_ = 0;
};

// The compiler's path is not part of this line: it is logged on a line of its own with a blank
// behind it, and the table test looks for that one separately.
const std::string mismatch_line =
    "[WARNING]: Ignoring Java compile: pathname matches no configured pathname:";
const std::string java14_line =
    "[WARNING] Build capture of compilations that use Java 1.4 tools is no longer supported.";

// Each row sets up one configuration and perhaps an argument file, then checks the returned words
// together with the side effects: warnings, markers, and that no argument file appeared by itself.
TEST_F(java_rewrite, inserts_what_the_configuration_or_the_argument_file_says) {
  struct row {
    const char* name;
    const char* config;
    const char* compiler;  // "J8" or "JVM": the program that is executed
    strings argv;
    std::optional<std::string> argfile;  // written before the call
    // nullopt means the rewrite returned null. A row that expects its own argv back is a different
    // case: there a vector was returned and nothing was inserted.
    std::optional<strings> expected;
    // Whether the Java 1.4 or the mismatch warning must be logged and its marker file created;
    // when false, both must be absent.
    bool java14, mismatch;
  };
  const strings own = {"javac", "A.java"};
  // A '#' ends each token and an empty token ends an entry, a second one the list. This text
  // splits into the path, "-J-Da=1", "-g", an empty token, "/opt/tpl/javac", "TEMPLATE" and two
  // empty tokens, so its eight '#' make eight tokens.
  const std::string dual = "J8#-J-Da=1#-g##/opt/tpl/javac#TEMPLATE###";
  const std::string tpl = "/opt/tpl/javac#TEMPLATE###";
  // The rows fix the order of choices. Options in the matching entry win; a compiler without
  // options or without an entry gets the argument file if a TEMPLATE entry stands earlier, and
  // otherwise counts as a mismatch. JAVA14_DISABLED stops the options where it stands:
  // "J8#-g#JAVA14_DISABLED#-O###" inserts -g and leaves out -O.
  const std::vector<row> rows = {
      {"options after javac", dual.c_str(), "J8", own, std::nullopt,
       strings{"javac", "-J-Da=1", "-g", "A.java"}, false, false},
      {"unconfigured path after a TEMPLATE: the file", dual.c_str(), "JVM", own, "-J-Db=2\n",
       strings{"javac", "-J-Db=2", "A.java"}, false, false},
      {"matching entry without options: the file", "/opt/tpl/javac#TEMPLATE##J8###", "J8", own,
       "-g\n", strings{"javac", "-g", "A.java"}, false, false},
      {"no TEMPLATE before: mismatch", "J8#-g###", "JVM", own, std::nullopt, own, false, true},
      {"JAVA14_DISABLED alone", "J8#JAVA14_DISABLED#-g###", "J8", own, std::nullopt, own, true,
       false},
      {"JAVA14_DISABLED after TEMPLATE: the file",
       "/opt/tpl/javac#TEMPLATE##J8#JAVA14_DISABLED#-g###", "J8", own, "-O\n",
       strings{"javac", "-O", "A.java"}, true, false},
      {"JAVA14_DISABLED after an option", "J8#-g#JAVA14_DISABLED#-O###", "J8", own, std::nullopt,
       strings{"javac", "-g", "A.java"}, true, false},
      {"TEMPLATE in the matching entry is an argument", "J8#TEMPLATE###", "J8", own, std::nullopt,
       strings{"javac", "TEMPLATE", "A.java"}, false, false},
      {"TEMPLATE after the matching entry does not count", "J8##/opt/tpl/javac#TEMPLATE###", "J8",
       own, std::nullopt, own, false, true},
      {"file lines, one empty", tpl.c_str(), "JVM", own, "-J-Da=1\n\n-g\n-O\n",
       strings{"javac", "-J-Da=1", "", "-g", "-O", "A.java"}, false, false},
      {"file without final line feed", tpl.c_str(), "JVM", own, "-J-Da=1\n\n-g\n-O",
       strings{"javac", "-J-Da=1", "", "-g", "-O", "A.java"}, false, false},
      {"empty file", tpl.c_str(), "JVM", own, "", own, false, false},
      {"file ends at its first NUL; CR kept", tpl.c_str(), "JVM", own,
       std::string("-g\r\n-O\0-X\n", 10), strings{"javac", "-g\r", "-O", "A.java"}, false, false},
      {"already rewritten in argv[2]", "J8#-g###", "J8", strings{"javac", "-g", "-J-Dtolmarix.x=1"},
       std::nullopt, std::nullopt, false, false},
      {"already rewritten in argv[3]", "J8#-g###", "J8",
       strings{"javac", "a", "b", "-Dtolmarix.y=1"}, std::nullopt, std::nullopt, false, false},
      {"argv[1] is not tested", "J8#-g###", "J8", strings{"javac", "-J-Dtolmarix.x=1", "-g"},
       std::nullopt, strings{"javac", "-g", "-J-Dtolmarix.x=1", "-g"}, false, false},
      {"argv[4] is not tested", "J8#-g###", "J8", strings{"javac", "a", "b", "c", "-Dtolmarix.y=1"},
       std::nullopt, strings{"javac", "-g", "a", "b", "c", "-Dtolmarix.y=1"}, false, false},
      // Texts outside the format: the end of the token table ends the list.
      {"empty configuration", "", "J8", own, std::nullopt, own, false, true},
      {"no '#' at all", "J8", "J8", own, std::nullopt, own, false, true},
      {"a single '#': no entries", "#", "J8", own, std::nullopt, own, false, true},
      {"option not ended by '#' is no token", "J8#-g", "J8", own, std::nullopt, own, false, true},
      {"entry without closing token", "J8#-g#", "J8", own, std::nullopt,
       strings{"javac", "-g", "A.java"}, false, false},
      {"no final empty token", "/x#-a##", "J8", own, std::nullopt, own, false, true},
      {"TEMPLATE entry without closing token", "/x#TEMPLATE#", "JVM", own, "-g\n",
       strings{"javac", "-g", "A.java"}, false, false},
  };
  // At 0 every block is exactly what the call needs, so a read past the token
  // table leaves its block (and the sanitizer build sees it).
  for (std::int32_t size : {4096, 0})
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.name << " at buffer size " << size);
      capture::cmdline_buf_size = size;
      // Log, markers and argument file of the previous row would satisfy or spoil the checks
      // below. Failure to unlink a file that is not there is expected.
      unlink(log_.c_str());
      unlink(java14_marker_.c_str());
      unlink(mismatch_marker_.c_str());
      const std::string compiler = std::string(r.compiler) == "J8" ? j8_ : jvm_;
      const std::string argfile = argfile_for("javac", compiler);
      unlink(argfile.c_str());
      // dir_.write takes a path relative to the test's directory, so the temp dir and its slash
      // are cut off and "t/" is put in front.
      if (r.argfile) dir_.write("t/" + argfile.substr(temp_.size() + 1), *r.argfile);
      configure(r.config);

      EXPECT_EQ(r.expected, inject(r.argv, compiler));
      EXPECT_EQ(config_, capture::java_config);  // split in a copy
      EXPECT_EQ(r.java14 ? 1u : 0u, log_with(java14_line).size());
      EXPECT_EQ(r.java14, tsupport::file_exists(java14_marker_));
      EXPECT_EQ(r.mismatch, tsupport::file_exists(mismatch_marker_));
      EXPECT_EQ(r.mismatch ? strings{mismatch_line} : strings{}, log_with(mismatch_line));
      EXPECT_EQ(r.mismatch ? strings{compiler + " "} : strings{}, log_with(compiler + " "));
      EXPECT_EQ(r.argfile.has_value(), tsupport::file_exists(argfile));  // no translator ran
    }
}

// The first compile finds no argument file and has the translator write one; the second finds it
// and uses it as it is. The rewritten command must be the same both times.
TEST_F(java_rewrite, runs_the_translator_once_and_then_reads_its_file) {
  configure("/opt/tpl/javac#TEMPLATE###");
  const std::string records = dir_.file("translate.records");
  setenv("FAKE_TRANSLATE_LOG", records.c_str(), 1);
  // The value holds a backslash and an n, not line feeds, yet the two options must come back as
  // separate arguments.
  setenv("FAKE_TRANSLATE_ARGFILE_LINES", "-J-Dtolmarix.a=1\\n-g\\n", 1);
  // The file's base name comes from argv[0]; the mangled path from the program.
  const strings argv = {"tools/javac-17", "A.java"};
  const std::string argfile = argfile_for("javac-17", jvm_);
  const strings expected = {"tools/javac-17", "-J-Dtolmarix.a=1", "-g", "A.java"};

  EXPECT_EQ(expected, inject(argv, jvm_));
  // The extra parentheses keep the commas of the braced list from being taken as separators of
  // macro arguments.
  EXPECT_EQ((strings{"ARGV 0 " + bin_ + "/tolmarix-translate", "ARGV 1 --inject-capture-argfile",
                     "ARGV 2 " + argfile, "ARGV 3 tools/javac-17", "ARGV 4 A.java"}),
            tsupport::grep(tsupport::read_lines(records), "ARGV "));
  // The second compile reads the file, which is not written again; the
  // translator still records it, on its own command line.
  std::remove(records.c_str());
  EXPECT_EQ(expected, inject(argv, jvm_));
  EXPECT_EQ((strings{"ARGV 0 " + bin_ + "/tolmarix-translate", "ARGV 1 tools/javac-17", "ARGV 2 A.java"}),
            tsupport::grep(tsupport::read_lines(records), "ARGV "));
}

// SetUp has unset FAKE_TRANSLATE_ARGFILE_LINES, so the fake translator runs but leaves no file.
// The rewrite then fails to stat it and returns null instead of a vector without options.
TEST_F(java_rewrite, a_translator_that_writes_no_file_leaves_the_compile_unchanged) {
  configure("/opt/tpl/javac#TEMPLATE###");
  EXPECT_EQ(std::nullopt, inject({"javac", "A.java"}, jvm_));
  EXPECT_EQ(strings{"[CAPTURE] ERROR: Cannot stat file " + argfile_for("javac", jvm_) + " "},
            log_with("Cannot stat"));
}

TEST_F(java_rewrite, refuses_an_argument_file_that_others_could_have_written) {
  configure("/opt/tpl/javac#TEMPLATE###");
  const std::string argfile = argfile_for("javac", jvm_);
  // A file with acceptable content and mode, so the link row can fail only because of the link
  // itself.
  const std::string good = dir_.write("good.cmdline", "-g\n");
  struct row {
    const char* name;
    // Creates the bad file when the loop calls it, after the previous row's file is gone. The
    // lambdas hold references to the local paths, which outlive the table.
    std::function<void()> plant;
    std::string reason;
    bool needs_root = false;  // chown to another user
  };
  const std::vector<row> rows = {
      {"symbolic link", [&] { ASSERT_EQ(0, symlink(good.c_str(), argfile.c_str())); },
       "it is a symbolic link"},
      {"group-writable", [&] { dir_.write("t/" + argfile.substr(temp_.size() + 1), "-g\n", 0664); },
       "it is writable by group or others"},
      {"other-writable", [&] { dir_.write("t/" + argfile.substr(temp_.size() + 1), "-g\n", 0646); },
       "it is writable by group or others"},
      {"directory", [&] { ASSERT_EQ(0, mkdir(argfile.c_str(), 0755)); },
       "it is not a regular file"},
      {"FIFO (must not hang)", [&] { ASSERT_EQ(0, mkfifo(argfile.c_str(), 0600)); },
       "it is not a regular file"},
      {"another owner",
       [&] {
         dir_.write("t/" + argfile.substr(temp_.size() + 1), "-g\n");
         ASSERT_EQ(0, chown(argfile.c_str(), 4242, 4242));
       },
       "it is not owned by the user or root", true},
      {"larger than the bound",
       [&] { dir_.write("t/" + argfile.substr(temp_.size() + 1), std::string(65537, 'x')); },
       "it is larger than 65536 bytes"},
  };
  for (const row& r : rows) {
    if (r.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(r.name);
    unlink(log_.c_str());
    // One of the two calls removes what the previous row left: unlink takes files, links and
    // FIFOs, rmdir takes the directory. The other one fails, and that is ignored.
    unlink(argfile.c_str());
    rmdir(argfile.c_str());
    r.plant();
    EXPECT_EQ(std::nullopt, inject({"javac", "A.java"}, jvm_));
    EXPECT_EQ(strings{"[CAPTURE] ERROR: Not using argument file " + argfile + ": " + r.reason},
              log_with("argument file"));
  }
  // At the bound the file is used.
  unlink(argfile.c_str());
  // 65535 characters and the line feed make exactly 65536 bytes, one less than the row that is
  // refused.
  dir_.write("t/" + argfile.substr(temp_.size() + 1), std::string(65535, 'x') + "\n");
  // 96 KiB leaves room for the single argument of nearly 64 KiB, so that the file check alone
  // decides.
  capture::cmdline_buf_size = 96 * 1024;
  auto result = inject({"javac", "A.java"}, jvm_);
  ASSERT_TRUE(result.has_value());
  // The line feed ends the argument and is not part of it.
  EXPECT_EQ(65535u, result->at(1).size());
}

TEST_F(java_rewrite, without_a_temp_dir_says_so_and_leaves_the_compile_unchanged) {
  configure("/opt/tpl/javac#TEMPLATE###");
  capture::temp_dir = nullptr;
  EXPECT_EQ(std::nullopt, inject({"javac", "A.java"}, jvm_));
  // The whole log is compared, so this must be the only message.
  EXPECT_EQ(strings{"[CAPTURE] ERROR: Environment variable TOLMARIX_TEMP is not defined; "
                    "cannot use the Java argument file"},
            log_lines());
}

TEST_F(java_rewrite, chooses_the_entry_by_the_executed_program_not_argv0) {
  configure("J8#-g###");
  // argv[0] names a javac along PATH, the program is J8: J8's entry counts.
  EXPECT_EQ((strings{"javac", "-g", "A.java"}), inject({"javac", "A.java"}, j8_));
  // Nothing creates this file, so its path cannot be resolved and no entry can be chosen.
  const std::string missing = dir_.file("nowhere/javac");
  EXPECT_EQ(std::nullopt, inject({"javac", "A.java"}, missing));
  EXPECT_EQ(strings{"[CAPTURE] Cannot resolve full path to binary " + missing},
            log_with("Cannot resolve"));
}

strings many_args(std::size_t n) {
  strings argv = {"javac"};
  for (std::size_t i = 1; i < n; ++i) argv.push_back(tsupport::cat("S", i, ".java"));
  return argv;
}

TEST_F(java_rewrite, sizes_the_blocks_from_the_command_at_the_default_buffer_size) {
  configure("J8#-J-Da=1#-g###");
  strings argv = many_args(2000);
  auto result = inject(argv, j8_);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(2002u, result->size());
  EXPECT_EQ((strings{"javac", "-J-Da=1", "-g", "S1.java"}),
            strings(result->begin(), result->begin() + 4));
  EXPECT_EQ("S1999.java", result->back());
  // 2002 words and the terminating null need 2003 pointers of 8 bytes, 16024 bytes, which is far
  // beyond the buffer size of 4096. The block must therefore grow with the command and not only
  // with the setting.
  EXPECT_GE(block_bytes_, 8u * 2003);
  EXPECT_LE(block_bytes_, capture::cmdline_block_max_bytes);
  EXPECT_EQ(strings{}, log_with("[ERROR]"));
}

// The advice: 8 x (n + hashes) + the six texts + 17 at the least.
std::uint32_t estimate_for(const strings& argv, const std::string& config, const std::string& bin,
                           const std::string& log, const std::string& temp) {
  // Each '#' ends one token, so their number bounds the token table: "J8#-g###" has 4. The
  // position of the last slash in bin is the length of its parent directory's path.
  std::size_t hashes = std::count(config.begin(), config.end(), '#');
  return static_cast<std::uint32_t>(bin.rfind('/') + std::strlen("/emit") + log.size() +
                                    config.size() + temp.size() + argv[0].size() +
                                    8 * (hashes + argv.size()) + 17);
}

TEST_F(java_rewrite, beyond_the_stack_bound_gives_the_size_advice_and_no_rewrite) {
  configure("J8#-g###");
  strings argv = many_args(17000);  // 8 x 17002 bytes of vector exceed 128 KiB
  EXPECT_EQ(std::nullopt, inject(argv, j8_));
  strings errors = log_with("[ERROR]");
  // One line states the current size and one gives the advice; nothing else may be logged as an
  // error.
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(
      "[ERROR] Current size of command line buffer (4096 bytes) is not enough to inject "
      "necessary java-specific arguments",
      errors[0]);
  const std::string lead =
      "[ERROR] Use --java-cmd-line-buf-size option to set buffer size to at least ";
  ASSERT_EQ(0u, errors[1].rfind(lead, 0));
  unsigned long advice = std::stoul(errors[1].substr(lead.size()));
  // Rebuilding the line from the parsed number proves that only " bytes." follows it.
  EXPECT_EQ(errors[1], lead + std::to_string(advice) + " bytes.");
  EXPECT_GE(advice, estimate_for(argv, config_, bin_, log_, temp_));
  EXPECT_GE(advice, 8u * 17002);
}

TEST_F(java_rewrite, an_argument_file_beyond_the_allowance_gets_advice_that_is_enough) {
  configure("/opt/tpl/javac#TEMPLATE###");
  std::string text;
  // The 600 lines come to 21490 bytes, well over the 4096 of the buffer but under the 65536
  // allowed for the file, so the size of the block is what stops the rewrite.
  for (int i = 0; i < 600; ++i)
    text += "-J-Dtolmarix.some.long.option." + std::to_string(i) + "=1\n";
  dir_.write("t/" + argfile_for("javac", jvm_).substr(temp_.size() + 1), text);
  EXPECT_EQ(std::nullopt, inject({"javac", "A.java"}, jvm_));
  // Only the advice line contains these words; the line that states the current size does not.
  strings errors = log_with("at least ");
  ASSERT_EQ(1u, errors.size());
  // 9 is the length of "at least ", so the number starts here.
  std::size_t at = errors[0].find("at least ") + 9;
  long advice = std::stol(errors[0].substr(at));
  // Raising the buffer size to the advice is enough for the same compile.
  capture::cmdline_buf_size = static_cast<std::int32_t>(advice);
  auto result = inject({"javac", "A.java"}, jvm_);
  ASSERT_TRUE(result.has_value());
  // 600 options plus "javac" and "A.java".
  EXPECT_EQ(602u, result->size());
}

TEST_F(java_rewrite, takes_no_heap) {
  if (!tsupport::heap_counter_available()) GTEST_SKIP() << "allocator owned by the sanitizer";
  configure("/opt/tpl/javac#TEMPLATE##J8#-g###");
  dir_.write("t/" + argfile_for("javac", jvm_).substr(temp_.size() + 1), "-O\n");
  // Built by hand, because inject() uses vectors and strings that would allocate during the call.
  std::vector<char*> argv = {const_cast<char*>("javac"), const_cast<char*>("A.java"), nullptr};
  alignas(16) static char block[64 * 1024];
  // J8 takes its option from the configuration. The JVM compiler has no entry but follows a
  // TEMPLATE, so it reads the argument file. Both ways must do without the heap.
  for (const std::string& program : {j8_, jvm_}) {
    SCOPED_TRACE(program);
    capture::pseudoheap heap;
    capture::ph_init(&heap, block, sizeof block);
    char** result;
    {
      tsupport::no_heap_scope scope;
      result = capture::inject_java_args(&heap, 3, argv.data(), nullptr, program.c_str());
      EXPECT_EQ(0u, scope.allocations());
    }
    ASSERT_NE(nullptr, result);
    EXPECT_STREQ(program == j8_ ? "-g" : "-O", result[1]);
  }
}

using java_rewrite_death = java_rewrite;

// Each statement runs in a child process, so its exit leaves the fixture alone. One setting is
// missing at a time and is put back before the next, so each message can only come from its own
// cause.
TEST_F(java_rewrite_death, ends_the_process_when_a_required_setting_is_missing) {
  configure("J8#-g###");
  capture::bin_dir = nullptr;
  EXPECT_DEATH(inject({"javac", "A.java"}, j8_),
               "\\[CAPTURE\\] Error: Environment variable TOLMARIX_BIN is not defined");
  capture::bin_dir = bin_.c_str();
  capture::emit_dir = nullptr;
  EXPECT_DEATH(inject({"javac", "A.java"}, j8_),
               "\\[CAPTURE\\] Error: Environment variable TOLMARIX_EMIT is not defined");
  capture::emit_dir = "/emit";
  capture::build_log_path = nullptr;
  // The exit status is checked here as well: a missing log path must end the process with 4.
  EXPECT_EXIT(inject({"javac", "A.java"}, j8_), testing::ExitedWithCode(4),
              "\\[ERROR\\] capture: not started from tolmarix-build");
}

}  // namespace
