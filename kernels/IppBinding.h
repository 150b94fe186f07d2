// Loading of the optional vendor IPP libraries and the one-time binding of the
// IPP names to their entries or to this system's own kernels.
//
// The production path is ippInit() (kernels/ipps.h), which binds with
// ProductionIppLibraryFiles() and every binding table of the system.  Tests
// call BindIppLibraries with their own file names and tables.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kernels/IppBindTable.h"

namespace kv::ipp {

// The five vendor libraries, in loading order.
enum TIppLibrary : int { ilIpps = 0, ilIppcore, ilIppi, ilIppcc, ilIppcv, ilCount };

// Candidate file names per library, tried in order; the first that loads is
// kept.  An empty list leaves that library unloaded.
struct TIppLibraryFiles {
  std::vector<std::string> Files[ilCount];
};

// The vendor's 7.0 file names, versioned first: libipps.so.7.0, libipps.so, ...
const TIppLibraryFiles& ProductionIppLibraryFiles();

// Releases any library loaded before, loads the given ones (each optional, no
// message when missing; the floating-point environment is kept across every
// load), sets KMP_AFFINITY to "disabled", then binds every entry of every unit
// in order.  Names that share a plan or state bind as one family: all to the
// library when it exports every member, else all to the own kernels.  Not
// thread-safe: runs before any other thread uses a bound name.
void BindIppLibraries(const TIppLibraryFiles& files, std::span<const TIppBindUnit* const> units);

// Entry of that name in the signal library (never in its core), or null.
void* GetIPPSProcAddress(const char* name);
// Entry of that name in the image library, else the colour-conversion one,
// else the vision one; null when none loaded has it.
void* GetIPPIProcAddress(const char* name);

// Whether a library is loaded now.
bool IppLibraryLoaded(TIppLibrary lib);

// Releases the loaded libraries: ippcv, ippcc, ippi, then ippcore, ipps.  The
// bound pointers are left as they are, so call it only after every user of a
// kernel is gone (at exit).  Safe to call more than once.
void ippRelease();

}  // namespace kv::ipp
