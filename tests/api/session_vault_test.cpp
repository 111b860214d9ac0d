#include "api/session_vault.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qb/settings.h>
#include <unistd.h>

#include "platform/data_protection.h"

namespace qb::api {
namespace {

namespace fs = std::filesystem;
using platform::DataProtection;

constexpr std::string_view kHeader = "quenbrastile.desktop-auth.v1\n";

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

SessionFileError invalid_data(std::string text) {
  return {SessionFileErrorKind::kInvalidData, std::move(text)};
}

// What a load gave, as one comparable text: "token:" and the token, "none", or "error:" and
// the error's text.
std::string outcome(const SessionFileResult<std::optional<std::string>>& loaded) {
  if (!loaded) {
    return "error:" + loaded.error().text;
  }
  return *loaded ? "token:" + **loaded : "none";
}

// Every byte the token shape allows, in one token.
std::string all_cookie_octets() {
  std::string token;
  for (int byte = 0x21; byte <= 0x7E; ++byte) {
    if (byte != 0x22 && byte != 0x2C && byte != 0x3B && byte != 0x5C) {
      token.push_back(static_cast<char>(byte));
    }
  }
  return token;
}

class SessionVaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-session-vault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The application data folder does not exist yet; the first save creates it.
    app_dir_ = root_ / "data" / "com.quenbrastile.desktop";
    protection_ = key_file_protection("keys");
    vault_ = std::make_unique<SessionVault>(session_path(app_dir_), *protection_);
  }
  void TearDown() override { fs::remove_all(root_); }

  [[nodiscard]] std::unique_ptr<DataProtection> key_file_protection(const char* folder) const {
    return platform::make_key_protection(
        nullptr, platform::make_key_file_source(platform::key_file_path(root_ / folder)));
  }

  // Writes a session file whose sealed plaintext is exactly `plaintext`.
  void plant_plaintext(std::string_view plaintext,
                       std::string_view label = qb::settings::kSessionEntropyLabel) const {
    fs::create_directories(app_dir_);
    const Result<std::string> sealed = protection_->protect(plaintext, label);
    ASSERT_TRUE(sealed);
    write_whole(vault_->path(), *sealed);
  }

  [[nodiscard]] fs::path own_temporary() const {
    return app_dir_ / (".quenbrastile-session." + std::to_string(::getpid()) + ".tmp");
  }

  fs::path root_;
  fs::path app_dir_;
  std::unique_ptr<DataProtection> protection_;
  std::unique_ptr<SessionVault> vault_;
};

TEST_F(SessionVaultTest, keeps_the_file_in_the_application_data_folder) {
  EXPECT_EQ(vault_->path(), app_dir_ / "desktop-auth-session.bin");
}

TEST_F(SessionVaultTest, a_missing_file_is_no_session_and_deletes_without_error) {
  const auto loaded = vault_->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(vault_->remove());
  EXPECT_EQ(vault_->load_at_startup().file, SessionVault::StartupFile::kNone);
}

TEST_F(SessionVaultTest, saves_and_loads_tokens_byte_for_byte) {
  for (const std::string& token : {std::string("a"), all_cookie_octets(), std::string(8192, '~')}) {
    ASSERT_TRUE(vault_->save(token)) << token.size();
    const std::string on_disk = read_whole(vault_->path());
    EXPECT_EQ(on_disk.find("quenbrastile.desktop-auth"), std::string::npos);
    EXPECT_LE(on_disk.size(), kSessionFileMaxBytes);
    EXPECT_EQ(outcome(vault_->load()), "token:" + token);
    const SessionVault::Startup startup = vault_->load_at_startup();
    EXPECT_EQ(startup.file, SessionVault::StartupFile::kLoaded);
    EXPECT_EQ(startup.token, std::optional<std::string>(token));
    EXPECT_TRUE(fs::exists(vault_->path()));
  }
  EXPECT_FALSE(fs::exists(own_temporary()));
}

TEST_F(SessionVaultTest, refuses_to_save_a_token_outside_the_shape_and_keeps_the_old_file) {
  ASSERT_TRUE(vault_->save("previous"));
  const std::string before = read_whole(vault_->path());
  const std::vector<std::string> refused = {
      "",     std::string(8193, 'a'), "a b",       "a\"b", "a,b", "a;b", "a\\b", "a\tb", "a\nb", "a\x7f",
      "\x80", std::string("a\0b", 3), "t\xc3\xa9",
  };
  for (const std::string& token : refused) {
    EXPECT_FALSE(is_session_token_shape(token)) << token;
    const auto saved = vault_->save(token);
    ASSERT_FALSE(saved) << token;
    EXPECT_EQ(saved.error(), invalid_data("the desktop session token has an invalid shape"));
    EXPECT_EQ(read_whole(vault_->path()), before);
  }
  EXPECT_EQ(outcome(vault_->load()), "token:previous");
}

