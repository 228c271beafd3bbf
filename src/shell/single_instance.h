#pragma once

// One running instance per user.
//
// The guard lives in a private folder of the account ($XDG_RUNTIME_DIR/<identifier>,
// created 0700). A runtime folder that is not the account's own (another account's, or
// one that other accounts may write in, as /tmp; run as root, a missing one too, which
// root does not make) is none: the folder is then made in the cache folder, with the
// account's number in its name when that folder is open to other accounts too. An instance folder that is a link, another account's or open to others
// is refused, naming it and its owner. The file `instance.lock` (an exclusive `flock`)
// marks the running instance, which listens on the socket `instance.sock` there. A
// later launch finds the lock taken, sends its arguments and working folder over the
// socket and ends with exit code 0 once the instance has acted on them and answered. A
// launch that gets no answer (the instance is ending: it stops listening and lets every
// launch it took go unanswered as its end begins) tries the lock again and runs itself
// once it gets it. A launch waits for the instance only so long (`LaunchPatience`): each
// step of a hand-over (connecting, sending, reading the answer) has its own limit, and
// the whole wait one more, after which the launch says so and ends with code 0; an end
// signal ends it at once. A try it gave up on may stay in the listen queue of an
// instance that takes no one (stopped, or its main loop hangs): the instance acts only
// on a launch still there to be answered. Each side checks that the other end of the socket runs as the same
// user (SO_PEERCRED) and ignores anything else. Both sides hold the folder open once it
// has been checked and reach the lock and the socket through it: the socket by a short
// name through that descriptor, so the folder may lie at any depth (a socket address
// holds at most 107 bytes).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/app.h"

namespace kestrune::shell {

// What a later launch sends: its arguments and working folder.
struct LaterLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// One later launch's message line, or nothing when the line is not that message.
std::optional<LaterLaunch> read_launch(const std::string& line);

using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string working_dir)>;

// How long a later launch waits for the running instance: in all (longer than an
// instance's exit steps may take: a usage request in progress holds them up to its 60 s
// time-out), and at most at each step of one hand-over.
struct LaunchPatience {
  std::chrono::milliseconds whole = std::chrono::seconds(90);
  std::chrono::milliseconds each_step = std::chrono::seconds(5);
};

// The plugin "single-instance": its set-up step takes the guard (then `on_second` runs
// on the main thread for every later launch, which is answered after it) or hands this
// launch over to the running instance and asks the build to end the process with code 0.
Plugin single_instance_plugin(std::string identifier, std::vector<std::string> args, SecondInstanceCallback on_second,
                              LaunchPatience patience = {});

// The guard folder for an identifier, created when missing; fails when it is unsafe.
Result<std::string> instance_folder(const std::string& identifier);

}  // namespace kestrune::shell
