// An immutable text shared by every copy of it, for the texts that millions of profile records
// repeat (step operations, kernel names).
//
//   SharedText operation = format("exchange for {} ({})", kernel, role);   // one allocation
//   ProfileStep copy = step;            // copies the handle: no allocation, one count up
//   if (copy.operation == "exchange phase 0") ...   // compares like a string
//   std::string_view text = copy.operation;
//
// Copying a `SharedText` never allocates: the copies share one reference-counted block, which
// goes when the last copy goes. The text cannot change; assigning a new text to a handle makes it
// refer to a new block and leaves every other copy as it was, so a copy behaves as an independent
// value. The empty text takes no block. Copies may be made and dropped on several threads at
// once (the count is atomic).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::package {

class SharedText {
 public:
  SharedText() noexcept = default;
  // A new block holding a copy of `text` (none when it is empty).
  SharedText(std::string_view text);
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view("")
                             : std::string_view(block_->text(), block_->size);
  }
  operator std::string_view() const noexcept { return view(); }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] const char* data() const noexcept { return view().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  [[nodiscard]] bool empty() const noexcept { return block_ == nullptr; }
  // True when both refer to one block (then they are certainly equal).
  [[nodiscard]] bool shares_block_with(const SharedText& other) const noexcept {
    return block_ == other.block_;
  }

  // Equality and ordering are by content.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  // The count, the size and then the characters, in one allocation.
  struct Block {
    std::atomic<std::uint32_t> references;
    std::size_t size;
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  void retain() const noexcept {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

// The text itself, for messages (`support::format`).
[[nodiscard]] inline std::string to_string(const SharedText& text) {
  return text.str();
}
// The text as it is, for streams (and test failure messages).
std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace quarn::package
