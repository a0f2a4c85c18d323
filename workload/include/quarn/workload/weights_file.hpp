// The host weights file of the reference encoder: the bytes its host weight bindings' slices
// point into (each slice's `file_offset` and `size`), filled with deterministic pseudo-random
// weights with the spread of a trained transformer's and encoded as they lie in tile memory.
//
//   std::vector<std::uint8_t> bytes(slice.size);
//   encode_weight_slice(workload, binding, s, bytes);   // then write them at slice.file_offset
//
// With resident weights a slice holds whole weight blocks one after another, each its weights
// row by row and, in F143, their scales after them (one per F143_SCALE_BLOCK weights, from
// `runtime::blocked_data::f143_encode_blocks`); in 16-bit floats, little-endian halves. Streamed,
// each tile's window slice holds 16-bit floats. The weights of a slice depend only on the
// binding and slice index, so slices can be made in any order and on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarn/workload/encoder.hpp"

namespace quarn::workload {

// The weights of a trained transformer's projections: normally distributed around zero, with a
// spread that differs from one run of F143_SCALE_BLOCK weights to the next (around this one),
// and a few outliers many times larger.
inline constexpr float WEIGHT_SPREAD = 0.02f;

// The size of the weights file: the end of the furthest slice of any host weight binding.
[[nodiscard]] std::uint64_t weights_file_size(const EncoderWorkload& workload);

// Encodes the bytes of slice `slice` of host weight binding `binding` into `bytes`, which has
// the slice's size. A binding or slice that does not exist, or a size that differs, is a broken
// caller: std::logic_error "no such weight slice" or "weight slice size differs".
void encode_weight_slice(const EncoderWorkload& workload, std::size_t binding, std::size_t slice,
                         std::span<std::uint8_t> bytes);

// The 16-bit float nearest to `value` (ties to even), as its bits.
[[nodiscard]] std::uint16_t f16_bits(float value);

}  // namespace quarn::workload
