#pragma once
// A stand-in for polkit's authority on a test's own bus (support/private_bus.h), as the feeder
// asks it: CheckAuthorization for a bus name's action, answered as the test says.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <utility>
#include <vector>

namespace kelp6::test {

// polkit's authority as the feeder asks it, with the answers the test sets: each action allowed
// or not (not, unless set). With hold(), answers wait until release(), as a user typing a
// password would make them wait.
class StandInAuthority {
  public:
    struct Asked {
        std::string action, subject;
        std::uint32_t flags;
    };

    StandInAuthority() {
        if (sd_bus_open_system(&bus_) < 0) return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.PolicyKit1", 0) < 0)
            return;
        ok_ = true;
        thread_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                if (!hold_ && !holdButRoot_) answerHeld();
                // A bus that went answers at once: wait all the same.
                if (sd_bus_wait(bus_, 20'000) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~StandInAuthority() {
        thread_ = {};
        for (auto& held : held_)
            sd_bus_message_unref(held.first);
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    void allow(const std::string& action, bool yes = true) {
        std::lock_guard lock(m_);
        allowed_[action] = yes;
    }
    void hold() { hold_ = true; }
    // Root's questions are answered at once, every other user's wait until release(): an
    // authentication agent of theirs that never answers.
    void holdAllButRoot() { holdButRoot_ = true; }
    void release() {
        hold_ = false;
        holdButRoot_ = false;
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(m_);
        return asked_;
    }

  private:
    static int check(sd_bus_message* m, void* self, sd_bus_error*) {
        auto& a = *static_cast<StandInAuthority*>(self);
        const char *kind = nullptr, *key = nullptr, *name = nullptr, *action = nullptr;
        (void)kind;
        std::uint32_t flags = 0;
        int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
        if (r >= 0) r = sd_bus_message_read(m, "s", &kind);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0) r = sd_bus_message_read(m, "v", "s", &name);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_read(m, "s", &action);
        if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
        if (r >= 0) r = sd_bus_message_read(m, "u", &flags);
        if (r < 0) return r;
        {
            std::lock_guard lock(a.m_);
            a.asked_.push_back({action, name ? name : "", flags});
        }
        if (a.hold_ || (a.holdButRoot_ && !a.isRoot(name))) {
            a.held_.push_back({sd_bus_message_ref(m), action});
            return 1;
        }
        return a.reply(m, action);
    }
    bool isRoot(const char* name) {
        sd_bus_creds* c = nullptr;
        uid_t uid = 1;
        if (name && sd_bus_get_name_creds(bus_, name, SD_BUS_CREDS_EUID, &c) >= 0)
            sd_bus_creds_get_euid(c, &uid);
        sd_bus_creds_unref(c);
        return uid == 0;
    }
    int reply(sd_bus_message* m, const std::string& action) {
        bool yes = false;
        {
            std::lock_guard lock(m_);
            const auto it = allowed_.find(action);
            yes = it != allowed_.end() && it->second;
        }
        return sd_bus_reply_method_return(m, "(bba{ss})", int(yes), 0, 0);
    }
    void answerHeld() {
        for (auto& [m, action] : held_) {
            reply(m, action);
            sd_bus_message_unref(m);
        }
        held_.clear();
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> hold_{false};
    std::atomic<bool> holdButRoot_{false};
    std::vector<std::pair<sd_bus_message*, std::string>> held_; // the thread's own
    mutable std::mutex m_;
    std::map<std::string, bool> allowed_;
    std::vector<Asked> asked_;
    std::jthread thread_;
};

} // namespace kelp6::test
