// `quarn prepare --weights-file`: the file holds every weight slice at its offset, does not
// depend on the thread count, gets a row of its own in the stage table, and a failure leaves
// whatever was at the path as it was.
#include "../src/prepare_weights_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"
#include "quarn/workload/weights_file.hpp"

namespace {

using namespace quarn;
using package::testing::TemporaryDirectory;
using ::testing::HasSubstr;

// Reads the whole file as binary bytes. A missing file leaves the stream unopened, so the result
// is an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The two-layer encoder is generated on the first call and shared by the tests below. If
// generation fails, the exception leaves the static uninitialized, and the next call tries again.
const workload::EncoderWorkload& small() {
  static const workload::EncoderWorkload w = [] {
    auto generated = workload::generate_encoder({.layers = 2,
                                                 .tiles = 48,
                                                 .tokens = 40,
                                                 .width = 256,
                                                 .mlp_width = 512,
                                                 .heads = 4,
                                                 .weights = workload::WeightsMode::F143});
    if (!generated) throw std::runtime_error(generated.error().message);
    return std::move(*generated);
  }();
  return w;
}

// Writes the weights file with one thread and with three. Both must report the full file size and
// have identical bytes. Every slice of every host weight must sit at its file offset, exactly as
// encode_weight_slice produces it.
TEST(PrepareWeightsFile, HoldsEverySliceAtItsOffsetWhateverTheThreads) {
  TemporaryDirectory directory("quarn-weights-file");
  const workload::EncoderWorkload& w = small();
  const auto one = directory / "one.bin";
  const auto three = directory / "three.bin";
  ASSERT_EQ(tools::write_weights_file(w, one, 1), workload::weights_file_size(w));
  ASSERT_EQ(tools::write_weights_file(w, three, 3), workload::weights_file_size(w));
  const std::string bytes = file_text(one);
  EXPECT_TRUE(bytes == file_text(three)) << "the files differ";
  ASSERT_EQ(bytes.size(), workload::weights_file_size(w));
  for (std::size_t b = 0; b < w.graph.host_weights.size(); ++b) {
    for (std::size_t s = 0; s < w.graph.host_weights[b].slices.size(); ++s) {
      const auto& slice = w.graph.host_weights[b].slices[s];
      // The buffer has the slice's size; the call fills it with that slice's encoded bytes.
      std::vector<std::uint8_t> expected(slice.size);
      workload::encode_weight_slice(w, b, s, expected);
      // The string holds char, which may be signed, so each byte is cast to uint8_t before
      // comparing. Otherwise bytes above 0x7F would not match their expected values.
      ASSERT_TRUE(
          std::equal(expected.begin(), expected.end(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(slice.file_offset),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
          << w.graph.host_weights[b].name << " slice " << s;
    }
  }
  // Nothing but the two files.
  std::size_t files = 0;
  // Exactly the two output files may remain. Any temporary file from either write would raise the
  // count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

// Two failures: the target path is an existing directory, or its parent directory does not exist.
// Afterwards the directory "taken" must remain and be the only entry, so no temporary file or
// "missing" directory is left behind.
TEST(PrepareWeightsFile, AFailureLeavesWhatWasThere) {
  TemporaryDirectory directory("quarn-weights-file-failure");
  const workload::EncoderWorkload& w = small();
  // A directory where the file should go is refused, and stays.
  const auto taken = directory / "taken";
  std::filesystem::create_directory(taken);
  const auto renamed = tools::write_weights_file(w, taken, 2);
  ASSERT_FALSE(renamed.has_value());
  // Only the prefix is checked here, since the reason for refusing a directory comes from the
  // system. The missing-parent case below checks the full message.
  EXPECT_THAT(renamed.error(), ::testing::StartsWith("cannot write '" + taken.string() + "': "));
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  const auto missing = directory / "missing" / "w.bin";
  const auto created = tools::write_weights_file(w, missing, 2);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(),
            "cannot write '" + missing.string() + "': temporary file: No such file or directory");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    ++entries;
  }
  // The single entry is "taken"; neither failed write left anything beside it.
  EXPECT_EQ(entries, 1u);
}

// Prepares a package while also writing the weights file. The stage table must show a row for it
// with the byte count, the path and a rate in MB/s.
TEST(PrepareWeightsFile, HasARowOfItsOwnInTheStageTable) {
  TemporaryDirectory directory("quarn-weights-file-prepare");
  const auto weights = directory / "w.bin";
  std::ostringstream out, err;
  ASSERT_EQ(
      tools::run_quarn({"prepare", "--layers", "1", "--tiles", "512", "--profile-tiles", "2",
                        "--weights-file", weights.string(), "-o", (directory / "p.quarn").string()},
                       out, err),
      0)
      << err.str();
  const std::string table = out.str();
  EXPECT_THAT(table, HasSubstr("\nwrite weights file "));
  // One layer's weights in F143 with their scales: 15,455,232 bytes.
  EXPECT_THAT(table, HasSubstr(" 15,455,232 bytes to " + weights.string() + ", "));
  EXPECT_THAT(table, HasSubstr(" MB/s"));
  // The count in the table is printed with thousands separators; the file on disk must hold
  // exactly that many bytes.
  EXPECT_EQ(std::filesystem::file_size(weights), 15455232u);
}

}  // namespace
