// The `quarn` tool's command line, callable from tests as well as from `main`.
//
//   quarn prepare [--layers N] [--tiles N] [--threads N] [-o PACKAGE]
//                                            the reference encoder, prepared into a package
//   quarn inspect PACKAGE                    readable summary of a package
//   quarn trace PACKAGE -o trace.json        the profile report as a trace for trace viewers
//   quarn memory-map PACKAGE --tile N -o map.svg   one tile's memory over time as a picture
//   quarn report PACKAGE -o report.html      the load-balance report as one HTML page
//
// Usage errors, missing files and bad packages print one line on the error stream and give a
// non-zero exit code. Each command's work is in a header of its own (prepare.hpp, inspect.hpp,
// trace.hpp, memory_map.hpp, report.hpp).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quarn::tools {

// Runs the tool on `arguments` (without the program name); returns the exit code.
[[nodiscard]] int run_quarn(const std::vector<std::string>& arguments, std::ostream& out,
                            std::ostream& err);

}  // namespace quarn::tools
