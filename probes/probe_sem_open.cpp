// POSIX named semaphores shared by two processes. The parent creates the
// semaphore with count 0 and forks; the child opens it by name. The parent
// posts, the child takes the count and gives it back, the parent takes it
// again, and both read the count at every stage. Two pipes order the two
// processes: the child's ready byte says it holds its handle, and the end of
// file on the same pipe says it is through its steps.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "probe_contract.h"

extern const char facility_tag[] = "sem_open";

namespace {

constexpr const char* sem_name = "/vx_test_sem";
// No O_EXCL: the pre-clean owns the name, so a semaphore that appears under
// it after the pre-clean is opened, and its count is then reported.
constexpr int create_flags = O_CREAT;
constexpr mode_t create_mode = 0666;
constexpr char ready_byte = 'R';
constexpr char release_byte = 'G';

// The child's exit code names the child step that failed.
enum child_exit_code : int {
  child_passed = 0,
  child_open_failed = 1,
  child_ready_write_failed = 2,
  child_release_read_failed = 3,
  child_wait_failed = 4,
  child_value_after_wait_wrong = 5,
  child_post_failed = 6,
  child_value_after_post_wrong = 7,
  child_close_failed = 8,
};

// The child's steps. It works only through its own handle, prints nothing
// and ends through _Exit, so the output buffer it inherited is never written.
[[noreturn]] void run_child(const int (&child_to_parent)[2], const int (&parent_to_child)[2],
                            int& child_value) {
  close(child_to_parent[read_end]);
  close(parent_to_child[write_end]);

  sem_t* const child_handle = sem_open(sem_name, 0 /* open only */);
  if (child_handle == SEM_FAILED) {
    std::_Exit(child_open_failed);
  }
  if (write(child_to_parent[write_end], &ready_byte, sizeof ready_byte) != sizeof ready_byte) {
    std::_Exit(child_ready_write_failed);
  }
  char received = 0;
  if (read(parent_to_child[read_end], &received, sizeof received) != sizeof received) {
    std::_Exit(child_release_read_failed);
  }
  if (sem_wait(child_handle) < 0) {
    std::_Exit(child_wait_failed);
  }
  if (sem_getvalue(child_handle, &child_value) < 0 || child_value != 0) {
    std::_Exit(child_value_after_wait_wrong);
  }
  if (sem_post(child_handle) < 0) {
    std::_Exit(child_post_failed);
  }
  if (sem_getvalue(child_handle, &child_value) < 0 || child_value != 1) {
    std::_Exit(child_value_after_post_wrong);
  }
  if (sem_close(child_handle) < 0) {
    std::_Exit(child_close_failed);
  }

  close(parent_to_child[read_end]);
  close(child_to_parent[write_end]);
  std::_Exit(child_passed);
}

}  // namespace

int main() {
  // A failed query leaves its variable as it was, and the report prints it.
  int value = -1;
  int post_value = -1;
  int child_value = -1;

  FAIL_STEP_IF(!pre_clean(sem_unlink, sem_name), "sem_unlink pre-clean");
  sem_t* const handle = sem_open(sem_name, create_flags, create_mode, 0 /* initial count */);
  FAIL_STEP_IF(handle == SEM_FAILED, "sem_open create");
  if (sem_getvalue(handle, &value) < 0 || value != 0) {
    std::printf("FAIL sem_open: initial value=%d\n", value);
    return 1;
  }

  int child_to_parent[2];
  FAIL_STEP_IF(pipe(child_to_parent) < 0, "pipe");
  int parent_to_child[2];
  FAIL_STEP_IF(pipe(parent_to_child) < 0, "pipe parent_to_child");
  const pid_t child = fork();
  FAIL_STEP_IF(child < 0, "fork");
  if (child == 0) {
    run_child(child_to_parent, parent_to_child, child_value);
  }

  // Closing our write end is what lets the completion read see end of file.
  close(child_to_parent[write_end]);
  close(parent_to_child[read_end]);

  char received = 0;
  FAIL_STEP_IF(read(child_to_parent[read_end], &received, sizeof received) != sizeof received,
               "child ready read");
  FAIL_STEP_IF(sem_post(handle) < 0, "parent sem_post");
  if (sem_getvalue(handle, &post_value) < 0 || post_value != 1) {
    std::printf("FAIL sem_open: post value=%d\n", post_value);
    return 1;
  }
  FAIL_STEP_IF(
      write(parent_to_child[write_end], &release_byte, sizeof release_byte) != sizeof release_byte,
      "release child");
  FAIL_STEP_IF(close(parent_to_child[write_end]) < 0, "close parent_to_child");
  FAIL_STEP_IF(read(child_to_parent[read_end], &received, sizeof received) != 0,
               "child completion pipe");
  if (sem_getvalue(handle, &post_value) < 0 || post_value != 1) {
    std::printf("FAIL sem_open: child post value=%d\n", post_value);
    return 1;
  }
  close(child_to_parent[read_end]);

  FAIL_STEP_IF(sem_wait(handle) < 0, "parent sem_wait");
  int wait_status = 0;
  FAIL_STEP_IF(waitpid(child, &wait_status, 0) < 0, "waitpid");
  if (!exited_cleanly(wait_status)) {
    std::printf("FAIL sem_open: child status=%d\n", wait_status);
    return 1;
  }
  if (sem_getvalue(handle, &value) < 0 || value != 0) {
    std::printf("FAIL sem_open: final value=%d\n", value);
    return 1;
  }
  FAIL_STEP_IF(sem_close(handle) < 0, "cleanup");
  FAIL_STEP_IF(sem_unlink(sem_name) < 0, "cleanup");
  std::puts("PASS sem_open");
  return 0;
}
