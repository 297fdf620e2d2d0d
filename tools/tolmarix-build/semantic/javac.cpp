// The Java compiler: its sources are the .java arguments that are not the
// value of an option; it writes classes, so an entry names no output.
#include <set>

#include "semantic.h"
#include "shape.h"

namespace tbuild {

namespace {

const std::set<std::string>& javac_separate_value_options() {
  // Only the form with a separate value needs listing. A joined one such as --module-path=lib is a
  // single argument with a leading dash, which java_shape skips anyway.
  static const std::set<std::string> opts = {"-d",
                                             "-cp",
                                             "-classpath",
                                             "--class-path",
                                             "-sourcepath",
                                             "--source-path",
                                             "-s",
                                             "-h",
                                             "-encoding",
                                             "-source",
                                             "--source",
                                             "-target",
                                             "--target",
                                             "--release",
                                             "-bootclasspath",
                                             "--boot-class-path",
                                             "-extdirs",
                                             "-endorseddirs",
                                             "-processor",
                                             "-processorpath",
                                             "--processor-path",
                                             "--processor-module-path",
                                             "--module-path",
                                             "-p",
                                             "--module",
                                             "-m",
                                             "--add-modules",
                                             "--limit-modules",
                                             "--upgrade-module-path",
                                             "--system",
                                             "--add-exports",
                                             "--add-reads",
                                             "--patch-module",
                                             "--module-source-path",
                                             "--module-version",
                                             "-Xmaxerrs",
                                             "-Xmaxwarns",
                                             "--default-module-for-created-files"};
  return opts;
}

}  // namespace

// Expects a base name without directories, as entries_of passes it: javac-17 matches by its start,
// my-javac by the part after the dash. A match sends the run to java_shape and past the expansion
// of response files.
bool is_java_compiler(const std::string& name) {
  return name.starts_with("javac") || name.find("-javac") != std::string::npos;
}

// Only sources is filled in. Stage and output keep their defaults, and entries_of_shape does not
// consult them for a Java run, so stage 0 is not taken for a link here.
run_shape java_shape(const std::vector<std::string>& argv) {
  run_shape s;
  const auto& opts = javac_separate_value_options();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (opts.count(a)) {
      // Steps over the value without reading it, so an option at the end of argv needs no bounds
      // check: the index passes the size and the loop ends.
      ++i;
      continue;
    }
    // An @ argument file is not opened here; it stays among the arguments of each entry made from
    // the run.
    if (a.empty() || a[0] == '-' || a[0] == '@') continue;
    // The length test comes first because size() is unsigned: for a name shorter than five
    // characters the subtraction would wrap round and compare would throw. A.java has six, so the
    // comparison starts at index 1; a bare .java has five and is no source.
    if (a.size() > 5 && a.compare(a.size() - 5, 5, ".java") == 0) s.sources.push_back(i);
  }
  return s;
}

}  // namespace tbuild
