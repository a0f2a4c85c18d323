// `quarn inspect`: a readable summary of an application package.
#pragma once

#include <ostream>

#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"

namespace quarn::tools {

// The package's schema version and what its readings are, the bindings, the memory profile by
// category with the tiles that use the most bytes at once, the profile's tiles and samples, and
// the whole run's efficiencies with the phases that lose the most cycles to imbalance
// (`write_load_balance`, report.hpp).
// Reads the package tile by tile, so that memory holds one tile whatever the package's size;
// fails with the reader's message for a damaged package (what was written before stays). Texts
// from the package are shown with control characters made visible.
[[nodiscard]] package::PackageResult<void> write_inspection(package::PackageReader& reader,
                                                            std::ostream& out);

// The same summary of records in memory.
void write_inspection(const package::ApplicationPackage& package, std::ostream& out);

}  // namespace quarn::tools
