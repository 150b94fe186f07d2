// The tests' own temporary directories: fresh and private for each object,
// under the temporary directory the environment names, and gone with all
// they hold when the object goes, on failure too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "temp_dir_support.h"

namespace fs = std::filesystem;

namespace {

// Sets (or, for nullptr, removes) an environment variable for its lifetime.
class TEnvSetting {
public:
  TEnvSetting(const char* AName, const char* AValue) : FName(AName) {
    if (const char* old = std::getenv(AName)) FOld = old;
    if (AValue != nullptr)
      setenv(AName, AValue, 1);
    else
      unsetenv(AName);
  }
  ~TEnvSetting() {
    if (FOld)
      setenv(FName.c_str(), FOld->c_str(), 1);
    else
      unsetenv(FName.c_str());
  }

private:
  std::string FName;
  std::optional<std::string> FOld;
};

bool Within(const fs::path& AChild, const fs::path& AParent) { return AChild.parent_path() == AParent; }

}  // namespace

// Each object makes a directory of its own: it exists, only its user may
// enter it, and a second object never gets the same one.
TEST(TempDir, EachObjectHasAFreshPrivateDirectory) {
  const kvtest::TTempDir a, b;
  ASSERT_TRUE(fs::is_directory(a.Path()));
  ASSERT_TRUE(fs::is_directory(b.Path()));
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_TRUE(fs::is_empty(a.Path()));
  struct stat st {};
  ASSERT_EQ(stat(a.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a.File("x.bin"), a.Path() + "/x.bin");
}

// The directory lies under $TEST_TMPDIR when set, else under $TMPDIR, else
// under /tmp, whether or not the name ends with a slash; its name starts
// with the given prefix.
TEST(TempDir, LiesUnderTheDirectoryTheEnvironmentNames) {
  const kvtest::TTempDir top;
  const std::string first = top.File("first"), second = top.File("second");
  fs::create_directory(first);
  fs::create_directory(second);
  {
    const TEnvSetting test("TEST_TMPDIR", first.c_str()), tmp("TMPDIR", second.c_str());
    const kvtest::TTempDir d("kv-prefix");
    EXPECT_TRUE(Within(d.Path(), first)) << d.Path();
    EXPECT_EQ(fs::path(d.Path()).filename().string().rfind("kv-prefix-", 0), 0u) << d.Path();
  }
  {
    const TEnvSetting test("TEST_TMPDIR", nullptr), tmp("TMPDIR", (second + "/").c_str());
    const kvtest::TTempDir d;
    EXPECT_TRUE(Within(d.Path(), second)) << d.Path();
  }
  {
    const TEnvSetting test("TEST_TMPDIR", ""), tmp("TMPDIR", nullptr);
    const kvtest::TTempDir d;
    EXPECT_TRUE(Within(d.Path(), "/tmp")) << d.Path();
  }
}

// What the test wrote goes with the object, nested directories included,
// also when the test leaves by an exception (a failed assertion or a throw).
TEST(TempDir, RemovedWithAllItHoldsAlsoWhenLeftByAnException) {
  const kvtest::TTempDir top;
  const TEnvSetting test("TEST_TMPDIR", top.Path().c_str());
  std::string kept, thrown;
  {
    const kvtest::TTempDir d;
    kept = d.Path();
    fs::create_directories(d.File("a/b"));
    std::ofstream(d.File("a/b/data.bin")) << "bytes";
    std::ofstream(d.File("top.txt")) << "text";
  }
  EXPECT_FALSE(fs::exists(kept));
  try {
    const kvtest::TTempDir d;
    thrown = d.Path();
    std::ofstream(d.File("half-written.bin")) << "by";
    throw std::runtime_error("the test failed here");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(thrown.empty());
  EXPECT_FALSE(fs::exists(thrown));
  EXPECT_TRUE(fs::is_empty(top.Path())) << "something was left in " << top.Path();
}

// A temporary directory that cannot hold a new one: the object throws,
// naming where it tried and why.
TEST(TempDir, ThrowsNamingThePlaceWhenItCannotMakeTheDirectory) {
  const kvtest::TTempDir top;
  const std::string missing = top.File("no-such-dir");
  const TEnvSetting test("TEST_TMPDIR", missing.c_str());
  try {
    const kvtest::TTempDir d("kv-name");
    ADD_FAILURE() << "made " << d.Path();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(missing + "/kv-name-XXXXXX"), std::string::npos) << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }
}
