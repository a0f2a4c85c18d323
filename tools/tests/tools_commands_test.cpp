/*
 * Tests for the quarn tools: the trace writer, the SVG memory map, the inspection report and the
 * command-line entry run_quarn with its exit codes, messages and output files. Packages come from
 * the small_package fixture, often edited in place to hold hostile texts or extreme numbers, and
 * files go into a TemporaryDirectory. nlohmann parses each trace, while expat, through well_formed
 * and XmlCounts, checks each SVG and counts its rect and title elements. Where a rule must hold
 * for all inputs, a seeded mt19937 builds random cases and compares them with a direct count, so
 * any failure can be replayed.
 */
#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "../src/memory_budget.hpp"
#include "../src/output_file.hpp"
#include "quarn/support/format.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"
#include "quarn/tools/inspect.hpp"
#include "quarn/tools/memory_map.hpp"
#include "quarn/tools/trace.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;
using quarn::support::format;
using quarn::tools::run_quarn;
using ::testing::HasSubstr;
using ::testing::Not;

// "X" events are the per-sample spans and "M" thread_name events name the tracks; the two kinds
// are gathered separately and can arrive interleaved.
TEST(Trace, OneCompleteEventPerSampleWithDurationsModulo32Bits) {
  const ApplicationPackage package = small_package();
  std::ostringstream out;
  ASSERT_TRUE(quarn::tools::write_trace(package.profile_report, out));
  const auto trace = nlohmann::json::parse(out.str());

  std::vector<nlohmann::json> events;
  std::vector<std::int64_t> tracks;
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("ph") == "X") events.push_back(event);
    if (event.at("ph") == "M" && event.at("name") == "thread_name") {
      tracks.push_back(event.at("tid"));
      EXPECT_EQ(event.at("args").at("name"), "tile " + std::to_string(tracks.back()));
    }
  }
  // The tracks are expected in this order, 7 then 13 then 9, not sorted by tile number.
  EXPECT_THAT(tracks, ::testing::ElementsAre(7, 13, 9));
  std::size_t samples = 0;
  for (const auto& tile : package.profile_report.tiles) samples += tile.samples.size();
  // There must be exactly one span per sample over all tiles, with none merged or dropped.
  ASSERT_EQ(events.size(), samples);

  // Microseconds per cycle at the 1.5 GHz clock, 1e6 / 1.5e9; for example 95 cycles come to 95 /
  // 1500, about 0.0633 us.
  const double cycle_us = 1e6 / 1.5e9;
  // ts_cycles counts from the earliest reading, which is 5. In the wrap case the next reading,
  // 0x100, is lifted by 2^32, so the duration is 0x100 + 2^32 - 0xFFFFFF00 = 0x100 + 0x100 = 512
  // and the following event starts at 0x100 + 2^32 - 5.
  const struct {
    std::size_t event;
    double ts_cycles;
    double cycles;
  } cases[] = {
      {0, 95, 50},                       // the earliest reading (tile 13 at 5) is time 0
      {1, 145, 250},                     //
      {2, 0xFFFFFF00 - 5.0, 512},        // 0xffffff00 to 0x100 wraps
      {3, 0x100 + 4294967296.0 - 5, 0},  // after the wrap the track keeps going forward
      {4, 0, 4},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.event);
    // The ts tolerance is looser than the one for dur because timestamps past the wrap reach about
    // 2^32 cycles, nearly 2900 us, where doubles carry less absolute precision; the raw cycle
    // count in args must match exactly.
    EXPECT_NEAR(events[test.event].at("ts").get<double>(), test.ts_cycles * cycle_us, 1e-6);
    EXPECT_NEAR(events[test.event].at("dur").get<double>(), test.cycles * cycle_us, 1e-9);
    EXPECT_EQ(events[test.event].at("args").at("cycles").get<double>(), test.cycles);
  }
  const auto& gemm = events[2];
  EXPECT_EQ(gemm.at("name"), "layer 0 qkv");
  EXPECT_EQ(gemm.at("cat"), "Compute");
  EXPECT_EQ(gemm.at("tid"), 7);
  // The quotes in the label are kept as given; the second metadata entry named label moves to the
  // numbered key "label (2)".
  EXPECT_EQ(gemm.at("args").at("label"), "layer 0 \"qkv\"");
  EXPECT_EQ(gemm.at("args").at("label (2)"), "duplicate");
  EXPECT_EQ(gemm.at("args").at("unicode"), "\xc3\xa9t\xc3\xa9");

  // With clock_hz at 0 there is no factor 1e6 / clock_hz to turn cycles into microseconds, and
  // write_trace reports failure.
  ProfileReport no_clock = package.profile_report;
  no_clock.clock_hz = 0;
  std::ostringstream ignored;
  EXPECT_FALSE(quarn::tools::write_trace(no_clock, ignored));
}

