/* ft_vfork_O0: vfork then execve, built at -O0 (tests/CMakeLists.txt), where a
 * vfork wrapper that leaves a frame behind breaks the parent.
 *   ft_vfork_O0 PROGRAM [ARGS...]
 * Prints "SHARED 1" when the child ran in the parent's memory (a real vfork),
 * "SHARED 0" after a fork, then "CHILD <code>" and "PARENT <marker>". */
#include "ft_vfork_body.h"
