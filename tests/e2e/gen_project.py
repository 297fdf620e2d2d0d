#!/usr/bin/env python3
"""Writes the generated test project for the end-to-end tests.

gen_project.py DIR writes about 300 small C and C++ sources in nested
directories (some with blanks in their names), a Makefile with explicit rules
(a sub-make, compiles through env, xargs and a shell cd, -E and -MM runs, clang
with an out-of-process cc1, an LTO program whose link runs gcc again, one-step
compile-and-link tools, generated sources, quoted defines) and a CMakeLists.txt
for the same sources. Every output is deterministic for a given directory.
"""
import os
import sys

N_CORE = 55        # C, src/core
N_DEEP = 50        # C, src/core/deep/er/nest
N_SPACE = 20       # C, "src/dir with space/unit N.c"
N_CXX = 55         # C++, src/cxx/*.cpp
N_NESTED = 55      # C++, src/cxx/nested/more/*.cc
N_CXX_SPACE = 20   # C++, "src/cxx/with space/part N.cpp"
N_CLANG = 15       # C compiled with clang
N_LTO = 8          # C with -flto
N_SUB = 10         # C built by a sub-make in src/sub
N_GEN = 4          # generated C sources
N_TOOLS = 5        # compiled and linked in one step
N_ASM = 2          # preprocessed assembler

CFLAGS = "-O1 -g -Wall"
CXXFLAGS = "-O1 -g -Wall"
# A define whose value holds blanks and escaped quotes.
MAKE_DEFINES = "-DPROJECT_NAME='\"gen project\"' -DQUOTED='\"say \\\"hi\\\"\"'"


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def q(path):
    """Quoted for the shell (paths here hold blanks but never a single quote)."""
    return "'" + path + "'"


def m(path):
    """Escaped for a make target or prerequisite."""
    return path.replace(" ", "\\ ")


def c_unit(fn, k):
    return (
        '#include "common.h"\n'
        f"int {fn}(int x) {{ return x * {k} + (int)sizeof(PROJECT_NAME) + UNIT_BIAS; }}\n"
    )


def cxx_unit(fn, k):
    return (
        '#include "common.h"\n'
        f"namespace u{k} {{\n"
        "template <typename T> struct box { T v; T twice() const { return v + v; } };\n"
        "}\n"
        f'extern "C" int {fn}(int x) {{ u{k}::box<int> b{{x}}; return b.twice() + {k}; }}\n'
    )


class project:
    def __init__(self):
        self.c = []      # (source, object, function) for libcore.a
        self.cxx = []    # for libcxx.a
        self.clang = []
        self.lto = []
        self.sub = []
        self.gen = []    # (def, generated source, object)
        self.tools = []  # (source, program)
        self.asm = []