// Texts that are not UTF-8 or hold control characters and markup still make a trace that parses,
// and a metadata name that another argument already uses keeps its value under a numbered key.
TEST(Trace, HostileTextsStayValidJsonAndNoArgumentIsLost) {
  ApplicationPackage package = small_package();
  auto& step = package.profile_report.tiles[0].samples[0].step;
  // Each invalid byte, 0xff and the lone lead byte 0xc0, becomes one U+FFFD. The markup, ESC and
  // newline are expected back unchanged after parsing, because the JSON escapes decode to the same
  // characters.
  step.operation = "op\xff\xc0<b>\x1b[31m\n";
  // "cycles" collides with the argument the writer adds itself (50), so the package's value moves
  // to "cycles (2)". The literal "label (2)" is already taken, so the second "label" skips to
  // "label (3)". Every value stays under some key.
  step.metadata = {{"cycles", "from the package"},
                   {"label", "one"},
                   {"label (2)", "literal"},
                   {"label", "two"},
                   {"k\x80", "v\x01"}};
  std::ostringstream out;
  ASSERT_TRUE(quarn::tools::write_trace(package.profile_report, out));
  // With exceptions off, a parse error yields a discarded value, so the assertion can print the
  // raw output instead of throwing.
  const auto trace = nlohmann::json::parse(out.str(), nullptr, false);
  ASSERT_FALSE(trace.is_discarded()) << out.str();
  const auto& event = trace.at("traceEvents").at(2);
  EXPECT_EQ(event.at("name"), "op\xef\xbf\xbd\xef\xbf\xbd<b>\x1b[31m\n");
  const auto& args = event.at("args");
  EXPECT_EQ(args.at("cycles"), 50);
  EXPECT_EQ(args.at("cycles (2)"), "from the package");
  EXPECT_EQ(args.at("label"), "one");
  EXPECT_EQ(args.at("label (2)"), "literal");
  EXPECT_EQ(args.at("label (3)"), "two");
  // Keys get the same replacement of invalid bytes as values, while the control byte 0x01 in a
  // value survives as a JSON escape.
  EXPECT_EQ(args.at("k\xef\xbf\xbd"), "v\x01");
}

// Counts elements while checking that the text is well-formed XML.
struct XmlCounts {
  // Counts every rect start tag, wherever it is nested.
  int rects = 0;
  int titles = 0;
};

// Counts add to whatever the caller passes in and are never reset here, so a caller wanting exact
// numbers must pass a fresh XmlCounts.
bool well_formed(const std::string& text, XmlCounts& counts) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &counts);
  // The handler must be a lambda without captures so it converts to expat's function pointer; the
  // counts reach it through the user data set just above.
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* counts = static_cast<XmlCounts*>(data);
    if (std::string_view(name) == "rect") ++counts->rects;
    if (std::string_view(name) == "title") ++counts->titles;
  });
  const bool ok =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(parser);
  return ok;
}

