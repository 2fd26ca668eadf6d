// The notch window: a small window labelled "notch" that shows the page in notch mode.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include <nlohmann/json.hpp>

namespace tovo::desktop::notch {

// Builds the window without its page and, when the setting `notch` is on, holds the band
// the strip will rest in until the page has fitted it, with a window that shows nothing:
// called before the main window is first shown, so that the window manager places that window
// below the band. GTK thread; X11 only.
void hold();
// Builds the window, where hold() has not, and its page, the first time it is called; later
// calls do nothing. GTK thread. Throws tovo::Error.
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
// The chosen monitor's work area, in logical pixels, less the band the strip holds even
// where the window manager has not yet taken it in; none without a monitor. GTK thread.
std::optional<GdkRectangle> work_area();
void blur();

}  // namespace tovo::desktop::notch
