// Sharing equal texts and metadata lists among the steps one profiling call makes. Thousands of
// tiles do the same thing in a phase, so their steps describe it with the same operation and the
// same metadata; the builders hand each new text and list to a `ProfileInterner`, which gives back
// the one already made when there is one, so that every step of that content shares a block.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn/package/profile.hpp"

namespace quarn::runtime::profile_parts {

class ProfileInterner {
 public:
  // The operation texts of the steps of an exchange: 'exchange for {kernel} ({role})' and
  // 'sync before exchange for {kernel} ({role})'.
  struct ExchangeOperations {
    package::SharedText exchange;
    package::SharedText synchronization;
  };
  // The texts of an exchange followed by a command of `kernel` and `role`, made once for every
  // (kernel, role) and shared. The views are remembered by where their characters lie (a
  // schedule's texts, which stay in place while the interner is used), so that finding texts made
  // before reads no character.
  [[nodiscard]] const ExchangeOperations& exchange_operations(std::string_view kernel,
                                                              std::string_view role);

  // The shared text equal to `text`.
  [[nodiscard]] package::SharedText text(std::string_view text);
  // The shared list with the entries of `entries`, in order.
  [[nodiscard]] package::ProfileMetadataList list(std::vector<package::ProfileMetadata> entries);
  // `list` with `entry` appended, made once for every (list, entry) and shared; `entry_key`
  // names the entry (equal keys, equal entries), so that finding a list made before reads no
  // text.
  [[nodiscard]] package::ProfileMetadataList appended(const package::ProfileMetadataList& list,
                                                      std::size_t entry_key,
                                                      const package::ProfileMetadata& entry);

 private:
  using Entries = std::span<const package::ProfileMetadata>;
  [[nodiscard]] static std::size_t hash_of(Entries entries) noexcept;
  // A list with its hash, kept so that growing the set does not hash every list again.
  struct StoredList {
    std::size_t hash;
    package::ProfileMetadataList list;
  };
  struct ListKey {
    std::size_t hash;
    Entries entries;
  };
  struct ListHash {
    using is_transparent = void;
    std::size_t operator()(const StoredList& stored) const noexcept { return stored.hash; }
    std::size_t operator()(const ListKey& key) const noexcept { return key.hash; }
  };
  struct ListEqual {
    using is_transparent = void;
    static Entries of(const StoredList& stored) {
      return Entries(stored.list.begin(), stored.list.size());
    }
    static Entries of(const ListKey& key) { return key.entries; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      const Entries x = of(a);
      const Entries y = of(b);
      return a.hash == b.hash && x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, package::SharedText, TextHash, std::equal_to<>> texts_;
  std::unordered_set<StoredList, ListHash, ListEqual> lists_;
  // Appended lists by (identity of the list, appended entry); the key's list is held by the
  // interner, so that its identity is not reused while it is a key.
  struct AppendKey {
    const void* list;
    std::size_t entry;
    friend bool operator==(const AppendKey&, const AppendKey&) = default;
  };
  struct AppendKeyHash {
    std::size_t operator()(const AppendKey& key) const noexcept;
  };
  std::unordered_map<AppendKey, package::ProfileMetadataList, AppendKeyHash> appended_;
  struct ViewsKey {
    const char* kernel;
    std::size_t kernel_size;
    const char* role;
    std::size_t role_size;
    friend bool operator==(const ViewsKey&, const ViewsKey&) = default;
  };
  struct ViewsKeyHash {
    std::size_t operator()(const ViewsKey& key) const noexcept;
  };
  std::unordered_map<ViewsKey, ExchangeOperations, ViewsKeyHash> exchange_operations_;
  std::vector<package::ProfileMetadataList> held_;
};

}  // namespace quarn::runtime::profile_parts