TEST(MemoryMap, IsWellFormedSvgWithOneTitledRectanglePerRegion) {
  ApplicationPackage package = small_package();
  // A name with every character XML cares about.
  package.memory_profile.tiles[0].regions[1].name = "a < b & \"c\" > d\x01";
  std::ostringstream out;
  ASSERT_TRUE(quarn::tools::write_memory_map(package.memory_profile, 0, out));
  XmlCounts counts;
  ASSERT_TRUE(well_formed(out.str(), counts)) << out.str();
  // Four fixed areas, three regions, the background, the frame and three legend boxes.
  EXPECT_EQ(counts.titles, 4 + 3);
  // 4 + 3 + 1 + 1 + 3 = 12 rects, and 4 + 3 = 7 titles, because the background, the frame and the
  // legend boxes carry no title.
  EXPECT_EQ(counts.rects, 4 + 3 + 1 + 1 + 3);
  EXPECT_THAT(out.str(), HasSubstr("<title>left (home): [0xa0000, 0xa1000), 4096 bytes, phases 0 "
                                   "to the end</title>"));
  EXPECT_THAT(out.str(), HasSubstr("a &lt; b &amp; &quot;c&quot; &gt; d\\x01"));

  std::ostringstream empty;
  ASSERT_TRUE(quarn::tools::write_memory_map(package.memory_profile, 1, empty));
  // The counts here are left over from the first picture, so only the result of the parse is
  // checked.
  EXPECT_TRUE(well_formed(empty.str(), counts));
  std::ostringstream ignored;
  // write_memory_map returns a value that converts to false and holds the message, with no
  // exception thrown.
  const auto missing = quarn::tools::write_memory_map(package.memory_profile, 5, ignored);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the memory profile has no logical tile 5");
}

// Values a package may hold but a picture cannot show as they are: markup in every text, and
// live ranges up to the largest phase, whose axis once wrapped and never ended.
TEST(MemoryMap, HostileTextsAndPhasesGiveABoundedWellFormedPicture) {
  using memory_profile::MemoryRegion;
  // END - 5 is 18446744073709551610, the last label expected in the three cases whose range runs
  // up to or past END - 1.
  constexpr std::size_t END = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t live_from;
    std::size_t live_until;
    std::string last_label;
  } cases[] = {
      {0, END - 1, "18446744073709551610"},
      {END - 1, END, "18446744073709551610"},
      {END, END, "18446744073709551610"},
      {5, 7, "7"},
      {0, 25, "24"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.live_until);
    memory_profile::MemoryProfile profile;
    profile.tiles = {{3,
                      3,
                      {MemoryRegion{0x60000, 0x100, "<script>alert(1)</script>",
                                    "</title><a href='x'>", 1, test.live_from, test.live_until}}}};
    std::ostringstream out;
    ASSERT_TRUE(quarn::tools::write_memory_map(profile, 3, out));
    XmlCounts counts;
    ASSERT_TRUE(well_formed(out.str(), counts)) << out.str();
    EXPECT_EQ(counts.titles, 4 + 1);
    EXPECT_THAT(out.str(), HasSubstr("&lt;/title&gt;&lt;a href=&#39;x&#39;&gt; "
                                     "(&lt;script&gt;alert(1)&lt;/script&gt;)"));
    // No raw tag from the region texts may survive anywhere in the picture.
    EXPECT_THAT(out.str(), Not(HasSubstr("<script")));
    // About ten phase labels, the last one no further than the last phase.
    const std::string label = ">" + test.last_label + "</text>\n<text x=\"540\" y=\"732\"";
    EXPECT_THAT(out.str(), HasSubstr(label));
    const std::string svg = out.str();
    // Capping the line count shows the axis gets a bounded number of labels even for a range close
    // to 2^64, instead of one per phase.
    EXPECT_LE(std::count(svg.begin(), svg.end(), '\n'), 60);
  }
}

