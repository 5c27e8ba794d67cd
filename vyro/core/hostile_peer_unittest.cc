// Real processes of the library under attack from a hostile peer: each case
// runs the victim of hostile_peer_fixture (a full process of the library
// serving a well-behaved echo peer) against a fixed list of seeds, in one
// way of joining the attacker. Each seed picks the layer attacked, the
// malformed input and where the attacker disconnects; the victim checks
// after each one that the echo peer is still served and that it holds no
// more handles, live messages, ports or malloc bytes than before.
//
// A process that closes handle values it does not own can bring down the
// Wine server and every process of its prefix, so these cases run only as
// the test entry vyro/hostile_peers, in a prefix of their own, which sets
// VYRO_HOSTILE_PEERS; elsewhere they are skipped. A failed seed prints the
// command that replays it.
#include <cstdlib>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace vyro::core {
namespace {

struct Campaign {
  const wchar_t* join;
  const wchar_t* seeds;
};

TEST(HostilePeersTest, NoSeedStopsHangsOrLeaksTheProcess) {
  if (!std::getenv("VYRO_HOSTILE_PEERS")) {
    GTEST_SKIP() << "runs as the test entry vyro/hostile_peers, in a Wine prefix of its own";
  }
  static const Campaign kCampaigns[] = {
      {L"invitee", L"1-48"},
      {L"client", L"1-36"},
      {L"isolated", L"1-36"},
      {L"inviter", L"1-48"},
  };
  for (const Campaign& campaign : kCampaigns) {
    const std::wstring arguments = std::wstring(L"victim --join=") + campaign.join +
                                   L" --seeds=" + campaign.seeds;
    SCOPED_TRACE(std::string(arguments.begin(), arguments.end()));
    base::test::ChildOptions options;
    options.timeout_ms = 300'000;
    const std::wstring program = base::test::TestExecutableDirectory() + L"hostile_peer_fixture.exe";
    const base::test::ChildResult victim =
        base::test::RunCommandLine(program, L"\"" + program + L"\" " + arguments, options);
    ASSERT_TRUE(victim.started) << victim.output;
    EXPECT_EQ(victim.exit_code, 0u) << victim.output;
    EXPECT_EQ(victim.output.find("FAILED"), std::string::npos) << victim.output;
  }
}

}  // namespace
}  // namespace vyro::core
