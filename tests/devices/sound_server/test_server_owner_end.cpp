// No PulseAudio daemon of a test outlives it, however the test ends: a test
// program that started one, ended with SIGKILL (as a CTest time-out ends
// it), leaves nothing of it running 3 s later.
//
// - A daemon of the test's own (OwnServer), whose destructor never runs.
// - The fixture's daemon, started as CTest starts it, when the CTest run is
//   ended with SIGKILL (its cleanup never runs).
//
// What is left is looked for in /proc, where processes end while they are
// looked at: one that ends under the scan is left out, and the scan goes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "own_server_support.h"
#include "owner_end_support.h"
#include "temp_dir_support.h"

using namespace kvtest;
using namespace std::string_literals;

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

// The scan on a process tree of the test's own, whose entries stand for
// processes at each point of their end: files of a process that has ended,
// opened while it ran (reading them fails with ESRCH, as /proc's files do
// when their process ends between their opening and their reading), a
// directory already empty, a directory that is not one.  Only the running
// process that names the path is found.
TEST(ServerOwnerEnd, AScanLeavesOutAProcessEndingUnderIt) {
  const TTempDir temp("kv-owner-scan");
  const std::string mark = temp.File("daemons");
  const pid_t ended = fork();
  if (ended == 0)
    for (;;) pause();
  ASSERT_GT(ended, 0);
  const std::string endedDir = "/proc/" + std::to_string(ended);
  const int endedStat = open((endedDir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const int endedArgs = open((endedDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  kill(ended, SIGKILL);
  waitpid(ended, nullptr, 0);
  ASSERT_GE(endedStat, 0);
  ASSERT_GE(endedArgs, 0);
  // This process's descriptor of a file, by a path that opens it anew.
  const auto opened = [](int AFd) { return "/proc/self/fd/" + std::to_string(AFd); };

  const std::string proc = temp.File("proc");
  const std::string running = "S 1 1 1 0 -1 4194560";
  const std::string args = "sh\0-c\0read x\0"s + mark + "\0"s;
  struct TFile {
    std::string Name, Text, Link;  // a file with Text, or a link to Link
  };
  const std::vector<std::pair<std::string, std::vector<TFile>>> entries{
      // Ends before its state is read.
      {"101", {{"stat", "", opened(endedStat)}, {"cmdline", args, ""}}},
      // Ends before its command line is read.
      {"102", {{"stat", "102 (sh) " + running, ""}, {"cmdline", "", opened(endedArgs)}}},
      // Ends before its environment is read.
      {"103", {{"stat", "103 (sh) " + running, ""}, {"cmdline", "sh\0"s, ""}, {"environ", "", opened(endedStat)}}},
      // Gone before its files are opened.
      {"104", {}},
      // Ended, not yet reaped.
      {"105", {{"stat", "105 (sh) Z 1 1 1 0 -1 4194560", ""}, {"cmdline", args, ""}}},
      // Runs.
      {"106", {{"stat", "106 (sh) " + running, ""}, {"cmdline", args, ""}}},
      // Not a process.
      {"self", {{"stat", "1 (sh) " + running, ""}, {"cmdline", args, ""}}},
  };
  for (const auto& [name, files] : entries) {
    std::filesystem::create_directories(proc + "/" + name);
    for (const TFile& f : files) {
      const std::string path = proc + "/" + name + "/" + f.Name;
      if (!f.Link.empty())
        std::filesystem::create_symlink(f.Link, path);
      else
        std::ofstream(path, std::ios::binary) << f.Text;
    }
  }
  std::ofstream(proc + "/107") << "a file";

  const std::vector<std::string> found = ProcessesNaming(mark, proc);
  close(endedStat);
  close(endedArgs);
  EXPECT_EQ(found, std::vector<std::string>{"106: sh -c read x " + mark + " "}) << Lines(found);
}
