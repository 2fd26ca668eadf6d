// The desktop event sink: every event of the core reaches the pages of "main" and "notch"
// as the shell event `core`, and `attention` also raises a system notification unless
// notifications are off or the user is looking at the main window.
#pragma once

#include <optional>
#include <string>

#include "core_link.h"

namespace tovo::desktop {

// The sink given to the core. Called on whatever thread emitted the event; it reads the
// `notify` setting there and hands the rest to the GTK thread in one idle hop, never
// waiting for it.
void forward_event(const CoreEvent& event);

// Whether an attention event raises a notification: not when the setting `notify` reads
// exactly "0" (a missing or unreadable setting counts as on), not when the main window has
// the focus.
bool should_notify(const std::optional<std::string>& setting, bool focused);

// Shows a system notification; the body is escaped, since notification servers read it as
// markup. A failure to show it is ignored. GTK thread.
void notify(const std::string& title, const std::string& body);

}  // namespace tovo::desktop
