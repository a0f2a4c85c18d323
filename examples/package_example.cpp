// Writes a small demonstration application package to look at with the `quarn` tool:
//   quarn_package_example demo.quarn && quarn trace demo.quarn -o trace.json
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "quarn/package/application_package.hpp"
#include "quarn/support/format.hpp"

using namespace quarn::package;
using quarn::support::format;

namespace {

// Four tiles of 24 profiled steps each, every third an exchange, and the memory of tile 0.
ApplicationPackage demo_package() {
  using memory_profile::EXCHANGE_STAGING_CATEGORY;
  using memory_profile::HOME_ALIAS_CATEGORY;
  using memory_profile::HOME_CATEGORY;
  // The host input and output bindings use the same addresses (0xA0000 and 0xC0000) and length
  // 0x8000 as the "input" and "output" home regions that tile 0 lists below.
  ApplicationPackage package;
  package.host_inputs = {Binding{"input", "f16", {729, 1152}, {{0, 0xA0000, 0, 0x8000}}}};
  package.host_outputs = {Binding{"output", "f16", {729, 1152}, {{0, 0xC0000, 0, 0x8000}}}};
  package.profile_report.clock_hz = 1'850'000'000;
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    ProfileTileSteps steps{tile, {}};
    TileProfile samples{tile, {}};
    // Starts near the top of the 32-bit counter so that the readings wrap midway.
    std::uint32_t cycle = 0xFFFF0000u + tile * 100;
    // Each tile gets 24 steps. Since `i % 3 == 0`, steps 0, 3, …, 21 are the 8 exchanges and the
    // other 16 are compute steps.
    for (std::uint32_t i = 0; i < 24; ++i) {
      const bool exchange = i % 3 == 0;
      // `i / 3` is shared by an exchange and the two compute steps after it, and `i / 6` puts
      // steps 0–5 in layer 0 through steps 18–23 in layer 3. Exchanges get an empty kernel name.
      ProfileStep step{i,
                       i / 3,
                       0,
                       exchange ? format("exchange for layer {} gemm", i / 6)
                                : format("layer {} gemm (inner)", i / 6),
                       exchange ? ProfileStepKind::Exchange : ProfileStepKind::Compute,
                       exchange ? "" : "gemm_f16",
                       {{"semantic_region", "encoder"}, {"layer", format("{}", i / 6)}}};
      // Exchanges grow with the tile number (tile 2: 3000 + 100 = 3100 cycles), while compute
      // lengths cycle with `i % 5` (i = 4: 12000 + 2800 = 14800).
      const std::uint32_t length = exchange ? 3000 + tile * 50 : 12000 + (i % 5) * 700;
      // The sample is built from `step` before the push below moves it away. The end is `cycle +
      // length` in 32-bit arithmetic, so it wraps modulo 2^32, and each sample starts where the
      // previous one ended.
      samples.samples.push_back(CycleSample{step, cycle, cycle + length});
      cycle += length;
      steps.steps.push_back(std::move(step));
    }
    package.profile_steps.push_back(std::move(steps));
    package.profile_report.tiles.push_back(std::move(samples));
  }
  memory_profile::TileMemory tile0{0, 0, {}};
  tile0.regions.push_back({0xA0000, 0x8000, std::string(HOME_CATEGORY), "input", 1, 0,
                           std::numeric_limits<std::size_t>::max()});
  tile0.regions.push_back({0xC0000, 0x8000, std::string(HOME_CATEGORY), "output", 2, 6, 12});
  for (std::uint32_t layer = 0; layer < 4; ++layer) {
    // `phase` is 0, 3, 6 and 9 for layers 0–3. Staging spans phase..phase+1, the accumulator
    // phase..phase+3, and its alias phase+1..phase+2, inside the accumulator's span.
    const std::size_t phase = std::size_t{layer} * 3;
    tile0.regions.push_back(
        {0x88000 + layer * 0x4000, 0x3000, std::string(EXCHANGE_STAGING_CATEGORY),
         format("input to layer {} gemm", layer), 10 + layer, phase, phase + 1});
    // Accumulators sit 0x2000 apart but are only 0x1800 long, so the four never share bytes.
    // Staging blocks are likewise 0x3000 bytes in 0x4000 steps.
    tile0.regions.push_back({0x60000 + layer * 0x2000, 0x1800, std::string(HOME_CATEGORY),
                             format("GEMM accumulator block ({}, 0)", layer), 20 + layer, phase,
                             phase + 3});
    // The alias starts at its accumulator's base and covers its first 0x400 bytes. For example,
    // layer 2 gives tensor 32 at 0x64000, aliasing tensor 22.
    tile0.regions.push_back({0x60000 + layer * 0x2000, 0x400, std::string(HOME_ALIAS_CATEGORY),
                             format("tensor {} alias of {}", 30 + layer, 20 + layer), 30 + layer,
                             phase + 1, phase + 2});
  }
  package.memory_profile.tiles = {tile0, memory_profile::TileMemory{1, 1, {}}};
  return package;
}

}  // namespace

int main(int argc, char** argv) {
  // The only argument is the output path. The exit code is 2 for usage, 1 for a failed or throwing
  // write, and 0 on success.
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarn_package_example PACKAGE\n");
    return 2;
  }
  try {
    // `demo_package()` runs inside the try, so exceptions raised while building the package are
    // reported the same way as those raised while writing it.
    if (auto written = write_application_package(demo_package(), argv[1]); !written) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