TEST_F(SessionVaultTest, refuses_files_of_an_invalid_size) {
  fs::create_directories(app_dir_);
  for (const std::size_t size : {std::size_t{0}, kSessionFileMaxBytes + 1, std::size_t{100000}}) {
    write_whole(vault_->path(), std::string(size, 'x'));
    const auto loaded = vault_->load();
    ASSERT_FALSE(loaded) << size;
    EXPECT_EQ(loaded.error(), invalid_data("the encrypted desktop session file has an invalid size"));
  }
}

TEST_F(SessionVaultTest, refuses_sealed_content_that_is_not_a_session_of_this_format) {
  struct Case {
    std::string plaintext;
    std::string text;
  };
  const std::string header(kHeader);
  const std::vector<Case> cases = {
      {header, "the decrypted desktop session data is too short"},
      {header.substr(0, 20), "the decrypted desktop session data is too short"},
      {header + std::string(8193, 'a'), "the decrypted desktop session data is too large"},
      {"quenbrastile.desktop-auth.v2\ntoken", "the encrypted desktop session file has an unknown version"},
      {"quenbrastile.desktop-auth.v1 token", "the encrypted desktop session file has an unknown version"},
      {"QUENBRASTILE.DESKTOP-AUTH.V1\ntoken", "the encrypted desktop session file has an unknown version"},
      {header + "a b", "the desktop session token has an invalid shape"},
      {header + "a\"b", "the desktop session token has an invalid shape"},
      {header + "token\n", "the desktop session token has an invalid shape"},
      {header + "t\xc3\xa9", "the desktop session token has an invalid shape"},
  };
  for (const Case& c : cases) {
    plant_plaintext(c.plaintext);
    const auto loaded = vault_->load();
    ASSERT_FALSE(loaded) << c.plaintext;
    EXPECT_EQ(loaded.error(), invalid_data(c.text)) << c.plaintext;
  }
  plant_plaintext(header + std::string(8192, 'a'));
  EXPECT_EQ(outcome(vault_->load()), "token:" + std::string(8192, 'a'));
}

TEST_F(SessionVaultTest, a_file_sealed_under_another_key_or_label_is_deleted_at_start_up) {
  const auto other_user = key_file_protection("other-keys");
  const std::string plaintext = std::string(kHeader) + "token";
  const std::string other_label(34, 'x');
  const std::vector<std::string> unreadable = {
      *other_user->protect(plaintext, qb::settings::kSessionEntropyLabel),
      *protection_->protect(plaintext, other_label),
      std::string(200, '\x01'),
  };
  fs::create_directories(app_dir_);
  for (const std::string& content : unreadable) {
    write_whole(vault_->path(), content);
    const auto loaded = vault_->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, SessionFileErrorKind::kSystem);
    const SessionVault::Startup startup = vault_->load_at_startup();
    EXPECT_EQ(startup.file, SessionVault::StartupFile::kNone);
    EXPECT_EQ(startup.token, std::nullopt);
    EXPECT_FALSE(fs::exists(vault_->path()));
  }
}

// A stand-in for the keyring: it hands out its key, or fails as a locked or frozen keyring
// does (and obtain_key only fails when the source cannot be used now).
class KeyringStandIn final : public platform::KeySource {
public:
  KeyringStandIn(bool reachable, unsigned char fill) : reachable_(reachable) { key_.fill(fill); }
  [[nodiscard]] platform::KeySourceKind kind() const override {
    return platform::KeySourceKind::kSecretService;
  }
  Result<platform::DataKey> obtain_key() override {
    if (!reachable_) {
      return fail("the keyring is locked");
    }
    return key_;
  }
  Result<std::optional<platform::DataKey>> find_key() override {
    if (!reachable_) {
      return fail("the keyring is locked");
    }
    return std::optional<platform::DataKey>(key_);
  }

private:
  bool reachable_;
  platform::DataKey key_{};
};

