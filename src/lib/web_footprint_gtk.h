#pragma once

// The web engine's settings that decide how much memory the program's web processes take: the
// context's cache model and memory-pressure limits, and each view's hardware-acceleration
// policy, chosen once per process from the machine's OpenGL renderer.

#include <webkit2/webkit2.h>

namespace qb::footprint {

// The one web context of the program, over `manager`, with the cache model and the
// memory-pressure limits set. Also sets the network process's limits, which WebKit reads when
// it starts that process, so this runs before the first web view exists. Null on failure.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager);

// Sets the view settings' hardware-acceleration policy for this machine.
void apply_view_settings(WebKitSettings* settings);

} // namespace qb::footprint
