// The server's command line: which option lines start a server and which are refused with a reason.
#include "zavServerCli.h"

#include <gtest/gtest.h>

using namespace zav::server;

namespace {

// Holds one command line and whether ParseServerOptions must accept it. The name becomes the
// generated test's name.
struct TOptionCase {
  const char* name;
  QStringList args;
  bool accepted;
};

const TOptionCase kOptionCases[] = {
    {"LoopbackByDefault", {"--data", "d"}, true},
    {"OneAddress", {"--data", "d", "--address", "192.168.1.5"}, true},
    {"AnyAddressCannotBeAnnounced", {"--data", "d", "--address", "0.0.0.0"}, false},
    {"NotIPv4", {"--data", "d", "--address", "::1"}, false},
    {"NoDataFolder", {"--address", "127.0.0.1"}, false},
    {"PasswordWorkersAndQueue", {"--data", "d", "--password-threads", "2", "--password-queue", "64"}, true},
    {"NoPasswordWorkers", {"--data", "d", "--password-threads", "0"}, false},
    {"NoPasswordQueue", {"--data", "d", "--password-queue", "0"}, false},
    {"StrangerRateAndBurst", {"--data", "d", "--stranger-rate", "5", "--stranger-burst", "10"}, true},
    {"StrangerRateUnlimited", {"--data", "d", "--stranger-rate", "0"}, true},
    {"StrangerRateNegative", {"--data", "d", "--stranger-rate", "-1"}, false},
    {"StrangerBurstNone", {"--data", "d", "--stranger-burst", "0"}, false},
};

class ServerOptions : public ::testing::TestWithParam<TOptionCase> {};

}  // namespace

TEST_P(ServerOptions, AreAcceptedOrRefusedWithAReason)
{
  QString error;
  // The parser reports its reason through the error pointer. The message is printed only when
  // acceptance differs from the expected value.
  const auto o = ParseServerOptions(GetParam().args, &error);
  EXPECT_EQ(o.has_value(), GetParam().accepted) << error.toStdString();
  // Every refused line must come with a non-empty reason.
  if (!o) {
    EXPECT_FALSE(error.isEmpty());
  }
}

TEST(ServerOptionsValues, StrangerLimitsReachTheServer)
{
  // Passing nullptr for the error is allowed. The rate of 0 must reach the options as 0 rather
  // than be swapped for a default, and the burst must be kept as given.
  const auto o = ParseServerOptions({"--data", "d", "--stranger-rate", "0", "--stranger-burst", "7"}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->strangerMessagesPerSecond, 0);
  EXPECT_EQ(o->strangerMessageBurst, 7);
}

// Naming each instance after its case lets a failing command line be reported by name.
INSTANTIATE_TEST_SUITE_P(Lines, ServerOptions, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<TOptionCase>& p) { return std::string(p.param.name); });
