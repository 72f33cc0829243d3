// The feeder's D-Bus contract: the interface's XML in the repository, the tables the feeder and
// its clients are built from, and what a running feeder introspects say the same, member for
// member: names, kinds, types and whether a property tells its changes.
#include "bus/feeder1.h"
#include "sim.h"
#include "slip/messages.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

using namespace kelp6;
using namespace kelp6::bus;

namespace {

// One member as a line: "property Port s", "property LastKeepAliveAnswer t quiet",
// "signal Report ayx", "method Temperature  -> ayx" (in, then out).
std::vector<std::string> members(const std::string& xml, const std::string& interface) {
    const std::size_t start = xml.find("<interface name=\"" + interface + "\"");
    if (start == std::string::npos) return {};
    const std::size_t end = xml.find("</interface>", start);
    const std::string body = xml.substr(start, end - start);
    static const std::regex member(
        R"re(<(property|signal|method)\s+name="([^"]+)"([^>]*?)(/?)>)re");
    static const std::regex type(R"re(type="([^"]*)")re");
    static const std::regex arg(R"re(<arg\b([^>]*)>)re");
    std::vector<std::string> out;
    for (auto m = std::sregex_iterator(body.begin(), body.end(), member);
         m != std::sregex_iterator(); ++m) {
        const std::string kind = (*m)[1], name = (*m)[2], attributes = (*m)[3];
        std::string inner;
        if ((*m)[4] != "/") {
            const std::size_t from = m->position() + m->length();
            inner = body.substr(from, body.find("</" + kind + ">", from) - from);
        }
        std::string line = kind + " " + name;
        if (kind == "property") {
            std::smatch t;
            std::regex_search(attributes, t, type);
            line += " " + t[1].str();
            if (inner.find("EmitsChangedSignal\" value=\"false\"") != std::string::npos)
                line += " quiet";
        } else {
            std::string in, outArgs;
            for (auto a = std::sregex_iterator(inner.begin(), inner.end(), arg);
                 a != std::sregex_iterator(); ++a) {
                const std::string at = (*a)[1];
                std::smatch t;
                std::regex_search(at, t, type);
                (at.find("direction=\"in\"") != std::string::npos ? in : outArgs) += t[1].str();
            }
            line += kind == "signal" ? " " + outArgs : " " + in + " -> " + outArgs;
        }
        out.push_back(line);
    }
    return out;
}

std::string contractFile() {
    std::ifstream in(KELP6_FEEDER_XML);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The members as the tables in bus/feeder1.h and slip/messages.h make them.
std::vector<std::string> fromTables() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < feederProperties.size(); ++i)
        out.push_back(std::string("property ") + feederProperties[i].name + " " +
                      feederProperties[i].signature +
                      (static_cast<Property>(i) == Property::lastKeepAliveAnswer ? " quiet" : ""));
    for (const Member& s : feederSignals)
        out.push_back(std::string("signal ") + s.name + " " + s.signature);
    for (const Command& c : commands)
        out.push_back(std::string("method ") + c.method + "  -> " + feederMethodReturns);
    return out;
}

} // namespace

TEST(FeederContract, TheTablesAreTheInterfaceXml) {
    const std::vector<std::string> xml = members(contractFile(), feederInterface);
    ASSERT_FALSE(xml.empty()) << KELP6_FEEDER_XML;
    EXPECT_EQ(xml, fromTables());
}

TEST(FeederContract, ARunningFeederIntrospectsAsTheXml) {
    test::PrivateBus bus;
    if (!bus.ok()) {
        if (std::getenv("CI")) FAIL() << "dbus-daemon could not start";
        GTEST_SKIP() << "dbus-daemon could not start";
    }
    test::TempDir dir;
    sim::SimDevice dev{dir.file("ttyKELP")};
    test::Process feeder(
        KELP6CTL_PROGRAM,
        {"run", "--port", dev.name(), "--state-dir", dir.file("state"), "--bus-retry-ms", "100"},
        dir.path);
    sd_bus* client = nullptr;
    ASSERT_GE(sd_bus_open_system(&client), 0);
    std::string introspected;
    ASSERT_TRUE(eventually([&] {
        sd_bus_message* reply = nullptr;
        const char* text = nullptr;
        const int r = sd_bus_call_method(client, feederBaseName, feederObjectPath,
                                         "org.freedesktop.DBus.Introspectable", "Introspect",
                                         nullptr, &reply, "");
        if (r >= 0 && sd_bus_message_read(reply, "s", &text) >= 0) introspected = text;
        sd_bus_message_unref(reply);
        return !introspected.empty();
    })) << feeder.stderrText();
    sd_bus_flush_close_unref(client);
    EXPECT_EQ(members(introspected, feederInterface), members(contractFile(), feederInterface))
        << introspected;
}
