#pragma once
// Report rendering, the display time, the standard logger and the rendezvous channel.
#include "utils/chan.h"
#include "utils/log.h"
#include "utils/render.h"
