// The least a process that uses a named semaphore pays: the semaphore probe's
// memory yardstick. It makes only the calls that probe cannot do without, in
// its order and with its arguments: the pre-clean unlink, the create, the
// close and the unlink. Creating one brings in the C library's code for
// naming, creating and mapping the object, the heap its record of mappings
// lives on, and one mapping of the object's file in /dev/shm. Its own name
// keeps it clear of the probes' objects, and it leaves nothing behind.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cerrno>

namespace {

constexpr const char* floor_name = "/vx_bench_sem";
constexpr int create_flags = O_CREAT;
constexpr mode_t create_mode = 0666;
constexpr unsigned initial_count = 0;

}  // namespace

int main() {
  if (sem_unlink(floor_name) < 0 && errno != ENOENT) {
    return 1;
  }
  sem_t* const handle = sem_open(floor_name, create_flags, create_mode, initial_count);
  if (handle == SEM_FAILED) {
    return 1;
  }
  // Unlinked even when the close fails, so that no run leaves the name.
  const bool closed = sem_close(handle) == 0;
  const bool unlinked = sem_unlink(floor_name) == 0;
  return closed && unlinked ? 0 : 1;
}
