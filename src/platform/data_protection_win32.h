#pragma once

// Windows only: how a failure of the system's data protection is judged. Only *_win32.cpp files
// and the Windows tests include this header.

#include <cstdint>

#include "platform/data_protection.h"

namespace qb::platform {

// The kind of a CryptUnprotectData failure from its error code (GetLastError). Only the codes
// that say the bytes themselves are wrong (not a protected blob, an unknown format, a failed
// integrity check) count as unreadable; a key that cannot be used now and every failure of the
// system itself (memory, the protection service, access) leave the bytes alone, and so does a
// code this list does not know.
UnprotectFailure classify_unprotect_error(std::uint32_t code);

} // namespace qb::platform
