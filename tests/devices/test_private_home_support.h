// A home of a test's own for what reads the user's sound configuration:
// HOME (ALSA reads $HOME/.asoundrc, libpulse keeps its cookie under it) and
// XDG_CONFIG_HOME in a temporary directory, whose .asoundrc holds the text
// given, and no ALSA_CONFIG_PATH.  NoServer() also puts the runtime
// directories there and names a sound server address where none listens.
// Every variable comes back as it was (or unset) when the object goes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir_support.h"

namespace kvtest {

class TPrivateSoundHome {
public:
  TPrivateSoundHome(const std::string& APrefix, const std::string& AAsoundrc) : FDir(APrefix) {
    std::ofstream(FDir.File(".asoundrc")) << AAsoundrc;
    Set("HOME", FDir.Path());
    Set("XDG_CONFIG_HOME", FDir.File(".config"));
    Unset("ALSA_CONFIG_PATH");
  }
  ~TPrivateSoundHome() {
    for (auto at = FSaved.rbegin(); at != FSaved.rend(); ++at) {
      if (at->second) setenv(at->first.c_str(), at->second->c_str(), 1);
      else unsetenv(at->first.c_str());
    }
  }
  TPrivateSoundHome(const TPrivateSoundHome&) = delete;
  TPrivateSoundHome& operator=(const TPrivateSoundHome&) = delete;

  void NoServer() {
    Set("XDG_RUNTIME_DIR", FDir.Path());
    Set("PULSE_SERVER", "unix:" + FDir.File("no-server"));
    Set("PULSE_RUNTIME_PATH", FDir.Path());
  }
  const TTempDir& Dir() const { return FDir; }

private:
  void Save(const char* AName) {
    const char* v = std::getenv(AName);
    FSaved.emplace_back(AName, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void Set(const char* AName, const std::string& AValue) {
    Save(AName);
    setenv(AName, AValue.c_str(), 1);
  }
  void Unset(const char* AName) {
    Save(AName);
    unsetenv(AName);
  }

  TTempDir FDir;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace kvtest
