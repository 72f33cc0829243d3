#pragma once
// The report reader: takes frames from the decoder, unpacks them and tells the reports.
#include "core/link_events.h"
#include "utils/chan.h"
#include "utils/render.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <stop_token>

namespace kelp6 {

using WallClock = std::function<std::time_t()>;

struct ReaderOptions {
    // How long the front-end shows the keep-alive answer's blink (the window sets its own):
    // activity(false) follows activity(true) after that long.
    std::chrono::milliseconds blink{0};
    WallClock clock = [] { return std::time(nullptr); };
    // Called for every valid report, before it is shown: the device decodes our frames.
    std::function<void()> answered;
};

// Acts on one frame: tells every report of a known letter with the time it arrived, and blinks
// the activity on 'U'; ignores anything else (bad packets arrive as the payload 00).
void handleFrame(ByteView frame, LinkEvents& events, Scheduler& blinker, const ReaderOptions& opt);
// The same for a payload already unpacked (its letter first).
void handleReport(ByteView data, LinkEvents& events, Scheduler& blinker, const ReaderOptions& opt);

// Runs until a stop signal arrives on `quit`, then logs "reader quit" (debug), closes `fromDevCh`
// (so a frame still being handed over is dropped) and returns.
void reader(Chan<Unit>& quit, Chan<Bytes>& fromDevCh, LinkEvents& events, Scheduler& blinker,
            const ReaderOptions& opt = {}, std::stop_token st = {});

} // namespace kelp6
