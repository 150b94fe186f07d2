// Helpers of the window tests on a sound server: a daemon of the test's own
// and choosing a list entry as the user does.
#pragma once

#include <QComboBox>

#include <cstdlib>
#include <fstream>
#include <string>

#include "devices/sound_server/plain_client_support.h"
#include "source_file_support.h"
#include "temp_dir_support.h"

namespace kvtest {

// A PulseAudio daemon of this test's own (the fixture's script, next to this
// folder), reached through PULSE_SERVER while it lives; the fixture's
// PULSE_SERVER comes back when it goes.
class OwnServer {
public:
  OwnServer() : Dir(Temp.File("server")) {
#ifdef KV_WAVE_SERVER_SCRIPT
    Script = KV_WAVE_SERVER_SCRIPT;
#else
    const std::string here = __FILE__;
    Script = here.substr(0, here.rfind('/')) + "/../../devices/wave_sound_server.sh";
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
    return std::system(("sh '" + Script + "' " + ACommand + " " + Dir + " >/dev/null").c_str());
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
  TTempDir Temp{"kv-app-sound"};
  std::string Dir, Script, Saved;
  bool Ok = false;
};

// Chooses entry AIndex of a list as the user does.
inline void Choose(QComboBox* ACombo, int AIndex) {
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

}  // namespace kvtest
