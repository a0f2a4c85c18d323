// The shared entry blocks behind `ProfileMetadataList` (see profile_metadata.hpp). A change
// first makes the list's block its own: when the count says other lists share it, the entries
// are copied into a fresh block and the shared one is released; a list that is the only holder
// changes its entries in place. Counting follows `SharedText`: up relaxed, down acquire-release.
#include "quarn/package/profile_metadata.hpp"

#include <stdexcept>

namespace quarn::package {

ProfileMetadataList::ProfileMetadataList(std::vector<ProfileMetadata> entries) {
  if (entries.empty()) return;
  block_ = new Block;
  block_->entries = std::move(entries);
}

void ProfileMetadataList::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  block_ = nullptr;
}

const ProfileMetadata& ProfileMetadataList::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("profile metadata position outside the list");
  return block_->entries[i];
}

std::vector<ProfileMetadata>& ProfileMetadataList::edit() {
  if (block_ == nullptr) {
    block_ = new Block;
  } else if (block_->references.load(std::memory_order_acquire) != 1) {
    auto* own = new Block;
    own->entries = block_->entries;
    release();
    block_ = own;
  }
  return block_->entries;
}

void ProfileMetadataList::push_back(ProfileMetadata entry) {
  edit().push_back(std::move(entry));
}

bool operator==(const ProfileMetadataList& a, const ProfileMetadataList& b) noexcept {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace quarn::package