def generate(root):
    p = project()
    write(root, "include/common.h",
          "#ifndef COMMON_H\n#define COMMON_H\n"
          "#ifndef PROJECT_NAME\n#define PROJECT_NAME \"unnamed\"\n#endif\n"
          "#ifndef UNIT_BIAS\n#define UNIT_BIAS 0\n#endif\n#endif\n")
    for i in range(N_CORE):
        p.c.append((f"src/core/core_{i:03}.c", f"obj/core/core_{i:03}.o", f"core_{i}"))
    for i in range(N_DEEP):
        p.c.append((f"src/core/deep/er/nest/deep_{i:03}.c", f"obj/core/deep/deep_{i:03}.o",
                    f"deep_{i}"))
    for i in range(N_SPACE):
        p.c.append((f"src/dir with space/unit {i:03}.c", f"obj/dir with space/unit {i:03}.o",
                    f"spaced_{i}"))
    for i in range(N_CXX):
        p.cxx.append((f"src/cxx/cxx_{i:03}.cpp", f"obj/cxx/cxx_{i:03}.o", f"cxx_{i}"))
    for i in range(N_NESTED):
        p.cxx.append((f"src/cxx/nested/more/nested_{i:03}.cc", f"obj/cxx/nested/nested_{i:03}.o",
                      f"nested_{i}"))
    for i in range(N_CXX_SPACE):
        p.cxx.append((f"src/cxx/with space/part {i:03}.cpp", f"obj/cxx/with space/part {i:03}.o",
                      f"part_{i}"))
    for i in range(N_CLANG):
        p.clang.append((f"src/clang/cl_{i:03}.c", f"obj/clang/cl_{i:03}.o", f"cl_{i}"))
    for i in range(N_LTO):
        p.lto.append((f"src/lto/lto_{i:03}.c", f"obj/lto/lto_{i:03}.o", f"lto_{i}"))
    for i in range(N_SUB):
        p.sub.append((f"src/sub/sub_{i:03}.c", f"obj/sub/sub_{i:03}.o", f"sub_{i}"))
    for i in range(N_GEN):
        p.gen.append((f"src/gen/table_{i}.def", f"gen/table_{i}.c", f"obj/gen/table_{i}.o"))
    for i in range(N_TOOLS):
        p.tools.append((f"src/tools/tool_{i}.c", f"bin/tool_{i}"))
    for i in range(N_ASM):
        p.asm.append((f"src/asm/asm_{i}.S", f"obj/asm/asm_{i}.o", f"asm_fn_{i}"))

    for k, (src, _, fn) in enumerate(p.c + p.clang + p.sub):
        write(root, src, c_unit(fn, k))
    for k, (src, _, fn) in enumerate(p.cxx):
        write(root, src, cxx_unit(fn, k))
    for k, (src, _, fn) in enumerate(p.lto):
        body = c_unit(fn, k)
        if k == 0:
            calls = " + ".join(f"{f}(1)" for _, _, f in p.lto[1:])
            body += "".join(f"int {f}(int);\n" for _, _, f in p.lto[1:])
            body += f"int main(void) {{ return ({calls}) == 0; }}\n"
        write(root, src, body)
    for k, (d, _, _) in enumerate(p.gen):
        write(root, d, "".join(f"key{j} {k * 10 + j}\n" for j in range(5)))
    for k, (src, _) in enumerate(p.tools):
        write(root, src, '#include <stdio.h>\nint main(void) { puts("tool %d " PROJECT_NAME); '
              'return 0; }\n' % k)
    for k, (src, _, fn) in enumerate(p.asm):
        write(root, src, f"\t.text\n\t.globl {fn}\n{fn}:\n\tmov $({k} + 1), %eax\n\tret\n"
              "\t.section .note.GNU-stack,\"\",@progbits\n")
    all_c = p.c + p.clang + p.sub
    decls = "".join(f"int {fn}(int);\n" for _, _, fn in all_c[:20])
    write(root, "src/main_c.c", '#include <stdio.h>\n#include "common.h"\n' + decls +
          "int main(void) { int s = 0;\n" +
          "".join(f"  s += {fn}(1);\n" for _, _, fn in all_c[:20]) +
          '  printf("%s %d\\n", PROJECT_NAME, s); return 0; }\n')
    write(root, "src/main_cxx.cpp", '#include "common.h"\n' +
          "".join(f'extern "C" int {fn}(int);\n' for _, _, fn in p.cxx[:20]) +
          "int main() { int s = 0;\n" +
          "".join(f"  s += {fn}(1);\n" for _, _, fn in p.cxx[:20]) +
          "  return s == 0; }\n")
    write(root, "scripts/mkgen.sh",
          "#!/bin/sh\n# mkgen.sh DEF OUT: a C table from a definition file.\n"
          'name=$(basename "$1" .def)\n'
          '{ echo "/* generated from $(basename "$1") */"\n'
          '  echo "int ${name}_values[] = {"\n'
          '  while read -r key value; do echo "  $value, /* $key */"; done < "$1"\n'
          '  echo "};"; } > "$2"\n')
    write_makefile(root, p)
    write_sub_makefile(root, p)
    write_cmake(root, p)
    return p


def recipe_compile(cc, flags, src, obj):
    d = os.path.dirname(obj)
    return (f"\t@mkdir -p {q(d)}\n"
            f"\t{cc} $(CPPFLAGS) {flags} -c {q(src)} -o {q(obj)}\n")


