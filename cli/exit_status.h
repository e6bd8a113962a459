// The exit codes of zentrova-cli.
#pragma once

namespace zentrova {

enum TExitStatus : int {
    ExitSuccess = 0,
    ExitFailure = 1,       // the pass failed; the error display's text is on stderr
    ExitUsage = 2,         // the command line could not be understood
    ExitInterrupted = 130, // stopped by SIGINT, as shells report it
    ExitTerminated = 143   // stopped by SIGTERM (a scheduler's stop), as shells report it
};

} // namespace zentrova
