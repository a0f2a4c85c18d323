// The host weights file of `quarn prepare` (see prepare_weights_file.hpp). The slices are taken
// in file order and encoded in batches of about WEIGHTS_BATCH_BYTES, each batch's slices on all
// threads into one of two buffers, which is written while the next batch is encoded into the
// other; so memory stays bounded however large the file.
#include "prepare_weights_file.hpp"

#include <algorithm>
#include <future>
#include <span>
#include <system_error>
#include <vector>

#include "output_file.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/parallel.hpp"
#include "quarn/workload/weights_file.hpp"

namespace quarn::tools {

namespace {

// Bytes encoded before they are written.
constexpr std::uint64_t WEIGHTS_BATCH_BYTES = 64ull << 20;

struct SliceAt {
  std::uint64_t offset;
  std::uint64_t size;
  std::size_t binding;
  std::size_t slice;
};

std::vector<SliceAt> slices_in_file_order(const workload::EncoderWorkload& w) {
  std::vector<SliceAt> slices;
  const auto& bindings = w.graph.host_weights;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    for (std::size_t s = 0; s < bindings[b].slices.size(); ++s) {
      slices.push_back({bindings[b].slices[s].file_offset, bindings[b].slices[s].size, b, s});
    }
  }
  std::stable_sort(slices.begin(), slices.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return slices;
}

bool write_buffer(std::ostream& out, const std::vector<std::uint8_t>& buffer) {
  return static_cast<bool>(out.write(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<std::streamsize>(buffer.size())));
}

// Writes the file's bytes from offset 0 to `out`. Each batch is encoded while the one before it
// is being written, on a thread of its own.
bool write_slices(const workload::EncoderWorkload& w, std::ostream& out, unsigned threads) {
  const std::vector<SliceAt> slices = slices_in_file_order(w);
  std::vector<std::uint8_t> buffers[2];
  std::future<bool> writing;
  std::uint64_t written = 0;
  for (std::size_t first = 0, batch = 0; first < slices.size(); ++batch) {
    // The batch: slices from `first` on until the batch is full; its bytes start at `written`.
    std::size_t last = first;
    std::uint64_t end = written;
    while (last < slices.size() && (last == first || end - written < WEIGHTS_BATCH_BYTES)) {
      end = std::max(end, slices[last].offset + slices[last].size);
      ++last;
    }
    auto& buffer = buffers[batch % 2];
    buffer.assign(end - written, 0);
    support::for_each_index(last - first, threads, [&](std::size_t k) {
      const SliceAt& at = slices[first + k];
      workload::encode_weight_slice(w, at.binding, at.slice,
                                    std::span(buffer).subspan(at.offset - written, at.size));
    });
    if (writing.valid() && !writing.get()) return false;
    writing = std::async(std::launch::async, [&out, &buffer] { return write_buffer(out, buffer); });
    written = end;
    first = last;
  }
  if (writing.valid() && !writing.get()) return false;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::expected<std::uint64_t, std::string> write_weights_file(const workload::EncoderWorkload& w,
                                                             const std::filesystem::path& path,
                                                             unsigned threads) {
  const auto fail = [&](const std::string& reason) {
    return std::unexpected(support::format("cannot write '{}': {}", path.string(), reason));
  };
  auto file = OutputFile::create(path, {}, nullptr);
  if (!file) return fail(file.error());
  // A failed write leaves the stream failed; the commit then says why and leaves the target.
  write_slices(w, file->stream(), threads);
  if (auto committed = file->commit(); !committed) return fail(committed.error());
  return workload::weights_file_size(w);
}

}  // namespace quarn::tools
