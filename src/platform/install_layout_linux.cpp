#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/install_layout.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

bool is_marked_version_folder(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(folder, error)) &&
         fs::is_regular_file(fs::symlink_status(folder / kInstalledVersionMarker, error));
}

// The text for an errno value; std::strerror may share one buffer between threads.
std::string errno_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The installer holds this lock while it installs; a folder it is filling must not be taken
// for an old one.
class LayoutLock {
public:
  explicit LayoutLock(const fs::path& root)
      : fd_(::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
  ~LayoutLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LayoutLock(const LayoutLock&) = delete;
  LayoutLock& operator=(const LayoutLock&) = delete;

  // Answers whether the lock is held now; EWOULDBLOCK means an installer runs.
  [[nodiscard]] Result<bool> try_take() const {
    if (fd_ < 0) {
      return fail(std::string("the install lock could not be opened: ") + errno_message(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    return fail(std::string("the install lock could not be taken: ") + errno_message(errno));
  }

private:
  int fd_;
};

} // namespace

Result<std::vector<fs::path>> remove_superseded_versions(const fs::path& running_executable) {
  std::vector<fs::path> removed;
  std::error_code error;
  const fs::path executable = fs::weakly_canonical(running_executable, error);
  if (error || !executable.has_parent_path()) {
    return removed;
  }
  const fs::path version_folder = executable.parent_path().parent_path();
  const fs::path root = version_folder.parent_path();
  if (executable.parent_path().filename() != "bin" || !is_marked_version_folder(version_folder)) {
    return removed; // not an installed tree (a build folder, a system package)
  }
  LayoutLock lock(root);
  QB_TRY(auto taken, lock.try_take());
  if (!taken) {
    return removed;
  }
  // Under the lock: "current" cannot change while we look at it.
  const fs::path current = root / "current";
  if (!fs::is_symlink(fs::symlink_status(current, error)) ||
      fs::canonical(current, error) != version_folder || error) {
    return removed;
  }
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    // Hidden names are the installer's own (folders being filled or moved aside, the lock).
    if (name.empty() || name.front() == '.' || name == "current" || folder == version_folder ||
        !is_marked_version_folder(folder)) {
      continue;
    }
    std::error_code removal;
    fs::remove_all(folder, removal);
    if (removal) {
      return fail("the superseded version folder " + folder.string() +
                  " could not be removed: " + removal.message());
    }
    removed.push_back(folder);
  }
  if (error) {
    return fail("the install folder " + root.string() + " could not be read: " + error.message());
  }
  return removed;
}

void remove_superseded_versions_of_this_program() noexcept {
  try {
    (void)remove_superseded_versions("/proc/self/exe");
  } catch (...) {
    // Out of memory while building a path: nothing to clean up that cannot wait.
  }
}

} // namespace qb::platform
