// Reading a package tile by tile. The package library's reader gives the whole package at once,
// so the tiles are handed over from that; the callers see only one tile at a time.
#include "quarn/analysis/package_tiles.hpp"

#include <utility>

#include "quarn/analysis/accumulator.hpp"
#include "quarn/support/try.hpp"

namespace quarn::analysis {

std::expected<PackageSummary, AnalysisError> visit_package_tiles(
    const package::ApplicationPackage& package, const TileVisitor& visitor) {
  PackageSummary summary;
  summary.clock_hz = package.profile_report.clock_hz;
  summary.memory_base = package.memory_profile.memory_base;
  summary.memory_size = package.memory_profile.memory_size;
  summary.memory_tiles = package.memory_profile.tiles.size();
  summary.profile_tiles = package.profile_report.tiles.size();
  for (const auto& tile : package.memory_profile.tiles) {
    if (visitor.memory) QUARN_TRY(visitor.memory(tile));
  }
  for (const auto& tile : package.profile_report.tiles) {
    summary.samples += tile.samples.size();
    if (visitor.profile) QUARN_TRY(visitor.profile(tile));
  }
  return summary;
}

std::expected<PackageSummary, AnalysisError> read_package_tiles(const std::filesystem::path& path,
                                                                const TileVisitor& visitor) {
  auto package = package::read_application_package(path);
  if (!package) return std::unexpected(AnalysisError{std::move(package.error().message)});
  return visit_package_tiles(*package, visitor);
}

namespace {

TileVisitor feeding(Accumulator& accumulator) {
  return {[&](const auto& tile) { return accumulator.add_memory_tile(tile); },
          [&](const auto& tile) { return accumulator.add_profile_tile(tile); }};
}

}  // namespace

std::expected<PackageAnalysis, AnalysisError> analyse_package(
    const package::ApplicationPackage& package) {
  Accumulator accumulator;
  QUARN_TRY_ASSIGN(PackageSummary summary, visit_package_tiles(package, feeding(accumulator)));
  return PackageAnalysis{summary, std::move(accumulator).finish()};
}

std::expected<PackageAnalysis, AnalysisError> analyse_package(const std::filesystem::path& path) {
  Accumulator accumulator;
  QUARN_TRY_ASSIGN(PackageSummary summary, read_package_tiles(path, feeding(accumulator)));
  return PackageAnalysis{summary, std::move(accumulator).finish()};
}

}  // namespace quarn::analysis
