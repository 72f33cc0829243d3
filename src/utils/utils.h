#pragma once
// What any part may use: report rendering, the display time, the standard logger, the
// rendezvous channel, safe reads of small files, the state files' writer thread (the feeder's
// metrics and the health checks' reset reason), and times as the feeder and the verbs say them.
#include "utils/chan.h"
#include "utils/log.h"
#include "utils/render.h"
