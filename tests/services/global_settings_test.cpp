// The global service settings as the manager takes them from the unbound
// global settings: each key's kind and default, and the order in which the
// proxy's options and the trunks' part follow.
#include <gtest/gtest.h>

#include "core/global_flags.h"
#include "proxy/repro_api.h"
#include "services/dvo_record.h"
#include "services_fixture.h"
#include "support/json_text.h"

namespace {

class GlobalSettings : public testing::Test, public ServicesFixture {
protected:
    void apply(const char* settings) { dispatch(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS, json_of(settings))); }
};

TEST_F(GlobalSettings, EachKeyWithItsKindAndDefault)
{
    EXPECT_EQ(confLimit, 3u);
    EXPECT_EQ(dvoKeys, "01234");
    EXPECT_EQ(serviceCodes["dvoMyNumber"], "");   // a key never set has the empty code
    struct {
        const char* settings;
        unsigned limit;
        uint32_t flags;
        const char* tz;
    } cases[] = {
        {R"({"confLimit":"10","flags":"5","tz":"MSK-3"})", 10, 5, "MSK-3"},
        {R"({"confLimit":"1"})", 3, 5, "MSK-3"},                // below 3 is 3; absent keys stay
        {R"({"confLimit":"ten","flags":5})", 3, 0, "MSK-3"},    // no number; flags not a string: 0
        {R"({"confLimit":12,"flags":"7"})", 3, 7, "MSK-3"},     // a number is no confLimit text
        {R"({"confLimit":"-1","tz":""})", 4294967295u, 7, "YEKT-5"},
        {R"({"flags":"4294967295","tz":5})", 4294967295u, 0xFFFFFFFF, "YEKT-5"},
    };
    for (const auto& c : cases) {
        apply(c.settings);
        EXPECT_EQ(confLimit, c.limit) << c.settings;
        EXPECT_EQ(globalFlags.load(), c.flags) << c.settings;
        EXPECT_EQ(timeZone, c.tz) << c.settings;
    }

    apply(R"({"confFactory":"conf@10.0.0.9","dvoKeys":"9876","noServ":"000","dvoInt":"*8","dvoKeys2":"x",)"
          R"("dvoCWon":12,"blex":"^1"})");
    EXPECT_EQ(confFactory, "conf@10.0.0.9");
    EXPECT_EQ(dvoKeys, "9876");
    EXPECT_EQ(serviceCodes["dvoKeys"], "9876");
    EXPECT_EQ(serviceCodes["noServ"], "000");
    EXPECT_EQ(serviceCodes["dvoInt"], "*8");
    EXPECT_EQ(serviceCodes["dvoCWon"], "");
    EXPECT_EQ(serviceCodes.count("dvoKeys2"), 0u);
    EXPECT_EQ(defaultBlex, "^1");

    size_t keys = 0;
    while (serviceCodeKeys[keys])
        keys++;
    EXPECT_EQ(keys, 22u);
}

std::vector<std::string> seen_by_trunks;

TEST_F(GlobalSettings, ThenTheProxyOptionsThenTheTrunks)
{
    vcm_set_ssp_configure([](const JsonValue& settings) {
        MutexLock g(proxyMutex);
        // The stored settings and the proxy's options came first.
        seen_by_trunks.push_back(settings.toString() + " " + serviceCodes["noServ"] + " " + globalBlex + " " +
                                 std::to_string(repro_t1()));
    });
    apply(R"({"blex":"^2","noServ":"55","T1":"250"})");
    vcm_set_ssp_configure(nullptr);
    EXPECT_EQ(seen_by_trunks, std::vector<std::string>{R"({"T1":"250","blex":"^2","noServ":"55"} 55 ^2 250)"});
    repro_set_options(json_of(R"({"blex":"","T1":"500"})"));

    // Nobody claims them, and a bound settings event for a virtual id is no
    // global settings.
    seen_by_trunks.clear();
    dispatch(new JsonEvent_t(1001, EV_CHANNEL_SETTINGS, json_of(R"({"noServ":"66"})")));
    EXPECT_EQ(serviceCodes["noServ"], "55");
}

}  // namespace
