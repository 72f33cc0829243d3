// kelp6-monitor: the desktop monitor and control panel for the KELP-6 USB watchdog.
#include "qt/main_window.h"

int main(int argc, char** argv) {
    return kelp6::runMonitor(argc, argv);
}
