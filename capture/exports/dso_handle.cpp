// This object's handle, which the toolchain's start files would define and
// the C library's pthread_atfork passes on with each handler it registers
// (so that an unloaded object's handlers go with it). The library is linked
// without those files: see CMakeLists.txt.
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;
void* __dso_handle = &__dso_handle;
