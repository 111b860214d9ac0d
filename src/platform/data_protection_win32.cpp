#include <climits>
#include <memory>
#include <string>

#include <windows.h>
// The header below needs windows.h before it.
#include <dpapi.h>

#include "platform/data_protection_win32.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

// A buffer DPAPI allocated, released with LocalFree as soon as its bytes are copied.
struct LocalFreeDeleter {
  void operator()(BYTE* bytes) const noexcept { LocalFree(bytes); }
};
using LocalBuffer = std::unique_ptr<BYTE, LocalFreeDeleter>;

DATA_BLOB blob_of(std::string_view bytes) {
  // DPAPI's input parameters are not const, but it only reads them.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The system's data protection for the current user: CryptProtectData bound to the user's
// logon credentials (no machine-wide scope), the label as the optional entropy, no description
// and never a prompt. Each call stands alone, so any thread may call at any time.
class DpapiProtection final : public DataProtection {
public:
  [[nodiscard]] Result<std::string> protect(std::string_view plaintext,
                                            std::string_view label) const override {
    if (plaintext.size() > UINT_MAX || label.size() > UINT_MAX) {
      return fail("the data is too large for the system's data protection");
    }
    DATA_BLOB in = blob_of(plaintext);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
        FALSE) {
      return fail(win32::error_text("CryptProtectData failed", GetLastError()));
    }
    const LocalBuffer owned(out.pbData);
    if (out.pbData == nullptr || out.cbData == 0) {
      return fail("DPAPI returned an empty desktop session payload");
    }
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }

  [[nodiscard]] Result<std::string> unprotect(std::string_view sealed,
                                              std::string_view label) const override {
    return unprotect_through_open(sealed, label);
  }

  [[nodiscard]] Result<std::string, UnprotectError> open(std::string_view sealed,
                                                         std::string_view label) const override {
    if (sealed.size() > UINT_MAX || label.size() > UINT_MAX) {
      return unexpected(UnprotectError{UnprotectFailure::kUnreadable,
                                       "the data is too large for the system's data protection"});
    }
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
        FALSE) {
      const DWORD error = GetLastError();
      return unexpected(UnprotectError{classify_unprotect_error(error),
                                       win32::error_text("CryptUnprotectData failed", error)});
    }
    const LocalBuffer owned(out.pbData);
    if (out.cbData == 0) {
      return std::string();
    }
    if (out.pbData == nullptr) {
      return unexpected(UnprotectError{UnprotectFailure::kSystem, "CryptUnprotectData returned no data"});
    }
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
};

} // namespace

UnprotectFailure classify_unprotect_error(std::uint32_t code) {
  switch (code) {
  // The bytes are not a protected blob, carry a format or algorithm the system does not know, or
  // fail the integrity check under the key they name (damage, another label). Wrong bytes stay
  // wrong: these never open, whatever the next start brings.
  case ERROR_INVALID_DATA:
  case static_cast<std::uint32_t>(NTE_BAD_DATA):
  case static_cast<std::uint32_t>(NTE_BAD_SIGNATURE):
  case static_cast<std::uint32_t>(NTE_BAD_HASH):
  case static_cast<std::uint32_t>(NTE_BAD_VER):
  case static_cast<std::uint32_t>(NTE_BAD_ALGID):
  case static_cast<std::uint32_t>(NTE_BAD_LEN):
  case static_cast<std::uint32_t>(CRYPT_E_BAD_ENCODE):
  case static_cast<std::uint32_t>(CRYPT_E_ASN1_BADTAG):
    return UnprotectFailure::kUnreadable;
  // The user's master key cannot be used in this run: the profile's keys have not roamed in yet,
  // the password changed and the key is not yet re-protected, or the keys are not readable now.
  // The same codes come for a blob of another user or machine, which would never open; the file
  // is kept all the same, since deleting a session that a later start could read signs the user
  // out for good, while a foreign file only costs a sign-in that replaces it.
  case static_cast<std::uint32_t>(NTE_BAD_KEY_STATE):
  case static_cast<std::uint32_t>(NTE_BAD_KEY):
  case static_cast<std::uint32_t>(NTE_NO_KEY):
  case static_cast<std::uint32_t>(NTE_BAD_KEYSET):
  case static_cast<std::uint32_t>(NTE_KEYSET_NOT_DEF):
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_NO_SUCH_LOGON_SESSION:
  case ERROR_NOT_LOGGED_ON:
    return UnprotectFailure::kKeyUnavailable;
  // Everything else says nothing about the bytes: low memory, the protection service not
  // answering (at logon it may start late), access refused, a time-out.
  default:
    return UnprotectFailure::kSystem;
  }
}

std::unique_ptr<DataProtection> open_user_data_protection(const std::filesystem::path& /*app_data_dir*/) {
  // DPAPI keeps its keys in the user's profile; nothing of ours lives in the data folder.
  return std::make_unique<DpapiProtection>();
}

} // namespace qb::platform
