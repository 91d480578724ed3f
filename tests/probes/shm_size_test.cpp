// probe_shm_size against a system made wrong one call at a time by the shim,
// and against another process that removes its name while it runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace {

const char* const size_shm_name = "/vx_test_shm_size";
const std::filesystem::path size_shm_file = "/dev/shm/vx_test_shm_size";
constexpr long size_shm_absent = -1;
constexpr uint32_t size_shm_stored_word = 0x5EEDC0DE;

class ShmSizeFaults : public ::testing::Test {
 protected:
  void SetUp() override { shm_unlink(size_shm_name); }
  void TearDown() override { shm_unlink(size_shm_name); }
};

// The first word of the object a run left, in this machine's byte order.
uint32_t first_word_left() {
  std::ifstream object(size_shm_file, std::ios::binary);
  uint32_t word = 0;
  object.read(reinterpret_cast<char*>(&word), sizeof word);
  return word;
}

struct shm_size_case {
  fault_case fault;
  long left_size;  // of the object a failed run leaves, or size_shm_absent
  bool stored;     // whether the word was stored before the run stopped

  friend void PrintTo(const shm_size_case& self, std::ostream* out) { *out << self.fault.name; }
  friend void PrintTo(const shm_size_case* self, std::ostream* out) { *out << self->fault.name; }
};

class ShmSizeFailure : public ShmSizeFaults,
                       public ::testing::WithParamInterface<const shm_size_case*> {};

TEST_P(ShmSizeFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_shm_size", GetParam()->fault);
  if (GetParam()->left_size == size_shm_absent) {
    EXPECT_FALSE(std::filesystem::exists(size_shm_file));
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(size_shm_file));
  EXPECT_EQ(std::filesystem::file_size(size_shm_file), GetParam()->left_size);
  if (GetParam()->stored) {
    EXPECT_EQ(first_word_left(), size_shm_stored_word);
  }
}