// Tile 0: a covers 0x60000 to 0x60100 and c covers 0x60080 to 0x60200, so at phase 3 their union
// is 0x200 = 512 bytes, and the alias inside a adds nothing. Tile 1: d ends before e begins,
// because live_until is exclusive, so its peak is 0x180 = 384, first reached at phase 0. The
// larger peak is listed first.
TEST(Inspect, RanksTilesByTheBytesLiveAtTheirBusiestPhase) {
  using memory_profile::MemoryRegion;
  ApplicationPackage package;
  package.memory_profile.tiles = {
      // 0x100 bytes live for long, an alias inside them that adds nothing, and in phase 3 a
      // region reaching past them: 0x200 bytes at once.
      {0,
       0,
       {MemoryRegion{0x60000, 0x100, "home", "a", 1, 0, 4},
        MemoryRegion{0x60080, 0x40, "home_alias", "b", 2, 1, 2},
        MemoryRegion{0x60080, 0x180, "home", "c", 3, 3, 5}}},
      // Two regions of 0x180 bytes that never live at the same time.
      {1,
       2,
       {MemoryRegion{0x60000, 0x180, "home", "d", 4, 0, 2},
        MemoryRegion{0x70000, 0x180, "home", "e", 5, 2, std::numeric_limits<std::size_t>::max()}}},
  };
  std::ostringstream out;
  quarn::tools::write_inspection(package, out);
  EXPECT_THAT(out.str(),
              HasSubstr("  highest memory use (bytes live at once, at the busiest phase)\n"
                        "    logical tile 0 (physical 0): 512 bytes at phase 3\n"
                        "    logical tile 1 (physical 2): 384 bytes at phase 0\n"));
}

// The peak of bytes live at once against a direct count over every phase, on random tiles with
// overlapping, nested, aliased, empty and never-live regions.
TEST(Inspect, BusiestPhaseMatchesACountOverEveryPhase) {
  using memory_profile::MemoryRegion;
  // A fixed seed makes every round replayable; the round number is traced on failure.
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    ApplicationPackage package;
    package.memory_profile.tiles.push_back({0, 0, {}});
    auto& regions = package.memory_profile.tiles[0].regions;
    const std::size_t count = random() % 12;
    for (std::size_t r = 0; r < count; ++r) {
      // Addresses go up to 0x600F0 and sizes up to 0x50, so each region ends by 0x60140, inside
      // the 0x200 bytes the reference map covers. A size of 0 gives an empty region, and until
      // below from gives a region that is never live.
      const std::uint32_t address = 0x60000 + 0x10 * (random() % 16);
      const std::uint32_t size = 0x10 * (random() % 6);
      const std::size_t from = random() % 8;
      const std::size_t until =
          random() % 5 == 0 ? std::numeric_limits<std::size_t>::max() : random() % 9;
      regions.push_back(MemoryRegion{address, size, "home", "r", r, from, until});
    }
    std::uint64_t best = 0;
    std::uint64_t best_phase = 0;
    // Phases 0 to 8 are enough. from is below 8 and a finite until is at most 8, so from phase 8
    // on only the regions that never end are live, and every later phase looks the same as phase
    // 8.
    for (std::uint64_t phase = 0; phase < 9; ++phase) {
      std::vector<bool> used(0x200, false);
      for (const auto& region : regions) {
        if (region.live_from <= phase && phase < region.live_until) {
          for (std::uint32_t a = region.address; a < region.address + region.size; ++a) {
            used[a - 0x60000] = true;
          }
        }
      }
      // Bytes are counted over the union, so overlapping or nested regions count once.
      const auto bytes = static_cast<std::uint64_t>(std::count(used.begin(), used.end(), true));
      // The strict comparison keeps the earliest phase on a tie, the phase the tool is expected to
      // report.
      if (bytes > best) best = bytes, best_phase = phase;
    }
    std::ostringstream out;
    quarn::tools::write_inspection(package, out);
    const std::string expected =
        best == 0 ? ""
                  : format("logical tile 0 (physical 0): {} bytes at phase {}\n", best, best_phase);
    SCOPED_TRACE(round);
    // When nothing is ever live, the tool still prints a line: 0 bytes at phase 0.
    if (best == 0) {
      EXPECT_THAT(out.str(), HasSubstr("logical tile 0 (physical 0): 0 bytes at phase 0\n"));
    } else {
      EXPECT_THAT(out.str(), HasSubstr(expected));
    }
  }
}

