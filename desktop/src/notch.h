// The notch window: a small window labelled "notch" that shows the page in notch mode.
#pragma once

#include <nlohmann/json.hpp>

namespace tovo::desktop::notch {

// Builds the window and its page, the first time it is called; later calls do nothing.
// GTK thread. Throws tovo::Error.
void create();
// Shows, hides or moves the window after the settings `notch` or `notch_monitor` changed.
// Safe from any thread.
void apply();
// The page asks for a size of its content, gives up the focus, or asks for the cut-out size
// ({width, height}); GTK thread. The window is first shown at the first size the page asks
// for; a size no taller than the cut-out is the strip at rest, whose band the window keeps
// other windows out of where no top panel holds one.
void fit(double width, double height);
nlohmann::json cut();
void blur();

}  // namespace tovo::desktop::notch
