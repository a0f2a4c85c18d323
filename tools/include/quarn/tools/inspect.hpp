// `quarn inspect`: a readable summary of an application package.
#pragma once

#include <ostream>

#include "quarn/package/application_package.hpp"

namespace quarn::tools {

// The bindings, the memory profile by category with the tiles that use the most bytes at once,
// the profile's tiles and samples, and the whole run's efficiencies with the phases that lose the
// most cycles to imbalance (`write_load_balance`, report.hpp).
void write_inspection(const package::ApplicationPackage& package, std::ostream& out);

}  // namespace quarn::tools
