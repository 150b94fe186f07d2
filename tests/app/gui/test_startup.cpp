// The program's entry without a display, or with one that cannot be
// opened: one clear line, a non-zero exit, no crash.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "run_support.h"
#include "temp_dir_support.h"

namespace {

using kvtest::TRun;

// Runs the program with the environment of the test less ADrop, plus AAdd
// ("NAME=value" entries).
TRun RunKorvelt(const std::vector<std::string>& ADrop, const std::vector<std::string>& AAdd = {}) {
  return kvtest::RunProgram(KV_KORVELT_EXE, {}, ADrop, AAdd);
}

TEST(Startup, WithoutADisplayPrintsOneLineAndExitsNonZero) {
  const TRun r = RunKorvelt({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ASSERT_TRUE(WIFEXITED(r.Status)) << "ended by a signal: " << r.Output;
  EXPECT_NE(WEXITSTATUS(r.Status), 0);
  EXPECT_EQ(r.Output.rfind("korvelt: no display", 0), 0u) << r.Output;
  EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << r.Output;
}

// A display named but not reachable (a stale DISPLAY, a platform that cannot
// be loaded) ends the program the same way instead of in an abort.
struct TUnreachable {
  const char* Name;
  std::vector<std::string> Add;
};
void PrintTo(const TUnreachable& AValue, std::ostream* AOut) { *AOut << AValue.Name; }

class StartupUnreachable : public ::testing::TestWithParam<TUnreachable> {};

TEST_P(StartupUnreachable, PrintsOneLineAndExitsNonZero) {
  const TRun r = RunKorvelt({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, GetParam().Add);
  ASSERT_TRUE(WIFEXITED(r.Status)) << "ended by signal " << (WIFSIGNALED(r.Status) ? WTERMSIG(r.Status) : 0) << ": "
                                   << r.Output;
  EXPECT_NE(WEXITSTATUS(r.Status), 0);
  EXPECT_EQ(r.Output.rfind("korvelt: ", 0), 0u) << r.Output;
  EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << r.Output;
}

INSTANTIATE_TEST_SUITE_P(Displays, StartupUnreachable,
                         ::testing::Values(TUnreachable{"DisplayWithoutServer", {"DISPLAY=:4711"}},
                                           TUnreachable{"PlatformThatCannotLoad", {"QT_QPA_PLATFORM=kv-no-such"}}),
                         [](const ::testing::TestParamInfo<TUnreachable>& AInfo) { return AInfo.param.Name; });

}  // namespace

namespace {

// Starts the program with the test's environment plus AAdd and reads its
// output until a line starts with "korvelt:" (or 60 s pass); answers that
// line and whether the program was still running then (a modal box waits),
// after which it is killed.
struct TFirstLine {
  std::string Line;
  bool StillRunning = false;
};

TFirstLine FirstKorveltLine(const std::vector<std::string>& AAdd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), AAdd.begin(), AAdd.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 2);
    close(fd[0]);
    close(fd[1]);
    char* argv[] = {const_cast<char*>(KV_KORVELT_EXE), nullptr};
    execve(KV_KORVELT_EXE, argv, envp.data());
    _exit(127);
  }
  close(fd[1]);
  TFirstLine r;
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (r.Line.empty() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; r.Line.empty() && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("korvelt:", 0) == 0) r.Line = line;
    }
  }
  int status = 0;
  r.StillRunning = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(fd[0]);
  return r;
}

}  // namespace

// No sound server and no ALSA device: the capture that starts with the
// window cannot open the default input device; one line on stderr says so
// and why, and the box with the component's text waits for the user.
TEST(Startup, WithoutAnySoundDeviceSaysWhichDeviceAndWhyInOneLine) {
  const kvtest::TTempDir dir;
  const std::string config = dir.File("no-alsa-devices.conf");
  FILE* f = std::fopen(config.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The runtime directory too: without one Qt leaves its own under $TMPDIR.
  const TFirstLine r = FirstKorveltLine({"QT_QPA_PLATFORM=offscreen", "PULSE_SERVER=unix:/nonexistent/korvelt/native",
                                         "ALSA_CONFIG_PATH=" + config, "XDG_RUNTIME_DIR=" + dir.Path()});
  EXPECT_EQ(r.Line,
            "korvelt: cannot open the default input device: no sound server answered, and ALSA's default device: no "
            "such device (Can't open audio device. - 6 - 6)");
  EXPECT_TRUE(r.StillRunning) << "the box does not wait";
}