// Sums that do not wrap, and texts that cannot act on the terminal.
TEST(Inspect, SumsDoNotWrapAndTextsAreShownVisibly) {
  // The literal "f\x9b" is split from "32" because a hex escape in C++ takes every hex digit that
  // follows it. The slice sizes, uint64 max and 2, sum to 18446744073709551617, one more than
  // 2^64, and the two regions sum to 8589934590, past 2^32, so neither sum may wrap.
  ApplicationPackage package;
  package.host_inputs = {
      Binding{"in\x1b[2Jput\n",
              "f\x9b"
              "32",
              {2},
              {{0, 0x60000, 0, std::numeric_limits<std::uint64_t>::max()}, {1, 0x60000, 0, 2}}}};
  package.memory_profile.tiles = {
      {0,
       0,
       {memory_profile::MemoryRegion{0x60000, 0xFFFFFFFF, "h\x07ome", "a", 1, 0, 1},
        memory_profile::MemoryRegion{0x60000, 0xFFFFFFFF, "h\x07ome", "b", 2, 0, 1}}}};
  std::ostringstream out;
  quarn::tools::write_inspection(package, out);
  EXPECT_THAT(out.str(), HasSubstr("  host input 'in\\x1b[2Jput\\n' f\\x9b32 2: 2 slices, "
                                   "18446744073709551617 bytes\n"));
  EXPECT_THAT(out.str(), HasSubstr("  h\\x07ome: 2 regions, 8589934590 bytes\n"));
  // Apart from newlines, no byte below 0x20 may reach the output; ESC and BEL show up only as
  // escape text.
  for (const char c : out.str()) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out.str();
  }
}

// Code 2 marks a usage error and code 1 a failure while running. An empty expected error checks
// only the shape of the message, not its words.
TEST(QuarnTool, ErrorsAreOneLineWithANonZeroExitCode) {
  TemporaryDirectory directory("quarn-tool");
  const std::string package = (directory / "model.quarn").string();
  ASSERT_TRUE(write_application_package(small_package(), package));
  const std::string text = (directory / "notes.txt").string();
  // A file that exists but is not a package, kept apart from a path that does not exist, because
  // the two give different messages.
  std::ofstream(text) << "not a package\n";
  const std::string missing = (directory / "missing.quarn").string();

  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string error;
  } cases[] = {
      {{}, 2, "quarn: A subcommand is required (see quarn --help)"},
      {{"frobnicate"}, 2, "quarn: unknown command 'frobnicate' (see quarn --help)"},
      {{"in\x1bspect"}, 2, "quarn: unknown command 'in\\x1bspect' (see quarn --help)"},
      {{"trace", package}, 2, ""},
      {{"memory-map", package, "-o", "x.svg"}, 2, ""},
      {{"memory-map", package, "--tile", "x", "-o", "x.svg"}, 2, ""},
      {{"inspect", missing}, 1, "quarn: cannot open package '" + missing + "': no such file"},
      {{"inspect", text},
       1,
       "quarn: '" + text + "' is not a quarn package: not an SQLite database"},
      {{"memory-map", package, "--tile", "4", "-o", (directory / "m.svg").string()},
       1,
       "quarn: the memory profile has no logical tile 4"},
      {{"trace", package, "-o", (directory / "no" / "t.json").string()},
       1,
       "quarn: cannot write '" + (directory / "no" / "t.json").string() +
           "': temporary file: No such file or directory"},
      // Numbers outside their range, or not numbers at all.
      {{"prepare", "--layers", "-1"},
       2,
       "quarn: --layers: '-1' is not a whole number from 1 to 10000 (see quarn --help)"},
      {{"prepare", "--layers", "2147483648"},
       2,
       "quarn: --layers: '2147483648' is not a whole number from 1 to 10000 (see quarn --help)"},
      {{"prepare", "--layers=18446744073709551617"}, 2, ""},
      {{"prepare", "--layers", "0"}, 2, ""},
      {{"prepare", "--layers", " 3"}, 2, ""},
      {{"prepare", "--layers", "3x"}, 2, ""},
      {{"prepare", "--layers", "1e3"}, 2, ""},
      {{"prepare", "--tiles", "1473"}, 2, ""},
      {{"prepare", "--tiles", "+5"}, 2, ""},
      {{"prepare", "--profile-tiles", "-1"},
       2,
       "quarn: --profile-tiles: '-1' is not a whole number from 0 to 1472 (see quarn --help)"},
      {{"prepare", "--threads", "0"}, 2, ""},
      {{"prepare", "--threads", "257"}, 2, ""},
      {{"memory-map", package, "--tile", "", "-o", "x.svg"},
       2,
       "quarn: --tile: '' is not a whole number from 0 to 65535 (see quarn --help)"},
      {{"memory-map", package, "--tile", "-1", "-o", "x.svg"}, 2, ""},
      {{"memory-map", package, "--tile", "65536", "-o", "x.svg"}, 2, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    std::ostringstream out, err;
    EXPECT_EQ(run_quarn(test.arguments, out, err), test.code);
    const std::string message = err.str();
    // Each failure prints something, and the only newline is its last character, so the message is
    // a single line.
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    if (!test.error.empty()) {
      EXPECT_EQ(message, test.error + "\n");
    }
  }
  // The memory-map run that failed on tile 4 must not have made its output file.
  EXPECT_FALSE(std::filesystem::exists(directory / "m.svg"));
}