// clang-format off
const shm_size_case shm_size_failure_cases[] = {
    // A failed call: its step label and the error number the call left.
    {{"PreClean", {"shm_unlink=fail:EACCES"}, "FAIL shm_size: shm_unlink pre-clean (errno={EACCES})", "shm_unlink"}, size_shm_absent, false},
    {{"Create", {"shm_open=fail:EMFILE"}, "FAIL shm_size: shm_open create (errno={EMFILE})", "shm_open"}, size_shm_absent, false},
    {{"Exclusive", {"shm_open#2=fail:ENFILE"}, "FAIL shm_size: shm_open exclusive (errno={ENFILE})", "shm_open", 2}, 0, false},
    {{"Truncate", {"ftruncate[shm]=fail:EFBIG"}, "FAIL shm_size: ftruncate (errno={EFBIG})", "ftruncate"}, 0, false},
    {{"StatFirst", {"fstat=fail:EIO"}, "FAIL shm_size: fstat first (errno={EIO})", "fstat"}, 4096, false},
    {{"Reopen", {"shm_open#3=fail:ENOENT"}, "FAIL shm_size: shm_open reopen (errno={ENOENT})", "shm_open", 3}, 4096, false},
    {{"StatSecond", {"fstat#2=fail:EOVERFLOW"}, "FAIL shm_size: fstat second (errno={EOVERFLOW})", "fstat", 2}, 4096, false},
    {{"MapFirst", {"mmap=fail:ENOMEM"}, "FAIL shm_size: mmap first (errno={ENOMEM})", "mmap"}, 4096, false},
    {{"MapSecond", {"mmap#2=fail:ENODEV"}, "FAIL shm_size: mmap second (errno={ENODEV})", "mmap", 2}, 4096, false},
    {{"UnmapSecond", {"munmap=fail:EINVAL"}, "FAIL shm_size: munmap second (errno={EINVAL})", "munmap"}, 4096, true},
    {{"UnmapFirst", {"munmap#2=fail:EFAULT"}, "FAIL shm_size: munmap first (errno={EFAULT})", "munmap", 2}, 4096, true},
    {{"CloseSecond", {"close[shm]=fail:EBADF"}, "FAIL shm_size: close second (errno={EBADF})", "close"}, 4096, true},
    {{"CloseFirst", {"close#2=fail:EINTR"}, "FAIL shm_size: close first (errno={EINTR})", "close", 2}, 4096, true},
    {{"Unlink", {"shm_unlink#2=fail:EPERM"}, "FAIL shm_size: shm_unlink (errno={EPERM})", "shm_unlink", 2}, 4096, true},

    // A size fstat reports wrong, on either descriptor: none at all (the
    // size set is not reported back), more, less, or a negative one.
    {{"FirstSizeUnreported", {"fstat[shm]#1+=size:0"}, "FAIL shm_size: first size=0", "fstat"}, 4096, false},
    {{"FirstSizeLarger", {"fstat=size:8192"}, "FAIL shm_size: first size=8192", "fstat"}, 4096, false},
    {{"FirstSizeNegative", {"fstat=size:-1"}, "FAIL shm_size: first size=-1", "fstat"}, 4096, false},
    {{"SecondSizeUnreported", {"fstat#2=size:0"}, "FAIL shm_size: second size=0", "fstat", 2}, 4096, false},
    {{"SecondSizeShort", {"fstat[shm]#2=size:4095"}, "FAIL shm_size: second size=4095", "fstat", 2}, 4096, false},

    // Mappings that share nothing: the second shows the zero-filled object,
    // or whatever it holds, always as eight upper-case digits.
    {{"Unshared", {"mmap[shm]#2=word:0"}, "FAIL shm_size: observed=0x00000000", "mmap", 2}, 4096, true},
    {{"LeadingZeros", {"mmap#2=word:0xBEEF"}, "FAIL shm_size: observed=0x0000BEEF", "mmap", 2}, 4096, true},
    {{"AllOnes", {"mmap#2=word:0xFFFFFFFF"}, "FAIL shm_size: observed=0xFFFFFFFF", "mmap", 2}, 4096, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, ShmSizeFailure,
                         ::testing::ValuesIn(rows_of_table(shm_size_failure_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// The name is gone before the second exclusive create, which is held back
// long enough for the test to remove it: the create makes a new, empty
// object, and succeeds where it must fail. The line carries whatever errno
// held, which is not the call's.
TEST_F(ShmSizeFaults, FailsASecondExclusiveCreateThatSucceeds) {
  bool removed = false;
  const run_options options{
      .faults = {"shm_open#2=delay:500"},
      .record = true,
      .while_running =
          [&](pid_t, const std::filesystem::path& record) {
            removed = wait_for_call(record, "parent", "shm_open") && shm_unlink(size_shm_name) == 0;
          },
  };
  const auto run = run_probe("probe_shm_size", options);
  ASSERT_TRUE(removed);
  const recorded_call* second = run.find("parent", "shm_open", 2);
  ASSERT_NE(second, nullptr) << run.out;
  EXPECT_GE(second->number("result"), 0);
  const std::string verdict =
      "FAIL shm_size: shm_open exclusive (errno=" + second->field("errno") + ")";
  EXPECT_TRUE(ended_with_verdict(run, verdict));
  EXPECT_TRUE(applied_every_fault(run, options.faults));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_TRUE(verdict_table_meaning(verdict).has_value()) << verdict;
  EXPECT_EQ(run.functions_of("parent"),
            (std::vector<std::string>{"shm_unlink", "shm_open", "shm_open", "printf"}));
  ASSERT_TRUE(std::filesystem::exists(size_shm_file));
  EXPECT_EQ(std::filesystem::file_size(size_shm_file), 0U);
}

// An object an earlier run left, larger and full of ones, is removed; the
// run makes its own, sees its size and leaves nothing.
TEST_F(ShmSizeFaults, RemovesALeftOverObjectOfAnySizeAndContent) {
  check_removes_left_over_object("probe_shm_size", size_shm_name, "PASS shm_size");
}

TEST_F(ShmSizeFaults, FollowsItsCallScriptAndReleaseOrder) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_shm_size", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS shm_size"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));
  EXPECT_FALSE(std::filesystem::exists(size_shm_file));

  const auto calls = run.calls_of("parent");
  ASSERT_EQ(run.functions_of("parent"),
            (std::vector<std::string>{"shm_unlink", "shm_open", "shm_open", "ftruncate", "fstat",
                                      "shm_open", "fstat", "mmap", "mmap", "munmap", "munmap",
                                      "close", "close", "shm_unlink", "puts"}));
  for (const size_t index : {0U, 1U, 2U, 5U, 13U}) {
    EXPECT_EQ(calls[index].field("name"), size_shm_name) << index;
  }
  // Made read-write, exclusively, with mode 0600, and made only once: the
  // second create finds the name taken. Reopened read-write alone.
  for (const size_t index : {1U, 2U}) {
    EXPECT_EQ(calls[index].number("oflag"), O_CREAT | O_EXCL | O_RDWR) << index;
    EXPECT_EQ(calls[index].field("mode"), "0600") << index;
  }
  EXPECT_EQ(calls[2].number("result"), -1);
  EXPECT_EQ(calls[2].number("errno"), EEXIST);
  EXPECT_EQ(calls[5].number("oflag"), O_RDWR);
  const long long first_descriptor = calls[1].number("result");
  const long long second_descriptor = calls[5].number("result");
  EXPECT_GE(first_descriptor, 0);
  EXPECT_GE(second_descriptor, 0);
  EXPECT_NE(first_descriptor, second_descriptor);

  // Sized through the first descriptor, then asked on each.
  EXPECT_EQ(calls[3].number("fd"), first_descriptor);
  EXPECT_EQ(calls[3].number("length"), 4096);
  EXPECT_EQ(calls[4].number("fd"), first_descriptor);
  EXPECT_EQ(calls[6].number("fd"), second_descriptor);
  for (const size_t index : {4U, 6U}) {
    EXPECT_EQ(calls[index].number("size"), 4096) << index;
  }

  for (const size_t index : {7U, 8U}) {
    EXPECT_EQ(calls[index].field("address"), "(nil)") << index;
    EXPECT_EQ(calls[index].number("length"), 4096) << index;
    EXPECT_EQ(calls[index].number("prot"), PROT_READ | PROT_WRITE) << index;
    EXPECT_EQ(calls[index].number("flags"), MAP_SHARED) << index;
    EXPECT_EQ(calls[index].number("offset"), 0) << index;
    EXPECT_EQ(calls[index].number("word"), 0) << index;
  }
  EXPECT_EQ(calls[7].number("fd"), first_descriptor);
  EXPECT_EQ(calls[8].number("fd"), second_descriptor);

  // Second mapping, first mapping, second descriptor, first descriptor.
  EXPECT_EQ(calls[9].field("address"), calls[8].field("result"));
  EXPECT_EQ(calls[10].field("address"), calls[7].field("result"));
  EXPECT_EQ(calls[9].number("length"), 4096);
  EXPECT_EQ(calls[10].number("length"), 4096);
  EXPECT_EQ(calls[11].number("fd"), second_descriptor);
  EXPECT_EQ(calls[12].number("fd"), first_descriptor);
}

}  // namespace
