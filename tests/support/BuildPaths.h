#pragma once
// Where this build folder holds what a test runs or reads (programs, artwork, fixtures), by the
// names its CMakeLists gives them with build_paths(). The paths live in one small source that
// CMake writes for each test program, so the test sources hold no path of the build folder and
// compile the same in every clone: a second clone builds them from the compiler cache.

// The path named `name`, as CMake wrote it; ends the test program when the name was never given.
const char* BuildPath(const char* name);
