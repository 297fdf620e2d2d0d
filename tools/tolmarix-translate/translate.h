// The translator's work, apart from how the process starts (start.cpp
// without the C library, hosted_main.cpp with it).
#pragma once

namespace translate {

// The exit status.
int run(int argc, char** argv, char** envp);

}  // namespace translate
