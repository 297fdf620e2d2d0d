// One capture from start to end: the build run in a new run directory with
// the library preloaded, then the database and the summary; or, with
// --from, the database of an earlier run directory without a build.
#pragma once

#include "console.h"
#include "settings.h"

namespace tbuild {

// Each returns the driver's exit status: the build's, unless the driver
// itself failed. Throws failure when nothing could be started.
int capture(const settings& s, const console& con);
int rebuild(const settings& s, const console& con);

}  // namespace tbuild
