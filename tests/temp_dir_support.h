// A fresh directory of the caller's own for files a test (or a benchmark)
// writes: made with mkdtemp under the temporary directory ($TEST_TMPDIR,
// else $TMPDIR, else /tmp, as GoogleTest's TempDir()), private to the user
// (mode 0700), and removed with all it holds when the object goes, whether
// the test passed or failed. No two runs, users or tests share a name.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kvtest {

class TTempDir {
public:
  explicit TTempDir(const std::string& APrefix = "kvtest") {
    std::string base = "/tmp";
    for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        base = v;
        break;
      }
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/" + APrefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
    FPath = buf.data();
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // The directory, without a trailing slash.
  const std::string& Path() const { return FPath; }
  // A path inside it.
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

}  // namespace kvtest
