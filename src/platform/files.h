#pragma once

// Durable file operations: a file that matters is either replaced whole (temporary file, flush,
// atomic rename) or created new and flushed, never left half-written under its final name.
// Reads are bounded, so a damaged or hostile file cannot make the program read without limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace qb::platform {

// The step of a write that failed. Callers map it to their own sentences: the session and
// updater state files name the creation, the writing and the commit differently.
enum class FileStep : std::uint8_t {
  kCreate,      // The file could not be created (it exists, or the folder refuses it).
  kWrite,       // Writing the bytes failed.
  kFlush,       // Flushing the file to the disk failed.
  kClose,       // Closing the file reported a late write error.
  kRename,      // Moving the temporary file over the target failed.
  kFlushFolder, // The file is in place, but flushing its folder entry to the disk failed.
};

// A failed write: the step, and an internal reason naming it ("rename failed: ...").
// It converts to a plain Error where the step does not matter.
class FileError : public Error {
public:
  FileError(FileStep step, std::string reason) : Error(std::move(reason)), step_(step) {}
  [[nodiscard]] FileStep step() const noexcept { return step_; }

private:
  FileStep step_;
};

// The id of this process, which names temporary files so two running instances never write
// the same one.
std::uint64_t process_id();

// Replaces `target` with `content` through the caller-named temporary file `temp` (in the same
// folder as the target): create it exclusively with mode 0600, write everything, flush it, close
// it, rename it over the target, flush the folder. The target holds either its previous content
// or the new content, never a mix. After a failed creation nothing of ours is left (an existing
// file at `temp` is not touched); after a failed write, flush or close the temporary file stays
// for the caller's rule to deal with; after a failed rename it is removed.
Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::span<const std::byte> content);
Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view content);

// How create_new_file writes the file before it gets its name.
enum class NewFileMethod : std::uint8_t {
  // A file without a name (O_TMPFILE), or the hidden name where the file system cannot make one.
  kUnnamedWhenSupported,
  // Always the hidden name: a hidden temporary file beside the target, linked under the name
  // and then unlinked. Tests choose it so that path runs on file systems that have unnamed files.
  kHiddenName,
};

// Creates `path`, which must not exist, with mode 0600: writes everything into a file without
// a name (or a hidden temporary one) in the same folder, flushes it, then gives it the name
// without ever replacing an existing file, and flushes the folder. The name therefore only
// ever shows a complete file, even when the process is killed midway; after a failed folder
// flush the file is removed again, since nobody relied on it yet. A process killed while it
// writes through the hidden name can leave that hidden file behind, never a partial file under
// the name.
Result<void, FileError> create_new_file(const std::filesystem::path& path, std::span<const std::byte> content,
                                        NewFileMethod method = NewFileMethod::kUnnamedWhenSupported);
Result<void, FileError> create_new_file(const std::filesystem::path& path, std::string_view content,
                                        NewFileMethod method = NewFileMethod::kUnnamedWhenSupported);

// The hidden name under which create_new_file writes `path` when it cannot write a file without
// a name (always on Windows, where it is also marked hidden): "." + the file name + "." + the
// writing process's id + ".tmp", in the same folder.
std::filesystem::path new_file_temporary(const std::filesystem::path& path, std::uint64_t pid);

// What a file name made by new_file_temporary says: the name it was being written for and the
// id of the process that wrote it. None for every other name, so a caller that cleans up after
// a killed writer can never take someone else's file for one of these.
struct NewFileTemporary {
  std::string target_name;
  std::uint64_t pid = 0;
};
std::optional<NewFileTemporary> parse_new_file_temporary(std::string_view file_name);

// The whole content of a regular file of at most `max_bytes` bytes; nullopt when the file does
// not exist. A larger file is refused from its size before reading, and again if it grows while
// being read.
Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

// Removes a file; true if it existed. A missing file is not a failure.
Result<bool> remove_file(const std::filesystem::path& path);

// Creates a directory and its missing ancestors, each with mode 0700 (the folders hold the
// user's session and keys). An existing directory is fine.
Result<void> ensure_dir(const std::filesystem::path& path);

} // namespace qb::platform
