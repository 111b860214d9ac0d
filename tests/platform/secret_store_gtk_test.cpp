#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <qb/settings.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/session_vault.h"
#include "platform/data_protection.h"

// These tests talk to a real Secret Service (gnome-keyring) on a private session bus. Each
// test runs itself again in a child process inside `dbus-run-session`, because GLib and
// libsecret keep one bus connection and one service object per process: two tests sharing a
// process would share a bus. The parent only prepares the environment and checks the child's
// exit status; the child, marked by an environment variable, runs the test body.

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMarker = "QB_SECRET_STORE_TEST_CHILD";
const std::string kEntropyLabel(qb::settings::kSessionEntropyLabel);

enum class Session {
  // A keyring daemon with an unlocked login keyring: the default collection exists.
  kUnlockedKeyring,
  // A private bus whose keyring daemon is only started on demand: no default collection.
  kAutostartedKeyring,
  // A private bus that offers no Secret Service at all.
  kNoSecretService,
  // No session bus whatsoever.
  kNoBus,
};

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

bool tool_exists(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The keyring daemon outlives the bus by a moment and removes its own socket folder as it
// ends, so a removal racing it can find an entry gone; try again until the tree is gone.
void remove_when_settled(const fs::path& root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code error;
    fs::remove_all(root, error);
    if (!error && !fs::exists(root, error)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "could not remove " << root;
}

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv(kChildMarker) == nullptr &&
        (!tool_exists("dbus-run-session") || !tool_exists("gnome-keyring-daemon"))) {
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed";
    }
  }

  // In the parent: runs this test again in a child inside the given session and reports
  // whether the child passed; returns false so the caller's body ends there. In the child:
  // returns true and the body runs.
  bool enter(Session session) {
    if (std::getenv(kChildMarker) != nullptr) {
      app_dir_ = fs::path(std::getenv("HOME")) / "app";
      return true;
    }
    std::string pattern = (fs::temp_directory_path() / "qb-secret-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return false;
    }
    const fs::path root = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
      fs::create_directories(root / sub);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string run_test =
        quoted(self) + " " +
        quoted(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    std::string environment = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS ") +
                              kChildMarker + "=1 HOME=" + quoted((root / "home").string()) +
                              " XDG_DATA_HOME=" + quoted((root / "data").string()) +
                              " XDG_CONFIG_HOME=" + quoted((root / "config").string()) +
                              " XDG_CACHE_HOME=" + quoted((root / "cache").string()) +
                              " XDG_RUNTIME_DIR=" + quoted((root / "runtime").string()) + " ";

    std::string command;
    switch (session) {
    case Session::kUnlockedKeyring:
      command =
          environment + "dbus-run-session -- sh -c " +
          quoted("echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                 "exec \"$0\" \"$1\"") +
          " " + run_test;
      break;
    case Session::kAutostartedKeyring:
      command = environment + "dbus-run-session -- " + run_test;
      break;
    case Session::kNoSecretService: {
      // A bus configuration without service folders, so nothing can be started on demand.
      const fs::path config = root / "bus.conf";
      std::ofstream(config)
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n";
      command = environment + "dbus-run-session --config-file=" + quoted(config.string()) + " -- " + run_test;
      break;
    }
    case Session::kNoBus:
      command = environment + run_test;
      break;
    }
    const int status = std::system(command.c_str());
    remove_when_settled(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its private session";
    return false;
  }

  fs::path app_dir_;
};

// The process that owns the Secret Service name on the bus, so a test can freeze it.
pid_t secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  // The keyring daemon forks into the background and takes its bus name a moment later, so the
  // name may not be owned yet when the test starts: ask again for a while.
  GVariant* reply = nullptr;
  for (int attempt = 0; reply == nullptr && attempt < 200; ++attempt) {
    if (attempt > 0) {
      g_clear_error(&error);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        g_variant_new("(s)", "org.freedesktop.secrets"),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  }
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST_F(SecretStoreTest, seals_with_a_key_kept_in_the_unlocked_default_collection) {
  if (!enter(Session::kUnlockedKeyring)) {
    return;
  }
  const auto first = open_user_data_protection(app_dir_);
  ASSERT_EQ(sealing_source(*first), KeySourceKind::kSecretService);
  EXPECT_FALSE(fs::exists(key_file_path(app_dir_)));
  const Result<std::string> sealed = first->protect("token", kEntropyLabel);
  ASSERT_TRUE(sealed) << sealed.error().reason();

  // A later run finds the same key in the keyring rather than making a new one.
  const auto second = open_user_data_protection(app_dir_);
  EXPECT_EQ(second->unprotect(*sealed, kEntropyLabel), "token");

  // Only the Secret Service key opens what it sealed; the key file knows nothing of it.
  const auto file_only = make_key_protection(nullptr, make_key_file_source(key_file_path(app_dir_)));
  EXPECT_FALSE(file_only->unprotect(*sealed, kEntropyLabel));
  // What the key file sealed in an earlier run stays readable now that the service seals.
  const Result<std::string> by_file = file_only->protect("older token", kEntropyLabel);
  ASSERT_TRUE(by_file);
  const auto third = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*third), KeySourceKind::kSecretService);
  EXPECT_EQ(third->unprotect(*by_file, kEntropyLabel), "older token");
}

