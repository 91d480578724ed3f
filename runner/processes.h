// What the runner knows of the processes a probe leaves: the probe's
// process group, what /proc says of the tree below the runner, and the
// control group that holds everything the runner starts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

// Reads what fits of the file at `path` into `buffer`, as a string; the
// bytes read, or -1.
inline ssize_t read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  size_t filled = 0;
  while (filled + 1 < size) {
    const ssize_t got = read(fd, buffer + filled, size - 1 - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  close(fd);
  buffer[filled] = '\0';
  return static_cast<ssize_t>(filled);
}

inline bool write_small_file(const char* path, const char* contents) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const size_t length = strlen(contents);
  const bool written = write(fd, contents, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

// One process as /proc/PID/stat gives it.
struct process_entry {
  pid_t pid;
  pid_t parent;
  pid_t group;
  bool alive;  // neither a zombie nor dead
};

// Calls `visit` with every process /proc lists; false where /proc cannot be
// read.
template <class Visit>
bool each_process(Visit visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    char stat[512];
    if (read_small_file(path, stat, sizeof stat) <= 0) {
      continue;
    }
    // The command name in parentheses may hold anything; the fields after
    // its last closing parenthesis do not.
    const char* after_name = strrchr(stat, ')');
    char state = 0;
    long parent = 0;
    long group = 0;
    if (after_name == nullptr || sscanf(after_name, ") %c %ld %ld", &state, &parent, &group) != 3) {
      continue;
    }
    visit(process_entry{static_cast<pid_t>(pid), static_cast<pid_t>(parent),
                        static_cast<pid_t>(group), state != 'Z' && state != 'X'});
  }
  closedir(proc);
  return true;
}

// A set of process IDs, small and fixed: what a probe leaves is a handful.
struct process_set {
  static constexpr int most = 4096;
  pid_t pids[most];
  int count = 0;

  [[nodiscard]] bool has(pid_t pid) const {
    for (int index = 0; index < count; ++index) {
      if (pids[index] == pid) {
        return true;
      }
    }
    return false;
  }
  void add(pid_t pid) {
    if (count < most && !has(pid)) {
      pids[count++] = pid;
    }
  }
};

// The live processes of group `group`, those whose parent is `parent` but
// for `except`, and everything below any of them, as /proc lists them.
// False where /proc cannot be read.
inline bool tree_of(pid_t group, pid_t parent, pid_t except, process_set& found) {
  static process_entry listed[process_set::most];
  int count = 0;
  const bool read = each_process([&](const process_entry& entry) {
    if (count < process_set::most) {
      listed[count++] = entry;
    }
  });
  if (!read) {
    return false;
  }
  found.count = 0;
  for (int index = 0; index < count; ++index) {
    const auto& entry = listed[index];
    if (entry.alive && entry.pid != except &&
        ((group > 0 && entry.group == group) || entry.parent == parent)) {
      found.add(entry.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (int index = 0; index < count; ++index) {
      const auto& entry = listed[index];
      if (entry.alive && !found.has(entry.pid) && found.has(entry.parent)) {
        found.add(entry.pid);
        grew = true;
      }
    }
  }
  return true;
}

// The control group that holds the runner and all it starts, where a
// writable cgroup2 hierarchy lets it make one.
struct hold {
  char home[PATH_MAX] = "";
  char path[PATH_MAX + 64] = "";

  [[nodiscard]] bool made() const { return path[0] != '\0'; }
};

// Writes "FOLDER/NAME" into `path`; false where it does not fit.
inline bool join(char* path, size_t size, const char* folder, const char* name) {
  const int length = snprintf(path, size, "%s/%s", folder, name);
  return length >= 0 && static_cast<size_t>(length) < size;
}

// Whether the folder's entry `entry`, at `path`, is a folder: a group's
// files are many and its groups few, so the type readdir gives is taken
// where there is one, rather than a stat of each.
inline bool is_folder(const dirent* entry, const char* path) {
  if (entry->d_type != DT_UNKNOWN) {
    return entry->d_type == DT_DIR;
  }
  struct stat status {};
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Calls `visit` with every process ID listed in group `group` and the
// groups below it; `visit` returns false to stop. Whether it stopped.
template <class Visit>
bool each_held(const char* group, Visit visit, int depth = 0) {
  char path[PATH_MAX];
  const int fd =
      join(path, sizeof path, group, "cgroup.procs") ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    char buffer[4096];
    char number[32];
    size_t number_length = 0;
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      for (ssize_t index = 0; index < got; ++index) {
        const char c = buffer[index];
        if (c != '\n' && number_length + 1 < sizeof number) {
          number[number_length++] = c;
          continue;
        }
        number[number_length] = '\0';
        number_length = 0;
        // A process outside the runner's PID namespace, or one reaped while
        // the list is made, is listed as 0: nothing to judge or to kill.
        const long pid = strtol(number, nullptr, 10);
        if (pid > 0 && !visit(static_cast<pid_t>(pid))) {
          close(fd);
          return true;
        }
      }
    }
    close(fd);
  }
  if (depth > 16) {
    return false;
  }
  DIR* folder = opendir(group);
  if (folder == nullptr) {
    return false;
  }
  bool stopped = false;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    if (join(path, sizeof path, group, entry->d_name) && is_folder(entry, path) &&
        each_held(path, visit, depth + 1)) {
      stopped = true;
      break;
    }
  }
  closedir(folder);
  return stopped;
}

// Whether anything but `self` runs in the hold or below it. A process that
// has ended, a zombie too, has left it.
inline bool hold_occupied(const hold& holding, pid_t self) {
  if (!holding.made()) {
    return false;
  }
  return each_held(holding.path, [&](pid_t pid) { return pid == self; });
}

// Kills all in the hold but `self`, and waits, a second at most, for them
// to be gone.
inline void kill_hold(const hold& holding, pid_t self) {
  for (int tries = 0; tries < 20 && hold_occupied(holding, self); ++tries) {
    each_held(holding.path, [&](pid_t pid) {
      if (pid != self) {
        kill(pid, SIGKILL);
      }
      return true;
    });
    const timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Removes the groups below `group`, deepest first, and then `group`.
inline void remove_groups(const char* group, int depth = 0) {
  if (depth <= 16) {
    if (DIR* folder = opendir(group)) {
      while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') {
          continue;
        }
        char path[PATH_MAX];
        if (join(path, sizeof path, group, entry->d_name) && is_folder(entry, path)) {
          remove_groups(path, depth + 1);
        }
      }
      closedir(folder);
    }
  }
  rmdir(group);
}

// Whether `pid` is listed in `group`'s own cgroup.procs.
inline bool group_lists(const char* group, pid_t pid) {
  char path[PATH_MAX + 64];
  static char listed[65536];
  if (!join(path, sizeof path, group, "cgroup.procs") ||
      read_small_file(path, listed, sizeof listed) < 0) {
    return false;
  }
  for (const char* line = listed; *line != '\0';) {
    if (strtol(line, nullptr, 10) == pid) {
      return true;
    }
    const char* end = strchr(line, '\n');
    if (end == nullptr) {
      break;
    }
    line = end + 1;
  }
  return false;
}

// Finds the runner's place in the first cgroup2 hierarchy and makes
// "run-probes.PID" beside it, without moving in yet. A group of this name
// was left by a runner that was killed, whose process ID this one now has:
// once nothing runs in it any more it is removed and made anew; while the
// killed runner's leftovers still run there, it stays theirs and this
// runner goes without. The runner's place is checked against the group's
// own list, for in a cgroup namespace /proc/self/cgroup names it from the
// namespace's root and a hierarchy mounted outside it from its own.
inline void make_hold(hold& holding, pid_t self) {
  static char mounts[65536];
  if (read_small_file("/proc/self/mounts", mounts, sizeof mounts) <= 0) {
    return;
  }
  char hierarchy[PATH_MAX] = "";
  for (const char* line = mounts; *line != '\0';) {
    char device[256];
    char mount_point[PATH_MAX];
    char type[64];
    if (sscanf(line, "%255s %4095s %63s", device, mount_point, type) == 3 &&
        strcmp(type, "cgroup2") == 0 && strchr(mount_point, '\\') == nullptr &&
        mount_point[0] == '/') {
      snprintf(hierarchy, sizeof hierarchy, "%s", mount_point);
      break;
    }
    const char* end = strchr(line, '\n');
    if (end == nullptr) {
      break;
    }
    line = end + 1;
  }
  char groups[4096];
  if (hierarchy[0] == '\0' || read_small_file("/proc/self/cgroup", groups, sizeof groups) <= 0) {
    return;
  }
  const char* place = nullptr;
  for (const char* line = groups; *line != '\0';) {
    if (starts_with(line, "0::")) {
      place = line + 3;
    }
    const char* end = strchr(line, '\n');
    if (end == nullptr) {
      break;
    }
    line = end + 1;
  }
  if (place == nullptr || place[0] != '/') {
    return;
  }
  // A home or a hold whose path does not fit is no place of ours: the
  // runner goes without.
  const size_t place_length = strcspn(place, "\n");
  const int home_length = place_length == 1
                              ? snprintf(holding.home, sizeof holding.home, "%s", hierarchy)
                              : snprintf(holding.home, sizeof holding.home, "%s%.*s", hierarchy,
                                         static_cast<int>(place_length), place);
  if (home_length < 0 || static_cast<size_t>(home_length) >= sizeof holding.home ||
      !group_lists(holding.home, self)) {
    holding.home[0] = '\0';
    return;
  }
  char name[32];
  snprintf(name, sizeof name, "run-probes.%ld", static_cast<long>(self));
  if (!join(holding.path, sizeof holding.path, holding.home, name)) {
    holding.path[0] = '\0';
    return;
  }
  if (mkdir(holding.path, 0755) != 0 &&
      (errno != EEXIST || rmdir(holding.path) != 0 || mkdir(holding.path, 0755) != 0)) {
    holding.path[0] = '\0';
  }
}

// Moves the runner into its hold; where it may not, it goes without.
inline void enter_hold(hold& holding, pid_t self) {
  char number[32];
  snprintf(number, sizeof number, "%ld\n", static_cast<long>(self));
  char procs[PATH_MAX + 128];
  snprintf(procs, sizeof procs, "%s/cgroup.procs", holding.path);
  if (!write_small_file(procs, number)) {
    rmdir(holding.path);
    holding.path[0] = '\0';
  }
}

// Kills what is left in the hold, moves the runner back home and removes
// the hold.
inline void release_hold(hold& holding, pid_t self) {
  if (!holding.made()) {
    return;
  }
  kill_hold(holding, self);
  char number[32];
  snprintf(number, sizeof number, "%ld\n", static_cast<long>(self));
  char procs[PATH_MAX + 128];
  snprintf(procs, sizeof procs, "%s/cgroup.procs", holding.home);
  write_small_file(procs, number);
  remove_groups(holding.path);
  holding.path[0] = '\0';
}
