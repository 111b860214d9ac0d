#include "api/session_vault.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qb/settings.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_protection.h"
#include "test_protection.h"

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
    return qb::testing::test_protection(root_ / folder);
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
#if !defined(_WIN32) // On Windows both protections are the same user's DPAPI.
    *other_user->protect(plaintext, qb::settings::kSessionEntropyLabel),
#endif
    *protection_->protect(plaintext, other_label),
    std::string(200, '\x01'),
  };
  fs::create_directories(app_dir_);
  for (const std::string& content : unreadable) {
    write_whole(vault_->path(), content);
    const auto loaded = vault_->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, SessionFileErrorKind::kInvalidData);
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

// The key sources below exist where the system has no data protection of its own (Linux).
#if !defined(_WIN32)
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

// A protection whose every open fails the way a system call fails, as data protection does
// when the system runs out of memory or its service does not answer.
class FailingProtection final : public DataProtection {
public:
  [[nodiscard]] Result<std::string> protect(std::string_view /*plaintext*/,
                                            std::string_view /*label*/) const override {
    return fail("out of memory");
  }
  [[nodiscard]] Result<std::string> unprotect(std::string_view /*sealed*/,
                                              std::string_view /*label*/) const override {
    return fail("out of memory");
  }
  [[nodiscard]] Result<std::string, platform::UnprotectError>
  open(std::string_view /*sealed*/, std::string_view /*label*/) const override {
    return unexpected(platform::UnprotectError{platform::UnprotectFailure::kSystem, "out of memory"});
  }
};

// Runs `body` while this process has no free file descriptor, as when it has run out of them.
template <typename Body> auto with_no_free_descriptors(Body body) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  // A low limit keeps the number of descriptors to fill small whatever the machine allows.
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      EXPECT_EQ(errno, EMFILE);
      break;
    }
    taken.push_back(fd);
  }
  auto result = body();
  for (const int fd : taken) {
    ::close(fd);
  }
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  return result;
}

// Start-up deletes a file only when its content is provably no session this program can read.
// When reading failed because of the system, the file may be a good session: it stays, this run
// is signed out, and the next start reads it again.
TEST_F(SessionVaultTest, deletes_at_start_up_only_what_is_provably_bad_data) {
  const std::string good_plaintext = std::string(kHeader) + "token";
  const auto other_user = key_file_protection("other-keys");
  FailingProtection failing;
  const auto locked_keyring = platform::make_key_protection(
      std::make_unique<KeyringStandIn>(false, 1), platform::make_key_file_source(root_ / "none" / "key"));
  const auto keyring = platform::make_key_protection(std::make_unique<KeyringStandIn>(true, 1), nullptr);
  const auto sealed_good = [&] { plant_plaintext(good_plaintext); };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<SessionVault::Startup()> start;
    bool kept;
  };
  const auto plain_start = [&] { return vault_->load_at_startup(); };
  const std::vector<Case> cases = {
      {"an empty file", [&] { write_whole(vault_->path(), ""); }, plain_start, false},
      {"a file over the size limit", [&] { write_whole(vault_->path(), std::string(16385, 'x')); },
       plain_start, false},
      {"another format", [&] { write_whole(vault_->path(), std::string(200, '\x01')); }, plain_start, false},
      {"another version", [&] { plant_plaintext("quenbrastile.desktop-auth.v2\ntoken"); }, plain_start,
       false},
      {"a token of the wrong shape", [&] { plant_plaintext(std::string(kHeader) + "a b"); }, plain_start,
       false},
      {"sealed under another key",
       [&] {
         write_whole(vault_->path(),
                     *other_user->protect(good_plaintext, qb::settings::kSessionEntropyLabel));
       },
       plain_start, false},
      {"sealed under a key source that is out of reach now",
       [&] {
         write_whole(vault_->path(), *keyring->protect(good_plaintext, qb::settings::kSessionEntropyLabel));
       },
       [&] { return SessionVault(vault_->path(), *locked_keyring).load_at_startup(); }, true},
      {"no free file descriptors", sealed_good, [&] { return with_no_free_descriptors(plain_start); }, true},
      {"the data protection fails as a system", sealed_good,
       [&] { return SessionVault(vault_->path(), failing).load_at_startup(); }, true},
      {"a pipe in the file's place", [&] { ASSERT_EQ(::mkfifo(vault_->path().c_str(), 0600), 0); },
       plain_start, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(app_dir_);
    fs::remove(vault_->path());
    c.plant();
    const std::string before = fs::is_regular_file(vault_->path()) ? read_whole(vault_->path()) : "";
    const SessionVault::Startup startup = c.start();
    EXPECT_EQ(startup.token, std::nullopt);
    if (!c.kept) {
      EXPECT_EQ(startup.file, SessionVault::StartupFile::kNone);
      EXPECT_FALSE(fs::exists(vault_->path()));
      continue;
    }
    EXPECT_EQ(startup.file, SessionVault::StartupFile::kKept);
    ASSERT_TRUE(fs::exists(fs::symlink_status(vault_->path())));
    if (fs::is_regular_file(vault_->path())) {
      EXPECT_EQ(read_whole(vault_->path()), before);
    }
  }

  // A file kept through a passing failure opens at the next start.
  fs::remove(vault_->path());
  plant_plaintext(good_plaintext);
  with_no_free_descriptors(plain_start);
  const SessionVault::Startup next = vault_->load_at_startup();
  EXPECT_EQ(next.file, SessionVault::StartupFile::kLoaded);
  EXPECT_EQ(next.token, std::optional<std::string>("token"));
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
#endif

} // namespace
} // namespace qb::api
