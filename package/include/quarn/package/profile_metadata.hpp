// The descriptive entries of a profile step: (name, value) texts in the order a builder appended
// them, and the list that holds them, shared between copies.
//
//   ProfileMetadataList metadata = {profile_metadata("active", true),
//                                   profile_metadata("send_count", std::size_t{2})};
//   ProfileMetadataList copy = metadata;                 // shares the entries: no allocation
//   copy.push_back(profile_metadata("semantic_region", "encoder_layer_0"));   // copy detaches
//   for (const ProfileMetadata& entry : metadata) ...    // still the two entries
//
// Order is part of the content and a name may occur more than once. Many steps carry identical
// lists (every tile that idles in a phase describes the same commands), so builders make a list
// once and hand out copies: a copy shares the entries of its original until one of them is
// changed through `push_back` or `edit`, which first gives the changed list entries of its own
// (copy-on-write). Reading never copies. Copies may be made, read and dropped on several threads
// at once; one list value is changed by one thread at a time, as any value.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"

namespace quarn::package {

// One descriptive entry of a step. `value` is already rendered and never parsed again.
struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// An ordered list of entries with a vector's reading interface, shared between copies.
class ProfileMetadataList {
 public:
  using value_type = ProfileMetadata;
  using size_type = std::size_t;
  using const_iterator = const ProfileMetadata*;
  using iterator = const_iterator;
  using const_reference = const ProfileMetadata&;
  using reference = const_reference;

  ProfileMetadataList() noexcept = default;
  // A list of its own holding `entries` (no block when empty).
  ProfileMetadataList(std::vector<ProfileMetadata> entries);
  ProfileMetadataList(std::initializer_list<ProfileMetadata> entries)
      : ProfileMetadataList(std::vector<ProfileMetadata>(entries)) {}

  ProfileMetadataList(const ProfileMetadataList& other) noexcept : block_(other.block_) {
    retain();
  }
  ProfileMetadataList(ProfileMetadataList&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)) {}
  ProfileMetadataList& operator=(const ProfileMetadataList& other) noexcept {
    ProfileMetadataList copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  ProfileMetadataList& operator=(ProfileMetadataList&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~ProfileMetadataList() { release(); }

  // Reading.
  [[nodiscard]] std::size_t size() const noexcept {
    return block_ == nullptr ? 0 : block_->entries.size();
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const_iterator begin() const noexcept {
    return block_ == nullptr ? nullptr : block_->entries.data();
  }
  [[nodiscard]] const_iterator end() const noexcept { return begin() + size(); }
  [[nodiscard]] const ProfileMetadata& operator[](std::size_t i) const noexcept {
    return block_->entries[i];
  }
  // Throws `std::out_of_range` for a position outside the list.
  [[nodiscard]] const ProfileMetadata& at(std::size_t i) const;
  [[nodiscard]] const ProfileMetadata& front() const noexcept { return block_->entries.front(); }
  [[nodiscard]] const ProfileMetadata& back() const noexcept { return block_->entries.back(); }
  // The entries as a vector of their own.
  [[nodiscard]] std::vector<ProfileMetadata> to_vector() const {
    return std::vector<ProfileMetadata>(begin(), end());
  }

  // Changing: each first gives this list entries of its own when other lists share them.
  void push_back(ProfileMetadata entry);
  // The entries of this list alone, to change in place.
  [[nodiscard]] std::vector<ProfileMetadata>& edit();

  // True when both share one block of entries (then they are certainly equal): the cheap
  // identity that interning and the package writer use.
  [[nodiscard]] bool shares_entries_with(const ProfileMetadataList& other) const noexcept {
    return block_ == other.block_;
  }
  // An identity of the shared entries, equal for lists that share them; 0 for an empty list.
  [[nodiscard]] const void* identity() const noexcept { return block_; }

  // Equal entries in equal order.
  friend bool operator==(const ProfileMetadataList& a, const ProfileMetadataList& b) noexcept;

 private:
  struct Block {
    std::atomic<std::uint32_t> references{1};
    std::vector<ProfileMetadata> entries;
  };
  void retain() const noexcept {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

namespace detail {

inline std::string metadata_value_text(std::string value) {
  return value;
}
inline std::string metadata_value_text(std::string_view value) {
  return std::string(value);
}
inline std::string metadata_value_text(const char* value) {
  return std::string(value);
}
inline std::string metadata_value_text(bool value) {
  return value ? "true" : "false";
}

// Unsigned 8-, 32- and 64-bit numbers and machine words: plain decimal digits. An 8-bit value is
// a number here, never a character.
template <std::unsigned_integral Value>
requires(!std::same_as<Value, bool> && !std::same_as<Value, char> &&
         !std::same_as<Value, char8_t> && !std::same_as<Value, char16_t> &&
         !std::same_as<Value, char32_t> && !std::same_as<Value, wchar_t>) std::string
    metadata_value_text(Value value) {
  std::string out;
  support::append_decimal(out, static_cast<std::uint64_t>(value));
  return out;
}

// Signed numbers have no rendering of their own; refusing them keeps a stray `int` from being
// shown as a boolean.
template <std::signed_integral Value>
requires(!std::same_as<Value, char>) std::string metadata_value_text(Value value)
= delete;

}  // namespace detail

// A metadata entry: `name` as owned text and `value` in its standard textual form. The name may
// be a literal, a formatted text or a text borrowed from another record. Values: texts (owned or
// borrowed, verbatim), unsigned 8/32/64-bit numbers and machine words (decimal), booleans
// ("true" or "false"). Texts are neither quoted nor escaped; hexadecimal values are rendered by
// the caller.
template <typename Name, typename Value>
requires std::constructible_from<std::string, Name&&> && requires(Value&& value) {
  detail::metadata_value_text(std::forward<Value>(value));
}
[[nodiscard]] ProfileMetadata profile_metadata(Name&& name, Value&& value) {
  return ProfileMetadata{std::string(std::forward<Name>(name)),
                         detail::metadata_value_text(std::forward<Value>(value))};
}

}  // namespace quarn::package
