// Sharing equal texts and metadata lists (see interning.hpp). Lists are found by content: the
// hash covers every entry's name and value, and equal hashes are confirmed entry by entry.
#include "interning.hpp"

#include <algorithm>
#include <functional>

#include "quarn/support/format.hpp"

namespace quarn::runtime::profile_parts {

namespace {

// Folds `value` into `seed` (the usual shift-and-add combination).
std::size_t combine(std::size_t seed, std::size_t value) {
  // The result depends on the order of the folds, so folding the same values in another order
  // gives another hash; hash_of relies on this to tell reordered lists apart.
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

// Starts from the entry count and folds each entry's name and then its value. Two lists that are
// equal entry by entry therefore always get equal hashes, which ListEqual needs because it
// compares the hashes before the entries.
std::size_t ProfileInterner::hash_of(Entries entries) noexcept {
  std::size_t h = entries.size();
  for (const auto& entry : entries) {
    h = combine(h, std::hash<std::string_view>{}(entry.name));
    h = combine(h, std::hash<std::string_view>{}(entry.value));
  }
  return h;
}

std::size_t ProfileInterner::AppendKeyHash::operator()(const AppendKey& key) const noexcept {
  // Hashes the list's identity and the caller's entry key only, so no text is read.
  return combine(std::hash<const void*>{}(key.list), key.entry);
}

std::size_t ProfileInterner::ViewsKeyHash::operator()(const ViewsKey& key) const noexcept {
  // Hashes where the characters lie and how many there are, not what they say. Equal texts at two
  // places are two keys, but text() still gives both the same shared texts.
  std::size_t h = combine(std::hash<const void*>{}(key.kernel), key.kernel_size);
  h = combine(h, std::hash<const void*>{}(key.role));
  return combine(h, key.role_size);
}

const ProfileInterner::ExchangeOperations& ProfileInterner::exchange_operations(
    std::string_view kernel, std::string_view role) {
  const ViewsKey key{kernel.data(), kernel.size(), role.data(), role.size()};
  // On a hit, the returned reference stays valid as long as the interner does, because references
  // to std::unordered_map elements survive rehashing.
  if (const auto found = exchange_operations_.find(key); found != exchange_operations_.end()) {
    return found->second;
  }
  const std::string exchange = support::format("exchange for {} ({})", kernel, role);
  // The sync text is built from the exchange text, so both are formatted and interned only once
  // per key.
  return exchange_operations_
      .emplace(key, ExchangeOperations{text(exchange),
                                       text(support::format("sync before {}", exchange))})
      .first->second;
}

package::SharedText ProfileInterner::text(std::string_view text) {
  // The transparent TextHash and std::equal_to<> let a string_view be looked up without building a
  // std::string.
  if (const auto found = texts_.find(text); found != texts_.end()) return found->second;
  return texts_.emplace(std::string(text), package::SharedText(text)).first->second;
}

package::ProfileMetadataList ProfileInterner::list(std::vector<package::ProfileMetadata> entries) {
  // The key only views `entries`; a hit returns the stored list and drops `entries` uncopied.
  const ListKey key{hash_of(entries), entries};
  if (const auto found = lists_.find(key); found != lists_.end()) return found->list;
  // The stored hash is key.hash, computed before `entries` is moved away.
  return lists_.insert(StoredList{key.hash, package::ProfileMetadataList(std::move(entries))})
      .first->list;
}

package::ProfileMetadataList ProfileInterner::appended(const package::ProfileMetadataList& list,
                                                       std::size_t entry_key,
                                                       const package::ProfileMetadata& entry) {
  const AppendKey key{list.identity(), entry_key};
  if (const auto found = appended_.find(key); found != appended_.end()) return found->second;
  // On a miss, the new list goes through list(), so it is shared with any equal list made by
  // another route.
  std::vector<package::ProfileMetadata> entries = list.to_vector();
  entries.push_back(entry);
  auto result = this->list(std::move(entries));
  // Holds `list` so that its identity cannot be reused by another list while it is a key in
  // appended_.
  held_.push_back(list);
  appended_.emplace(key, result);
  return result;
}

}  // namespace quarn::runtime::profile_parts
