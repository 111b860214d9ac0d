#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/installer.h"

namespace qb::platform {
namespace {

std::string errno_text(std::string_view what, int error) {
  // std::strerror may share one buffer between threads; the error category's text does not.
  return std::string(what) + ": " + std::error_code(error, std::generic_category()).message();
}

// Tells the parent why the installer did not start. Runs in the forked child, where only
// async-signal-safe calls are allowed; if the write fails there is nobody left to tell, and the
// parent then reads end-of-file and takes the start as successful, which is all it can know.
void report_start_failure(int fd, int error) {
  [[maybe_unused]] const ssize_t written = ::write(fd, &error, sizeof error);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno_text("writing the installer failed", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The private fallback folder, made when missing. An existing one must be a real folder of this
// user (not a link someone put there), and is narrowed to 0700 whatever it was.
Result<void> prepare_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) {
    return fail("the application data folder could not be created: " + error.message());
  }
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return fail(errno_text("the private installer folder could not be created", errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(errno_text("the private installer folder cannot be read", errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("the private installer folder is not a folder of this user");
  }
  if ((info.st_mode & 07777U) != S_IRWXU && ::chmod(folder.c_str(), S_IRWXU) != 0) {
    return fail(errno_text("the private installer folder could not be made private", errno));
  }
  return {};
}

// The folder to make the installer's own folder in: the temporary folder when programs may run
// from it, else the private fallback (which must allow it).
Result<std::filesystem::path> installer_base(const InstallerFolders& folders) {
  if (auto allowed = allows_execution(folders.temporary); allowed && *allowed) {
    return folders.temporary;
  }
  if (folders.private_fallback.empty()) {
    return fail("the temporary folder does not allow running programs and there is no other folder");
  }
  QB_TRY_VOID(prepare_private_folder(folders.private_fallback));
  QB_TRY(auto allowed, allows_execution(folders.private_fallback));
  if (!allowed) {
    return fail("neither the temporary folder nor the application data folder allows running programs");
  }
  return folders.private_fallback;
}

} // namespace

Result<bool> allows_execution(const std::filesystem::path& path) {
  if (path.empty()) {
    return false;
  }
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return fail(errno_text("the file system of " + path.string() + " cannot be read", errno));
  }
  return (info.f_flag & ST_NOEXEC) == 0;
}

Result<std::filesystem::path> write_installer(std::string_view file_name,
                                              std::span<const std::string_view> parts,
                                              const InstallerFolders& folders) {
  std::error_code error;
  QB_TRY(const auto base, installer_base(folders));
  // mkdtemp makes the folder with mode 0700: nobody else can put a file of their own in its
  // place between writing and starting.
  std::string pattern = (base / "quenbrastile-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(errno_text("the installer folder could not be created", errno));
  }
  const std::filesystem::path program = std::filesystem::path(pattern) / installer_file_name(file_name);
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRWXU);
  if (fd < 0) {
    return fail(errno_text("the installer file could not be created", errno));
  }
  Result<void> written;
  for (const auto part : parts) {
    written = write_all(fd, part);
    if (!written) {
      break;
    }
  }
  // The mode given to open is narrowed by the umask; the file must be executable whatever it is.
  if (written && ::fchmod(fd, S_IRWXU) != 0) {
    written = fail(errno_text("the installer could not be marked executable", errno));
  }
  if (written && ::fsync(fd) != 0) {
    written = fail(errno_text("the installer could not be flushed", errno));
  }
  if (::close(fd) != 0 && written) {
    written = fail(errno_text("closing the installer failed", errno));
  }
  if (!written) {
    std::filesystem::remove_all(pattern, error);
    return unexpected(written.error());
  }
  return program;
}

Result<void> start_detached(const std::filesystem::path& program,
                            std::span<const std::string_view> arguments) {
  // Everything the child needs is prepared before fork: after it, in a process with other
  // threads, only async-signal-safe calls are allowed until exec.
  const std::string path = program.string();
  const std::string folder = program.parent_path().string();
  std::vector<std::string> texts{path};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  // The pipe closes on exec: reading end-of-file means the program started, an errno value
  // means it did not.
  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) {
    return fail(errno_text("no pipe for starting the installer", errno));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errno_text("the installer could not be started", error));
  }
  if (child == 0) {
    // A new session and a second fork: the installer is nobody's child here and outlives us.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int error = errno;
        report_start_failure(report[1], error);
      }
      ::_exit(0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(folder.c_str()) != 0) {
      const int error = errno;
      report_start_failure(report[1], error);
      ::_exit(127);
    }
    ::execv(path.c_str(), argv.data());
    const int error = errno;
    report_start_failure(report[1], error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    return fail(errno_text("the installer could not be started", error));
  }
  return {};
}

Result<std::vector<std::filesystem::path>> remove_leftover_installers(const InstallerFolders& folders) {
  namespace fs = std::filesystem;
  constexpr std::string_view kPrefix = "quenbrastile-update-";
  std::vector<fs::path> removed;
  for (const fs::path& base : {folders.temporary, folders.private_fallback}) {
    if (base.empty()) {
      continue;
    }
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
      const fs::path folder = it->path();
      const std::string name = folder.filename().string();
      if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) {
        continue;
      }
      // O_NOFOLLOW: a link under that name is somebody else's, and is not followed.
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      struct stat info {};
      const bool ours = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
      // Held while the folder goes, so an installer cannot start from it meanwhile.
      const bool idle = ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (idle) {
        std::error_code removal;
        fs::remove_all(folder, removal);
        if (!removal) {
          removed.push_back(folder);
        }
      }
      ::close(fd);
    }
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail("the installer folders in " + base.string() + " could not be read: " + error.message());
    }
  }
  return removed;
}

} // namespace qb::platform
