// The `quarn` tool's command line, callable from tests as well as from `main`.
//
//   quarn prepare [--layers N] [--tiles N] [--threads N] [-o PACKAGE]
//                                            the reference encoder, prepared into a package
//   quarn inspect PACKAGE                    readable summary of a package
//   quarn trace PACKAGE -o trace.json        the profile report as a trace for trace viewers
//   quarn memory-map PACKAGE --tile N -o map.svg   one tile's memory over time as a picture
//   quarn report PACKAGE -o report.html      the load-balance report as one HTML page
//
// Usage errors (exit code 2), missing files, bad packages, refused outputs and any exception
// (exit code 1) print one line on the error stream. Files are written beside their target and
// renamed into place only once complete (quarn/package/partial_file.hpp). Each command's work is
// in a header of its own (prepare.hpp, inspect.hpp, trace.hpp, memory_map.hpp, report.hpp).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "quarn/tools/interrupts.hpp"

namespace quarn::tools {

// Runs the tool on `arguments` (without the program name); returns the exit code. The targets of
// the files a command writes are given to `watch` when there is one (see interrupts.hpp).
[[nodiscard]] int run_quarn(const std::vector<std::string>& arguments, std::ostream& out,
                            std::ostream& err, PartialFileWatch* watch = nullptr);

}  // namespace quarn::tools
