// The data key in the user's Secret Service (GNOME Keyring, KWallet and others), reached
// through libsecret. The key is looked for in every collection without unlocking any, and a
// new one is stored only in the default collection, only when it already exists and is
// unlocked, and only when no item holds a key yet: creating a collection or unlocking anything
// shows a prompt, and a prompt at start-up would either block on a window the user did not ask
// for or fail without a display.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "platform/data_protection.h"
#include "platform/secret_key_store.h"

namespace qb::platform {
namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "desktop-data-protection";
constexpr const char* kItemLabel = "Quenbrastile desktop data protection key";

// After the wait runs out the call is cancelled; a call that honours the cancellation ends
// within this grace period and its thread is joined, any other is left to finish on its own.
constexpr std::chrono::milliseconds kCancelGrace{500};

const SecretSchema& key_schema() {
  static const SecretSchema schema = {
      "com.quenbrastile.desktop.DataProtectionKey",
      SECRET_SCHEMA_NONE,
      {
          {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return schema;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GOwned = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

class GErrorSlot {
public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  GErrorSlot(GErrorSlot&&) = delete;
  GErrorSlot& operator=(GErrorSlot&&) = delete;
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  [[nodiscard]] bool set() const { return error_ != nullptr; }
  [[nodiscard]] std::string text(std::string_view what) const {
    std::string reason(what);
    if (error_ != nullptr) {
      reason += ": ";
      reason += error_->message;
    }
    return reason;
  }

private:
  GError* error_ = nullptr;
};

// The user's Secret Service through libsecret, for one conversation on one thread.
class LibsecretStore final : public SecretKeyStore {
public:
  LibsecretStore(SecretService* service, GCancellable* cancellable)
      : service_(service), cancellable_(cancellable),
        attributes_(secret_attributes_build(&key_schema(), kPurposeAttribute, kPurposeValue, nullptr)) {}

  Result<std::vector<StoredKeyItem>> search() override {
    GErrorSlot error;
    // Every collection is searched, locked ones included, so a key that sits in a locked or
    // no longer default keyring is seen as withheld rather than missed and made again. No
    // SECRET_SEARCH_UNLOCK: unlocking would show a prompt; locked items come back without
    // their secrets instead.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        service_, &key_schema(), attributes_.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable_,
        error.out()));
    if (error.set()) {
      return fail(error.text("the Secret Service could not be searched"));
    }
    std::vector<StoredKeyItem> found;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
      auto* item = static_cast<SecretItem*>(entry->data);
      StoredKeyItem stored;
      stored.created = secret_item_get_created(item);
      stored.id = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
      if (secret_item_get_locked(item) != FALSE || !value) {
        stored.withheld = true;
      } else if (const gchar* text = secret_value_get_text(value.get()); text != nullptr) {
        stored.secret = text;
      }
      found.push_back(std::move(stored));
    }
    return found;
  }

  Result<void> create(const std::string& secret) override {
    GErrorSlot error;
    // With SECRET_COLLECTION_NONE this only reads the alias and the collection's properties;
    // unlike the password helpers it never creates a missing default collection.
    GOwned<SecretCollection> collection(secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable_, error.out()));
    if (!collection) {
      return fail(error.set() ? error.text("the default Secret Service collection could not be read")
                              : "the Secret Service has no default collection");
    }
    if (secret_collection_get_locked(collection.get()) != FALSE) {
      return fail("the default Secret Service collection is locked");
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(secret.c_str(), -1, "text/plain"));
    // Never SECRET_ITEM_CREATE_REPLACE: an item with these attributes may hold the key that
    // sealed the user's session, and a replaced key can never open it again.
    GOwned<SecretItem> item(secret_item_create_sync(collection.get(), &key_schema(), attributes_.get(),
                                                    kItemLabel, value.get(), SECRET_ITEM_CREATE_NONE,
                                                    cancellable_, error.out()));
    if (!item) {
      return fail(error.text("the data key could not be stored in the Secret Service"));
    }
    return {};
  }

private:
  SecretService* service_;
  GCancellable* cancellable_;
  std::unique_ptr<GHashTable, HashTableUnref> attributes_;
};

// The whole conversation with the service, run on a thread of its own. Each synchronous
// libsecret call runs its own main context, so nothing here touches the GTK main loop.
Result<std::optional<DataKey>> converse(GCancellable* cancellable, bool create) {
  GErrorSlot error;
  GOwned<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error.out()));
  if (!service) {
    return fail(error.text("the Secret Service is not available"));
  }
  LibsecretStore store(service.get(), cancellable);
  return settle_data_key(store, create ? KeyCreation::kCreateWhenNone : KeyCreation::kFindOnly);
}

// State shared with the worker thread. The waiting side may give up and leave before the
// worker ends, so the worker keeps its own reference.
struct Conversation {
  Conversation() : cancellable(g_cancellable_new()) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  Conversation(Conversation&&) = delete;
  Conversation& operator=(Conversation&&) = delete;
  ~Conversation() {
    if (result && *result && **result) {
      sodium_memzero((**result)->data(), (**result)->size());
    }
    g_object_unref(cancellable);
  }

  GCancellable* cancellable;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<std::optional<DataKey>>> result;
};

Result<std::optional<DataKey>> converse_within(std::chrono::milliseconds wait, bool create) {
  auto state = std::make_shared<Conversation>();
  std::thread worker;
  try {
    worker = std::thread([state, create] {
      Result<std::optional<DataKey>> outcome = fail("the Secret Service conversation failed");
      try {
        outcome = converse(state->cancellable, create);
      } catch (const std::exception& error) {
        outcome = fail(std::string("the Secret Service conversation failed: ") + error.what());
      }
      const std::lock_guard lock(state->mutex);
      state->result = std::move(outcome);
      state->finished.notify_all();
    });
  } catch (const std::system_error& error) {
    return fail(std::string("no thread for the Secret Service: ") + error.what());
  }

  std::unique_lock lock(state->mutex);
  const auto done = [&state] { return state->result.has_value(); };
  if (state->finished.wait_for(lock, wait, done)) {
    Result<std::optional<DataKey>> outcome = std::move(*state->result);
    state->result.reset();
    lock.unlock();
    worker.join();
    return outcome;
  }
  g_cancellable_cancel(state->cancellable);
  const bool ended = state->finished.wait_for(lock, kCancelGrace, done);
  lock.unlock();
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  return fail("the Secret Service did not answer in time");
}

class SecretServiceSource final : public KeySource {
public:
  explicit SecretServiceSource(std::chrono::milliseconds wait) : wait_(wait) {}

  [[nodiscard]] KeySourceKind kind() const override { return KeySourceKind::kSecretService; }

  Result<DataKey> obtain_key() override {
    QB_TRY(auto key, converse_within(wait_, true));
    if (!key) {
      return fail("the Secret Service returned no data key");
    }
    return *key;
  }

  Result<std::optional<DataKey>> find_key() override { return converse_within(wait_, false); }

private:
  std::chrono::milliseconds wait_;
};

} // namespace

std::unique_ptr<KeySource> make_secret_service_source(std::chrono::milliseconds wait) {
  if (sodium_init() < 0) {
    return nullptr;
  }
  return std::make_unique<SecretServiceSource>(wait);
}

} // namespace qb::platform
