#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_protection.h"
#include "platform/files.h"

namespace qb::platform {
namespace {

// Sealed blob: a fixed header naming the format and the key that sealed it, then the
// XChaCha20-Poly1305 ciphertext with its tag. The header's first bytes and the caller's
// label are the associated data, so neither can be changed without the tag failing.
constexpr std::string_view kBlobMagic = "QBDP";
constexpr unsigned char kBlobVersion = 1;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kBoundHeaderBytes = kBlobMagic.size() + 2; // magic, version, source
constexpr std::size_t kHeaderBytes = kBoundHeaderBytes + kNonceBytes;

static_assert(kDataKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Key file: a magic whose last byte is the format version, then the raw key.
constexpr std::string_view kKeyFileMagic{"QBDK\x01", 5};
constexpr std::size_t kKeyFileBytes = kKeyFileMagic.size() + kDataKeyBytes;
constexpr std::string_view kKeyFileName = "desktop-data-protection.key";

bool ensure_sodium() {
  // sodium_init is idempotent and thread-safe; 1 only means an earlier call did the work.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string errno_text(std::string_view what, int code) {
  return std::string(what) + ": " + std::error_code(code, std::generic_category()).message();
}

std::span<unsigned char> bytes(std::string& text) {
  return {reinterpret_cast<unsigned char*>(text.data()), text.size()};
}
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] int get() const { return fd_; }

  // Closes now so a failure of the close itself (a late write error) can be reported.
  [[nodiscard]] int close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd);
  }

private:
  int fd_;
};

Result<std::optional<DataKey>> read_key_file(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return std::optional<DataKey>();
    }
    return fail(errno_text("the data key file could not be opened", errno));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return fail(errno_text("the data key file could not be examined", errno));
  }
  if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(kKeyFileBytes)) {
    return fail("the data key file is malformed");
  }
  // One byte more than expected, so a file that grew after fstat is noticed.
  std::string content(kKeyFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.get(), &content[filled], content.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int code = errno;
      sodium_memzero(content.data(), content.size());
      return fail(errno_text("the data key file could not be read", code));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  const bool well_formed =
      filled == kKeyFileBytes && std::string_view(content).substr(0, kKeyFileMagic.size()) == kKeyFileMagic;
  DataKey key{};
  if (well_formed) {
    std::ranges::copy(bytes(content).subspan(kKeyFileMagic.size(), kDataKeyBytes), key.begin());
  }
  sodium_memzero(content.data(), content.size());
  if (!well_formed) {
    return fail("the data key file is malformed");
  }
  return std::optional<DataKey>(key);
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return fail(errno_text("the data key folder could not be flushed", errno));
  }
  return {};
}

// Writes a complete key file under a temporary name and then links it into place, which
// fails when the key file already exists. A second instance racing to create the key thus
// never replaces a key that already sealed something, and no reader ever sees half a file.
Result<DataKey> create_key_file(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  QB_TRY_VOID(ensure_dir(folder));

  DataKey key{};
  randombytes_buf(key.data(), key.size());
  std::string content(kKeyFileMagic);
  content.append(reinterpret_cast<const char*>(key.data()), key.size());

  const std::filesystem::path temporary =
      folder / ("." + std::string(kKeyFileName) + "." + std::to_string(::getpid()) + ".tmp");
  auto write_temporary = [&]() -> Result<void> {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      return fail(errno_text("a leftover temporary data key file could not be removed", errno));
    }
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
      return fail(errno_text("the temporary data key file could not be created", errno));
    }
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t put = ::write(fd.get(), &content[written], content.size() - written);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return fail(errno_text("the temporary data key file could not be written", errno));
      }
      written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
      return fail(errno_text("the temporary data key file could not be flushed", errno));
    }
    return {};
  };

  Result<void> written = write_temporary();
  sodium_memzero(content.data(), content.size());
  if (!written) {
    ::unlink(temporary.c_str());
    return unexpected(written.error());
  }
  const int linked = ::link(temporary.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (link_error != EEXIST) {
      return fail(errno_text("the data key file could not be put in place", link_error));
    }
    // Another instance created the key first; its key is the one to use.
    QB_TRY(auto theirs, read_key_file(file));
    if (!theirs) {
      return fail("the data key file vanished while it was being created");
    }
    return *theirs;
  }
  QB_TRY_VOID(sync_folder(folder));
  return key;
}

