// Files that lie beside a test's source (reference data, scripts), found at
// run time from the source's __FILE__.
//
// __FILE__ is the path the compiler was given: absolute, or relative to the
// directory the compiler ran in (the build directory) when a compiler
// launcher rewrote it (ccache's base_dir does).  A relative one is looked
// for from the working directory, then from the running program's directory
// and each directory above it, where the build directory lies.
#pragma once

#include <filesystem>
#include <system_error>

namespace kvtest {

// The path of ARelative beside the source file ASourceFile (a __FILE__);
// the path as the source names it when no such file is found.
inline std::filesystem::path SourceRelative(const char* ASourceFile, const std::filesystem::path& ARelative) {
  namespace fs = std::filesystem;
  const fs::path wanted = (fs::path(ASourceFile).parent_path() / ARelative).lexically_normal();
  std::error_code ec;
  if (wanted.is_absolute() || fs::exists(wanted, ec)) return wanted;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return wanted;
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = (dir / wanted).lexically_normal();
    if (fs::exists(candidate, ec)) return candidate;
    if (dir == dir.root_path()) break;
  }
  return wanted;
}

}  // namespace kvtest
