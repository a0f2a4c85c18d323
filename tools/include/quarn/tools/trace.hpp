// `quarn trace`: the profile report of a package as a trace for trace viewers.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "quarn/package/profile.hpp"

namespace quarn::tools {

// The profile report as Chrome Trace Event Format JSON: one named track per physical tile and one
// complete event per sample, times in microseconds from `clock_hz`, durations taken modulo 2^32.
// Fails when the package has no clock frequency.
[[nodiscard]] std::expected<void, std::string> write_trace(const package::ProfileReport& report,
                                                           std::ostream& out);

}  // namespace quarn::tools
