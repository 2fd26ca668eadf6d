// Entering a writing cage's namespaces: a user and mount namespace of its own (with a network
// of its own, or a spare's joined), in which each folder the cage may write is an overlay of
// the real folder and the command's private upper folder, and each hidden place an empty
// read-only folder or the null device. Used by the helper program (cage_helper.c) and by the
// command's own process between fork and exec (sandbox::Entry), so the steps make only plain
// system calls: no allocation, no locks, no stdio.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The exit of a process whose cage could not be set up: nothing of the command has run.
enum { TOVO_CAGE_SETUP_FAILED = 125 };

struct tovo_cage_overlay {
  const char* folder;
  const char* upper;
  const char* work;
};

struct tovo_cage_hide {
  const char* path;
  int folder;  // an empty folder over a folder; else the null device over a file
};

struct tovo_cage_entry {
  int new_net;                // a network namespace of its own, with its loopback up
  int join_user, join_net;    // or, when join_user >= 0, the spare's namespaces (closed here)
  const struct tovo_cage_overlay* overlays;
  int overlay_count;
  const struct tovo_cage_hide* hides;
  int hide_count;
};

// Writes "tovo-cage: песочница не настроилась: WHAT: <errno's text>" to standard error and
// exits with TOVO_CAGE_SETUP_FAILED.
__attribute__((noreturn)) void tovo_cage_fail(const char* what);

// Writes the id maps of the user namespace this process just made: its own ids, nothing else.
void tovo_cage_map_ids(uid_t uid, gid_t gid);

// Brings the loopback interface of this process's network namespace up.
void tovo_cage_loopback_up(void);

// Enters the namespaces and makes the mounts. The namespace's mounts are private: nothing of
// them reaches the system's, and bubblewrap's namespace inside gets them locked, so the
// command cannot take one away to reach the real folder. The working folder still names the
// real folder below an overlay: the caller enters it again by name. Ends the process with
// tovo_cage_fail on any failure.
void tovo_cage_enter(const struct tovo_cage_entry* entry);

#ifdef __cplusplus
}
#endif
