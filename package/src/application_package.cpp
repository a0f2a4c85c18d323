// `write_application_package`: every part of a package handed to a `PackageWriter` and committed.
// (`read_application_package` is `PackageReader::read_all`, in package_reader.cpp.)
#include "quarn/package/application_package.hpp"

#include "quarn/support/try.hpp"

namespace quarn::package {

PackageResult<void> write_application_package(const ApplicationPackage& package,
                                              const std::filesystem::path& path,
                                              const PackageWriteOptions& options) {
  QUARN_TRY_ASSIGN(auto writer, PackageWriter::create(path, options));
  writer.set_samples_simulated(package.simulated_samples);
  QUARN_TRY(writer.write_bindings(package.outputs, package.host_weights, package.host_inputs,
                                  package.host_outputs));
  QUARN_TRY(writer.write_profile(package.profile_steps, package.profile_report));
  const auto& memory = package.memory_profile;
  QUARN_TRY(writer.write_memory_tiles(memory.memory_base, memory.memory_size, memory.tiles));
  return writer.commit();
}

}  // namespace quarn::package
