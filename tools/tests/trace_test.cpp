// `quarn trace` of a package read tile by tile: selections of tiles, phases and layers, the
// export limit, what it says it wrote, and gzip output.
#include "quarn/tools/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"

namespace {

using namespace quarn;
using package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using tools::NumberRanges;

// The parser keeps ranges in the order written, without sorting or merging ("5-5,1-2" stays as two
// ranges), and turns a single number n into the range {n, n}. The largest 32-bit value is accepted
// as a number.
TEST(TraceRanges, ParseNumbersAndInclusiveRanges) {
  const struct {
    const char* text;
    NumberRanges ranges;
  } good[] = {
      {"7", {{7, 7}}},
      {"0-63,700", {{0, 63}, {700, 700}}},
      {"5-5,1-2", {{5, 5}, {1, 2}}},
      {"4294967295", {{4294967295u, 4294967295u}}},
  };
  for (const auto& test : good) {
    SCOPED_TRACE(test.text);
    const auto parsed = tools::parse_ranges(test.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, test.ranges);
  }
  // Each of these is refused with the same phrase: an empty text or an empty item, a range with a
  // missing or reversed end ("5-4"), a space, a sign, or 4294967296, one past the largest 32-bit
  // value.
  for (const char* bad :
       {"", ",", "1,", "-3", "3-", "5-4", "a", "1-2-3", " 1", "4294967296", "+1"}) {
    SCOPED_TRACE(bad);
    const auto parsed = tools::parse_ranges(bad);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr("is not a number or a range of numbers"));
  }
}

// Three tiles of five steps each over phases 0 to 4; phases 2 and 3 are encoder layer 0.
package::ApplicationPackage layered_package() {
  package::ApplicationPackage package;
  package.profile_report.clock_hz = 1'000'000;
  // Tile numbers are 10, 11 and 12 rather than 0 to 2, so a selection of 0-2 would match nothing.
  // Each step's phase equals its index.
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    package::ProfileTileSteps list{10 + tile, {}};
    package::TileProfile sampled{10 + tile, {}};
    for (std::uint32_t phase = 0; phase < 5; ++phase) {
      // Phases 0 and 1 are "embedding", phases 2 and 3 are "encoder_layer_0" and phase 4 is
      // "tail". Layer selections match this region name, as the refusal of layer 1 shows.
      const char* region = phase < 2 ? "embedding" : phase < 4 ? "encoder_layer_0" : "tail";
      list.steps.push_back(package::testing::step(phase, phase, package::ProfileStepKind::Compute,
                                                  "step " + std::to_string(phase),
                                                  {{"semantic_region", region}}, "add_u32"));
      // The sample starts at 100 * phase + tile, so tiles differ by one cycle. For phase 1, tile
      // 11 runs from 101 to 150 and tile 12 from 102 to 150.
      sampled.samples.push_back({list.steps.back(), 100 * phase + tile, 100 * phase + 50});
    }
    package.profile_steps.push_back(std::move(list));
    package.profile_report.tiles.push_back(std::move(sampled));
  }
  return package;
}

// The complete events of a trace: (track, name).
std::vector<std::pair<std::uint32_t, std::string>> events(const std::string& json) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  const auto trace = nlohmann::json::parse(json);
  for (const auto& event : trace.at("traceEvents")) {
    // Only complete ("X") events are kept, so any other events in the trace do not count. The
    // track is the tile number.
    if (event.at("ph") == "X") found.emplace_back(event.at("tid"), event.at("name"));
  }
  return found;
}

