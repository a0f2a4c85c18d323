// `quarn report`: reads a package tile by tile into the load-balance accumulator and the memory
// encoder, then writes the page: the figures as JSON, the per-tile aggregates as blobs
// (report_data.hpp), all around the page's fixed parts (report_page.hpp).
#include "quarn/tools/report.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "output_file.hpp"
#include "quarn/analysis/accumulator.hpp"
#include "quarn/analysis/package_tiles.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/support/format.hpp"
#include "report_data.hpp"
#include "report_page.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using nlohmann::json;

// Efficiencies to six decimals: more than the page shows, and short.
json ratio_json(const std::optional<analysis::Efficiency>& efficiency,
                double analysis::Efficiency::*field) {
  // Gives null when there is no efficiency, otherwise the field the member pointer picks (load
  // balance, communication or parallel) rounded to six places: 0.8123456789 becomes 812345.6789,
  // rounds to 812346 and gives 0.812346.
  if (!efficiency) return nullptr;
  return std::round((*efficiency).*field * 1e6) / 1e6;
}

// An absent value becomes JSON null, so it cannot be mistaken for tile or value 0.
json optional_json(const std::optional<std::uint32_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// Serves the whole run, each layer and each phase. `phases_json` reads these keys back by name, so
// a key renamed here must be renamed in its key lists too.
json figures_json(const analysis::RegionFigures& figures) {
  using analysis::Efficiency;
  return {{"start", figures.start},
          {"end", figures.end},
          {"duration", figures.duration},
          {"tiles", figures.tiles},
          {"critical", optional_json(figures.critical_tile)},
          {"lb", ratio_json(figures.efficiency, &Efficiency::load_balance)},
          {"ce", ratio_json(figures.efficiency, &Efficiency::communication)},
          {"pe", ratio_json(figures.efficiency, &Efficiency::parallel)},
          {"lost", figures.imbalance_cycles}};
}

// The phases as columns, one array per figure.
json phases_json(const analysis::Analysis& analysis) {
  // Every column is created up front, so a package with no phases still yields each key as an
  // empty array rather than leaving it out.
  json columns = json::object();
  for (const char* key :
       {"phase", "layer", "start", "duration", "critical", "lb", "ce", "pe", "lost"}) {
    columns[key] = json::array();
  }
  for (const analysis::PhaseFigures& phase : analysis.phases) {
    // The phase's figures are built once and then copied out key by key. The keys at the loop
    // below must all exist in `figures_json`'s object.
    const json figures = figures_json(phase.figures);
    columns["phase"].push_back(phase.phase);
    // Null for a phase that belongs to no layer.
    columns["layer"].push_back(phase.layer ? json(*phase.layer) : json(nullptr));
    for (const char* key : {"start", "duration", "critical", "lb", "ce", "pe", "lost"}) {
      columns[key].push_back(figures[key]);
    }
  }
  return columns;
}

json tiles_json(const analysis::Analysis& analysis) {
  // Column entry i describes `analysis.tiles[i]`, the same order used for the memory offsets and
  // the per-tile blobs in `make_page`.
  json columns = json::object();
  for (const char* key : {"physical", "logical", "profiled", "samples", "peak", "peak_phase",
                          "compute", "idle", "sync", "exchange"}) {
    columns[key] = json::array();
  }
  for (const analysis::TileFigures& tile : analysis.tiles) {
    columns["physical"].push_back(tile.physical_tile);
    // -1 marks a tile with no logical number.
    columns["logical"].push_back(tile.logical_tile ? int{*tile.logical_tile} : -1);
    columns["profiled"].push_back(tile.profiled);
    columns["samples"].push_back(tile.samples);
    // A tile with no peak gets 0 in both the peak and peak-phase columns.
    columns["peak"].push_back(tile.peak ? tile.peak->bytes : 0);
    columns["peak_phase"].push_back(tile.peak ? tile.peak->phase : 0);
    columns["compute"].push_back(tile.cycles.compute);
    columns["idle"].push_back(tile.cycles.idle);
    columns["sync"].push_back(tile.cycles.synchronization);
    columns["exchange"].push_back(tile.cycles.exchange);
  }
  return columns;
}

// The fixed areas of every tile, drawn behind its regions as `quarn memory-map` draws them.
json areas_json() {
  // Each fixed area carries its address range, a label and a fill colour. They are pushed in this
  // order into the JSON array.
  const struct {
    runtime::AddressRange range;
    const char* label;
    const char* fill;
  } areas[] = {
      {runtime::EXECUTABLE_WINDOW, "executable window", "#eef3fb"},
      {runtime::INTERLEAVED_WINDOW, "interleaved window", "#f6f0e4"},
      {runtime::FIXED_RESERVATIONS[0], "reserved", "#9a9a9a"},
      {runtime::FIXED_RESERVATIONS[1], "reserved", "#c8c8c8"},
  };
  // Fails the build if the count of fixed reservations changes, so this table cannot silently miss
  // one.
  static_assert(runtime::FIXED_RESERVATIONS.size() == 2, "draw every fixed reservation");
  json out = json::array();
  for (const auto& area : areas) {
    out.push_back({{"start", area.range.first},
                   {"end", area.range.second},
                   {"label", area.label},
                   {"fill", area.fill}});
  }
  return out;
}

// A page ready to write: everything read from the package, so that writing cannot fail on it.
struct Page {
  // Everything written into the page is held here, so nothing is read from the package while the
  // output is being written.
  report::PageHeader header;
  std::string data_json;
  std::vector<std::pair<std::string, std::string>> blobs;
  // All counts except `bytes`, which stays 0 until `write` fills it in.
  ReportOutcome outcome;
};

// Builds the page's single data object. Each layer gets the common figures plus its name and its
// first and last phase.
json data_json(const std::filesystem::path& package, const analysis::PackageSummary& summary,
               const analysis::Analysis& analysis, const report::MemoryEncoder::Encoded& memory,
               const report::EncodedPhases& phases) {
  json layers = json::array();
  for (const auto& layer : analysis.layers) {
    json entry = figures_json(layer.figures);
    entry["name"] = layer.name;
    entry["first"] = layer.first_phase;
    entry["last"] = layer.last_phase;
    layers.push_back(std::move(entry));
  }
  // The memory offsets and `phase_offsets` go into the JSON, while their byte data go into the
  // blobs. Both follow the order of `analysis.tiles`.
  return {
      {"name", package.filename().string()},
      {"shell_path", report::shell_word(package.string())},
      {"clock_hz", summary.clock_hz},
      {"simulated", summary.simulated ? json(*summary.simulated) : json(nullptr)},
      {"memory",
       {{"base", summary.memory_base},
        {"size", summary.memory_size},
        {"areas", areas_json()},
        {"categories", memory.categories},
        {"names", memory.names},
        {"offsets", memory.offsets}}},
      {"tiles", tiles_json(analysis)},
      {"run", figures_json(analysis.run)},
      {"layers", std::move(layers)},
      {"phases", phases_json(analysis)},
      {"phase_offsets", phases.offsets},
  };
}

// `value` as JSON text that may stand inside a <script> element: every string (keys included)
// through `json_string`, numbers, booleans and null as the JSON library writes them.
void append_script_json(std::string& out, const json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& item : value.items()) {
      // Puts a comma before every member except the first.
      if (!first) out += ',';
      first = false;
      out += json_string(item.key());
      out += ':';
      append_script_json(out, item.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      append_script_json(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    out += json_string(value.get_ref<const std::string&>());
  } else {
    // Numbers, booleans and null contain no strings, so the library's text for them can go in
    // unchanged.
    out += value.dump();
  }
}

// Reads the package tile by tile into the accumulator and the memory encoder, and encodes the
// figures.
std::expected<Page, std::string> make_page(const std::filesystem::path& package) {
  // Both consumers are fed in a single pass over the package; neither needs the package a second
  // time.
  analysis::Accumulator accumulator;
  report::MemoryEncoder memory;
  // Each memory tile goes to the encoder and then to the accumulator. The accumulator's result is
  // what each callback hands back to `read_package_tiles`.
  const auto summary = analysis::read_package_tiles(
      package,
      {.memory =
           [&](const package::memory_profile::TileMemory& tile) {
             memory.add(tile);
             return accumulator.add_memory_tile(tile);
           },
       .profile =
           [&](const package::TileProfile& tile) { return accumulator.add_profile_tile(tile); }});
  // Only the error's message is kept.
  if (!summary) return std::unexpected(summary.error().message);
  // `finish` takes the accumulator as an rvalue, so it is not used again after this line.
  const analysis::Analysis analysis = std::move(accumulator).finish();

  // Physical tile numbers in `analysis.tiles` order. `MemoryEncoder::finish` lays out its offsets
  // in this order, which keeps them aligned with the tile columns.
  std::vector<std::uint32_t> physical;
  std::size_t profiled = 0;
  for (const auto& tile : analysis.tiles) {
    physical.push_back(tile.physical_tile);
    profiled += tile.profiled ? 1 : 0;
  }
  // The profiled count here matches `analysis.tiles` one for one, as it counts the same list.
  const auto encoded_memory = std::move(memory).finish(physical);
  // Encoded once because its offsets go into the JSON and its bytes into the "tile-phases" blob.
  const auto phases = report::encode_tile_phases(analysis);
  Page page;
  page.header = {package.filename().string(), summary->memory_tiles, profiled, summary->samples,
                 summary->clock_hz,           summary->simulated};
  // Appends into the still-empty string through `append_script_json`, so the text can stand inside
  // the <script> element as it is.
  append_script_json(page.data_json,
                     data_json(package, *summary, analysis, encoded_memory, phases));
  page.blobs = {{"tile-layers", report::base64(report::encode_tile_layers(analysis))},
                {"tile-phases", report::base64(phases.bytes)},
                {"memory-shapes", report::base64(encoded_memory.shapes)},
                {"memory-tiles", report::base64(encoded_memory.tiles)}};
  // The final 0 is the byte count, which only `write` knows.
  page.outcome = {analysis.tiles.size(), profiled, analysis.phases.size(), analysis.layers.size(),
                  0};
  return page;
}

// Copies the counts and sets `bytes` to what `write_page` reports it has written.
ReportOutcome write(const Page& page, std::ostream& out) {
  ReportOutcome outcome = page.outcome;
  outcome.bytes = report::write_page(page.header, page.data_json, page.blobs, out);
  return outcome;
}

}  // namespace

// The whole package is read and encoded before anything reaches `out`, so a failed read writes
// nothing to it.
std::expected<ReportOutcome, std::string> write_report(const std::filesystem::path& package,
                                                       std::ostream& out) {
  auto page = make_page(package);
  if (!page) return std::unexpected(std::move(page.error()));
  return write(*page, out);
}

// Order matters: the output file is created first, then the package is read, then the page is
// written and finally committed. Every failure returns 1 before the commit.
int run_report(const std::filesystem::path& package, const std::filesystem::path& output,
               std::ostream& out, std::ostream& err, PartialFileWatch* watch) {
  // Messages may contain package or path text, so they go to the terminal through `terminal_text`.
  const auto fail = [&](const std::string& message) {
    err << "quarn: " << terminal_text(message) << "\n";
    return 1;
  };
  // The target is checked, and its partial file made, before the package is read.
  const std::filesystem::path inputs[] = {package};
  auto file = OutputFile::create(output, inputs, watch);
  // A target that cannot be created fails before any package reading is done.
  if (!file) return fail(support::format("cannot write '{}': {}", output.string(), file.error()));
  const auto page = make_page(package);
  if (!page) return fail(page.error());
  const ReportOutcome written = write(*page, file->stream());
  // A failed commit is reported like a failed create, with the output path and the reason.
  if (auto done = file->commit(); !done) {
    return fail(support::format("cannot write '{}': {}", output.string(), done.error()));
  }
  // The byte count comes from `write_page`'s own tally of the text it put.
  out << support::format("{}: {} bytes, {} tiles ({} profiled), {} phases, {} layers\n",
                         terminal_text(output.string()), written.bytes, written.tiles,
                         written.profiled_tiles, written.phases, written.layers);
  return 0;
}

}  // namespace quarn::tools
