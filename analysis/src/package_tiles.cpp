// Reading a package tile by tile: a file through the package library's PackageReader, which
// holds one tile at a time, or a package already in memory.
#include "quarn/analysis/package_tiles.hpp"

#include <utility>

#include "quarn/analysis/accumulator.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/support/try.hpp"

namespace quarn::analysis {

// Fills the summary from the package's own sizes and leaves `simulated` absent. It then visits
// every memory tile before any profile tile; the first visitor error returns at once.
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
    // `samples` is summed here as the tiles are walked, whereas the reader path takes it from the
    // reader's counts.
    summary.samples += tile.samples.size();
    if (visitor.profile) QUARN_TRY(visitor.profile(tile));
  }
  return summary;
}

std::expected<PackageSummary, AnalysisError> read_package_tiles(package::PackageReader& reader,
                                                                const TileVisitor& visitor) {
  // All counts come from the reader's summary up front, so they are filled in even when a visitor
  // side is empty and that walk is skipped.
  const auto& counts = reader.summary();
  PackageSummary summary;
  summary.clock_hz = counts.clock_hz;
  summary.memory_base = counts.memory_base;
  summary.memory_size = counts.memory_size;
  // Version 1 did not record where the readings came from.
  if (counts.schema_version >= 2) summary.simulated = counts.simulated_samples;
  summary.memory_tiles = counts.memory_tiles;
  summary.profile_tiles = counts.sample_tiles;
  summary.samples = counts.samples;
  // A visitor's error stops the reader's walk; it is kept here and returned as it is.
  std::optional<AnalysisError> stopped;
  // Turns a visitor's error into a reader failure carrying the same message, so the reader ends
  // its walk; the original error stays in `stopped`.
  const auto stop =
      [&](std::expected<void, AnalysisError> visited) -> package::PackageResult<void> {
    if (visited) return {};
    stopped = std::move(visited.error());
    return std::unexpected(package::PackageError{stopped->message});
  };
  // A kept visitor error wins over the reader's result, so the caller gets it unchanged rather
  // than one rebuilt from the reader's message.
  const auto walked = [&](package::PackageResult<void> done) -> std::expected<void, AnalysisError> {
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!done) return std::unexpected(AnalysisError{std::move(done.error().message)});
    return {};
  };
  // Memory tiles are walked to the end before profile tiles start; an error in the first walk
  // skips the second.
  if (visitor.memory) {
    QUARN_TRY(walked(reader.for_each_memory_tile(
        [&](package::memory_profile::TileMemory tile) { return stop(visitor.memory(tile)); })));
  }
  if (visitor.profile) {
    QUARN_TRY(walked(reader.for_each_profile_tile(
        [&](package::TileProfile tile) { return stop(visitor.profile(tile)); })));
  }
  return summary;
}

std::expected<PackageSummary, AnalysisError> read_package_tiles(const std::filesystem::path& path,
                                                                const TileVisitor& visitor) {
  auto reader = package::PackageReader::open(path);
  // A file that cannot be opened fails with the reader's message before any visitor runs.
  if (!reader) return std::unexpected(AnalysisError{std::move(reader.error().message)});
  return read_package_tiles(*reader, visitor);
}

namespace {

// Both lambdas hold `accumulator` by reference, so the returned visitor must not outlive it.
TileVisitor feeding(Accumulator& accumulator) {
  return {[&](const auto& tile) { return accumulator.add_memory_tile(tile); },
          [&](const auto& tile) { return accumulator.add_profile_tile(tile); }};
}

}  // namespace

std::expected<PackageAnalysis, AnalysisError> analyse_package(
    const package::ApplicationPackage& package) {
  Accumulator accumulator;
  // Any accumulator error, such as a physical tile given twice, ends the analysis here with no
  // figures.
  QUARN_TRY_ASSIGN(PackageSummary summary, visit_package_tiles(package, feeding(accumulator)));
  // `finish` consumes the accumulator, so it is called only after every tile has gone in.
  return PackageAnalysis{summary, std::move(accumulator).finish()};
}

std::expected<PackageAnalysis, AnalysisError> analyse_package(const std::filesystem::path& path) {
  Accumulator accumulator;
  QUARN_TRY_ASSIGN(PackageSummary summary, read_package_tiles(path, feeding(accumulator)));
  return PackageAnalysis{summary, std::move(accumulator).finish()};
}

}  // namespace quarn::analysis
