// A PulseAudio daemon of a test's own: the fixture's script
// (tests/devices/wave_sound_server.sh) on a directory of the test's own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "source_file_support.h"
#include "temp_dir_support.h"

namespace kvtest {

// A PulseAudio daemon of this test's own, reached through PULSE_SERVER
// while it lives; the fixture's PULSE_SERVER comes back when it goes.  The
// daemon lives no longer than the test's process, however that ends
// (SIGKILL included): the script ties it to this process.
class OwnServer {
public:
  OwnServer() : Dir(Temp.File("server")) {
#ifdef KV_WAVE_SERVER_SCRIPT
    Script = KV_WAVE_SERVER_SCRIPT;
#else
    Script = SourceRelative(__FILE__, "../wave_sound_server.sh").string();
#endif
    if (const char* s = std::getenv("PULSE_SERVER")) Saved = s;
    Ok = Run("start") == 0;
    setenv("PULSE_SERVER", ("unix:" + Dir + "/native").c_str(), 1);
  }
  ~OwnServer() {
    Run("stop");
    if (!Saved.empty()) setenv("PULSE_SERVER", Saved.c_str(), 1);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  // The script's command (start, stop) on this daemon's directory.
  int Run(const std::string& ACommand) const {
    return std::system(("KV_SERVER_OWNER=" + std::to_string(getpid()) + " sh '" + Script + "' " + ACommand + " " + Dir +
                        " >/dev/null")
                           .c_str());
  }
  int Pactl(const std::string& AArgs) const {
    return std::system(("PULSE_SERVER=unix:" + Dir + "/native pactl " + AArgs + " >/dev/null").c_str());
  }
  // The daemon's process id (0 when it is not running).
  pid_t Pid() const {
    pid_t pid = 0;
    std::ifstream(Dir + "/pid") >> pid;
    return pid;
  }
  TTempDir Temp{"kv-own-server"};
  std::string Dir, Script, Saved;
  bool Ok = false;
};

}  // namespace kvtest
