/*
 * Sorts the link's events on the thread that tells them: a keep-alive answer becomes atomic
 * figures, other events are queued for the loop, and the forward target, when set, hears of each
 * event before it is queued.
 */
#include "service_events.h"

#include "slip/messages.h"

#include <utility>

namespace kelp6::service {

ServiceEvents::ServiceEvents(bool wakeOnFirstAnswer) : wakeOnFirstAnswer_(wakeOnFirstAnswer) {}

// Waits for a forward in progress, so once this returns the previous target is no longer being
// called.
void ServiceEvents::forwardTo(LinkEventValues* forward) {
    std::lock_guard lock(forwardM_);
    forward_ = forward;
}

void ServiceEvents::told(Event e) {
    bool wakeLoop = true;
    if (e.kind == Event::connected) {
        connectedAt_.store(std::chrono::steady_clock::now());
        answeredThisSession_.store(false);
    } else if (e.kind == Event::report && e.payload[0] == keepAliveLetter) {
        // The one record of it: the metrics and the bus read it from here.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        lastAnswerUs_.store(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        answers_.fetch_add(1);
        // exchange() returns the old value, so only the first answer after a connected event finds
        // false.
        const bool first = !answeredThisSession_.exchange(true);
        wakeLoop = first && wakeOnFirstAnswer_;
    }
    std::lock_guard lock(forwardM_);
    if (forward_) forward_->told(e);
    // Queued last because this moves the event away; the forward above was given a copy.
    if (wakeLoop) events_.push(std::move(e));
}

} // namespace kelp6::service
