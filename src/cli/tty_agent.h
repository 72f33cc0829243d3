#pragma once
// A text authentication agent for a verb run on a terminal, as systemctl starts one: pkttyagent
// for the user's login session (an SSH login, a console), so that polkit can ask the user on the
// terminal for an administrator's password before the feeder carries out a command that changes
// the guard. Without it, polkit has no one to ask but an agent of a desktop session. (One
// started with `--process` for the verb was not asked about its bus calls in the test bed's
// polkit 122, and polkit registers none for a bus name.)
#include <chrono>
#include <sys/types.h>

namespace kelp6::cli {

// Whether a verb should start one: its standard input is a terminal, where a user can answer,
// and it does not run as root, whom polkit always lets.
bool wantsTtyAgent();

class TtyAgent {
  public:
    // Starts pkttyagent for this process's session (`--notify-fd N --fallback`: an agent of the
    // user's desktop, when there is one, is asked first) and waits, at most `bound`, for it to
    // close N, which it does once polkit has it. When it could not start or did not register (no
    // session), it is ended and that is said once on standard error; running() is then false and
    // the verb goes on without it.
    explicit TtyAgent(std::chrono::milliseconds bound);
    // Ends the agent (SIGTERM, after which it puts the terminal back as it found it) and reaps it.
    ~TtyAgent();
    TtyAgent(const TtyAgent&) = delete;
    TtyAgent& operator=(const TtyAgent&) = delete;

    bool running() const { return pid_ > 0; }

  private:
    void end();

    pid_t pid_ = -1;
};

} // namespace kelp6::cli
