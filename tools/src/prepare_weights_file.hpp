// `quarn prepare --weights-file PATH`: the host weights file that the encoder's weight bindings'
// slices point into, written atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

// Writes the weights file of `w` (`workload::encode_weight_slice` for every slice of every host
// weight binding, at its file offset; zeros where no slice lies) to `path` as an `OutputFile`:
// into a partial file beside it, renamed to `path` once complete, so that an earlier file there
// survives any failure. Slices are encoded on `threads` threads, a batch at a time, and written in
// file order. Returns the bytes written, or "cannot write '{path}': {reason}".
[[nodiscard]] std::expected<std::uint64_t, std::string> write_weights_file(
    const workload::EncoderWorkload& w, const std::filesystem::path& path, unsigned threads);

}  // namespace quarn::tools
