#pragma once
// Hot-plug events for serial ports: the front-end polls fd() for input and calls drain(), which
// says whether a serial port appeared or disappeared. The udev source listens to udev's own
// events (after udev has set up the device node and its permissions); where no udev runs (a
// container) no events come, and the front-end's slow retry and rescan button still work.
#include <memory>

struct udev;
struct udev_monitor;

namespace kelp6 {

class HotplugSource {
  public:
    virtual ~HotplugSource() = default;
    // A descriptor that becomes readable when events are pending; -1 when there is none.
    virtual int fd() const = 0;
    // Reads every pending event; true when a serial port was added or removed.
    virtual bool drain() = 0;
};

class UdevHotplug final : public HotplugSource {
  public:
    UdevHotplug();
    ~UdevHotplug() override;
    UdevHotplug(const UdevHotplug&) = delete;
    UdevHotplug& operator=(const UdevHotplug&) = delete;
    int fd() const override;
    bool drain() override;

  private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

} // namespace kelp6
