#!/usr/bin/env bash
# The preload library's promises, checked on the built artifact: it needs only
# libc, exports exactly the six interposed names, and vfork makes no call.
set -u
lib=${1:?usage: check_library.sh LIBRARY}
fail=0

needed=$(readelf -d "$lib" | awk '/NEEDED/ {gsub(/[\[\]]/, "", $5); print $5}' | sort | tr '\n' ' ')
if [ "$needed" != "libc.so.6 " ]; then
  echo "NEEDED is '$needed', expected only libc.so.6"; fail=1
fi
extra=$(ldd "$lib" | grep -v -E 'linux-vdso|libc\.so\.6|ld-linux' | sed 's/^[[:space:]]*//')
if [ -n "$extra" ]; then
  echo "ldd shows more than libc: $extra"; fail=1
fi

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort | tr '\n' ' ')
want="execv execve execvp posix_spawn posix_spawnp vfork "
if [ "$exports" != "$want" ]; then
  echo "exports are '$exports', expected '$want'"; fail=1
fi

# Nothing of the C++ runtime may be imported.
cxx=$(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | grep -E '^_Z|__cxa_|__gxx_|_Unwind' | grep -v -x '__cxa_finalize' || true)
if [ -n "$cxx" ]; then
  echo "imports C++ runtime symbols: $cxx"; fail=1
fi

# By the exported symbol's address and size: the library as built is stripped.
read -r vaddr vsize < <(nm -D -S --defined-only "$lib" | awk '$4 == "vfork" {print $1, $2}')
body=""
if [ -n "${vaddr:-}" ] && [ -n "${vsize:-}" ]; then
  body=$(objdump -d --no-show-raw-insn --start-address=$((16#$vaddr)) --stop-address=$((16#$vaddr + 16#$vsize)) "$lib" |
    awk '/^[0-9a-f]+ <.*>:$/ {on=1; next} on && /^[ \t]+[0-9a-f]+:/ {print}')
fi
if [ -z "$body" ]; then
  echo "no vfork body found"; fail=1
elif echo "$body" | grep -q -E '\scall'; then
  echo "vfork makes a call:"; echo "$body"; fail=1
fi

# No constructor but the one, no destructors at all.
init=$(readelf -S "$lib" | grep -c -E '\.init_array' || true)
fini=$(readelf -S "$lib" | grep -c -E '\.fini_array' || true)
if [ "$fini" != "0" ]; then
  size=$(readelf -S -W "$lib" | awk '/\.fini_array/ {print $6}')
  # The toolchain's own __do_global_dtors_aux entry is one pointer.
  if [ "$((16#$size))" -gt 8 ]; then echo ".fini_array holds more than the toolchain's entry"; fail=1; fi
fi
if [ "$init" != "0" ]; then
  size=$(readelf -S -W "$lib" | awk '/\.init_array/ {print $6}')
  # frame_dummy plus our one constructor.
  if [ "$((16#$size))" -gt 16 ]; then echo ".init_array holds more than one constructor"; fail=1; fi
fi

# The loaded form is the cheap one: every process of a build maps it.
# Stripped (the debug information is kept apart, see capture/split_debug.cmake).
if readelf -S -W "$lib" | grep -q -E '\.debug_info|\.symtab'; then
  echo "not stripped: debug sections or a symbol table in the loaded file"; fail=1
fi
# Two loads (code and constants, data): each more is one more mmap per process.
loads=$(readelf -l -W "$lib" | grep -c -E '^\s+LOAD')
if [ "$loads" -gt 2 ]; then echo "$loads LOAD segments, expected at most 2"; fail=1; fi
# No zero-filled memory past the file's last data page: the loader maps that
# as one more anonymous mapping in every process.
read -r off fsz msz < <(readelf -l -W "$lib" | awk '$1 == "LOAD" && $7 ~ /W/ {print $2, $5, $6}')
if [ -n "${msz:-}" ]; then
  file_end=$(( (16#${off#0x} + 16#${fsz#0x} + 4095) / 4096 * 4096 - 16#${off#0x} ))
  if [ $((16#${msz#0x})) -gt "$file_end" ]; then
    echo "the data segment reaches $((16#${msz#0x} - file_end)) bytes of zero fill past its file pages"; fail=1
  fi
fi
# None of the toolchain's start files: their weak symbols are looked up in vain in every process.
weak=$(nm -D --undefined-only "$lib" | awk '$1 == "w" {print $2}' | tr '\n' ' ')
if [ -n "$weak" ]; then echo "weak imports: $weak"; fail=1; fi

[ $fail = 0 ] && echo "library checks passed"
exit $fail
