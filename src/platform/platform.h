#pragma once

// Small interfaces to what the operating system provides (known folders, durable file writes,
// data protection, the default browser), each implemented per platform in *_linux.cpp and later
// *_win32.cpp files chosen by the build. Code outside this folder includes only these headers.