// Where a command writes: never anything but a regular file that is not one of its inputs, and
// nothing the user named is truncated or removed when the command fails.
TEST(QuarnTool, OutputsAreReplacedOnlyBySuccessfulRuns) {
  TemporaryDirectory directory("quarn-tool-outputs");
  const std::string package = (directory / "model.quarn").string();
  ASSERT_TRUE(write_application_package(small_package(), package));
  const std::string svg = (directory / "earlier.svg").string();
  std::ofstream(svg) << "earlier picture";
  std::filesystem::create_directory(directory / "folder");
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0644), 0);
  // Writing through this link would reach the package, so the link resolves to an input and is
  // refused.
  std::filesystem::create_symlink(package, directory / "link.quarn");
  const auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string package_bytes = bytes_of(package);
  // The number of entries before the runs; it must not change after any failure, so no partial or
  // temporary file is left behind.
  const auto before = std::distance(std::filesystem::directory_iterator(directory.path()),
                                    std::filesystem::directory_iterator());
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      // The package it reads, by its name, through a link, or as the other command's output.
      {{"memory-map", package, "--tile", "9999", "-o", package},
       "cannot write '" + package + "': it is also an input ('" + package + "')"},
      {{"memory-map", package, "--tile", "0", "-o", (directory / "link.quarn").string()},
       "cannot write '" + (directory / "link.quarn").string() + "': it is also an input ('" +
           package + "')"},
      {{"trace", package, "-o", package},
       "cannot write '" + package + "': it is also an input ('" + package + "')"},
      {{"trace", package, "-o", (directory / "folder").string()},
       "cannot write '" + (directory / "folder").string() + "': not a regular file (a directory)"},
      {{"trace", package, "-o", (directory / "fifo").string()},
       "cannot write '" + (directory / "fifo").string() + "': not a regular file (a FIFO)"},
      // A failing command leaves an existing output as it was.
      {{"memory-map", package, "--tile", "4", "-o", svg},
       "the memory profile has no logical tile 4"},
      {{"memory-map", (directory / "missing.quarn").string(), "--tile", "0", "-o", svg},
       "cannot open package '" + (directory / "missing.quarn").string() + "': no such file"},
      {{"prepare", "-o", (directory / "folder").string()},
       "cannot write package '" + (directory / "folder").string() +
           "': not a regular file (a directory)"},
  };
  // The first case names tile 9999 and the package as output, but the message is about the input,
  // so the output is checked before the tile is looked up.
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    std::ostringstream out, err;
    EXPECT_EQ(run_quarn(test.arguments, out, err), 1);
    EXPECT_EQ(err.str(), "quarn: " + test.error + "\n");
    EXPECT_EQ(bytes_of(package), package_bytes);
    EXPECT_EQ(bytes_of(svg), "earlier picture");
    EXPECT_TRUE(std::filesystem::is_fifo(directory / "fifo"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                            std::filesystem::directory_iterator()),
              before);
  }
  // A successful run replaces the earlier file and leaves nothing else behind.
  std::ostringstream out, err;
  // Replacing the earlier SVG leaves the count of entries unchanged, so the partial file is gone
  // after the rename.
  ASSERT_EQ(run_quarn({"memory-map", package, "--tile", "0", "-o", svg}, out, err), 0) << err.str();
  EXPECT_THAT(bytes_of(svg), ::testing::StartsWith("<?xml"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            before);
}

