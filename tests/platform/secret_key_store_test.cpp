#include "platform/secret_key_store.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base64.h"

namespace qb::platform {
namespace {

DataKey filled_key(unsigned char fill) {
  DataKey key{};
  key.fill(fill);
  return key;
}

std::string encoded(unsigned char fill) {
  const DataKey key = filled_key(fill);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

StoredKeyItem readable(unsigned char fill, std::uint64_t created, std::string id) {
  return StoredKeyItem{false, encoded(fill), created, std::move(id)};
}

StoredKeyItem withheld(std::uint64_t created, std::string id) {
  return StoredKeyItem{true, "", created, std::move(id)};
}

// A store that holds a list of items and records what is asked of it.
class FakeStore final : public SecretKeyStore {
public:
  std::vector<StoredKeyItem> items;
  int creations = 0;
  bool search_fails = false;
  bool create_fails = false;
  // Runs just before a creation lands, as another process storing its own key would.
  std::function<void(FakeStore&)> before_create;

  Result<std::vector<StoredKeyItem>> search() override {
    if (search_fails) {
      return fail("no answer");
    }
    return items;
  }

  Result<void> create(const std::string& secret) override {
    ++creations;
    if (create_fails) {
      return fail("the collection refused");
    }
    if (before_create) {
      before_create(*this);
    }
    items.push_back(StoredKeyItem{false, secret, 100, "/ours"});
    return {};
  }
};

// An item that may hold the key which sealed the user's data is never replaced, and no second
// key is made beside it: whatever cannot be read now makes the store unusable for this run.
TEST(SecretKeyStore, makes_a_key_only_when_no_item_exists) {
  struct Case {
    const char* name;
    std::vector<StoredKeyItem> items;
    std::optional<unsigned char> key; // The key found, or none when the store must fail.
  };
  const std::vector<Case> cases = {
      {"one readable key", {readable(7, 10, "/a")}, 7},
      {"a locked item", {withheld(10, "/a")}, std::nullopt},
      {"a locked item beside a readable key", {readable(7, 20, "/b"), withheld(10, "/a")}, std::nullopt},
      {"an item that holds no key", {StoredKeyItem{false, "not a key", 10, "/a"}}, std::nullopt},
      {"an item with an empty secret", {StoredKeyItem{false, "", 10, "/a"}}, std::nullopt},
      {"a key beside an item that holds none",
       {StoredKeyItem{false, "zz", 5, "/a"}, readable(7, 10, "/b")},
       7},
      {"two keys: the older counts", {readable(8, 20, "/a"), readable(7, 10, "/b")}, 7},
      {"two keys of one second: the lower name counts", {readable(8, 10, "/b"), readable(7, 10, "/a")}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const KeyCreation creation : {KeyCreation::kFindOnly, KeyCreation::kCreateWhenNone}) {
      FakeStore store;
      store.items = c.items;
      const Result<std::optional<DataKey>> settled = settle_data_key(store, creation);
      EXPECT_EQ(store.creations, 0);
      if (c.key) {
        ASSERT_TRUE(settled) << settled.error().reason();
        EXPECT_EQ(*settled, filled_key(*c.key));
      } else {
        EXPECT_FALSE(settled);
      }
    }
  }
}

TEST(SecretKeyStore, an_empty_store_gets_one_new_key_and_finds_it_again) {
  FakeStore store;
  const Result<std::optional<DataKey>> none = settle_data_key(store, KeyCreation::kFindOnly);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(store.creations, 0);

  const Result<std::optional<DataKey>> made = settle_data_key(store, KeyCreation::kCreateWhenNone);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(store.creations, 1);
  ASSERT_EQ(store.items.size(), 1U);
  EXPECT_EQ(store.items[0].secret,
            base64_encode(std::string_view(reinterpret_cast<const char*>((*made)->data()), (*made)->size())));

  // The next run finds the same key and makes none.
  const Result<std::optional<DataKey>> again = settle_data_key(store, KeyCreation::kCreateWhenNone);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(store.creations, 1);
}

// Two processes that both found no key and both stored one settle on the same key: the one
// the store holds first.
TEST(SecretKeyStore, a_key_stored_by_another_process_at_the_same_moment_wins_when_older) {
  FakeStore store;
  store.before_create = [](FakeStore& self) { self.items.push_back(readable(9, 99, "/theirs")); };
  const Result<std::optional<DataKey>> settled = settle_data_key(store, KeyCreation::kCreateWhenNone);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, filled_key(9));
  EXPECT_EQ(store.items.size(), 2U);
}

TEST(SecretKeyStore, fails_when_the_store_cannot_be_searched_or_written) {
  FakeStore unsearchable;
  unsearchable.search_fails = true;
  EXPECT_FALSE(settle_data_key(unsearchable, KeyCreation::kCreateWhenNone));
  EXPECT_EQ(unsearchable.creations, 0);

  FakeStore refusing;
  refusing.create_fails = true;
  EXPECT_FALSE(settle_data_key(refusing, KeyCreation::kCreateWhenNone));

  // A key stored but locked away before it could be read back is not used in this run.
  FakeStore locked_at_once;
  locked_at_once.before_create = [](FakeStore& self) { self.items.push_back(withheld(1, "/locked")); };
  EXPECT_FALSE(settle_data_key(locked_at_once, KeyCreation::kCreateWhenNone));
}

} // namespace
} // namespace qb::platform
