// Portable helpers shared by every other folder: URL parsing, semantic versions, canonical
// Base64, the result and user-sentence types, and the one asynchronous runtime.
// Nothing here includes GTK or GLib, so it builds and tests on any platform.
#pragma once
