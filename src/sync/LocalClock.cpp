/*
 * Answers the local time from a replaceable function, or from the system clock while none is set.
 */
#include "sync/LocalClock.h"

#include <mutex>

namespace {
/// Guards g_provider.
std::mutex g_providerLock;
std::function<LocalDateTime()> g_provider;
}  // namespace

LocalDateTime CurrentLocalTime() {
    // Copied under the lock but called after its release, so a provider may itself call
    // SetLocalTimeProvider without deadlock.
    std::function<LocalDateTime()> provider;
    {
        std::lock_guard guard(g_providerLock);
        provider = g_provider;
    }
    return provider ? provider() : platform::SystemLocalTime();
}

void SetLocalTimeProvider(std::function<LocalDateTime()> provider) {
    std::lock_guard guard(g_providerLock);
    g_provider = std::move(provider);
}