def write_makefile(root, p):
    out = ["# Generated by gen_project.py: explicit rules, since names hold blanks.\n",
           "CC = gcc\nCXX = g++\nCLANG = clang\n",
           f"CFLAGS = {CFLAGS}\nCXXFLAGS = {CXXFLAGS}\n",
           f"CPPFLAGS = -Iinclude {MAKE_DEFINES}\n\n"]
    libcore = [o for _, o, _ in p.c] + [o for _, _, o in p.gen] + [o for _, o, _ in p.asm] + \
              [o for _, o, _ in p.clang] + [o for _, o, _ in p.sub]
    libcxx = [o for _, o, _ in p.cxx]
    programs = ["bin/prog_c", "bin/prog_cxx", "bin/prog_lto"] + [t for _, t in p.tools]
    out.append("all: " + " ".join(programs) + " obj/pre/core_002.i obj/pre/core_003.d\n\n")
    out.append(".PHONY: all clean sub\n\n")

    for n, (src, obj, _) in enumerate(p.c):
        out.append(f"{m(obj)}: {m(src)} include/common.h\n")
        if n == 0:    # through env, which runs the compiler with execvp
            out.append(f"\t@mkdir -p {q(os.path.dirname(obj))}\n"
                       f"\tenv LC_ALL=C $(CC) $(CPPFLAGS) $(CFLAGS) -c {q(src)} -o {q(obj)}\n")
        elif n == 1:  # through xargs
            out.append(f"\t@mkdir -p {q(os.path.dirname(obj))}\n"
                       f"\tprintf '%s\\n' {q(src)} | xargs $(CC) $(CPPFLAGS) $(CFLAGS) "
                       f"-o {q(obj)} -c\n")
        elif n == 4:  # in another directory
            rel = os.path.relpath(obj, os.path.dirname(src))
            out.append(f"\t@mkdir -p {q(os.path.dirname(obj))}\n"
                       f"\tcd {q(os.path.dirname(src))} && $(CC) -I../../include "
                       f"{MAKE_DEFINES} $(CFLAGS) -c {os.path.basename(src)} -o {rel}\n")
        elif n == 5:  # a define of its own with blanks
            out.append(recipe_compile("$(CC)", "$(CFLAGS) -DUNIT_BIAS='(1 + 2)'", src, obj))
        else:
            out.append(recipe_compile("$(CC)", "$(CFLAGS)", src, obj))
    for n, (src, obj, _) in enumerate(p.clang):
        extra = " -fno-integrated-cc1" if n == 0 else ""
        out.append(f"{m(obj)}: {m(src)} include/common.h\n")
        out.append(recipe_compile("$(CLANG)", "$(CFLAGS)" + extra, src, obj))
    for src, obj, _ in p.cxx:
        out.append(f"{m(obj)}: {m(src)} include/common.h\n")
        out.append(recipe_compile("$(CXX)", "$(CXXFLAGS)", src, obj))
    for src, obj, _ in p.asm:
        out.append(f"{obj}: {src}\n" + recipe_compile("$(CC)", "", src, obj))
    for d, gsrc, obj in p.gen:
        out.append(f"{gsrc}: {d} scripts/mkgen.sh\n\t@mkdir -p gen\n\tsh scripts/mkgen.sh {d} {gsrc}\n")
        out.append(f"{obj}: {gsrc}\n" + recipe_compile("$(CC)", "$(CFLAGS)", gsrc, obj))
    for src, obj, _ in p.lto:  # LTO sections carry a random name unless seeded
        seed = os.path.basename(obj)
        out.append(f"{obj}: {src}\n" +
                   recipe_compile("$(CC)", f"-O2 -flto -frandom-seed={seed}", src, obj))
    sub_objs = [o for _, o, _ in p.sub]
    out.append(" ".join(sub_objs) + ": sub\n")
    out.append("sub:\n\t$(MAKE) -C src/sub OBJ=../../obj/sub\n\n")

    out.append("obj/pre/core_002.i: src/core/core_002.c\n\t@mkdir -p obj/pre\n"
               "\t$(CC) $(CPPFLAGS) -E src/core/core_002.c -o obj/pre/core_002.i\n")
    out.append("obj/pre/core_003.d: src/core/core_003.c\n\t@mkdir -p obj/pre\n"
               "\t$(CC) $(CPPFLAGS) -MM src/core/core_003.c -MF obj/pre/core_003.d\n")

    out.append("obj/libcore.a: " + " ".join(m(o) for o in libcore) + "\n"
               "\trm -f obj/libcore.a\n\tar rc obj/libcore.a " + " ".join(q(o) for o in libcore) +
               "\n")
    out.append("obj/libcxx.a: " + " ".join(m(o) for o in libcxx) + "\n"
               "\trm -f obj/libcxx.a\n\tar rc obj/libcxx.a " + " ".join(q(o) for o in libcxx) + "\n")
    lto_lib = [o for _, o, _ in p.lto[1:]]
    out.append("obj/liblto.a: " + " ".join(lto_lib) + "\n"
               "\trm -f obj/liblto.a\n\tgcc-ar rc obj/liblto.a " + " ".join(lto_lib) + "\n")
    out.append("obj/main_c.o: src/main_c.c\n" + recipe_compile("$(CC)", "$(CFLAGS)", "src/main_c.c",
                                                                "obj/main_c.o"))
    out.append("obj/main_cxx.o: src/main_cxx.cpp\n" +
               recipe_compile("$(CXX)", "$(CXXFLAGS)", "src/main_cxx.cpp", "obj/main_cxx.o"))
    out.append("bin/prog_c: obj/main_c.o obj/libcore.a\n\t@mkdir -p bin\n"
               "\t$(CC) -o bin/prog_c obj/main_c.o obj/libcore.a\n")
    out.append("bin/prog_cxx: obj/main_cxx.o obj/libcxx.a obj/libcore.a\n\t@mkdir -p bin\n"
               "\t$(CXX) -o bin/prog_cxx obj/main_cxx.o obj/libcxx.a obj/libcore.a\n")
    out.append(f"bin/prog_lto: {p.lto[0][1]} obj/liblto.a\n\t@mkdir -p bin\n"
               f"\t$(CC) -O2 -flto -o bin/prog_lto {p.lto[0][1]} obj/liblto.a\n")
    for src, prog in p.tools:
        out.append(f"{prog}: {src}\n\t@mkdir -p bin\n"
                   f"\t$(CC) $(CPPFLAGS) $(CFLAGS) -o {prog} {src}\n")
    out.append("\nclean:\n\trm -rf obj bin gen\n")
    write(root, "Makefile", "".join(out))


