// Ends a test guest's run: its last process powers the machine off, as
// busybox's "poweroff -f" would, so that the kernel does not panic at the
// end of its first process. The guests' root is this machine's, which has
// no busybox and whose poweroff asks a service manager that is not there.
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main() {
  sync();
  reboot(RB_POWER_OFF);
  const int error_number = errno;
  std::fprintf(stderr, "guest-power-off: reboot (errno=%d)\n", error_number);
  return 1;
}
