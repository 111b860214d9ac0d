#include "platform/secret_key_store.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include <sodium.h>

#include "support/base64.h"

namespace qb::platform {
namespace {

// The stored text is the key in canonical Base64: 44 characters for 32 bytes.
constexpr std::size_t kEncodedKeyChars = 64;

std::optional<DataKey> decode_key(std::string_view text) {
  Result<std::string> decoded = base64_decode_canonical(text, kEncodedKeyChars);
  if (!decoded) {
    return std::nullopt;
  }
  std::string raw = std::move(*decoded);
  std::optional<DataKey> key;
  if (raw.size() == kDataKeyBytes) {
    key.emplace();
    std::copy(raw.begin(), raw.end(), key->begin());
  }
  sodium_memzero(raw.data(), raw.size());
  return key;
}

void clear_secrets(std::vector<StoredKeyItem>& items) {
  for (StoredKeyItem& item : items) {
    sodium_memzero(item.secret.data(), item.secret.size());
  }
}

enum class Found : std::uint8_t { kKey, kNoItem, kWithheld, kNoKey };

// Reads what a search gave: the oldest item's key, or why there is none.
Found read_items(std::vector<StoredKeyItem>& items, DataKey& key) {
  if (items.empty()) {
    return Found::kNoItem;
  }
  if (std::ranges::any_of(items, [](const StoredKeyItem& item) { return item.withheld; })) {
    return Found::kWithheld;
  }
  const StoredKeyItem* oldest = nullptr;
  std::optional<DataKey> oldest_key;
  for (const StoredKeyItem& item : items) {
    std::optional<DataKey> candidate = decode_key(item.secret);
    if (!candidate) {
      continue;
    }
    if (oldest == nullptr || std::tie(item.created, item.id) < std::tie(oldest->created, oldest->id)) {
      oldest = &item;
      oldest_key = candidate;
    }
    sodium_memzero(candidate->data(), candidate->size());
  }
  if (!oldest_key) {
    return Found::kNoKey;
  }
  key = *oldest_key;
  sodium_memzero(oldest_key->data(), oldest_key->size());
  return Found::kKey;
}

Result<std::optional<DataKey>> outcome_of(Found found, const DataKey& key) {
  switch (found) {
  case Found::kKey:
    return std::optional<DataKey>(key);
  case Found::kNoItem:
    return std::optional<DataKey>();
  case Found::kWithheld:
    return fail("a data key is stored but cannot be read now");
  case Found::kNoKey:
    return fail("the stored data key items hold no key this program can use");
  }
  return fail("the stored data key could not be read");
}

Result<std::optional<DataKey>> search_once(SecretKeyStore& store) {
  QB_TRY(auto items, store.search());
  DataKey key{};
  const Found found = read_items(items, key);
  clear_secrets(items);
  Result<std::optional<DataKey>> result = outcome_of(found, key);
  sodium_memzero(key.data(), key.size());
  return result;
}

} // namespace

Result<std::optional<DataKey>> settle_data_key(SecretKeyStore& store, KeyCreation creation) {
  QB_TRY(auto found, search_once(store));
  if (found || creation == KeyCreation::kFindOnly) {
    return found;
  }

  DataKey key{};
  randombytes_buf(key.data(), key.size());
  std::string encoded =
      base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  sodium_memzero(key.data(), key.size());
  Result<void> created = store.create(encoded);
  sodium_memzero(encoded.data(), encoded.size());
  if (!created) {
    return unexpected(created.error());
  }
  // Read back rather than trusting the key just made: another process may have stored its own
  // at the same moment, and every process must seal with the one the store keeps first.
  QB_TRY(auto settled, search_once(store));
  if (!settled) {
    return fail("the data key just stored cannot be found");
  }
  return settled;
}

} // namespace qb::platform
