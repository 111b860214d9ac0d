#pragma once

// How the data key is found in, or added to, a secret store such as the user's Secret Service.
// The store's own calls sit behind a small interface, so the rules that keep a stored key from
// ever being replaced hold for every store and can be tried against a stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "support/result.h"

namespace qb::platform {

// One stored item that carries the data key's attributes, as a search found it.
struct StoredKeyItem {
  // The store holds the item but did not hand over its secret: the item (or its collection)
  // is locked, or the store leaves secrets out. It may hold the key that sealed the user's data.
  bool withheld = false;
  // The secret's text when it was handed over. Cleared by whoever reads it.
  std::string secret;
  // When the item was made (seconds) and the store's name for it; together they order items
  // the same way in every process, so two processes that both made a key agree on one.
  std::uint64_t created = 0;
  std::string id;
};

// The few operations of a secret store the key needs. Neither may ever show a prompt.
class SecretKeyStore {
public:
  SecretKeyStore() = default;
  SecretKeyStore(const SecretKeyStore&) = delete;
  SecretKeyStore& operator=(const SecretKeyStore&) = delete;
  SecretKeyStore(SecretKeyStore&&) = delete;
  SecretKeyStore& operator=(SecretKeyStore&&) = delete;
  virtual ~SecretKeyStore() = default;

  // Every item with the key's attributes, in every collection, locked ones included, never
  // unlocking anything.
  [[nodiscard]] virtual Result<std::vector<StoredKeyItem>> search() = 0;

  // Adds a new item holding `secret` to the default collection. Never replaces an item.
  [[nodiscard]] virtual Result<void> create(const std::string& secret) = 0;
};

enum class KeyCreation : std::uint8_t { kFindOnly, kCreateWhenNone };

// The key the store holds, or none when it holds no item at all (and `creation` says not to
// make one). A key is made only when no item exists, and no item is ever replaced. When an
// item cannot be read now (withheld), or items exist but none holds a key this program wrote,
// this fails: the caller then treats the store as unavailable for this run, rather than
// sealing under a new key and orphaning whatever the stored one sealed. When several items
// hold keys the oldest counts, so processes that raced to make one all settle on the same key.
Result<std::optional<DataKey>> settle_data_key(SecretKeyStore& store, KeyCreation creation);

} // namespace qb::platform
