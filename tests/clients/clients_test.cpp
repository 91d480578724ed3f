// Every client built here, run as a process: on this machine each library
// must work with the system's facilities, so each client must say
// "works ..." alone, end with 0 and leave nothing behind.
#include "client_cases.h"

namespace {

class Client : public ::testing::TestWithParam<client_case> {};

TEST_P(Client, Works) {
  const auto& client = GetParam();
  // Said here, once, rather than passed over in silence; the agreement
  // table's rows leave it out too.
  if (const auto left_out = implementation().clients_left_out.find(client.client);
      left_out != implementation().clients_left_out.end()) {
    GTEST_SKIP() << implementation().name << " leaves out " << client.client << ": "
                 << left_out->second;
  }
  // The clients bound every wait of their own to a second or two; this
  // limit only catches one that hangs all the same. The shim, without a
  // rule, only records the names the Python clients make.
  const auto options = client_options({.record = client.family == "python"});
  const auto run = run_program(client.command, options, client_environment(client));
  ASSERT_FALSE(run.timed_out) << "hung; printed \"" << run.out << "\"";
  // Where the implementation breaks the client whatever else holds, the
  // client must say so, with its reason.
  const auto& breaks = implementation().client_breaks;
  const auto broken = breaks.find(client.client);
  const bool works = broken == breaks.end();
  const std::string expected = (works ? "works " : "breaks ") + client.client + ": ";
  EXPECT_TRUE(run.out.starts_with(expected) && run.out.find('\n') == run.out.size() - 1 &&
              (works || run.out.find(broken->second) != std::string::npos))
      << "printed \"" << run.out << "\", expected one line starting \"" << expected << "\"";
  EXPECT_TRUE(run.exited && run.exit_code == (works ? 0 : 1))
      << "exit status " << run.exit_code << ", signal " << run.signal;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(left_nothing_running(run));
  const auto left = objects_left(objects_made(run));
  for (const auto& name : left) {
    ADD_FAILURE() << "left behind: /dev/shm/" << name;
  }
  remove_objects(left);
}

INSTANTIATE_TEST_SUITE_P(Clients, Client, ::testing::ValuesIn(built_cases(true)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
