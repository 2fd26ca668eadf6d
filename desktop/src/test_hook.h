// Hooks for the end-to-end test of the program, inert unless their variables are set:
//
//   TOVO_TEST_REPORT=<file>  the pages of "main" and "notch" get a probe that appends lines
//                            "<window>: <what>" to the file: "loaded state" once the page
//                            has shown its first snapshot, "live <length>" when the streamed
//                            reply changes (its length in characters), "inline script
//                            blocked" (or "ran") for an inline script it tries, in the main page "storage <value>" of a
//                            local-storage key it then sets to "kept" (so a second start
//                            shows whether the page's store outlived the first), and
//                            "<command> <args>: <answer>" for a few invokes (refusals,
//                            failures, and a setting that makes the core announce a
//                            change), and "core <event>" for every `changed` event.
//                            For a test that plays the user, the main page answers
//                            {"type":"where",tag,selector,text?} with "<tag> at <x> <y>"
//                            (where the control is, to click it) and, after
//                            {"type":"watch",tag,text,type_in?}, reports "<tag> key <ms>" for
//                            the next Enter and "<tag> painted <ms>" for the frame that shows
//                            the message with that text and the stop button (wall clock, ms),
//                            and "<tag> typed" once the composer holds the text;
//                            with type_in the page types the text and the Enter itself.
//                            It also gets "took <method> <ms>" for every core call a page
//                            makes, the time the core itself took to answer it.
//   TOVO_TEST_EVENTS=<fifo>  every line written to the FIFO is handed to the event sink as
//                            an event of the core (its JSON text).
#pragma once

#include <chrono>
#include <string_view>

#include <webkit2/webkit2.h>

#include "core_link.h"

namespace tovo::desktop {

// Adds the probe to a page's content manager when TOVO_TEST_REPORT is set.
void add_test_probe(WebKitUserContentManager* manager, std::string_view label);

// Appends the time the core took to answer a page's call when TOVO_TEST_REPORT is set.
void report_call_time(std::string_view label, std::string_view method, std::chrono::steady_clock::duration took);

// Starts reading TOVO_TEST_EVENTS when it is set.
void start_test_events(EventSink sink);

}  // namespace tovo::desktop
