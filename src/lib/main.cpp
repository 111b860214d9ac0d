#include <cstdio>

#include <qb/settings.h>

// The desktop shell is assembled here once it exists; until then the executable only
// reports what it is, so the build and the demo script have a real target to run.
int main() {
  std::fprintf(stderr, "Quenbrastile %.*s: the desktop shell is not part of this build yet.\n",
               static_cast<int>(qb::settings::kVersion.size()), qb::settings::kVersion.data());
  return 0;
}
