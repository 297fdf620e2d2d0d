// The GCC and Clang driver family: which arguments are sources (by
// extension, or by -x), which options take the next argument as their value,
// and which stage the run stops at. Arguments are never rewritten here.
#include <algorithm>
#include <set>

#include "paths.h"
#include "semantic.h"
#include "shape.h"

namespace tbuild {

namespace {

// GCC and Clang options whose value is the next argument (never a source).
const std::set<std::string>& gcc_separate_value_options() {
  // Lookups match whole arguments, so -I is found here while -Iinclude is not and is passed over
  // later as an ordinary option. An option missing from this set would leave its value to be
  // judged as a source: without -include, the config.h of "-include config.h" would count as one,
  // since h is a source extension.
  static const std::set<std::string> opts = {"-o",
                                             "-x",
                                             "-I",
                                             "-D",
                                             "-U",
                                             "-include",
                                             "-imacros",
                                             "-isystem",
                                             "-iquote",
                                             "-idirafter",
                                             "-iprefix",
                                             "-iwithprefix",
                                             "-iwithprefixbefore",
                                             "-isysroot",
                                             "-imultilib",
                                             "-MF",
                                             "-MT",
                                             "-MQ",
                                             "-L",
                                             "-l",
                                             "-T",
                                             "-u",
                                             "-e",
                                             "-z",
                                             "-Xlinker",
                                             "-Xassembler",
                                             "-Xpreprocessor",
                                             "-Xclang",
                                             "-aux-info",
                                             "--param",
                                             "-target",
                                             "--target",
                                             "-arch",
                                             "-A",
                                             "-B",
                                             "--sysroot",
                                             "-dumpbase",
                                             "-dumpbase-ext",
                                             "-dumpdir",
                                             "-MJ",
                                             "-gcc-toolchain",
                                             "--gcc-toolchain",
                                             "-include-pch",
                                             "-ivfsoverlay",
                                             "-cxx-isystem",
                                             "-wrapper",
                                             "-Xcuda-ptxas",
                                             "-Xcuda-fatbinary",
                                             "-Xopenmp-target",
                                             "--serialize-diagnostics",
                                             "-specs"};
  return opts;
}

// An option that sets the stage or the output; false for any other argument.
bool stage_or_output(const std::string& a, run_shape* s) {
  if (a == "-c") {
    // The later stage number wins whatever the order: "-S -c" and "-c -S" both end at 2.
    // Preprocessing sets 3, the highest, so a following -c or -S cannot lower it.
    s->stage = std::max(s->stage, 1);
  } else if (a == "-S") {
    s->stage = std::max(s->stage, 2);
  } else if (a == "-E" || a == "-M" || a == "-MM") {
    s->stage = 3;
  } else if (a.starts_with("-o") && a.size() > 2) {
    // The joined form: -omain.o gives main.o. A bare -o never gets here from gcc_shape, which
    // takes it with its value first.
    s->output = a.substr(2);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// One pass from left to right, starting after the compiler's own name. A repeated -o or -x
// replaces the one before it. The indices in sources refer to the vector passed in, so the caller
// must split that same vector, with its response files already expanded.
run_shape gcc_shape(const std::vector<std::string>& argv) {
  const auto& opts = gcc_separate_value_options();
  run_shape s;
  std::string language;  // from -x; "none" and "" mean: by extension
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Tested before everything else, so that a value is never read as an option or a source: in
    // "-o main.c" the name is the output, in "-MF -" the dash is no standard input.
    if (opts.count(a)) {
      // An option at the very end has no value to take; what was found before it is kept.
      if (i + 1 >= argv.size()) break;
      const std::string& v = argv[++i];
      if (a == "-o") s.output = v;
      if (a == "-x") language = v;
      continue;
    }
    if (stage_or_output(a, &s)) continue;
    if (a.starts_with("-x") && a.size() > 2) {
      // The language holds for the arguments after it only: in "a.in -x c b.in" just b.in is a
      // source, and "-x none" goes back to extensions.
      language = a.substr(2);
      continue;
    }
    // Standard input and /dev/null are what compiler option probes compile.
    if (a == "-" || a == "/dev/null") {
      // Has to come before the test for a leading dash, which would drop "-"; /dev/null has no
      // extension and would be lost unless -x was given.
      s.sources.push_back(i);
      continue;
    }
    // An argument that still begins with @ here is a response file that was not expanded; it stays
    // in argv but is no source.
    if (a.empty() || a[0] == '-' || a[0] == '@') continue;
    bool by_language = !language.empty() && language != "none";
    // Indices are pushed in ascending order, which entries_of_shape relies on to tell sources from
    // other arguments in a single pass. "gcc a.o b.o -o app" pushes none and so yields no entries.
    if (by_language || has_source_extension(a)) s.sources.push_back(i);
  }
  return s;
}

bool has_source_extension(const std::string& name) {
  static const std::set<std::string> exts = {"c", "i", "h", "cc", "cp", "cxx", "cpp", "CPP", "c++", "C", "ii", "hh",
                                             "H", "hp", "hxx", "hpp", "HPP", "h++", "tcc", "m", "mi", "mm", "M", "mii",
                                             "s", "S", "sx", "cu", "java",
                                             // C++ module units
                                             "cppm", "ixx", "cxxm", "mpp", "c++m"};
  std::string base = tcommon::base_name(name);
  auto dot = base.rfind('.');
  // The directory part is gone by now, so a dot in it does not count. No dot, a leading dot alone
  // (.c) or a trailing one (main.) means no extension; parser.tab.c is judged by its last part, c.
  // Case matters: C and c are separate members of the set.
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return false;
  return exts.count(base.substr(dot + 1)) > 0;
}

bool is_preprocess_only(const std::vector<std::string>& argv) {
  bool compile = false, preprocess = false, depend = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-c") compile = true;
    if (argv[i] == "-E") preprocess = true;
    if (argv[i] == "-M" || argv[i] == "-MM") depend = true;
  }
  // -E decides alone, even beside -c, while -M or -MM counts only without -c. The comparisons are
  // exact, so -MD and -MMD, which write dependencies while compiling, do not make a run
  // preprocess-only.
  return preprocess || (depend && !compile);
}

}  // namespace tbuild
