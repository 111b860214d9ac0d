#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <windows.h>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace qb::platform {

namespace {

unexpected<FileError> step_failed(FileStep step, std::string_view what, DWORD error) {
  return unexpected<FileError>(FileError(step, win32::error_text(what, error)));
}

// Closes a handle on every path out of a function, unless it was closed explicitly.
class Handle {
public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }

  // Closes now and reports the error code, if any; the handle is gone either way.
  DWORD close() noexcept {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return CloseHandle(handle) != FALSE ? ERROR_SUCCESS : GetLastError();
  }

private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether a file being written is shown in folder views meanwhile.
enum class Visibility : std::uint8_t { kShown, kHidden };

// Creates a file that must not exist yet, for writing. Other handles may read, write and
// delete it meanwhile, so a reader never blocks the writer or the other way round.
HANDLE create_exclusive(const std::filesystem::path& path, Visibility visibility) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                     visibility == Visibility::kHidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Writes every byte, continuing after short writes. Returns ERROR_SUCCESS or an error code.
DWORD write_all(HANDLE file, std::span<const std::byte> content) {
  constexpr std::size_t kMaxPiece = 1U << 30U;
  while (!content.empty()) {
    const auto piece = static_cast<DWORD>(std::min(content.size(), kMaxPiece));
    DWORD written = 0;
    if (WriteFile(file, content.data(), piece, &written, nullptr) == FALSE) {
      return GetLastError();
    }
    if (written == 0) {
      return ERROR_WRITE_FAULT; // A file that accepts nothing would loop forever otherwise.
    }
    content = content.subspan(written);
  }
  return ERROR_SUCCESS;
}

// Create, write, flush and close; the file stays on disk whatever happens after creation.
Result<void, FileError> write_new(const std::filesystem::path& path, std::span<const std::byte> content,
                                  Visibility visibility = Visibility::kShown) {
  Handle file(create_exclusive(path, visibility));
  if (!file.valid()) {
    return step_failed(FileStep::kCreate, "create failed", GetLastError());
  }
  if (const DWORD error = write_all(file.get(), content); error != ERROR_SUCCESS) {
    return step_failed(FileStep::kWrite, "write failed", error);
  }
  if (FlushFileBuffers(file.get()) == FALSE) {
    return step_failed(FileStep::kFlush, "flush failed", GetLastError());
  }
  if (const DWORD error = file.close(); error != ERROR_SUCCESS) {
    return step_failed(FileStep::kClose, "close failed", error);
  }
  return {};
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(GetCurrentProcessId());
}

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::span<const std::byte> content) {
  if (auto written = write_new(temp, content); !written) {
    return written; // After a failed write the temporary file stays; see the header.
  }
  // The move replaces the target in one step and returns only once it is on the disk, so
  // there is no folder entry left to flush afterwards.
  if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      FALSE) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str()); // Its failure changes nothing for the caller: the move failed.
    return step_failed(FileStep::kRename, "rename failed", error);
  }
  return {};
}

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view content) {
  return replace_file(target, temp, bytes_of(content));
}

Result<void, FileError> create_new_file(const std::filesystem::path& path, std::span<const std::byte> content,
                                        NewFileMethod /*method*/) {
  // Windows has no unnamed files, so both methods take the hidden name: the content goes into
  // a temporary file in the same folder, which is moved under the name once it is complete and
  // on the disk. The move does not replace an existing file, so the name only ever shows a
  // complete file of ours. A leading dot hides nothing on Windows, so the temporary file also
  // carries the hidden attribute: the user browsing the folder meanwhile (Downloads, for an
  // export) does not see it, nor what a killed process leaves behind until its owner cleans up.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return step_failed(FileStep::kCreate, "create failed", ERROR_FILE_EXISTS);
  }
  const auto temporary = new_file_temporary(path, process_id());
  auto written = write_new(temporary, content, Visibility::kHidden);
  if (!written) {
    if (written.error().step() != FileStep::kCreate) {
      DeleteFileW(temporary.c_str());
    }
    return written;
  }
  // The finished file is shown under its name: the attribute goes before the move, since the
  // name must never show a file the user cannot see.
  if (SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL) == FALSE) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return step_failed(FileStep::kCreate, "create failed", error);
  }
  if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) == FALSE) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return step_failed(FileStep::kCreate, "create failed", error);
  }
  return {};
}

Result<void, FileError> create_new_file(const std::filesystem::path& path, std::string_view content,
                                        NewFileMethod method) {
  return create_new_file(path, bytes_of(content), method);
}

Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (is_missing(error)) {
      return std::optional<std::string>();
    }
    return fail(win32::error_text("open failed", error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || GetFileInformationByHandle(file.get(), &info) == FALSE ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail("not a regular file");
  }
  const std::string too_large = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32U) | info.nFileSizeLow;
  if (size > max_bytes) {
    return fail(too_large);
  }

  // Read one byte past the limit to notice a file that grew after the size check.
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) {
        return fail(too_large);
      }
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1U << 30U));
    DWORD got = 0;
    if (ReadFile(file.get(), content.data() + filled, wanted, &got, nullptr) == FALSE) {
      return fail(win32::error_text("read failed", GetLastError()));
    }
    if (got == 0) {
      break;
    }
    filled += got;
  }
  if (filled > max_bytes) {
    return fail(too_large);
  }
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str()) != FALSE) {
    return true;
  }
  const DWORD error = GetLastError();
  if (is_missing(error)) {
    return false;
  }
  return fail(win32::error_text("remove failed", error));
}

Result<void> ensure_dir(const std::filesystem::path& path) {
  // The folders inherit the permissions of the user's profile folder they are made in, which
  // only the user (and the system's administrators) may enter.
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "." || part == ".." || !prefix.has_relative_path() ||
        part == prefix.root_name() || part == prefix.root_directory()) {
      continue;
    }
    if (CreateDirectoryW(prefix.c_str(), nullptr) != FALSE) {
      continue;
    }
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    return fail(win32::error_text("create folder failed for " + win32::narrow(prefix.wstring()),
                                  error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error));
  }
  return {};
}

} // namespace qb::platform
