// No process of the PipeWire session the fixture starts (session bus,
// PipeWire, WirePlumber, pipewire-pulse) outlives the CTest run that
// started it: started as CTest starts it, with the CTest run ended by
// SIGKILL (its cleanup never runs), nothing of it runs 3 s later.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "owner_end_support.h"
#include "source_file_support.h"
#include "temp_dir_support.h"

using namespace kvtest;

TEST(PipewireOwnerEnd, TheFixtureSessionEndsWithItsCTestRunKilledBySigkill) {
  const std::string script = SourceRelative(__FILE__, "../wave_pipewire_server.sh").string();
  const TTempDir temp("kv-owner-end");
  const std::string dir = temp.File("session");
  const std::vector<std::string> pidFiles{"dbus.pid", "pipewire.pid", "wireplumber.pid", "pipewire-pulse.pid"};
  const TKilledOwner ended =
      KillOwnerOfDaemons([&] { return StartAsCTestDoes(script, dir); }, pidFiles, std::chrono::milliseconds(3000));
  [[maybe_unused]] const int r = std::system(("sh '" + script + "' stop " + dir + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(ended.Dir, dir) << "the fixture's session did not start";
  ASSERT_EQ(ended.Daemons.size(), pidFiles.size()) << "not every process of the session ran";
  EXPECT_TRUE(ended.Left.empty()) << "3 s after the CTest run was killed, still running:" << Lines(ended.Left);
}