TEST_F(SecretStoreTest, falls_back_to_the_key_file_when_the_default_collection_is_locked) {
  if (!enter(Session::kUnlockedKeyring)) {
    return;
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);

  // Unlocking would need a prompt, which must never appear: the key file takes over.
  const auto protection = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  struct stat status {};
  ASSERT_EQ(::stat(key_file_path(app_dir_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  EXPECT_NE(secret_collection_get_locked(collection), FALSE);
  g_object_unref(collection);
  g_object_unref(service);
}

// Locks or unlocks the default collection the way a user's session does. Unlocking goes
// through the keyring daemon's own master-password call, since the standard unlock would ask
// through a prompt, and tests have nobody to answer it.
class DefaultCollection {
public:
  DefaultCollection() {
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service_ != nullptr) {
      collection_ = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_NONE, nullptr, &error);
    }
    g_clear_error(&error);
  }
  ~DefaultCollection() {
    if (collection_ != nullptr) {
      g_object_unref(collection_);
    }
    if (service_ != nullptr) {
      g_object_unref(service_);
    }
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;

  [[nodiscard]] bool found() const { return collection_ != nullptr; }

  bool lock() {
    GError* error = nullptr;
    GList* objects = g_list_append(nullptr, collection_);
    const gint locked = secret_service_lock_sync(service_, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_clear_error(&error);
    return locked == 1;
  }

  bool unlock(const char* password) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
    GError* error = nullptr;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (opened == nullptr) {
      g_clear_error(&error);
      return false;
    }
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string secret(password);
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)), master),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_variant_unref(output);
    g_variant_unref(opened);
    const bool unlocked = reply != nullptr;
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    return unlocked;
  }

private:
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
};

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A session sealed with the keyring's key survives a start with the keyring locked: that run
// is signed out and leaves the file as it was, and the next start with the keyring unlocked
// is signed in again. A sign-in while the keyring is away seals with the key file, and that
// session opens at the next start too.
TEST_F(SecretStoreTest, a_session_sealed_by_the_keyring_waits_out_a_locked_keyring) {
  if (!enter(Session::kUnlockedKeyring)) {
    return;
  }
  using api::SessionVault;
  const fs::path session = api::session_path(app_dir_);
  {
    const auto unlocked = open_user_data_protection(app_dir_);
    ASSERT_EQ(sealing_source(*unlocked), KeySourceKind::kSecretService);
    ASSERT_TRUE(SessionVault(session, *unlocked).save("keyring-token"));
  }
  const std::string sealed = file_bytes(session);

  DefaultCollection collection;
  ASSERT_TRUE(collection.found());
  ASSERT_TRUE(collection.lock());
  const auto locked = open_user_data_protection(app_dir_);
  ASSERT_EQ(sealing_source(*locked), KeySourceKind::kKeyFile);
  const SessionVault::Startup while_locked = SessionVault(session, *locked).load_at_startup();
  EXPECT_EQ(while_locked.file, SessionVault::StartupFile::kKept);
  EXPECT_EQ(while_locked.token, std::nullopt);
  EXPECT_EQ(file_bytes(session), sealed);

  ASSERT_TRUE(collection.unlock("test-password"));
  {
    const auto back = open_user_data_protection(app_dir_);
    EXPECT_EQ(sealing_source(*back), KeySourceKind::kSecretService);
    const SessionVault::Startup signed_in = SessionVault(session, *back).load_at_startup();
    EXPECT_EQ(signed_in.file, SessionVault::StartupFile::kLoaded);
    EXPECT_EQ(signed_in.token, std::optional<std::string>("keyring-token"));
  }

  // The run that started while the keyring was locked signs in: the key file seals it.
  ASSERT_TRUE(SessionVault(session, *locked).save("key-file-token"));
  const auto next = open_user_data_protection(app_dir_);
  EXPECT_EQ(SessionVault(session, *next).load_at_startup().token,
            std::optional<std::string>("key-file-token"));
}

// Makes a second keyring with the given password through the keyring daemon's own call, since
// the standard one asks for the password through a prompt. Returns its object path, or "".
std::string create_keyring(SecretService* service, const char* label, const char* password) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  GError* error = nullptr;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (opened == nullptr) {
    g_clear_error(&error);
    return {};
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string secret(password);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(label));
  GVariant* master = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
      g_variant_new("(a{sv}@(oayays))", &properties, master), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_clear_error(&error);
  std::string path;
  if (reply != nullptr) {
    const char* made = nullptr;
    g_variant_get(reply, "(&o)", &made);
    path = made;
    g_variant_unref(reply);
  }
  return path;
}

