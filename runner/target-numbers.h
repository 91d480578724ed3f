// The error, signal and socket numbers that the verdict table gives by name, as the
// target defines them: only its macro list is read, with `CXX -dM -E`.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
