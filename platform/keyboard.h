// keyboard -- the interrupt key, polled between passes without waiting.
//
// At a terminal, standard input is put in non-canonical, no-echo mode while the key is
// watched, and its own mode is restored when watching ends, and before the process
// dies of SIGINT, SIGTERM, SIGHUP or SIGQUIT (the console's interrupt still ends the
// process). A pipe or a file on standard input is read the same way, one byte a poll,
// until its end. Descriptor 0 closed at start means there is no keyboard at all.
#pragma once

// Called once at start, before any file is opened: fills descriptors 0, 1 and 2 if
// they are closed, so that no file opened later takes their place. A filled 1 or 2
// refuses writes, so output to a closed standard output is still seen to fail.
// A closed descriptor 0 is remembered as "no keyboard".
void reserve_standard_descriptors();

// Starts watching the key.
void keyboard_open();

// The next byte of input when one is waiting, else -1. Never waits. Once the input has
// ended (end of file, /dev/null, an error) it is not asked again.
[[nodiscard]] int keyboard_poll();

// Stops watching and restores the terminal's mode.
void keyboard_close();

// Scoped keyboard_open / keyboard_close.
struct keyboard_session {
    keyboard_session() { keyboard_open(); }
    ~keyboard_session() { keyboard_close(); }
    keyboard_session(const keyboard_session&) = delete;
    keyboard_session& operator=(const keyboard_session&) = delete;
};