// The user made another keyring the default and the one holding the key is locked: the key
// exists but cannot be read. No new key may be made in the new default (the session sealed
// with the stored key would fail its check and be deleted); the file is kept, this run is
// signed out, and the session is back once the keyring that holds the key is unlocked.
TEST_F(SecretStoreTest, a_key_in_a_locked_keyring_is_never_made_again_elsewhere) {
  if (!enter(Session::kUnlockedKeyring)) {
    return;
  }
  using api::SessionVault;
  const fs::path session = api::session_path(app_dir_);
  {
    const auto unlocked = open_user_data_protection(app_dir_);
    ASSERT_EQ(sealing_source(*unlocked), KeySourceKind::kSecretService);
    ASSERT_TRUE(SessionVault(session, *unlocked).save("keyring-token"));
  }
  const std::string sealed = file_bytes(session);

  DefaultCollection login;
  ASSERT_TRUE(login.found());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  const std::string other_path = create_keyring(service, "Other", "other-password");
  ASSERT_FALSE(other_path.empty());
  ASSERT_TRUE(login.lock());
  GVariant* aliased = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.secrets",
      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
      g_variant_new("(so)", SECRET_COLLECTION_DEFAULT, other_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  ASSERT_NE(aliased, nullptr) << (error != nullptr ? error->message : "");
  g_variant_unref(aliased);
  SecretCollection* other = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(g_dbus_proxy_get_object_path(G_DBUS_PROXY(other)), other_path);
  ASSERT_EQ(secret_collection_get_locked(other), FALSE);

  const auto while_locked = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*while_locked), KeySourceKind::kKeyFile);
  const SessionVault::Startup signed_out = SessionVault(session, *while_locked).load_at_startup();
  EXPECT_EQ(signed_out.file, SessionVault::StartupFile::kKept);
  EXPECT_EQ(file_bytes(session), sealed);
  // Nothing was stored in the new default keyring.
  ASSERT_TRUE(secret_collection_load_items_sync(other, nullptr, &error));
  GList* items = secret_collection_get_items(other);
  EXPECT_EQ(g_list_length(items), 0U);
  g_list_free_full(items, g_object_unref);

  ASSERT_TRUE(login.unlock("test-password"));
  const auto back = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*back), KeySourceKind::kSecretService);
  const SessionVault::Startup signed_in = SessionVault(session, *back).load_at_startup();
  EXPECT_EQ(signed_in.file, SessionVault::StartupFile::kLoaded);
  EXPECT_EQ(signed_in.token, std::optional<std::string>("keyring-token"));
  g_clear_error(&error);
  g_object_unref(other);
  g_object_unref(service);
}

TEST_F(SecretStoreTest, falls_back_to_the_key_file_when_the_keyring_daemon_is_frozen) {
  if (!enter(Session::kUnlockedKeyring)) {
    return;
  }
  const pid_t daemon = secret_service_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  // The service would answer only after two 25-second D-Bus timeouts; the wait is cut short.
  const auto protection = open_user_data_protection(app_dir_);
  ::kill(daemon, SIGCONT);
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  const Result<std::string> sealed = protection->protect("token", kEntropyLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(protection->unprotect(*sealed, kEntropyLabel), "token");
}

TEST_F(SecretStoreTest, falls_back_to_the_key_file_when_there_is_no_default_collection) {
  if (!enter(Session::kAutostartedKeyring)) {
    return;
  }
  const auto protection = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  // No collection was created on the way, since creating one asks the user for a password.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  EXPECT_EQ(collection, nullptr);
  if (collection != nullptr) {
    g_object_unref(collection);
  }
  g_clear_error(&error);
  g_object_unref(service);
}

TEST_F(SecretStoreTest, falls_back_to_the_key_file_without_a_secret_service_on_the_bus) {
  if (!enter(Session::kNoSecretService)) {
    return;
  }
  const auto protection = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  EXPECT_TRUE(fs::exists(key_file_path(app_dir_)));
}

TEST_F(SecretStoreTest, falls_back_to_the_key_file_without_a_session_bus) {
  if (!enter(Session::kNoBus)) {
    return;
  }
  const auto first = open_user_data_protection(app_dir_);
  EXPECT_EQ(sealing_source(*first), KeySourceKind::kKeyFile);
  const Result<std::string> sealed = first->protect("token", kEntropyLabel);
  ASSERT_TRUE(sealed);
  const auto second = open_user_data_protection(app_dir_);
  EXPECT_EQ(second->unprotect(*sealed, kEntropyLabel), "token");
}

} // namespace
} // namespace qb::platform