// The cases show how a selection combines. Tile ranges may come in any order ({12,20} before
// {0,10} still gives tiles 10 and 12). Phases and layers add up: layer 0 or phase 0 gives steps 0,
// 2 and 3. Tiles narrow either of them. A tile absent from the package gives an empty trace, not
// an error.
TEST(TraceSelection, TilesPhasesAndLayersChooseTheEvents) {
  TemporaryDirectory directory("quarn-trace-selection");
  const auto path = directory / "layered.quarn";
  ASSERT_TRUE(package::write_application_package(layered_package(), path));
  using Events = std::vector<std::pair<std::uint32_t, std::string>>;
  const struct {
    const char* name;
    tools::TraceSelection selection;
    Events expected;
  } cases[] = {
      {"tile 11",
       {.tiles = {{11, 11}}, .phases = {}, .layers = {}},
       {{11, "step 0"}, {11, "step 1"}, {11, "step 2"}, {11, "step 3"}, {11, "step 4"}}},
      {"tiles 10 and 12, phase 4",
       {.tiles = {{12, 20}, {0, 10}}, .phases = {{4, 4}}, .layers = {}},
       {{10, "step 4"}, {12, "step 4"}}},
      {"layer 0 of tile 10",
       {.tiles = {{10, 10}}, .phases = {}, .layers = {{0, 0}}},
       {{10, "step 2"}, {10, "step 3"}}},
      {"layer 0 or phase 0 of tile 12",
       {.tiles = {{12, 12}}, .phases = {{0, 0}}, .layers = {{0, 0}}},
       {{12, "step 0"}, {12, "step 2"}, {12, "step 3"}}},
      {"a tile not in the package", {.tiles = {{99, 99}}, .phases = {}, .layers = {}}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto reader = package::PackageReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    std::ostringstream out;
    const auto written = tools::write_trace(*reader, test.selection, out);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(events(out.str()), test.expected);
    // The returned event count and byte count must match what actually reached the stream.
    EXPECT_EQ(written->events, test.expected.size());
    EXPECT_EQ(written->bytes, out.str().size());
  }
  // Times count from the earliest first selected reading.
  auto reader = package::PackageReader::open(path);
  ASSERT_TRUE(reader);
  std::ostringstream out;
  // Tiles 11 and 12 at phase 1 start at cycles 101 and 102. The clock is 1 MHz, so a cycle is 1
  // µs, and after subtracting the earliest start (101) the timestamps are 0 and 1.
  ASSERT_TRUE(
      tools::write_trace(*reader, {.tiles = {{11, 12}}, .phases = {{1, 1}}, .layers = {}}, out));
  const auto trace = nlohmann::json::parse(out.str()).at("traceEvents");
  std::vector<double> starts;
  for (const auto& event : trace) {
    if (event.at("ph") == "X") starts.push_back(event.at("ts"));
  }
  EXPECT_THAT(starts, ::testing::ElementsAre(0.0, 1.0));
}

TEST(TraceSelection, RefusalsNameWhatToChange) {
  TemporaryDirectory directory("quarn-trace-refused");
  const auto path = directory / "layered.quarn";
  ASSERT_TRUE(package::write_application_package(layered_package(), path));
  auto reader = package::PackageReader::open(path);
  ASSERT_TRUE(reader);
  std::ostringstream out;
  // The fourth argument is the byte limit. With 1000 bytes, all 15 events (3 tiles × 5 phases) are
  // refused, and the stream must stay empty.
  const auto big = tools::write_trace(*reader, {}, out, 1000);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error(), HasSubstr("the trace would hold 15 events, about "));
  EXPECT_THAT(big.error(), HasSubstr("select fewer with --tiles, --phases or --layers"));
  EXPECT_EQ(out.str(), "");
  const auto layer =
      tools::write_trace(*reader, {.tiles = {}, .phases = {}, .layers = {{1, 1}}}, out);
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error(),
            "the package has no steps of encoder layer 1 (no semantic region 'encoder_layer_1')");
  EXPECT_EQ(out.str(), "");
}

// Forty tiles of one short sample each, and a last tile whose 2000 samples all refer to one step
// with 50 kB of metadata: a small package whose trace is about 100 MB.
package::ApplicationPackage amplifying_package() {
  package::ApplicationPackage package;
  package.profile_report.clock_hz = 1'000'000;
  // Tiles 0 to 39 each hold one idle sample from cycle 0 to 10. Tile 40 repeats one step whose
  // metadata is 50 entries of 1000 bytes each. So 2000 samples × 50 kB gives about 100 MB, spread
  // over 2040 events.
  for (std::uint32_t tile = 0; tile < 40; ++tile) {
    package.profile_report.tiles.push_back(
        {tile, {{package::testing::step(0, 0, package::ProfileStepKind::Idle, "idle"), 0, 10}}});
  }
  std::vector<package::ProfileMetadata> long_metadata;
  for (int entry = 0; entry < 50; ++entry) {
    long_metadata.push_back({"entry " + std::to_string(entry), std::string(1000, 'x')});
  }
  const package::ProfileStep heavy =
      package::testing::step(0, 0, package::ProfileStepKind::Compute, "heavy", long_metadata);
  package::TileProfile last{40, {}};
  for (std::uint32_t k = 0; k < 2000; ++k) last.samples.push_back({heavy, 10 * k, 10 * k + 5});
  package.profile_report.tiles.push_back(std::move(last));
  return package;
}

