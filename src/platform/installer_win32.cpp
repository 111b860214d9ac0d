#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <windows.h>
// The headers below need windows.h before them.
#include <objbase.h>
#include <shellapi.h>

#include "platform/installer.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

// One argument as the program's command-line parser (CommandLineToArgvW's rules) reads it back:
// quoted when it holds a blank or a quote or is empty, with backslashes doubled before a quote.
std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// A new folder of our own under `base`, with an unpredictable name so that nobody can prepare
// one in its place; creating it fails when the name exists, so it is always new.
Result<std::filesystem::path> make_new_folder(const std::filesystem::path& base) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t value = (std::uint64_t{random()} << 32U) | random();
    std::array<char, 17> hex{};
    for (std::size_t i = 0; i < 16; ++i) {
      hex[i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xFU];
    }
    const auto folder = base / ("quenbrastile-update-" + std::string(hex.data(), 16));
    if (CreateDirectoryW(folder.c_str(), nullptr) != FALSE) {
      return folder;
    }
    if (const DWORD error = GetLastError(); error != ERROR_ALREADY_EXISTS) {
      return fail(win32::error_text("the installer folder could not be created", error));
    }
  }
  return fail("the installer folder could not be created: every name was taken");
}

} // namespace

Result<bool> allows_execution(const std::filesystem::path& path) {
  // Windows has no mount option that forbids running programs from a folder; a policy that
  // does (AppLocker, for instance) shows only when the start is refused.
  if (path.empty()) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(
        win32::error_text("the folder " + win32::narrow(path.wstring()) + " cannot be read", GetLastError()));
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::filesystem::path> write_installer(std::string_view file_name,
                                              std::span<const std::string_view> parts,
                                              const InstallerFolders& folders) {
  // The temporary folder, or the program's private folder when there is none.
  std::filesystem::path base = folders.temporary;
  if (auto usable = allows_execution(base); !usable || !*usable) {
    if (folders.private_fallback.empty()) {
      return fail("there is no temporary folder to write the installer to");
    }
    std::error_code error;
    std::filesystem::create_directories(folders.private_fallback, error);
    if (error) {
      return fail("the private installer folder could not be created: " + error.message());
    }
    base = folders.private_fallback;
  }
  QB_TRY(const auto folder, make_new_folder(base));
  const std::filesystem::path program = folder / installer_file_name(file_name);

  // Nobody else may open the file while it is written; it is flushed before it is started.
  const HANDLE file =
      CreateFileW(program.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::error_code ignored;
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::filesystem::remove_all(folder, ignored);
    return fail(win32::error_text("the installer file could not be created", error));
  }
  Result<void> written;
  for (std::string_view part : parts) {
    while (written && !part.empty()) {
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(part.size(), 1U << 30U));
      DWORD done = 0;
      if (WriteFile(file, part.data(), piece, &done, nullptr) == FALSE || done == 0) {
        written = fail(win32::error_text("writing the installer failed", GetLastError()));
        break;
      }
      part.remove_prefix(done);
    }
  }
  if (written && FlushFileBuffers(file) == FALSE) {
    written = fail(win32::error_text("the installer could not be flushed", GetLastError()));
  }
  if (CloseHandle(file) == FALSE && written) {
    written = fail(win32::error_text("closing the installer failed", GetLastError()));
  }
  if (!written) {
    std::filesystem::remove_all(folder, ignored);
    return unexpected(written.error());
  }
  return program;
}

Result<void> start_detached(const std::filesystem::path& program,
                            std::span<const std::string_view> arguments) {
  std::wstring parameters;
  for (const auto argument : arguments) {
    if (!parameters.empty()) {
      parameters += L' ';
    }
    parameters += quote_argument(win32::widen(argument));
  }
  const std::wstring folder = program.parent_path().wstring();
  // The shell starts the program as a process of its own, not a child this one waits for, in a
  // shown window with its folder as the working folder. It may use COM to do so.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto* result =
      ShellExecuteW(nullptr, L"open", program.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
                    folder.c_str(), SW_SHOWNORMAL);
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  // ShellExecuteW answers a value above 32 when the program started.
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    return fail(win32::error_text("the installer could not be started", error));
  }
  return {};
}

Result<std::vector<std::filesystem::path>> remove_leftover_installers(const InstallerFolders& folders) {
  // Only folders of the name make_new_folder gives, and only real folders (no links or
  // junctions, which could lead elsewhere). A folder an installer still runs from cannot be
  // removed while the program file is in use, so it stays until a later start.
  constexpr std::string_view kPrefix = "quenbrastile-update-";
  const auto is_ours = [kPrefix](const std::string& name) {
    return name.size() == kPrefix.size() + 16 && name.starts_with(kPrefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::vector<std::filesystem::path> removed;
  for (const auto& base : {folders.temporary, folders.private_fallback}) {
    std::error_code error;
    if (base.empty() || !std::filesystem::is_directory(base, error)) {
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
      const DWORD attributes = GetFileAttributesW(entry.path().c_str());
      if (!is_ours(win32::narrow(entry.path().filename().wstring())) ||
          attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        continue;
      }
      std::error_code failed;
      std::filesystem::remove_all(entry.path(), failed);
      if (!failed) {
        removed.push_back(entry.path());
      }
    }
  }
  return removed;
}

} // namespace qb::platform
