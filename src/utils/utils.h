#pragma once
// Report rendering, the display time, the standard logger, the rendezvous channel, safe reads of
// small files and the state files' writer thread.
#include "utils/chan.h"
#include "utils/log.h"
#include "utils/render.h"
