/*
 * Tests the report tooling around a package's profile. It covers shell quoting of the package
 * path, the load-balance text built from an Accumulator over per-tile cycle samples, and the
 * single HTML page with its JSON data script and base64 blobs. It also checks the compact per-tile
 * layer encoding, the report command's output and failure codes, and the load-balance section that
 * inspect prints. Package texts are deliberately hostile, to show that they end up escaped in the
 * text and page and never become markup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "../src/report_data.hpp"
#include "../src/report_page.hpp"
#include "quarn/analysis/accumulator.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"
#include "quarn/tools/report.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;
namespace report = quarn::tools::report;

// Paths made only of plain characters stay as they are; anything else is put in single quotes. An
// embedded quote closes the quoted text, is escaped, and the quoting reopens, so "it's" becomes
// 'it'\''s'. An empty path becomes '' so it still counts as one word.
TEST(ReportPage, TheTraceCommandQuotesThePackagePathForTheShell) {
  const struct {
    std::string text;
    std::string word;
  } cases[] = {
      {"/tmp/encoder-2.quarn", "/tmp/encoder-2.quarn"},
      {"my model.quarn", "'my model.quarn'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
      {"", "''"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(report::shell_word(test.text), test.word) << test.text;
  }
}

// Builds one sample of the given kind and phase over the cycles from start to end. The layer is
// attached as semantic_region metadata, which names the phase's layer in the text.
CycleSample sample(ProfileStepKind kind, std::uint32_t phase, std::uint32_t start,
                   std::uint32_t end, const std::string& layer) {
  ProfileStep step;
  step.phase = phase;
  step.kind = kind;
  step.metadata = {{"semantic_region", layer}};
  return {step, start, end};
}

// Whole run: compute totals are 350 for tile 4, 130 for tile 2 and 0 for tile 9. The mean is 160,
// giving 160/350 = 0.457; tile 4 computes 350 of the 500 cycles, giving 0.700; and 160/500 =
// 0.320. In phase 0, tiles 2 and 9 wait 200 + 300 = 500 cycles, and the balance is 133.3/300 =
// 0.444. Phase 2 counts only tiles 4 and 2, since tile 9 has no sample there: 20 cycles lost,
// 40/50 = 0.800.
TEST(Report, TheLoadBalanceTextNamesTheWholeRunAndThePhasesLosingTheMost) {
  constexpr auto COMPUTE = ProfileStepKind::Compute;
  constexpr auto SYNC = ProfileStepKind::Synchronization;
  constexpr auto EXCHANGE = ProfileStepKind::Exchange;
  // A compute phase in which tile 4 computes 300 cycles, tile 2 100 and tile 9 idles; an exchange
  // phase; a second compute phase in which tile 4 computes 50 cycles and tile 2 30.
  const std::string layer = "layer\x1b[31m";
  const std::vector<TileProfile> tiles = {
      {4,
       {sample(COMPUTE, 0, 100, 400, layer), sample(SYNC, 1, 400, 500, layer),
        sample(EXCHANGE, 1, 500, 550, layer), sample(COMPUTE, 2, 550, 600, "next")}},
      {2,
       {sample(COMPUTE, 0, 100, 200, layer), sample(SYNC, 1, 200, 500, layer),
        sample(EXCHANGE, 1, 500, 560, layer), sample(COMPUTE, 2, 560, 590, "next")}},
      {9,
       {sample(ProfileStepKind::Idle, 0, 100, 140, layer), sample(SYNC, 1, 140, 500, layer),
        sample(EXCHANGE, 1, 500, 540, layer)}},
  };
  quarn::analysis::Accumulator accumulator;
  for (const auto& tile : tiles) ASSERT_TRUE(accumulator.add_profile_tile(tile));
  std::ostringstream text;
  quarn::tools::write_load_balance(std::move(accumulator).finish(), 2'000'000'000, text);
  // The escape character in the layer name is printed as the text \x1b rather than as a raw byte,
  // so it cannot act on a terminal.
  EXPECT_EQ(text.str(),
            "load balance: 3 tiles over 500 cycles (0.3 us at 2000000000 Hz)\n"
            "  whole run: load balance 0.457, communication 0.700, parallel 0.320, critical tile "
            "4\n"
            "  phases losing the most cycles to imbalance (tile-cycles spent waiting for the "
            "slowest tile's compute)\n"
            "    phase 0 (layer\\x1b[31m): 500 cycles lost, 300 cycles long, load balance 0.444, "
            "critical tile 4\n"
            "    phase 2 (next): 20 cycles lost, 50 cycles long, load balance 0.800, critical tile "
            "4\n");

  std::ostringstream nothing;
  // An empty accumulator yields the one line below, even with a clock rate of zero.
  quarn::tools::write_load_balance(quarn::analysis::Accumulator().finish(), 0, nothing);
  EXPECT_EQ(nothing.str(), "load balance: no profile samples\n");
}

// The text of the element with `id`, a <script> of the page.
std::string script_text(const std::string& page, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  const auto start = page.find(open);
  if (start == std::string::npos) return "";
  const auto end = page.find("</script>", start);
  return page.substr(start + open.size(), end - start - open.size());
}

// Writes a package whose region and layer names contain markup, at a path containing angle
// brackets. It then checks that the page is self-contained, that every such text is escaped in the
// page, and that the JSON data holds the names unchanged.
TEST(Report, OnePageWithTheFiguresAndNothingFromOutside) {
  ApplicationPackage package = small_package();
  // Texts that would close the data element, or be markup, if they were not escaped.
  package.memory_profile.tiles[0].regions[0].name = "</script><img src=x onerror=alert(1)>";
  package.profile_report.tiles[0].samples[2].step.metadata.push_back(
      {"semantic_region", "<b>layer</b> & \"more\""});
  TemporaryDirectory directory("quarn-report");
  const auto path = directory / "model <1>.quarn";
  ASSERT_TRUE(write_application_package(package, path));

  std::ostringstream out;
  const auto written = quarn::tools::write_report(path, out);
  ASSERT_TRUE(written) << written.error();
  const std::string page = out.str();
  EXPECT_EQ(written->bytes, page.size());
  EXPECT_EQ(written->tiles, 3u);           // 7, 9 and 13
  EXPECT_EQ(written->profiled_tiles, 3u);  // 9 without samples
  EXPECT_EQ(written->phases, 3u);
  EXPECT_EQ(written->layers, 1u);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
  EXPECT_THAT(page, HasSubstr("<title>quarn report: model &lt;1&gt;.quarn</title>"));
  // Nothing is fetched: no external script, style, image or font, no network address other than
  // the SVG namespace name, which the script only names.
  for (const char* outside : {"<link", "<img", "<iframe", "<object", "<embed", "<audio", "<video",
                              "@import", "url(", "https:", "//fonts"}) {
    EXPECT_THAT(page, Not(HasSubstr(outside))) << outside;
  }
  // The SVG namespace name is the only http: address allowed; any other match fails the
  // expectation.
  const std::regex address("http://[^\"]*");
  for (auto match = std::sregex_iterator(page.begin(), page.end(), address);
       match != std::sregex_iterator(); ++match) {
    EXPECT_EQ(match->str(), "http://www.w3.org/2000/svg");
  }
  // Each script element is closed once, by the page itself, and no package text is markup.
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    // The search restarts one character past each match, so every occurrence is counted.
    for (auto at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), count("</script>"));
  EXPECT_EQ(count("<script"), 6u);
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("<b>layer")));

  const auto data = nlohmann::json::parse(script_text(page, "report-data"));
  EXPECT_EQ(data.at("name"), "model <1>.quarn");
  EXPECT_EQ(data.at("shell_path"), "'" + path.string() + "'");
  EXPECT_EQ(data.at("clock_hz"), 1'500'000'000);
  EXPECT_EQ(data.at("simulated"), false);
  EXPECT_EQ(data.at("tiles").at("physical"), nlohmann::json({7, 9, 13}));
  // Logical numbers are listed in the same order as the physical tiles 7, 9 and 13.
  EXPECT_EQ(data.at("tiles").at("logical"), nlohmann::json({0, 1, -1}));
  // Tile 7: 4096 bytes live from phase 0, and 64 staging bytes beside them in phase 2.
  EXPECT_EQ(data.at("tiles").at("peak"), nlohmann::json({4160, 0, 0}));
  EXPECT_EQ(data.at("layers").at(0).at("name"), "<b>layer</b> & \"more\"");
  EXPECT_EQ(data.at("memory").at("names").at(0), "</script><img src=x onerror=alert(1)>");
  EXPECT_EQ(data.at("phases").at("phase"), nlohmann::json({0, 1, 2}));
  // Tile 13's one compute sample of 4 cycles makes phase 2 its own: balanced, fully used.
  EXPECT_EQ(data.at("phases").at("lb").at(2), 1.0);
  EXPECT_EQ(data.at("phases").at("critical").at(2), 13);
  EXPECT_TRUE(data.at("phases").at("lb").at(0).is_null());  // no compute in phase 0
  for (const char* blob : {"tile-layers", "tile-phases", "memory-shapes", "memory-tiles"}) {
    // Each blob must consist only of base64 characters with trailing padding, so no package text
    // can close its script element.
    EXPECT_TRUE(std::regex_match(script_text(page, blob), std::regex("[A-Za-z0-9+/]*=*"))) << blob;
  }
}

// The per-tile layer blob lists only the layers a tile takes part in, each after the gap since
// the previous one: a tile without layers takes one byte, whatever the count of layers.
TEST(ReportData, TileLayersListOnlyTheLayersATileTakesPartIn) {
  using quarn::analysis::TileFigures;
  using quarn::analysis::TileLayer;
  // Resizing to 1000 layers makes layer 999 a valid index. The expected bytes show that a tile's
  // encoding does not grow with the total layer count.
  quarn::analysis::Analysis analysis;
  analysis.layers.resize(1000);
  TileFigures spread;
  spread.layers = {TileLayer{0, {1, 2, 3, 4}}, TileLayer{2, {5, 0, 0, 200}}};
  TileFigures last;
  last.layers = {TileLayer{999, {7, 0, 0, 0}}};
  analysis.tiles = {spread, TileFigures{}, last};
  // Per tile: the number of its layers, then for each layer the gap since the previous one
  // followed by its four figures. The first layer's gap is its index; layer 2 after layer 0 has
  // gap 1. Numbers above 127 take two bytes, as 200 and 999 do.
  const std::string expected = {
      2, 0,      1, 2, 3, 4, 1, 5, 0, 0, '\xc8', 1,  // layers 0 and 2; 200 in two bytes
      0,                                             // no layer
      1, '\xe7', 7, 7, 0, 0, 0,                      // layer 999
  };
  EXPECT_EQ(report::encode_tile_layers(analysis), expected);
}

TEST(Report, TheCommandWritesThePageAndLeavesOtherFilesAlone) {
  TemporaryDirectory directory("quarn-report-command");
  const std::string package = (directory / "model.quarn").string();
  ASSERT_TRUE(write_application_package(small_package(), package));
  const std::string page = (directory / "report.html").string();
  std::ostringstream out, err;
  ASSERT_EQ(quarn::tools::run_quarn({"report", package, "-o", page}, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_GT(std::filesystem::file_size(page), 10000u);
  // small_package has no semantic_region metadata, so this summary shows 0 layers, unlike the page
  // test above, which added some.
  EXPECT_EQ(out.str(), page + ": " + std::to_string(std::filesystem::file_size(page)) +
                           " bytes, 3 tiles (3 profiled), 3 phases, 0 layers\n");

  const std::string missing = (directory / "missing.quarn").string();
  const std::string other = (directory / "other.html").string();
  std::ofstream(other) << "an earlier page\n";
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string error;
  } cases[] = {
      {{"report", package}, 2, ""},
      {{"report", missing, "-o", other},
       1,
       "quarn: cannot open package '" + missing + "': no such file\n"},
      {{"report", package, "-o", (directory / "no" / "r.html").string()},
       1,
       "quarn: cannot write '" + (directory / "no" / "r.html").string() +
           "': temporary file: No such file or directory\n"},
      {{"report", package, "-o", (directory / "." / "model.quarn").string()},
       1,
       "quarn: cannot write '" + (directory / "." / "model.quarn").string() +
           "': it is also an input ('" + package + "')\n"},
  };
  // The case without -o exits with 2 and its message is not compared. The other cases compare
  // stderr exactly.
  for (const auto& test : cases) {
    std::ostringstream ignored, message;
    EXPECT_EQ(quarn::tools::run_quarn(test.arguments, ignored, message), test.code);
    if (!test.error.empty()) {
      EXPECT_EQ(message.str(), test.error);
    }
  }
  // A package that cannot be read leaves the file at the output path alone; the package that
  // was named as its own output still reads.
  std::ifstream earlier(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier page\n");
  // The output path written as "./model.quarn" is refused as the input itself, so the package must
  // still read after that case.
  EXPECT_TRUE(read_application_package(package));

  std::ostringstream help, none;
  EXPECT_EQ(quarn::tools::run_quarn({"report", "--help"}, help, none), 0);
  EXPECT_THAT(help.str(), HasSubstr("load-balance report"));
}

// The inspect output must include the load-balance header and its whole-run line.
TEST(Report, InspectPrintsTheLoadBalanceOfTheProfile) {
  TemporaryDirectory directory("quarn-report-inspect");
  const std::string package = (directory / "model.quarn").string();
  ASSERT_TRUE(write_application_package(small_package(), package));
  std::ostringstream out, err;
  ASSERT_EQ(quarn::tools::run_quarn({"inspect", package}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("\nload balance: 2 tiles over "));
  EXPECT_THAT(out.str(), HasSubstr("\n  whole run: load balance "));
}

}  // namespace