// The estimate counts every sample's metadata, wherever the heavy samples lie: the export is
// refused before anything is written, with an estimate close to what the trace would hold, and
// the same selection of fewer tiles is written.
TEST(TraceSelection, TheEstimateSeesMetadataThatManySamplesShare) {
  TemporaryDirectory directory("quarn-trace-amplifying");
  const auto path = directory / "amplifying.quarn";
  ASSERT_TRUE(package::write_application_package(amplifying_package(), path));
  auto reader = package::PackageReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  std::ostringstream unlimited;
  // UINT64_MAX sets no effective limit, so this gives the real size against which the estimate is
  // checked.
  const auto whole = tools::write_trace(*reader, {}, unlimited, UINT64_MAX);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(whole->bytes, 100'000'000u);

  std::ostringstream out;
  const auto refused = tools::write_trace(*reader, {}, out, 10'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(refused.error(), HasSubstr("the trace would hold 2040 events, about "));
  // The offset of 6 skips the text "about ". std::stod then reads the number that follows it and
  // stops at the first character that cannot belong to it.
  const std::size_t at = refused.error().find("about ") + 6;
  const double estimate = std::stod(refused.error().substr(at));
  // The estimate must be within 2% of the bytes actually written.
  EXPECT_NEAR(estimate / static_cast<double>(whole->bytes), 1.0, 0.02) << refused.error();

  // Tiles 0-39 leave out heavy tile 40, so the 40 small events fit well under the 10 MB limit.
  const auto few = tools::write_trace(*reader, {.tiles = {{0, 39}}, .phases = {}, .layers = {}},
                                      out, 10'000'000);
  ASSERT_TRUE(few) << few.error();
  EXPECT_EQ(few->events, 40u);
}

// The file is read in binary mode, so the gzip bytes arrive unchanged.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The tool: what it wrote, on the command line; gzip for a .gz name, the same JSON inside.
TEST(TraceCommand, SaysWhatItWroteAndCompressesForAGzName) {
  TemporaryDirectory directory("quarn-trace-command");
  const auto path = directory / "layered.quarn";
  ASSERT_TRUE(package::write_application_package(layered_package(), path));
  const auto plain = directory / "trace.json";
  const auto packed = directory / "trace.json.gz";
  std::ostringstream out, err;
  // Exit code 0 means success. Layer 0 is phases 2 and 3 on each of the three tiles: 6 events on 3
  // tracks.
  ASSERT_EQ(
      tools::run_quarn({"trace", path.string(), "--layers", "0", "-o", plain.string()}, out, err),
      0)
      << err.str();
  const std::string json = file_text(plain);
  EXPECT_EQ(out.str(), "trace: 6 events on 3 tracks, " + std::to_string(json.size()) +
                           " bytes of JSON written to " + plain.string() + "\n");
  out.str("");
  ASSERT_EQ(
      tools::run_quarn({"trace", path.string(), "--layers", "0", "-o", packed.string()}, out, err),
      0)
      << err.str();
  const std::string compressed = file_text(packed);
  // For a ".gz" name, the message reports the compressed size of the file.
  EXPECT_THAT(out.str(), HasSubstr(", " + std::to_string(compressed.size()) + " bytes gzip"));
  ASSERT_GE(compressed.size(), 2u);
  // 0x1F 0x8B are the two magic bytes that open every gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8B);
  // Inflated, the same JSON.
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect and check a gzip header and trailer instead of
  // a zlib one.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // One Z_FINISH call returns Z_STREAM_END only if the output fits. The spare 16 bytes let a
  // slightly longer output still inflate, so the comparison below catches it.
  std::string inflated(json.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the number of bytes actually inflated. Trimming to it drops the unused slack.
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(inflated, json);

  // A bad selection is a usage error.
  err.str("");
  // A reversed range is a usage error: exit code 2. The message repeats the parser's text, adds an
  // example and points to --help.
  EXPECT_EQ(
      tools::run_quarn({"trace", path.string(), "--tiles", "3-1", "-o", plain.string()}, out, err),
      2);
  EXPECT_EQ(err.str(),
            "quarn: '3-1' is not a number or a range of numbers (as in 0-63,700) (see quarn "
            "--help)\n");
}

}  // namespace
