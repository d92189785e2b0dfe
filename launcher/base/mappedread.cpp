#include "launcher/base/mappedread.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace {

// The range a thread is reading, and where to go when it faults on it.
struct Guard
{
    const char* from = nullptr;
    std::size_t size = 0;
    sigjmp_buf back;
    Guard* outer = nullptr; // a guard of the same thread around this one
};

thread_local Guard* t_guard = nullptr;
struct sigaction g_before = {};

void onBusError(int signal, siginfo_t* info, void* context)
{
    const char* at = static_cast<const char*>(info->si_addr);
    for (Guard* guard = t_guard; guard; guard = guard->outer) {
        if (at >= guard->from && at < guard->from + guard->size) {
            t_guard = guard->outer;
            siglongjmp(guard->back, 1);
        }
    }
    // Not a read of ours: as it would have gone without us.
    if ((g_before.sa_flags & SA_SIGINFO) && g_before.sa_sigaction) {
        g_before.sa_sigaction(signal, info, context);
        return;
    }
    if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
        g_before.sa_handler(signal);
        return;
    }
    // The default action once the faulting access is made again on return.
    ::signal(SIGBUS, SIG_DFL);
}

void install()
{
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_before);
}

} // namespace

bool readMapped(const void* data, std::size_t size, void (*read)(void* context), void* context)
{
    static std::once_flag installed;
    std::call_once(installed, install);
    Guard guard;
    guard.from = static_cast<const char*>(data);
    guard.size = size;
    guard.outer = t_guard;
    // A fault comes back here with 1, the guard already taken off.
    if (sigsetjmp(guard.back, 1) != 0)
        return false;
    t_guard = &guard;
    read(context);
    t_guard = guard.outer;
    return true;
}
