// Where a test finds its fixtures, the samples and the programs of this build.
//
// The checkout and build folders are known only to one generated file of the test support
// library (test_roots.cpp), never to the compile lines of the tests themselves: a test compiled
// in another clone then has the same command line, so the compiler cache serves it. Each test
// target is compiled with VEXLO_TEST_SUBDIR, its folder relative to the checkout.
#pragma once

#include <string>

namespace vexlo_test {

// The checkout this build was configured from, and its build folder (absolute, no trailing '/').
const std::string& sourceRoot();
const std::string& buildRoot();

}  // namespace vexlo_test

// The test's own fixtures (data/ beside it), its source folder and its folder in the build.
#ifdef VEXLO_TEST_SUBDIR
#define VEXLO_TEST_SOURCE_DIR (::vexlo_test::sourceRoot() + "/" VEXLO_TEST_SUBDIR)
#define VEXLO_TEST_DATA_DIR (::vexlo_test::sourceRoot() + "/" VEXLO_TEST_SUBDIR "/data")
#define VEXLO_TEST_OUTPUT_DIR (::vexlo_test::buildRoot() + "/" VEXLO_TEST_SUBDIR)
#endif
// The real samples kept in tests/data (see its README), the checkout and the build folder.
#define VEXLO_SAMPLE_DATA_DIR (::vexlo_test::sourceRoot() + "/tests/data")
#define VEXLO_SOURCE_DIR (::vexlo_test::sourceRoot())
#define VEXLO_BINARY_DIR (::vexlo_test::buildRoot())
