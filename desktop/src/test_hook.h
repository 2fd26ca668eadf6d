// Hooks for the end-to-end test of the program, inert unless their variables are set:
//
//   TOVO_TEST_REPORT=<file>  the pages of "main" and "notch" get a probe that appends lines
//                            "<window>: <what>" to the file: "loaded state" once the page
//                            has shown its first snapshot, "live <text>" when the streamed
//                            reply changes, "inline script blocked" (or "ran") for an inline
//                            script it tries, in the main page "storage <value>" of a
//                            local-storage key it then sets to "kept" (so a second start
//                            shows whether the page's store outlived the first), and
//                            "<command> <args>: <answer>" for a few invokes (refusals,
//                            failures, and a setting that makes the core announce a
//                            change), and "core <event>" for every `changed` event.
//   TOVO_TEST_EVENTS=<fifo>  every line written to the FIFO is handed to the event sink as
//                            an event of the core (its JSON text).
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "core_link.h"

namespace tovo::desktop {

// Adds the probe to a page's content manager when TOVO_TEST_REPORT is set.
void add_test_probe(WebKitUserContentManager* manager, std::string_view label);

// Starts reading TOVO_TEST_EVENTS when it is set.
void start_test_events(EventSink sink);

}  // namespace tovo::desktop
