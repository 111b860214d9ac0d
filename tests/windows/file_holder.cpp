// Holds a file open the way a virus scanner or Explorer's preview may: for reading, sharing
// reading only, so that nobody can rename, replace or delete it while the handle is open.
//
//   qb_file_holder.exe <file> <ready file> <release file>
//
// Opens <file>, creates <ready file> once the handle is held, and keeps it until <release
// file> exists (at most two minutes). Exit status 0, or 2 when <file> could not be opened.

// <shellapi.h> needs the declarations of <windows.h> before it, an order the include sorting
// would undo.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace {

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) {
    return 1;
  }
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    return 2;
  }
  HANDLE ready =
      CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) {
    CloseHandle(ready);
  }
  for (int waited = 0; waited < 1200 && !exists(argv[3]); ++waited) {
    Sleep(100);
  }
  CloseHandle(held);
  LocalFree(static_cast<HLOCAL>(argv));
  return 0;
}
