// What the user asked the driver for (filled by the command line), and the
// exit statuses it answers with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "semantic.h"

namespace tbuild {

// Status for failures of the driver itself, as env(1) and timeout(1) do.
constexpr int k_exit_driver = 125;
constexpr int k_exit_cannot_run = 126;
constexpr int k_exit_not_found = 127;

// Compiler names only: a version is a digit, 1 or 2 and a digit (gcc-12,
// clang-14) or digit.digit (gcc-4.9), never a word, so that gcc-ar, gcc-nm,
// clang-tidy, clang-format and scripts named gcc-*.sh are no compiles.
constexpr const char* k_default_site_cc =
    "gcc;g++;cc;c++;c89;c99;clang;clang++;"
    "gcc-?;gcc-1?;gcc-2?;gcc-?.?;g++-?;g++-1?;g++-2?;g++-?.?;"
    "clang-?;clang-1?;clang-2?;clang++-?;clang++-1?;clang++-2?;"
    "*-gcc;*-gcc-?;*-gcc-1?;*-gcc-2?;*-gcc-?.?;*-g++;*-g++-?;*-g++-1?;*-g++-2?;*-g++-?.?;"
    "*-clang;*-clang++;javac";
// No real compiler has this path, and an entry before the compiler's path that
// carries TEMPLATE sends every javac through the translator's argument file.
constexpr const char* k_default_java_config = "/nonexistent/template-javac#TEMPLATE###";
constexpr const char* k_database_file = "compile_commands.json";

struct settings {
  std::string output = ".";               // the output directory
  std::string db_name = k_database_file;  // the database file in it
  std::string from;
  std::string site_cc;
  std::vector<std::string> add_site_cc;
  std::string wrappers = k_default_wrappers;
  std::vector<std::string> disengage;
  std::string java_config = k_default_java_config;
  std::vector<std::string> include, exclude;
  bool all = false;
  bool debug = false;
  bool quiet = false;
  bool quiet_log = false;
  bool live_line = false;
  bool replace = false;
  bool no_vfork = false;
  std::size_t keep_runs = 5;
  double late_wait = 3;
  int java_buf_size = 0;  // 0: leave TOLMARIX_JAVA_CMD_LINE_BUF_SIZE unset
  std::vector<std::string> command;
};

}  // namespace tbuild
