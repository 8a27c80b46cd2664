// Preloaded (LD_PRELOAD) into the brisvane-cli runs that cli_flow.sh races against each other:
// each fsync first waits 60 ms, as on a slow disk, so that the token stores of two sign-ins that
// finish close together overlap in most rounds instead of a few.
#include <dlfcn.h>

#include <ctime>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static Fsync const real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    timespec pause{0, 60'000'000};
    ::nanosleep(&pause, nullptr);
    return real(fd);
}
