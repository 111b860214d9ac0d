#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace qb::platform {

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

std::string describe(int error) {
  return std::generic_category().message(error);
}

unexpected<FileError> step_failed(FileStep step, std::string_view what, int error) {
  return unexpected<FileError>(FileError(step, std::string(what) + ": " + describe(error)));
}

// Closes a descriptor on every path out of a function, unless it was closed explicitly.
class Descriptor {
public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }

  // Closes now and reports the error, if any. On Linux the descriptor is gone even when close
  // fails (also with EINTR), so it is never closed twice.
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

private:
  int fd_;
};

int create_exclusive(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte, continuing after short writes and interruptions. Returns 0 or an errno.
int write_all(int fd, std::span<const std::byte> content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (written == 0) {
      return EIO; // A regular file that accepts nothing would loop forever otherwise.
    }
    content = content.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Makes a new or renamed directory entry durable. A file system that cannot sync directories
// (EINVAL) offers nothing more to do, which is not a failure.
int sync_folder_of(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return errno;
  }
  const int error = sync(dir.get());
  return error == EINVAL ? 0 : error;
}

// Create, write, flush and close; the file stays on disk whatever happens after creation.
Result<void, FileError> write_new(const std::filesystem::path& path, std::span<const std::byte> content) {
  Descriptor file(create_exclusive(path));
  if (file.get() < 0) {
    return step_failed(FileStep::kCreate, "create failed", errno);
  }
  if (const int error = write_all(file.get(), content); error != 0) {
    return step_failed(FileStep::kWrite, "write failed", error);
  }
  if (const int error = sync(file.get()); error != 0) {
    return step_failed(FileStep::kFlush, "flush failed", error);
  }
  if (const int error = file.close(); error != 0) {
    return step_failed(FileStep::kClose, "close failed", error);
  }
  return {};
}

// Opens a file that has no name yet in the folder of `path`, or -1 with errno set. A file
// system that cannot make unnamed files answers EOPNOTSUPP (or EISDIR on old kernels).
int open_unnamed(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::span<const std::byte> content) {
  if (auto written = write_new(temp, content); !written) {
    return written; // After a failed write the temporary file stays; see the header.
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str()); // Its failure changes nothing for the caller: the move failed.
    return step_failed(FileStep::kRename, "rename failed", error);
  }
  if (const int error = sync_folder_of(target); error != 0) {
    return step_failed(FileStep::kFlushFolder, "folder flush failed", error);
  }
  return {};
}

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view content) {
  return replace_file(target, temp, bytes_of(content));
}

namespace {

// The way without unnamed files: the content under a hidden temporary name in the same folder,
// linked under the name (which never replaces an existing file), then the hidden name removed.
Result<void, FileError> create_through_hidden_name(const std::filesystem::path& path,
                                                   std::span<const std::byte> content) {
  const auto temporary = new_file_temporary(path, process_id());
  auto written = write_new(temporary, content);
  if (!written) {
    if (written.error().step() != FileStep::kCreate) {
      ::unlink(temporary.c_str());
    }
    return written;
  }
  const int linked = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    return step_failed(FileStep::kCreate, "create failed", linked);
  }
  return {};
}

} // namespace

Result<void, FileError> create_new_file(const std::filesystem::path& path, std::span<const std::byte> content,
                                        NewFileMethod method) {
  // The file gets its name only once it is complete and on the disk: the content goes into an
  // unnamed file in the same folder, which is then linked under the name. A link never
  // replaces an existing file, and a process killed before it leaves nothing behind, so no one
  // ever sees a partial file under the name. A file system without unnamed files gets the
  // same through a hidden temporary name that is linked and then removed.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    return step_failed(FileStep::kCreate, "create failed", EEXIST);
  }
  Descriptor unnamed(method == NewFileMethod::kHiddenName ? -1 : open_unnamed(path));
  if (unnamed.get() >= 0) {
    if (const int error = write_all(unnamed.get(), content); error != 0) {
      return step_failed(FileStep::kWrite, "write failed", error);
    }
    if (const int error = sync(unnamed.get()); error != 0) {
      return step_failed(FileStep::kFlush, "flush failed", error);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return step_failed(FileStep::kCreate, "create failed", errno);
    }
  } else if (method == NewFileMethod::kHiddenName || errno == EOPNOTSUPP || errno == EISDIR) {
    QB_TRY_VOID(create_through_hidden_name(path, content));
  } else {
    return step_failed(FileStep::kCreate, "create failed", errno);
  }
  if (const int error = sync_folder_of(path); error != 0) {
    ::unlink(path.c_str()); // Complete but not durable: nobody relied on it yet, remove it.
    return step_failed(FileStep::kFlushFolder, "folder flush failed", error);
  }
  return {};
}

Result<void, FileError> create_new_file(const std::filesystem::path& path, std::string_view content,
                                        NewFileMethod method) {
  return create_new_file(path, bytes_of(content), method);
}

Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; regular files ignore it.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return fail("open failed: " + describe(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail("stat failed: " + describe(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail("not a regular file");
  }
  const std::string too_large = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return fail(too_large);
  }

  // Read one byte past the limit to notice a file that grew after the size check.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) {
        return fail(too_large);
      }
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("read failed: " + describe(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) {
    return fail(too_large);
  }
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return fail("remove failed: " + describe(errno));
}

Result<void> ensure_dir(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") {
      continue;
    }
    if (::mkdir(prefix.c_str(), kPrivateDirMode) == 0) {
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    return fail("create folder failed for " + prefix.string() + ": " +
                describe(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

} // namespace qb::platform
