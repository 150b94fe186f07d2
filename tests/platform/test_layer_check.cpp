// The layer check (cmake/CheckLayers.cmake, CTest `layering.includes`) run on
// small source trees of one file each: every include a layer may not make
// fails it and names the file and the include; every include it may make
// passes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir_support.h"

namespace {

// Outcome of one run of the layer-check script.
struct TRun {
  // Stays -1 when the pipe or the spawn fails.
  int Status = -1;  // as waitpid reports it
  std::string Output;
};

// Runs the check with ROOT = ARoot; collects what it writes.
TRun RunCheck(const std::string& ARoot) {
  // cmake in script mode (-P), with ROOT defined for the script; both paths are build-time macros.
  std::vector<std::string> args = {KV_CMAKE_COMMAND, "-DROOT=" + ARoot, "-P", KV_CHECK_LAYERS_SCRIPT};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn requires a null-terminated argument list.
  argv.push_back(nullptr);
  int fd[2];
  // Without a pipe, a default TRun is returned: Status -1 and no output.
  if (pipe(fd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout and stderr both go to the pipe, so a message on either stream is searched.
  posix_spawn_file_actions_adddup2(&actions, fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fd[1], 2);
  // The child drops both original pipe ends after the dup2 calls, keeping only descriptors 1 and
  // 2.
  posix_spawn_file_actions_addclose(&actions, fd[0]);
  posix_spawn_file_actions_addclose(&actions, fd[1]);
  pid_t pid = -1;
  // argv[0] is used as the path (posix_spawn searches no PATH), and the child inherits this
  // process's environment.
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end; otherwise read would never see end-of-file while this copy
  // stayed open.
  close(fd[1]);
  TRun r;
  if (err == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
    // Waited on only after the output is drained, so a child blocked on a full pipe cannot hang
    // the wait.
    waitpid(pid, &r.Status, 0);
  }
  // The read end is closed whether or not the spawn succeeded.
  close(fd[0]);
  return r;
}

struct TLayerCase {
  const char* Name;
  const char* File;   // path in the tree
  const char* Text;   // its content
  bool Allowed;       // the check passes
  const char* Shown;  // what the failure names besides the file (the include)
};

// Each row builds a tree holding one file and runs the check on it once.
const TLayerCase kCases[] = {
    // The rows of the table, one include allowed and one refused where a
    // layer has something below or above it.
    {"PlatformIncludesKernels", "platform/Sync.h", "#include \"kernels/ipps.h\"\n", false, "kernels/ipps.h"},
    {"KernelsIncludesPlatform", "kernels/ipps.h", "#include \"platform/RefCount.h\"\n", true, ""},
    {"KernelsIncludesDft", "kernels/ALPcm.cpp", "#include \"dft/DFTSpec.h\"\n", false, "dft/DFTSpec.h"},
    {"DftIncludesKernelsAndPlatform", "dft/DFTSpec.h",
     "#include \"kernels/ipps.h\"\n#include \"platform/RefCount.h\"\n", true, ""},
    {"DftIncludesData", "dft/DFTSpec.cpp", "#include \"data/SLData.h\"\n", false, "data/SLData.h"},
    {"DataIncludesDftKernelsPlatform", "data/SLData.h",
     "#include \"dft/DFTSpec.h\"\n#include \"kernels/ipps.h\"\n#include \"platform/pins/OWPins.h\"\n", true, ""},
    {"DataIncludesComponents", "data/SLData.cpp", "#include \"components/SLFourier.h\"\n", false,
     "components/SLFourier.h"},
    {"ComponentsIncludesData", "components/SLFourier.h", "#include \"data/SLData.h\"\n", true, ""},
    {"ComponentsIncludesDevices", "components/ALAudioMixer.cpp", "#include \"devices/ALAudioOut.h\"\n", false,
     "devices/ALAudioOut.h"},
    {"DevicesIncludesDataAndPlatform", "devices/ALAudioOut.cpp",
     "#include \"data/ALStreamTypes.h\"\n#include \"platform/Thread.h\"\n#include <pulse/pulseaudio.h>\n", true,
     ""},
    {"DevicesIncludesComponents", "devices/ALAudioOut.cpp", "#include \"components/ALAudioMixer.h\"\n", false,
     "components/ALAudioMixer.h"},
    {"DevicesIncludesComponentsInAngles", "devices/wave/WaveOpen.h", "#include <components/ALAudioMixer.h>\n", false,
     "components/ALAudioMixer.h"},
    {"DevicesIncludesComponentsSpaced", "devices/ALAudioIn.h", "  #  include   \"components/SLFourier.h\"\n", false,
     "components/SLFourier.h"},
    {"DevicesCommentsOutAComponentsInclude", "devices/ALAudioIn.cpp",
     "// #include \"components/SLFourier.h\"\n#include \"data/SLData.h\"\n", true, ""},
    {"DevicesIncludesApp", "devices/ALAudioIn.cpp", "#include \"app/frmMain.h\"\n", false, "app/frmMain.h"},
    {"DevicesClimbsOutOfItsFolder", "devices/wave/WaveOpen.cpp", "#include \"../../components/ALAudioMixer.h\"\n",
     false, "../../components/ALAudioMixer.h"},
    {"AppIncludesEveryLayer", "app/frmMain.cpp",
     "#include \"components/SLFourier.h\"\n#include \"devices/ALAudioOut.h\"\n#include \"dft/DFTSpec.h\"\n", true,
     ""},
    // The pin framework's internals: platform/ alone (and its tests).
    {"PlatformIncludesPinInternals", "platform/pins/OWPin.h", "#include \"platform/pins/detail/OWLink.h\"\n", true,
     ""},
    {"DataIncludesPinInternals", "data/SLStreamTypes.h", "#include \"platform/pins/detail/OWLink.h\"\n", false,
     "platform/pins/detail/OWLink.h"},
    {"DevicesIncludesPinInternals", "devices/ALAudioOut.cpp", "#include \"platform/pins/detail/OWStallReport.h\"\n",
     false, "platform/pins/detail/OWStallReport.h"},
    {"PlatformTestIncludesPinInternals", "tests/platform/test_pins_stall.cpp",
     "#include \"platform/pins/detail/OWStallReport.h\"\n", true, ""},
    {"DevicesTestIncludesPinInternals", "tests/devices/test_out.cpp",
     "#include \"platform/pins/detail/OWLink.h\"\n", false, "platform/pins/detail/OWLink.h"},
    {"BenchmarkIncludesPinInternals", "bench/pins.cpp", "#include \"platform/pins/detail/OWLink.h\"\n", false,
     "platform/pins/detail/OWLink.h"},
};

// Makes gtest print only the row's name, instead of the struct's raw bytes, in messages about a
// parameter.
void PrintTo(const TLayerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class LayerCheck : public ::testing::TestWithParam<TLayerCase> {};

TEST_P(LayerCheck, PassesOrNamesTheInclude) {
  const TLayerCase& c = GetParam();
  // A fresh tree for each row, so no file from another case can affect the check.
  kvtest::TTempDir tree("kvtest-layers");
  const std::filesystem::path file = tree.File(c.File);
  // Creates nested folders such as devices/wave before the file is written.
  std::filesystem::create_directories(file.parent_path());
  {
    // Scoped so the stream is closed and flushed before the check reads the file.
    std::ofstream out(file);
    // Surrounds the include with a comment line and a declaration, so it is neither the file's
    // first nor its last line.
    out << "// fixture\n" << c.Text << "\nint Fixture();\n";
  }
  const TRun run = RunCheck(tree.Path());
  // The check must exit normally; on failure its output is printed.
  ASSERT_TRUE(WIFEXITED(run.Status)) << run.Output;
  if (c.Allowed) {
    EXPECT_EQ(WEXITSTATUS(run.Status), 0) << run.Output;
    EXPECT_NE(run.Output.find("layering ok"), std::string::npos) << run.Output;
  } else {
    // A refusal exits nonzero and names file and include, e.g. platform/Sync.h: includes
    // "kernels/ipps.h".
    EXPECT_NE(WEXITSTATUS(run.Status), 0) << run.Output;
    EXPECT_NE(run.Output.find(std::string(c.File) + ": includes \"" + c.Shown + "\""), std::string::npos)
        << run.Output;
  }
}

// The generator names each instance after the row's Name, e.g.
// Includes/LayerCheck.PassesOrNamesTheInclude/KernelsIncludesDft.
INSTANTIATE_TEST_SUITE_P(Includes, LayerCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TLayerCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

}  // namespace
