// No PulseAudio daemon of a test outlives it, however the test ends: a test
// program that started one, ended with SIGKILL (as a CTest time-out ends
// it), leaves nothing of it running 3 s later.
//
// - A daemon of the test's own (OwnServer), whose destructor never runs.
// - The fixture's daemon, started as CTest starts it, when the CTest run is
//   ended with SIGKILL (its cleanup never runs).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "own_server_support.h"
#include "owner_end_support.h"
#include "temp_dir_support.h"

using namespace kvtest;

namespace {

constexpr std::chrono::milliseconds kBound{3000};

}  // namespace

TEST(ServerOwnerEnd, AnOwnDaemonEndsWithItsTestKilledBySigkill) {
  const TKilledOwner ended = KillOwnerOfDaemons(
      [] {
        auto* server = new OwnServer;  // never destroyed: the test is killed
        return server->Ok ? server->Dir : std::string();
      },
      {"pid"}, kBound);
  // The test killed left its directory: stop what may be left, remove it.
  if (!ended.Dir.empty()) {
    [[maybe_unused]] const int r =
        std::system(("sh '" KV_WAVE_SERVER_SCRIPT "' stop " + ended.Dir + " >/dev/null 2>&1").c_str());
    std::filesystem::remove_all(std::filesystem::path(ended.Dir).parent_path());
  }
  ASSERT_FALSE(ended.Dir.empty()) << "the test's daemon did not start";
  ASSERT_EQ(ended.Daemons.size(), 1u) << "the test's daemon did not run";
  EXPECT_TRUE(ended.Left.empty()) << "3 s after the test was killed, still running:" << Lines(ended.Left);
}

TEST(ServerOwnerEnd, TheFixtureDaemonEndsWithItsCTestRunKilledBySigkill) {
  const TTempDir temp("kv-owner-end");
  const std::string dir = temp.File("server");
  const TKilledOwner ended =
      KillOwnerOfDaemons([&] { return StartAsCTestDoes(KV_WAVE_SERVER_SCRIPT, dir); }, {"pid"}, kBound);
  [[maybe_unused]] const int r = std::system(("sh '" KV_WAVE_SERVER_SCRIPT "' stop " + dir + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(ended.Dir, dir) << "the fixture's daemon did not start";
  ASSERT_EQ(ended.Daemons.size(), 1u) << "the fixture's daemon did not run";
  EXPECT_TRUE(ended.Left.empty()) << "3 s after the CTest run was killed, still running:" << Lines(ended.Left);
}
