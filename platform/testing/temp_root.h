// Test support: every test process runs with its own machine root.
//
// The tvg_testing library provides main(): it makes a fresh folder below the
// system temp folder, points TVG_ROOT at it (children inherit it), runs the tests
// and removes the folder. ctest runs every case in its own process, so cases never
// share machine state and can run in parallel.
#pragma once

#include <string>

namespace platform::testing {
// The machine root made for this test process.
const std::string& TestRoot();
// The folder holding this test executable and every library the build produced.
std::string BinDir();
// Writes a file below the root (parents created); returns its absolute path.
std::string WriteFile(const std::string& relative, const std::string& bytes);
std::string ReadFile(const std::string& absolute);
}  // namespace platform::testing
