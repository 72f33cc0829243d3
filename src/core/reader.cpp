/*
 * Waits on the quit and frame channels together and turns each frame into events for the
 * front-end. A frame is unpacked, dropped unless its first byte is a known report letter, and then
 * told, with a blink added for the keep-alive answer.
 */
#include "core/reader.h"

#include "slip/slip.h"
#include "utils/log.h"

namespace kelp6 {

void handleFrame(ByteView frame, LinkEvents& events, Scheduler& blinker, const ReaderOptions& opt) {
    handleReport(unpack(frame), events, blinker, opt);
}

void handleReport(ByteView data, LinkEvents& events, Scheduler& blinker, const ReaderOptions& opt) {
    if (data.empty() || !isReportLetter(data[0])) return;
    if (opt.answered) opt.answered();
    events.report(data, opt.clock());
    if (data[0] == keepAliveLetter) {
        events.activity(true);
        // The callback holds a reference, so `events` must outlive the delay or the scheduler must
        // drop late callbacks, as Link's GuardedScheduler does.
        blinker.after(opt.blink, [&events] { events.activity(false); });
    }
}

void reader(Chan<Unit>& quit, Chan<Bytes>& fromDevCh, LinkEvents& events, Scheduler& blinker,
            const ReaderOptions& opt, std::stop_token st) {
    // Once the reader has ended, hand-overs to it are abandoned instead of waiting for ever.
    struct CloseOnExit {
        // Closing in a destructor covers every way out of the loop.
        Chan<Unit>& quit;
        Chan<Bytes>& frames;
        ~CloseOnExit() {
            frames.close();
            quit.close();
        }
    } closeOnExit{quit, fromDevCh};
    for (;;) {
        std::optional<Unit> stop;
        std::optional<Bytes> frame;
        const int which = select(quit, stop, fromDevCh, frame, st);
        if (which < 0) return;
        if (which == 0) {
            logDebug("reader quit");
            return;
        }
        handleFrame(*frame, events, blinker, opt);
    }
}

} // namespace kelp6