// Only a file that can never be opened under the key it names is deleted; one whose key
// source is out of reach this time is kept for a later start.
TEST_F(SessionVaultTest, keeps_a_file_whose_key_source_is_only_out_of_reach_now) {
  using platform::make_key_file_source;
  using platform::make_key_protection;
  const fs::path key_file = platform::key_file_path(root_ / "keys");
  enum class Keyring : std::uint8_t { kOpen, kLocked, kNewKey };
  const auto start = [&](Keyring keyring, const fs::path& file = {}) {
    return make_key_protection(
        std::make_unique<KeyringStandIn>(keyring != Keyring::kLocked, keyring == Keyring::kNewKey ? 2 : 1),
        make_key_file_source(file.empty() ? key_file : file));
  };
  const auto sealed_by_keyring = start(Keyring::kOpen);
  ASSERT_TRUE(SessionVault(vault_->path(), *sealed_by_keyring).save("token"));
  const std::string on_disk = read_whole(vault_->path());

  // The keyring is locked (the key file seals in this run): signed out, the file untouched.
  const auto locked = start(Keyring::kLocked);
  ASSERT_EQ(platform::sealing_source(*locked), platform::KeySourceKind::kKeyFile);
  const SessionVault locked_vault(vault_->path(), *locked);
  EXPECT_EQ(locked_vault.load().error().kind, SessionFileErrorKind::kKeyUnavailable);
  SessionVault::Startup startup = locked_vault.load_at_startup();
  EXPECT_EQ(startup.file, SessionVault::StartupFile::kKept);
  EXPECT_EQ(startup.token, std::nullopt);
  EXPECT_EQ(read_whole(vault_->path()), on_disk);

  // The keyring is back at the next start: signed in again.
  startup = SessionVault(vault_->path(), *start(Keyring::kOpen)).load_at_startup();
  EXPECT_EQ(startup.file, SessionVault::StartupFile::kLoaded);
  EXPECT_EQ(startup.token, std::optional<std::string>("token"));

  // A key file that exists but cannot be read now keeps what it sealed as well.
  const auto by_file = make_key_protection(nullptr, make_key_file_source(key_file));
  ASSERT_TRUE(SessionVault(vault_->path(), *by_file).save("filed"));
  const fs::path unreadable_key = root_ / "blocked" / "key";
  fs::create_directories(unreadable_key);
  startup = SessionVault(vault_->path(), *start(Keyring::kOpen, unreadable_key)).load_at_startup();
  EXPECT_EQ(startup.file, SessionVault::StartupFile::kKept);
  EXPECT_TRUE(fs::exists(vault_->path()));
  ASSERT_TRUE(SessionVault(vault_->path(), *sealed_by_keyring).save("token"));

  // Provably unreadable: the file fails its check under the key it names (the keyring now
  // holds another key, or the file was damaged), or names a key file that no longer exists.
  const std::string sealed = read_whole(vault_->path());
  std::string damaged = sealed;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  struct Case {
    const char* name;
    std::string content;
    Keyring keyring;
  };
  const std::string filed =
      *by_file->protect(std::string(kHeader) + "filed", qb::settings::kSessionEntropyLabel);
  const Case cases[] = {
      {"the keyring holds another key", sealed, Keyring::kNewKey},
      {"a damaged file under the right key", damaged, Keyring::kOpen},
      {"the key file it names is gone", filed, Keyring::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_whole(vault_->path(), c.content);
    const auto protection = start(c.keyring, root_ / "no-keys" / "key");
    startup = SessionVault(vault_->path(), *protection).load_at_startup();
    EXPECT_EQ(startup.file, SessionVault::StartupFile::kNone);
    EXPECT_FALSE(fs::exists(vault_->path()));
  }
}

TEST_F(SessionVaultTest, replaces_a_leftover_temporary_file_of_this_process_only) {
  fs::create_directories(app_dir_);
  write_whole(own_temporary(), "half-written");
  const fs::path foreign = app_dir_ / (".quenbrastile-session." + std::to_string(::getpid() + 1) + ".tmp");
  write_whole(foreign, "another instance");
  ASSERT_TRUE(vault_->save("token"));
  EXPECT_FALSE(fs::exists(own_temporary()));
  EXPECT_EQ(read_whole(foreign), "another instance");
  EXPECT_EQ(outcome(vault_->load()), "token:token");
}

TEST_F(SessionVaultTest, a_failed_save_leaves_the_previous_file_whole) {
  ASSERT_TRUE(vault_->save("previous"));
  const std::string before = read_whole(vault_->path());

  // The leftover temporary name is taken by something that cannot be removed: nothing is written.
  fs::create_directories(own_temporary() / "occupied");
  const auto blocked = vault_->save("next");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, SessionFileErrorKind::kSystem);
  EXPECT_EQ(read_whole(vault_->path()), before);
  fs::remove_all(own_temporary());

  // The rename cannot replace the target: the temporary file does not stay behind.
  const SessionVault into_folder(app_dir_ / "occupied-target", *protection_);
  fs::create_directories(into_folder.path() / "content");
  const auto refused = into_folder.save("next");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionFileErrorKind::kSystem);
  EXPECT_FALSE(fs::exists(own_temporary()));
  EXPECT_EQ(outcome(vault_->load()), "token:previous");
}

TEST_F(SessionVaultTest, refuses_a_path_without_a_parent) {
  const SessionVault bare("desktop-auth-session.bin", *protection_);
  const auto saved = bare.save("token");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (SessionFileError{SessionFileErrorKind::kInvalidInput,
                                             "the desktop session path has no parent"}));
}

TEST_F(SessionVaultTest, delete_removes_the_file) {
  ASSERT_TRUE(vault_->save("token"));
  EXPECT_TRUE(vault_->remove());
  EXPECT_FALSE(fs::exists(vault_->path()));
  const auto loaded = vault_->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
}

TEST_F(SessionVaultTest, save_fails_without_a_key_and_leaves_the_file_alone) {
  ASSERT_TRUE(vault_->save("previous"));
  const auto keyless = platform::make_key_protection(nullptr, nullptr);
  const SessionVault vault(vault_->path(), *keyless);
  const auto saved = vault.save("next");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SessionFileErrorKind::kSystem);
  EXPECT_EQ(outcome(vault_->load()), "token:previous");
}

} // namespace
} // namespace qb::api