// An interrupt removes the partial files of the targets the watch was told of, and only this
// process's: an output file registers its target before it makes its partial file.
TEST(QuarnTool, TheWatchRemovesThisProcesssPartialFilesOfItsTargets) {
  TemporaryDirectory directory("quarn-tool-watch");
  quarn::tools::PartialFileWatch watch;
  // Creating the file registers map.svg with the watch and opens its partial file; map.svg itself
  // does not exist yet, so the three entries are this partial file and the two planted ones.
  auto file = quarn::tools::OutputFile::create(directory / "map.svg", {}, &watch);
  ASSERT_TRUE(file) << file.error();
  file->stream() << "partial";
  std::ofstream(directory / "map.svg.partial-1-abcdef") << "another process's";
  std::ofstream(directory / ("other.svg.partial-" + std::to_string(::getpid()) + "-abcdef"))
      << "not watched";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            3);
  // Only this process's partial file for map.svg goes. The one for pid 1 belongs to another
  // process, and other.svg was never registered, although it carries this pid.
  watch.remove_partial_files();
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left,
            (std::set<std::string>{"map.svg.partial-1-abcdef",
                                   "other.svg.partial-" + std::to_string(::getpid()) + "-abcdef"}));
}

// The memory a prepare request needs against what the machine has: refused with both figures,
// before anything is computed.
TEST(QuarnTool, PrepareRefusesARequestThatCannotFitInMemory) {
  using quarn::tools::AvailableMemory;
  using quarn::tools::PrepareOptions;
  const PrepareOptions card{};
  const auto card_bytes = quarn::tools::prepare_memory_estimate(card);
  // The card-scale request (every tile profiled, F143 weights) was measured at 755 MiB; the
  // estimate stays above it, but not so far that it refuses what a machine can hold.
  EXPECT_GT(card_bytes, 755u << 20);
  EXPECT_LT(card_bytes, 1000u << 20);
  // Availability exactly equal to the estimate is enough, and when availability is unknown
  // (nullopt) nothing is refused.
  EXPECT_EQ(quarn::tools::prepare_memory_refusal(card, AvailableMemory{card_bytes, "test"}),
            std::nullopt);
  EXPECT_EQ(quarn::tools::prepare_memory_refusal(card, std::nullopt), std::nullopt);
  // A profile_tiles of 5000 is reported as 1472 profiled, matching the estimate for 1472. The MiB
  // figure is rounded up with (bytes + 2^20 - 1) >> 20, so even one byte over a whole MiB counts
  // as one more MiB.
  EXPECT_EQ(quarn::tools::prepare_memory_refusal(
                PrepareOptions{.layers = 27, .tiles = 1472, .profile_tiles = 5000},
                AvailableMemory{512u << 20, "MemAvailable"}),
            format("prepare needs about {} MiB of memory for 27 layers on 1472 tiles with 1472 "
                   "profiled; 512 MiB is available (MemAvailable)",
                   (quarn::tools::prepare_memory_estimate(
                        {.layers = 27, .tiles = 1472, .profile_tiles = 1472}) +
                    (1u << 20) - 1) >>
                       20));
  // More layers, more profiled tiles, more threads or weights that take more room never need
  // less; resident weights need more the fewer tiles hold them.
  using quarn::workload::WeightsMode;
  // The designated initializers leave all other fields at their PrepareOptions defaults, so each
  // pair differs only in the fields it names, and card is the request with all defaults.
  const std::vector<std::pair<PrepareOptions, PrepareOptions>> smaller_larger = {
      {card, {.layers = 28}},
      {{.profile_tiles = 64}, card},
      {card, {.threads = 8}},
      {{.weights = WeightsMode::Streamed}, card},
      {card, {.weights = WeightsMode::F16}},
      {{.layers = 8, .tiles = 736}, {.layers = 8, .tiles = 64}},
      {{.layers = 8, .tiles = 64, .weights = WeightsMode::Streamed},
       {.layers = 8, .tiles = 1472, .weights = WeightsMode::Streamed}},
  };
  for (const auto& [smaller, larger] : smaller_larger) {
    EXPECT_LT(quarn::tools::prepare_memory_estimate(smaller),
              quarn::tools::prepare_memory_estimate(larger))
        << smaller.layers << " layers, " << smaller.tiles << " tiles, " << larger.layers
        << " layers, " << larger.tiles << " tiles";
  }

  const PrepareOptions largest{.layers = 10000};
  // The end-to-end check needs a machine where the largest request is refused; on any other the
  // test skips.
  if (!quarn::tools::prepare_memory_refusal(largest, quarn::tools::available_memory())) {
    GTEST_SKIP() << "this machine has room for 10000 layers";
  }
  TemporaryDirectory directory("quarn-tool-memory");
  std::ostringstream out, err;
  EXPECT_EQ(
      run_quarn({"prepare", "--layers", "10000", "-o", (directory / "p.quarn").string()}, out, err),
      1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("quarn: prepare needs about "));
  EXPECT_THAT(err.str(), HasSubstr(" MiB of memory for 10000 layers on 1472 tiles with 1472 "
                                   "profiled; "));
  // The directory stays empty, so the refusal comes before any output or partial file is made.
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

TEST(QuarnTool, HelpAndTheThreeCommands) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                    {"inspect", "--help"},
                                                    {"trace", "--help"},
                                                    {"memory-map", "--help"}}) {
    std::ostringstream out, err;
    // Help goes to standard output with exit code 0 and nothing on standard error.
    EXPECT_EQ(run_quarn(arguments, out, err), 0);
    EXPECT_THAT(out.str(), HasSubstr("Usage: quarn"));
    EXPECT_EQ(err.str(), "");
  }
  TemporaryDirectory directory("quarn-tool-commands");
  const std::string package = (directory / "model.quarn").string();
  ASSERT_TRUE(write_application_package(small_package(), package));
  // out and err are reused by the later runs and keep their text, which is why errors are printed
  // only through the ASSERTs and the SVG is read back from its file.
  std::ostringstream out, err;
  ASSERT_EQ(run_quarn({"inspect", package}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("host input 'left' f32 1024: 1 slices, 4096 bytes"));
  EXPECT_THAT(out.str(), HasSubstr("home: 1 regions, 4096 bytes"));
  EXPECT_THAT(out.str(), HasSubstr("profile samples: 3 tiles, 5 samples, clock 1500000000 Hz"));

  const auto trace = directory / "trace.json";
  ASSERT_EQ(run_quarn({"trace", package, "-o", trace.string()}, out, err), 0) << err.str();
  std::ifstream trace_file(trace);
  const auto parsed = nlohmann::json::parse(trace_file, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
  const auto map = directory / "map.svg";
  ASSERT_EQ(run_quarn({"memory-map", package, "--tile", "0", "-o", map.string()}, out, err), 0);
  std::ifstream map_file(map);
  const std::string svg{std::istreambuf_iterator<char>(map_file), {}};
  XmlCounts counts;
  EXPECT_TRUE(well_formed(svg, counts));
}

}  // namespace
