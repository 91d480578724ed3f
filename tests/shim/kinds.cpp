// What the shim knows of the descriptors and handles it saw made, for the
// rules limited to one kind. Every table is fixed in size, so that no
// interposed call allocates, and safe with threads: the descriptors' and
// handles' tables are read and written atomically, the epoll watches under
// a spin lock held for a scan.
#include "fault_shim.h"

namespace shim {

namespace {

// Words, not bytes: an exchange of less than a word is no instruction on
// every target (riscv64 calls libatomic for it, which the shim must not
// need).
int descriptor_kinds[tracked_descriptors] = {};

// A bit per wait family, set where one of its waits reported the
// descriptor ready, all cleared where the process read or wrote it. Kept
// on the descriptor a copy was made from, as a kernel keeps readiness on
// the file that both name.
int descriptors_reported[tracked_descriptors] = {};

// For a copy (F_DUPFD), the descriptor it was made from, plus one; 0 for
// any other.
int copied_from[tracked_descriptors] = {};

constexpr int tracked_semaphores = 64;

const void* semaphores[tracked_semaphores] = {};

struct watch {
  int epoll_fd;
  int fd;
  unsigned long long data;
  descriptor_kind kind;
};

constexpr int tracked_watches = 64;

watch watches[tracked_watches] = {};
int watch_count = 0;
int watches_locked = 0;

// Holds the watches' lock for its scope.
struct watches_lock {
  watches_lock() {
    while (__atomic_exchange_n(&watches_locked, 1, __ATOMIC_ACQUIRE) != 0) {
    }
  }
  watches_lock(const watches_lock&) = delete;
  watches_lock& operator=(const watches_lock&) = delete;
  ~watches_lock() { __atomic_store_n(&watches_locked, 0, __ATOMIC_RELEASE); }
};

bool tracked(int fd) { return fd >= 0 && fd < tracked_descriptors; }

// Removes the watches that `gone` picks, keeping the others in order.
template <typename Gone>
void remove_watches(Gone gone) {
  const watches_lock lock;
  int kept = 0;
  for (int index = 0; index < watch_count; ++index) {
    if (!gone(watches[index])) {
      watches[kept++] = watches[index];
    }
  }
  watch_count = kept;
}

// The descriptor whose readiness `fd` shares: the one it was copied from.
int original_of(int fd) {
  const int from = tracked(fd) ? __atomic_load_n(&copied_from[fd], __ATOMIC_ACQUIRE) : 0;
  return from == 0 ? fd : from - 1;
}

}  // namespace

void learn_kind(int fd, descriptor_kind kind) {
  if (tracked(fd)) {
    __atomic_store_n(&copied_from[fd], 0, __ATOMIC_RELEASE);
    forget_reported(fd);
    __atomic_store_n(&descriptor_kinds[fd], static_cast<int>(kind), __ATOMIC_RELEASE);
  }
}

void learn_copy(int copy, int original) {
  const unsigned kinds = kinds_of(original);
  if (!tracked(copy) || kinds == 0) {
    return;
  }
  descriptor_kind kind = kind_any;
  while (kind_bit(kind) != kinds) {
    kind = static_cast<descriptor_kind>(kind + 1);
  }
  learn_kind(copy, kind);
  __atomic_store_n(&copied_from[copy], original_of(original) + 1, __ATOMIC_RELEASE);
}

void learn_reported(int fd, wait_family family) {
  fd = original_of(fd);
  if (tracked(fd)) {
    __atomic_or_fetch(&descriptors_reported[fd], static_cast<int>(family), __ATOMIC_ACQ_REL);
  }
}

void forget_reported(int fd) {
  fd = original_of(fd);
  if (tracked(fd)) {
    __atomic_store_n(&descriptors_reported[fd], 0, __ATOMIC_RELEASE);
  }
}

bool reported_since_use(int fd, wait_family family) {
  fd = original_of(fd);
  return tracked(fd) &&
         (__atomic_load_n(&descriptors_reported[fd], __ATOMIC_ACQUIRE) & family) != 0;
}

void forget_descriptor(int fd) {
  if (!tracked(fd)) {
    return;
  }
  // A closed descriptor leaves the epoll sets that watched it only once no
  // copy of it is left open; no copy is known here.
  __atomic_store_n(&descriptor_kinds[fd], 0, __ATOMIC_RELEASE);
  __atomic_store_n(&copied_from[fd], 0, __ATOMIC_RELEASE);
  forget_reported(fd);
  remove_watches([&](const watch& kept) { return kept.epoll_fd == fd || kept.fd == fd; });
}

unsigned kinds_of(int fd) {
  if (!tracked(fd)) {
    return 0;
  }
  const auto kind =
      static_cast<descriptor_kind>(__atomic_load_n(&descriptor_kinds[fd], __ATOMIC_ACQUIRE));
  return kind == kind_any ? 0 : kind_bit(kind);
}

void learn_semaphore(const void* handle) {
  for (auto& slot : semaphores) {
    const void* empty = nullptr;
    if (__atomic_compare_exchange_n(&slot, &empty, handle, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return;
    }
  }
}

void forget_semaphore(const void* handle) {
  for (auto& slot : semaphores) {
    const void* expected = handle;
    if (__atomic_compare_exchange_n(&slot, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return;
    }
  }
}

unsigned kinds_of_semaphore(const void* handle) {
  for (const auto& slot : semaphores) {
    if (handle != nullptr && __atomic_load_n(&slot, __ATOMIC_ACQUIRE) == handle) {
      return kind_bit(kind_sem);
    }
  }
  return 0;
}

void unlock_in_child() { __atomic_store_n(&watches_locked, 0, __ATOMIC_RELEASE); }

void learn_watch(int epoll_fd, int fd, unsigned long long data) {
  const unsigned kinds = kinds_of(fd);
  forget_watch(epoll_fd, fd);
  const watches_lock lock;
  if (watch_count < tracked_watches) {
    descriptor_kind kind = kind_any;
    while (kinds != 0 && kind_bit(kind) != kinds) {
      kind = static_cast<descriptor_kind>(kind + 1);
    }
    watches[watch_count++] = watch{epoll_fd, fd, data, kind};
  }
}

void forget_watch(int epoll_fd, int fd) {
  remove_watches([&](const watch& kept) { return kept.epoll_fd == epoll_fd && kept.fd == fd; });
}

unsigned kinds_watched(int epoll_fd) {
  const watches_lock lock;
  unsigned kinds = 0;
  for (int index = 0; index < watch_count; ++index) {
    kinds |= watches[index].epoll_fd == epoll_fd ? kind_bit(watches[index].kind) : 0;
  }
  return kinds;
}

unsigned kinds_of_event(int epoll_fd, unsigned long long data) {
  const watches_lock lock;
  unsigned kinds = 0;
  for (int index = 0; index < watch_count; ++index) {
    const watch& seen = watches[index];
    kinds |= seen.epoll_fd == epoll_fd && seen.data == data ? kind_bit(seen.kind) : 0;
  }
  return kinds;
}

int descriptor_of_event(int epoll_fd, unsigned long long data) {
  const watches_lock lock;
  for (int index = 0; index < watch_count; ++index) {
    if (watches[index].epoll_fd == epoll_fd && watches[index].data == data) {
      return watches[index].fd;
    }
  }
  return -1;
}

}  // namespace shim
