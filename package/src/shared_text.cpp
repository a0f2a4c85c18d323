// The blocks behind `SharedText` (see shared_text.hpp): the count, the size and the characters in
// one allocation, freed by whichever copy drops the last reference. The count goes up relaxed (a
// new copy only needs the block to exist, which the copy it was made from guarantees) and down
// with acquire-release, so that the thread that frees the block sees every use of it.
#include "quarn/package/shared_text.hpp"

#include <cstring>
#include <new>
#include <ostream>

namespace quarn::package {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  void* memory = ::operator new(sizeof(Block) + text.size());
  block_ = new (memory) Block{{1}, text.size()};
  std::memcpy(reinterpret_cast<char*>(block_ + 1), text.data(), text.size());
}

void SharedText::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
  return out << text.view();
}

}  // namespace quarn::package