def write_sub_makefile(root, p):
    out = ["# Sub-make: compiles from its own directory.\n",
           "OBJ ?= obj\nCC = gcc\n",
           f"CPPFLAGS = -I../../include {MAKE_DEFINES}\n\n"]
    names = [os.path.basename(s) for s, _, _ in p.sub]
    out.append("all: " + " ".join("$(OBJ)/" + n[:-2] + ".o" for n in names) + "\n\n")
    for n in names:
        stem = n[:-2]
        out.append(f"$(OBJ)/{stem}.o: {n}\n\t@mkdir -p $(OBJ)\n"
                   f"\t$(CC) $(CPPFLAGS) {CFLAGS} -c {n} -o $(OBJ)/{stem}.o\n")
    write(root, "src/sub/Makefile", "".join(out))


def write_cmake(root, p):
    def lst(paths):
        return "\n".join(f'  "{x}"' for x in paths)
    core = [s for s, _, _ in p.c + p.clang + p.sub] + [s for s, _, _ in p.asm]
    gen_out = [f"${{CMAKE_CURRENT_BINARY_DIR}}/{g}" for _, g, _ in p.gen]
    out = [
        "# Generated by gen_project.py.\n",
        "cmake_minimum_required(VERSION 3.20)\n",
        "project(gen_project C CXX ASM)\n",
        f'set(CMAKE_C_FLAGS "{CFLAGS}")\nset(CMAKE_CXX_FLAGS "{CXXFLAGS}")\n',
        'add_compile_definitions(PROJECT_NAME="gen project")\n',
        "include_directories(include)\n",
    ]
    for (d, g, _), o in zip(p.gen, gen_out):
        out.append(f'add_custom_command(OUTPUT "{o}"\n'
                   f'  COMMAND ${{CMAKE_COMMAND}} -E make_directory ${{CMAKE_CURRENT_BINARY_DIR}}/gen\n'
                   f'  COMMAND sh ${{CMAKE_CURRENT_SOURCE_DIR}}/scripts/mkgen.sh '
                   f'${{CMAKE_CURRENT_SOURCE_DIR}}/{d} "{o}"\n'
                   f'  DEPENDS "{d}" scripts/mkgen.sh)\n')
    out.append("add_library(core STATIC\n" + lst(core + gen_out) + ")\n")
    out.append('set_source_files_properties("src/core/core_005.c" PROPERTIES '
               'COMPILE_DEFINITIONS "UNIT_BIAS=(1 + 2)")\n')
    out.append("add_library(cxx STATIC\n" + lst([s for s, _, _ in p.cxx]) + ")\n")
    out.append("add_library(lto STATIC\n" + lst([s for s, _, _ in p.lto[1:]]) + ")\n")
    # LTO sections carry a random name unless seeded.
    out.append("target_compile_options(lto PRIVATE -O2 -flto -frandom-seed=lto)\n")
    out.append("add_executable(prog_c src/main_c.c)\ntarget_link_libraries(prog_c core)\n")
    out.append("add_executable(prog_cxx src/main_cxx.cpp)\ntarget_link_libraries(prog_cxx cxx core)\n")
    out.append(f"add_executable(prog_lto {p.lto[0][0]})\n"
               "target_compile_options(prog_lto PRIVATE -O2 -flto -frandom-seed=prog_lto)\n"
               "target_link_options(prog_lto PRIVATE -O2 -flto)\n"
               "target_link_libraries(prog_lto lto)\n")
    for src, prog in p.tools:
        out.append(f"add_executable({os.path.basename(prog)} {src})\n")
    out.append('add_custom_command(OUTPUT core_002.i\n'
               '  COMMAND ${CMAKE_C_COMPILER} -I${CMAKE_CURRENT_SOURCE_DIR}/include -E '
               '${CMAKE_CURRENT_SOURCE_DIR}/src/core/core_002.c -o core_002.i\n'
               '  DEPENDS src/core/core_002.c)\n'
               'add_custom_target(preprocessed ALL DEPENDS core_002.i)\n')
    write(root, "CMakeLists.txt", "".join(out))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: gen_project.py DIR\n")
        return 2
    p = generate(sys.argv[1])
    n = len(p.c) + len(p.cxx) + len(p.clang) + len(p.lto) + len(p.sub) + len(p.gen) + \
        len(p.tools) + len(p.asm) + 2
    print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
