// The redirecting channel in the claim protocol: what it makes of a call
// nobody took, by its "call-regexp", the call's transport and what others
// did to the call first.
#include <gtest/gtest.h>

#include "services/deflector.h"
#include "services_fixture.h"
#include "support/json_text.h"

namespace {

class Deflector : public testing::Test, public ServicesFixture {
protected:
    DEFLECTOR* deflector(int ts, const char* settings)
    {
        auto* d = new DEFLECTOR(ts);
        d->setSettings(json_of(settings));
        channel_table[ts] = d;
        return d;
    }
};

TEST_F(Deflector, RedirectsOrRefusesACallNobodyTook)
{
    struct {
        const char* settings;
        const char* called;
        bool secure;
        const char* answer;
    } cases[] = {
        {R"({"call-regexp":"/^8(.*)/\\1"})", "8123", false, "refused 1 302 contact sip:123"},
        {R"({"call-regexp":"^9"})", "912", false, "refused 1 302 contact sip:912"},
        {R"({"call-regexp":"^9"})", "812", false, "refused 1 404"},
        {R"({"call-regexp":"/abc"})", "x/abcx", false, "refused 1 302 contact sip:x/abcx"},
        {R"({"call-regexp":"^9","sipflags":1})", "912", false, "refused 1 486"},
        {R"({"call-regexp":"^9","sipflags":1})", "912", true, "refused 1 302 contact sip:912"},
        {R"({"call-regexp":""})", "912", false, "refused 1 404"},
        {R"({"call-regexp":"/(9/x"})", "912", false, "refused 1 404"},
        {R"({})", "912", false, "refused 1 404"},
    };
    // No announcement here: the manager finds no common codec, as if.
    virtualChannelManager = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + c.called);
        finished().clear();
        deflector(3, c.settings);
        auto* e = call(1, c.called);
        e->secure = c.secure;
        dispatch(e);
        EXPECT_EQ(finished(), std::vector<std::string>{c.answer});
        delete channel_table[3];
        channel_table[3] = nullptr;
    }
}

TEST_F(Deflector, TheFirstMatchWinsAndOtherRefusalsStand)
{
    deflector(3, R"({"call-regexp":"/^8(.*)/7\\1"})");
    deflector(9, R"({"call-regexp":"^8"})");
    dispatch(call(1, "8123"));
    // A call without a codec the services take is refused with 488, not redirected.
    ua.codecOk = false;
    dispatch(call(2, "8123"));
    EXPECT_EQ(finished(), (std::vector<std::string>{"refused 1 302 contact sip:7123", "refused 2 488"}));
}

TEST_F(Deflector, WritesBackItsSettingOnlyWhenSet)
{
    DEFLECTOR* d = deflector(4, R"({"call-regexp":"/^8(.*)/\\1"})");
    JsonValue out;
    d->getSettings(out);
    ASSERT_NE(out.find("call-regexp"), nullptr);
    EXPECT_EQ(out.find("call-regexp")->text, "/^8(.*)/\\1");
    EXPECT_EQ(out.find("type")->text, "DEFLECTOR");
    d->setSettings(json_of("{}"));
    JsonValue none;
    d->getSettings(none);
    EXPECT_EQ(none.find("call-regexp"), nullptr);
    EXPECT_STREQ(d->getStateName(), "OK");
}

}  // namespace
