#include "core/reader.h"

#include "slip/slip.h"
#include "utils/log.h"

namespace kelp6 {

void handleFrame(ByteView frame, View& view, Scheduler& blinker, const ReaderOptions& opt) {
    handleReport(unpack(frame), view, blinker, opt);
}

void handleReport(ByteView data, View& view, Scheduler& blinker, const ReaderOptions& opt) {
    if (data.empty() || !isReportLetter(data[0])) return;
    if (opt.answered) opt.answered();
    view.reportReceived(data);
    const ByteView rest = data.subspan(1);
    switch (data[0]) {
    case 'E':
        view.setGridText(showStr("Reinit", opt.clock()));
        break;
    case 'L':
        view.setGridText(showLog(rest));
        break;
    case 'P':
        view.setGridText(showStr("Power test", opt.clock()));
        break;
    case 'R':
        view.setGridText(showStr("Reset test", opt.clock()));
        break;
    case 'S':
        view.setGridText(showStr("Stop", opt.clock()));
        break;
    case 'T':
        if (auto text = showTemp(rest, opt.clock())) view.setGridText(*text);
        break;
    case 'U':
        view.setActivity(true);
        blinker.after(opt.blink, [&view] { view.setActivity(false); });
        break;
    default:
        break;
    }
}

void reader(Chan<Unit>& quit, Chan<Bytes>& fromDevCh, View& view, Scheduler& blinker,
            const ReaderOptions& opt, std::stop_token st) {
    // Once the reader has ended, hand-overs to it are abandoned instead of waiting for ever.
    struct CloseOnExit {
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
        handleFrame(*frame, view, blinker, opt);
    }
}

} // namespace kelp6
