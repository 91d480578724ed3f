// A test-only program that makes named semaphores with the probes' own C
// library, for the tests, whose C library may be another: C libraries name
// a semaphore's file in /dev/shm and lay out its contents each in their own
// way.
//
//   semaphore_tool file NAME         makes NAME, prints the path of the file
//                                    the library maps for it, removes it
//   semaphore_tool plant NAME COUNT  makes NAME with COUNT, if it is new
//   semaphore_tool post NAME [RECORD FUNCTION]
//                                    opens the existing NAME and posts it
//                                    once; with a fault shim's RECORD, only
//                                    once the record holds the parent's
//                                    call of FUNCTION (for at most 5 s), so
//                                    the name may be gone by then
//
// Exit status 0 when the step held, 1 when a call failed (with a line on
// standard error), 2 for a wrong command line.
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int failed_status = 1;
constexpr int usage_status = 2;
constexpr mode_t planted_mode = 0666;
constexpr int decimal = 10;
constexpr size_t maps_line_size = 4096;
constexpr long poll_slice_ns = 5'000'000;
constexpr int await_rounds = 1000;

int failed(const char* step) {
  std::fprintf(stderr, "semaphore_tool: %s: %s\n", step, std::strerror(errno));
  return failed_status;
}

// The name in its folder of the file behind the mapping that holds
// `semaphore`: the C library maps a file it made for the name, but may have
// made it under another name first (musl links a temporary file to it), so
// the file is found again by its inode.
int print_mapped_file(const sem_t* semaphore) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) {
    return failed("open /proc/self/maps");
  }
  const auto address = reinterpret_cast<unsigned long>(semaphore);
  char line[maps_line_size];
  unsigned long inode = 0;
  char* folder = nullptr;
  while (folder == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %lu %n", &start, &end, &inode, &path_at) == 3 &&
        start <= address && address < end && line[path_at] == '/') {
      folder = line + path_at;
      *std::strrchr(folder, '/') = '\0';
    }
  }
  std::fclose(maps);
  if (folder == nullptr) {
    std::fprintf(stderr, "semaphore_tool: no file maps the semaphore\n");
    return failed_status;
  }
  DIR* entries = opendir(folder);
  if (entries == nullptr) {
    return failed("opendir");
  }
  int status = failed_status;
  while (const dirent* entry = readdir(entries)) {
    char path[maps_line_size];
    struct stat file {};
    std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    if (stat(path, &file) == 0 && file.st_ino == inode) {
      std::printf("%s\n", path);
      status = 0;
      break;
    }
  }
  closedir(entries);
  if (status != 0) {
    std::fprintf(stderr, "semaphore_tool: no file in %s has the mapped inode\n", folder);
  }
  return status;
}

int print_file(const char* name) {
  sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, planted_mode, 0);
  if (semaphore == SEM_FAILED) {
    return failed("sem_open");
  }
  const int status = print_mapped_file(semaphore);
  sem_close(semaphore);
  if (sem_unlink(name) != 0) {
    return failed("sem_unlink");
  }
  return status;
}

int plant(const char* name, const char* count_text) {
  char* end = nullptr;
  const unsigned long count = std::strtoul(count_text, &end, decimal);
  if (*count_text == '\0' || *end != '\0') {
    return usage_status;
  }
  sem_t* semaphore = sem_open(name, O_CREAT, planted_mode, static_cast<unsigned>(count));
  if (semaphore == SEM_FAILED) {
    return failed("sem_open");
  }
  return sem_close(semaphore) == 0 ? 0 : failed("sem_close");
}

// Whether the record holds a call of `function` by the parent.
bool recorded(const char* record, const char* function) {
  std::FILE* calls = std::fopen(record, "r");
  if (calls == nullptr) {
    return false;
  }
  const char* const side = "parent ";
  const size_t side_length = std::strlen(side);
  const size_t function_length = std::strlen(function);
  char line[maps_line_size];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, calls) != nullptr) {
    found = std::strncmp(line, side, side_length) == 0 &&
            std::strncmp(line + side_length, function, function_length) == 0 &&
            line[side_length + function_length] == ' ';
  }
  std::fclose(calls);
  return found;
}

bool await_call(const char* record, const char* function) {
  const timespec slice{.tv_sec = 0, .tv_nsec = poll_slice_ns};
  for (int round = 0; round < await_rounds; ++round) {
    if (recorded(record, function)) {
      return true;
    }
    nanosleep(&slice, nullptr);
  }
  return false;
}

int post(const char* name, const char* record, const char* function) {
  sem_t* semaphore = sem_open(name, 0);
  if (semaphore == SEM_FAILED) {
    return failed("sem_open");
  }
  if (record != nullptr && !await_call(record, function)) {
    std::fprintf(stderr, "semaphore_tool: no %s in %s\n", function, record);
    sem_close(semaphore);
    return failed_status;
  }
  const int status = sem_post(semaphore) == 0 ? 0 : failed("sem_post");
  sem_close(semaphore);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "file") == 0) {
    return print_file(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "plant") == 0) {
    return plant(argv[2], argv[3]);
  }
  if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "post") == 0) {
    return argc == 3 ? post(argv[2], nullptr, nullptr) : post(argv[2], argv[3], argv[4]);
  }
  std::fprintf(
      stderr, "usage: semaphore_tool file NAME | plant NAME COUNT | post NAME [RECORD FUNCTION]\n");
  return usage_status;
}
