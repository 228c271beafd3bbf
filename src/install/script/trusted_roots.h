#pragma once

// The certificates a program signature must chain to.

#include <string>

namespace kestrune::install {

// The trusted roots as PEM text. The maker's roots are compiled in (none yet); test
// builds add the roots in the PEM file named by KESTRUNE_TEST_SIGNING_ROOTS.
std::string trusted_signing_roots();

}  // namespace kestrune::install
