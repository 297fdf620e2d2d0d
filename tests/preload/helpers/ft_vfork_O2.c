/* ft_vfork_O2: the same vfork-then-execve program as ft_vfork_O0, built at -O2. */
#include "ft_vfork_body.h"
