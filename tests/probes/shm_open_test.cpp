// probe_shm_open against a system made wrong one call at a time by the shim.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.h"

namespace {

// On Linux the shared memory object "/vx_test_shm" appears as this file, so the tests can check
// its existence, size and bytes without the calls under test. The path must name the same object
// as the literal in the fixture and the tests.
const std::filesystem::path object_file = "/dev/shm/vx_test_shm";
// No file size is negative, so -1 stays apart from 0, which is a real outcome: an object that was
// created but never given a length.
constexpr long nothing_left = -1;

class ShmOpenFaults : public ::testing::Test {
 protected:
  // The result is ignored because having no object to remove, which fails with ENOENT, is the
  // normal case here. Removing it before as well as after each test covers a run that died before
  // its TearDown.
  void SetUp() override { shm_unlink("/vx_test_shm"); }
  void TearDown() override { shm_unlink("/vx_test_shm"); }
};

// The size tells more than existence would, since it shows how far the probe got: with ftruncate
// failing the object is there with 0 bytes, and with the reopen failing it already has 4096.
struct shm_case {
  fault_case fault;
  long left_size;  // of the object a failed run leaves, or nothing_left

  friend void PrintTo(const shm_case& self, std::ostream* out) { *out << self.fault.name; }
  // The parameters are pointers to rows, so without this overload GoogleTest would print an
  // address instead of the row's name.
  friend void PrintTo(const shm_case* self, std::ostream* out) { *out << self->fault.name; }
};

class ShmOpenFailure : public ShmOpenFaults,
                       public ::testing::WithParamInterface<const shm_case*> {};

TEST_P(ShmOpenFailure, StopsAtTheFailedStepWithItsLine) {
  check_fault_case("probe_shm_open", GetParam()->fault);
  if (GetParam()->left_size == nothing_left) {
    EXPECT_FALSE(std::filesystem::exists(object_file));
  } else {
    // This has to stop the test, because file_size throws when the file is missing.
    ASSERT_TRUE(std::filesystem::exists(object_file));
    EXPECT_EQ(std::filesystem::file_size(object_file), GetParam()->left_size);
  }
}

// clang-format off
const shm_case shm_open_failure_cases[] = {
    {{"PreClean", {"shm_unlink=fail:EACCES"}, "FAIL shm_open: shm_unlink pre-clean (errno={EACCES})", "shm_unlink"}, nothing_left},
    {{"Create", {"shm_open=fail:EMFILE"}, "FAIL shm_open: shm_open (errno={EMFILE})", "shm_open"}, nothing_left},
    {{"Truncate", {"ftruncate=fail:EFBIG"}, "FAIL shm_open: ftruncate (errno={EFBIG})", "ftruncate"}, 0},
    {{"Reopen", {"shm_open#2=fail:ENFILE"}, "FAIL shm_open: shm_open reopen (errno={ENFILE})", "shm_open", 2}, 4096},
    {{"MapFirst", {"mmap=fail:ENOMEM"}, "FAIL shm_open: mmap first (errno={ENOMEM})", "mmap"}, 4096},
    {{"MapSecond", {"mmap#2=fail:ENODEV"}, "FAIL shm_open: mmap second (errno={ENODEV})", "mmap", 2}, 4096},
    // Mappings that share nothing: the second shows the zero-filled object,
    // or whatever it holds, always as eight upper-case digits.
    {{"Unshared", {"mmap#2=word:0"}, "FAIL shm_open: observed=0x00000000", "mmap", 2}, 4096},
    {{"LeadingZeros", {"mmap#2=word:0xBEEF"}, "FAIL shm_open: observed=0x0000BEEF", "mmap", 2}, 4096},
    {{"AllOnes", {"mmap#2=word:0xFFFFFFFF"}, "FAIL shm_open: observed=0xFFFFFFFF", "mmap", 2}, 4096},
    {{"UnmapSecond", {"munmap=fail:EINVAL"}, "FAIL shm_open: munmap second (errno={EINVAL})", "munmap"}, 4096},
    {{"UnmapFirst", {"munmap#2=fail:EFAULT"}, "FAIL shm_open: munmap first (errno={EFAULT})", "munmap", 2}, 4096},
    {{"CloseSecond", {"close=fail:EBADF"}, "FAIL shm_open: close second (errno={EBADF})", "close"}, 4096},
    {{"CloseFirst", {"close#2=fail:EIO"}, "FAIL shm_open: close (errno={EIO})", "close", 2}, 4096},
    {{"Unlink", {"shm_unlink#2=fail:EPERM"}, "FAIL shm_open: shm_unlink (errno={EPERM})", "shm_unlink", 2}, 4096},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, ShmOpenFailure,
                         ::testing::ValuesIn(rows_of_table(shm_open_failure_cases)),
                         [](const auto& info) { return info.param->fault.name; });

// A left-over object, larger and full of ones, is removed; the run works on
// a new object whose first word is 0 and leaves nothing.
TEST_F(ShmOpenFaults, RemovesALeftOverObjectOfAnySizeAndContent) {
  check_removes_left_over_object("probe_shm_open", "/vx_test_shm", "PASS shm_open");
}

// A run that fails after its store leaves the object holding the word it
// stored, in this machine's byte order, and nothing else.
TEST_F(ShmOpenFaults, LeavesTheStoredWordInTheObject) {
  // The first munmap comes after both mappings and the store but before the final shm_unlink, so
  // failing it leaves the object under its name for the test to read.
  check_fault_case("probe_shm_open", {"UnmapSecond",
                                      {"munmap=fail:EINVAL"},
                                      "FAIL shm_open: munmap second (errno={EINVAL})",
                                      "munmap"});
  std::ifstream object(object_file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> content((std::istreambuf_iterator<char>(object)),
                            std::istreambuf_iterator<char>());
  // The copy and the scan below rely on this length; shorter content would be read past its end.
  ASSERT_EQ(content.size(), 4096U);
  constexpr uint32_t stored = 0xDEADBEEF;
  uint32_t first_word = 0;
  // Copying the bytes keeps the machine's own order: a little-endian file starts EF BE AD DE and
  // still compares equal to 0xDEADBEEF.
  std::memcpy(&first_word, content.data(), sizeof first_word);
  EXPECT_EQ(first_word, stored);
  EXPECT_TRUE(std::all_of(content.begin() + sizeof first_word, content.end(),
                          [](char byte) { return byte == 0; }));
}

TEST_F(ShmOpenFaults, FollowsItsCallScriptAndReleaseOrder) {
  const run_options options{.record = true};
  const auto run = run_probe("probe_shm_open", options);
  ASSERT_TRUE(ended_with_verdict(run, "PASS shm_open"));
  EXPECT_TRUE(printed_once_by_parent_after_fork(run));
  EXPECT_TRUE(errno_changed_only_by_calls(run));

  const auto calls = run.calls_of("parent");
  // The checks below pick calls by their position in this list, so a missing or extra call must
  // end the test here. A change to the probe's sequence means renumbering those indexes too.
  ASSERT_EQ(
      run.functions_of("parent"),
      (std::vector<std::string>{"shm_unlink", "shm_open", "ftruncate", "shm_open", "mmap", "mmap",
                                "munmap", "munmap", "close", "close", "shm_unlink", "puts"}));
  for (const size_t index : {0U, 1U, 3U, 10U}) {
    EXPECT_EQ(calls[index].field("name"), "/vx_test_shm") << index;
  }
  // Created read-write without O_EXCL or O_TRUNC; reopened read-write, with
  // the mode passed all the same.
  EXPECT_EQ(calls[1].number("oflag"), O_CREAT | O_RDWR);
  EXPECT_EQ(calls[1].field("mode"), "0666");
  // Without O_CREAT the second open can only find the object the first one made, never make a new
  // one.
  EXPECT_EQ(calls[3].number("oflag"), O_RDWR);
  EXPECT_EQ(calls[3].field("mode"), "0666");
  const long long first_descriptor = calls[1].number("result");
  const long long second_descriptor = calls[3].number("result");
  EXPECT_EQ(calls[2].number("fd"), first_descriptor);
  EXPECT_EQ(calls[2].number("length"), 4096);

  // Both mappings leave the address to the kernel, and MAP_SHARED is what lets a store through one
  // show in the other.
  for (const size_t index : {4U, 5U}) {
    EXPECT_EQ(calls[index].field("address"), "(nil)");
    EXPECT_EQ(calls[index].number("length"), 4096);
    EXPECT_EQ(calls[index].number("prot"), PROT_READ | PROT_WRITE);
    EXPECT_EQ(calls[index].number("flags"), MAP_SHARED);
    EXPECT_EQ(calls[index].number("offset"), 0);
  }
  // Each mapping goes through its own descriptor, so the word is shared through the named object
  // and not merely through one open descriptor.
  EXPECT_EQ(calls[4].number("fd"), first_descriptor);
  EXPECT_EQ(calls[5].number("fd"), second_descriptor);

  // Second mapping, first mapping, second descriptor, first descriptor.
  EXPECT_EQ(calls[6].field("address"), calls[5].field("result"));
  // The addresses mmap returned identify the mappings: call 4 made the first, and call 7 must
  // release it after call 6 has released the second.
  EXPECT_EQ(calls[7].field("address"), calls[4].field("result"));
  EXPECT_EQ(calls[6].number("length"), 4096);
  EXPECT_EQ(calls[7].number("length"), 4096);
  EXPECT_EQ(calls[8].number("fd"), second_descriptor);
  EXPECT_EQ(calls[9].number("fd"), first_descriptor);
}

}  // namespace