class KeyFileSource final : public KeySource {
public:
  explicit KeyFileSource(std::filesystem::path file) : file_(std::move(file)) {}

  [[nodiscard]] KeySourceKind kind() const override { return KeySourceKind::kKeyFile; }

  Result<DataKey> obtain_key() override {
    QB_TRY(auto found, read_key_file(file_));
    if (found) {
      return *found;
    }
    return create_key_file(file_);
  }

  Result<std::optional<DataKey>> find_key() override { return read_key_file(file_); }

private:
  std::filesystem::path file_;
};

class KeyProtection final : public DataProtection {
public:
  KeyProtection() = default;
  KeyProtection(const KeyProtection&) = delete;
  KeyProtection& operator=(const KeyProtection&) = delete;
  KeyProtection(KeyProtection&&) = delete;
  KeyProtection& operator=(KeyProtection&&) = delete;
  ~KeyProtection() override {
    for (std::optional<DataKey>& key : keys_) {
      if (key) {
        sodium_memzero(key->data(), key->size());
      }
    }
  }

  void add_key(KeySourceKind kind, const DataKey& key) { keys_.at(slot(kind)) = key; }
  // The source could not be asked in this run: its blobs may open at a later start.
  void mark_unavailable(KeySourceKind kind) { unavailable_.at(slot(kind)) = true; }
  void seal_with(KeySourceKind kind) { sealing_ = kind; }
  [[nodiscard]] std::optional<KeySourceKind> sealing() const { return sealing_; }

  [[nodiscard]] Result<std::string> protect(std::string_view plaintext,
                                            std::string_view label) const override {
    if (!sealing_) {
      return fail("no data protection key is available");
    }
    const DataKey& key = *keys_.at(slot(*sealing_));
    std::string sealed(kBlobMagic);
    sealed.push_back(static_cast<char>(kBlobVersion));
    sealed.push_back(static_cast<char>(*sealing_));
    sealed.resize(kHeaderBytes + plaintext.size() + kTagBytes);
    unsigned char* nonce = bytes(sealed).subspan(kBoundHeaderBytes).data();
    randombytes_buf(nonce, kNonceBytes);
    const std::string associated = associated_data(sealed, label);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes(sealed).subspan(kHeaderBytes).data(), &sealed_length, bytes(plaintext).data(), plaintext.size(),
        bytes(associated).data(), associated.size(), nullptr, nonce, key.data());
    sealed.resize(kHeaderBytes + static_cast<std::size_t>(sealed_length));
    return sealed;
  }

  [[nodiscard]] Result<std::string> unprotect(std::string_view sealed,
                                              std::string_view label) const override {
    return unprotect_through_open(sealed, label);
  }

  [[nodiscard]] Result<std::string, UnprotectError> open(std::string_view sealed,
                                                         std::string_view label) const override {
    const auto unreadable = [](std::string reason) {
      return unexpected(UnprotectError{UnprotectFailure::kUnreadable, std::move(reason)});
    };
    if (sealed.size() < kHeaderBytes + kTagBytes || sealed.substr(0, kBlobMagic.size()) != kBlobMagic) {
      return unreadable("the protected data is not in a known format");
    }
    if (static_cast<unsigned char>(sealed[kBlobMagic.size()]) != kBlobVersion) {
      return unreadable("the protected data has an unknown format version");
    }
    const auto source = static_cast<unsigned char>(sealed[kBlobMagic.size() + 1]);
    if (source != static_cast<unsigned char>(KeySourceKind::kKeyFile) &&
        source != static_cast<unsigned char>(KeySourceKind::kSecretService)) {
      return unreadable("the protected data names an unknown key source");
    }
    const std::optional<DataKey>& key = keys_.at(source);
    if (!key) {
      if (unavailable_.at(source)) {
        return unexpected(UnprotectError{UnprotectFailure::kKeyUnavailable,
                                         "the key source that protected the data is not available now"});
      }
      return unreadable("the key that protected the data no longer exists");
    }
    const std::string associated = associated_data(sealed, label);
    std::string plaintext(sealed.size() - kHeaderBytes - kTagBytes, '\0');
    unsigned long long plaintext_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes(plaintext).data(), &plaintext_length, nullptr, bytes(sealed).subspan(kHeaderBytes).data(),
            sealed.size() - kHeaderBytes, bytes(associated).data(), associated.size(),
            bytes(sealed).subspan(kBoundHeaderBytes).data(), key->data()) != 0) {
      return unreadable("the protected data could not be opened: another key, another label or damaged data");
    }
    plaintext.resize(static_cast<std::size_t>(plaintext_length));
    return plaintext;
  }

