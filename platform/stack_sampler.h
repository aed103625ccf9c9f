// Samples another thread's host call stack: the sampling thread sends the
// target a signal, the target's handler walks its own stack with libunwind
// from the interrupted context (no allocation, no symbol lookup) and hands
// the return addresses back. The target thread is held only for the walk.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include "runtime/types.h"

namespace quarl::platform {

// Walks the stack from context: the return addresses, innermost first, at
// most max_frames. signal_frame: context is a signal handler's (its pc is
// the interrupted instruction, not a return address). Signal-safe.
unsigned walk_stack(ucontext_t* context, bool signal_frame, u64* frames, unsigned max_frames);

class StackSampler {
public:
    static constexpr unsigned kMaxFrames = 64;
    // How long a sample waits for the target's answer.
    static constexpr u64 kAnswerTimeoutNs = 50000000;

    // The signal used; real-time, so it is queued and is not the one
    // setitimer-based profilers use.
    static int signal_number();

    // Makes the calling thread the target. One sampler may be attached in
    // the process at a time; false when another is, or the handler cannot
    // be installed.
    bool attach_current_thread();
    // Stops answering; pending requests are cancelled. The destructor calls it.
    void detach();
    ~StackSampler();

    // From any other thread: the target's frames, innermost (the
    // interrupted instruction) first. Returns the number of frames, 0 when
    // the sample failed (no answer in time, the signal could not be sent,
    // nothing could be walked).
    unsigned sample(u64* frames, unsigned max_frames = kMaxFrames);

private:
    pid_t tid_ = 0;
    bool attached_ = false;
    bool wedged_ = false;  // a claimed walk never finished: stop sampling
    u64 sequence_ = 0;
};

}  // namespace quarl::platform
