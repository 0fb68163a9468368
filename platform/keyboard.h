// keyboard -- the interrupt key, polled between passes without waiting, and the
// signals that end or stop a run while the key is watched.
//
// At a terminal the key is watched only while the process is in the terminal's
// foreground process group; that is checked at every poll. In the foreground, standard
// input is put in non-canonical, no-echo mode; a process in the background never
// touches the terminal, so it is never stopped for doing so. SIGTSTP, SIGTTIN and
// SIGTTOU give the terminal its own mode back before the process stops; after SIGCONT
// the next poll in the foreground takes the key mode again. A terminal that is not the
// controlling terminal has no foreground group and is always read. SIGINT and SIGQUIT,
// and SIGHUP and SIGTERM in a run that cannot be saved, restore the terminal and end
// the process as their default action does. In a run that can be saved, SIGHUP and
// SIGTERM are only recorded (pending_stop_signal), for the run to save and end as the
// q key makes it do. A signal ignored when the watch starts stays ignored.
//
// A pipe or a file on standard input is read the same way, one byte a poll, until its
// end, in a run that can be saved; in one that cannot, it is not read at all. When the
// key mode is given back (at the end, a signal that ends the run, a stop), what was
// typed and not read is dropped, so that keys meant for this program never reach the
// next reader of the terminal. Descriptor 0 closed at start means there is no keyboard
// at all.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// Called once at start, before any file is opened: fills descriptors 0, 1 and 2 if
// they are closed, so that no file opened later takes their place. A filled 1 or 2
// refuses writes, so output to a closed standard output is still seen to fail.
// A closed descriptor 0 is remembered as "no keyboard".
void reserve_standard_descriptors();

// Starts watching the key and the signals; `suspendable` when the run has a suspend
// file, so that SIGHUP and SIGTERM are recorded instead of ending the process and a
// pipe or a file on standard input is read as keys. Called from the thread that polls.
void keyboard_open(bool suspendable);

// The next byte of input when one is waiting, else -1. Never waits. Once the input has
// ended (end of file, /dev/null, an error, a hung-up terminal) it is not asked again.
// At a terminal, -1 while the process is in the background.
[[nodiscard]] int keyboard_poll();

// The first SIGHUP or SIGTERM received since keyboard_open in a suspendable run, or 0.
[[nodiscard]] int pending_stop_signal();

// Ends the process by `sig` after a save asked for by it failed: stops watching,
// restores the terminal, puts back the signal's default action and raises it, so the
// process ends with the signal's usual status.
[[noreturn]] void end_by_signal(int sig);

// Stops watching, restores the terminal's mode and the signals' former actions.
void keyboard_close();

// Scoped keyboard_open / keyboard_close.
struct keyboard_session {
    explicit keyboard_session(bool suspendable) { keyboard_open(suspendable); }
    ~keyboard_session() { keyboard_close(); }
    keyboard_session(const keyboard_session&) = delete;
    keyboard_session& operator=(const keyboard_session&) = delete;
};

// For the parts of a run that have no use for the key: a thread of its own opens a
// session that cannot be saved and reads away whatever is typed, so that at a
// foreground terminal no key is echoed into the bar or left for the shell, and the
// mode follows stops and continuations as in a run that watches the key. Where no
// thread is to be had, the session is opened on the calling thread: the mode is taken
// and given back at the end, but after a stop it stays the terminal's own.
class ignored_keys {
public:
    ignored_keys();
    ~ignored_keys();
    ignored_keys(const ignored_keys&) = delete;
    ignored_keys& operator=(const ignored_keys&) = delete;

private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    bool opened_ = false;
    bool done_ = false;
};