private:
  static std::size_t slot(KeySourceKind kind) { return static_cast<std::size_t>(kind); }

  static std::string associated_data(std::string_view sealed, std::string_view label) {
    std::string associated(sealed.substr(0, kBoundHeaderBytes));
    associated.append(label);
    return associated;
  }

  // Indexed by the KeySourceKind value; slot 0 stays empty.
  std::array<std::optional<DataKey>, 3> keys_;
  std::array<bool, 3> unavailable_{};
  std::optional<KeySourceKind> sealing_;
};

} // namespace

std::unique_ptr<KeySource> make_key_file_source(std::filesystem::path key_file) {
  return std::make_unique<KeyFileSource>(std::move(key_file));
}

std::filesystem::path key_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kKeyFileName;
}

std::unique_ptr<DataProtection> make_key_protection(std::unique_ptr<KeySource> preferred,
                                                    std::unique_ptr<KeySource> fallback) {
  auto protection = std::make_unique<KeyProtection>();
  if (!ensure_sodium()) {
    return protection;
  }
  if (preferred) {
    if (Result<DataKey> key = preferred->obtain_key()) {
      protection->add_key(preferred->kind(), *key);
      protection->seal_with(preferred->kind());
      sodium_memzero(key->data(), key->size());
    } else {
      // obtain_key makes a key when the source holds none, so its failure means the source
      // could not be used now (locked, slow, absent), not that its key is gone.
      protection->mark_unavailable(preferred->kind());
    }
  }
  if (fallback) {
    if (!protection->sealing()) {
      if (Result<DataKey> key = fallback->obtain_key()) {
        protection->add_key(fallback->kind(), *key);
        protection->seal_with(fallback->kind());
        sodium_memzero(key->data(), key->size());
      } else {
        protection->mark_unavailable(fallback->kind());
      }
    } else if (Result<std::optional<DataKey>> key = fallback->find_key(); !key) {
      protection->mark_unavailable(fallback->kind());
    } else if (*key) {
      protection->add_key(fallback->kind(), **key);
      sodium_memzero((*key)->data(), (*key)->size());
    }
  }
  return protection;
}

std::optional<KeySourceKind> sealing_source(const DataProtection& protection) {
  const auto* keyed = dynamic_cast<const KeyProtection*>(&protection);
  return keyed != nullptr ? keyed->sealing() : std::nullopt;
}

std::unique_ptr<DataProtection> open_user_data_protection(const std::filesystem::path& app_data_dir) {
  return make_key_protection(make_secret_service_source(kSecretServiceWait),
                             make_key_file_source(key_file_path(app_data_dir)));
}

#ifndef QB_HAVE_SECRET_SERVICE
std::unique_ptr<KeySource> make_secret_service_source(std::chrono::milliseconds /*wait*/) {
  return nullptr;
}
#endif

} // namespace qb::platform
