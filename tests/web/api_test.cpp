#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/paths.h"
#include "support/log_capture.h"
#include "web/api.h"
#include "web/session.h"
#include "web/user_list.h"

TEST(Api, FieldGettersNameTheFieldAndTheKind)
{
    JsonValue request, response;
    request["n"] = json_int(3);
    request["s"].setString("x");
    EXPECT_EQ(get_typed_field(request, response, "n", JSON_INTEGER), request.find("n"));
    EXPECT_EQ(response.find("error"), nullptr);
    const struct {
        const char* name;
        int kind;
        const char* error;
    } cases[] = {
        {"gone", JSON_STRING, "no 'gone' field"},      {"n", JSON_STRING, "'n' field must be string"},
        {"s", JSON_INTEGER, "'s' field must be integer"}, {"s", JSON_HASH, "'s' field must be hash"},
        {"s", JSON_ARRAY, "'s' field must be array"},  {"s", JSON_BOOL, "'s' field must be bool"},
    };
    for (const auto& c : cases) {
        JsonValue answer;
        EXPECT_EQ(get_typed_field(request, answer, c.name, c.kind), nullptr);
        EXPECT_EQ(answer["error"].text, c.error);
    }
}

TEST(Api, TheMaskMustBeCoveredByThePermissions)
{
    userList.clear();
    const struct {
        const char* cmd;
        int permissions;
        const char* error;   // null: the handler ran
    } cases[] = {
        {"getName", 0, nullptr}, {"setName", 0, "access denied"}, {"setName", 1, nullptr},
        {"setName", 2, "access denied"}, {"setName", -1, nullptr}, {"nothing", 1, "Unknown command"},
    };
    for (const auto& c : cases) {
        JsonValue request, response;
        request["cmd"].setString(c.cmd);
        request["name"].setString("hall");
        request["_PERMISSIONS"] = json_int(c.permissions);
        dispatch_command(request, response);
        EXPECT_EQ(response["cmd"].text, c.cmd);
        if (c.error)
            EXPECT_EQ(response["error"].text, c.error) << c.cmd << " " << c.permissions;
        else
            EXPECT_EQ(response.find("error"), nullptr) << c.cmd << " " << c.permissions;
    }
}

TEST(Api, SecretsAreRedactedAtAnyDepth)
{
    JsonValue v;
    v["cmd"].setString("genComm");
    v["password"].setString("a");
    v["sslkey"].setString("-----BEGIN");
    JsonValue user;
    user["n"].setString("100");
    user["p"].setString("sipsecret");
    v["addSipUser"] = user;
    v["list"].kind = JSON_ARRAY;
    v["list"].items.push_back(user);
    EXPECT_EQ(redacted_text(v),
              "{\"addSipUser\":{\"n\":\"100\",\"p\":\"***\"},\"cmd\":\"genComm\",\"list\":[{\"n\":\"100\",\"p\":\"***\"}],"
              "\"password\":\"***\",\"sslkey\":\"***\"}");
}

TEST(Api, AuditLinesNameTheUserAndTheAddress)
{
    LogCapture log;
    JsonValue request;
    audit_log(6, request, "did %d things", 3);
    request["_USERNAME"].setString("bob");
    request["_REMOTEADDR"].setString("[::1]");
    audit_log(6, request, "password changed");
    EXPECT_EQ(log.all(), (std::vector<std::string>{"unknown from unknown: did 3 things",
                                                   "bob from [::1]: password changed"}));
}

TEST(Session, TheSecretIsTwentyUnpredictableBytesEvenWithoutTheDevice)
{
    platform_set_root("/nonexistent-linegw-root");   // no /dev/urandom under it
    LogCapture log;
    make_session_secret();
    std::string first = sessionSecret;
    make_session_secret();
    EXPECT_TRUE(log.contains("cannot open /dev/urandom"));
    EXPECT_EQ(first.size(), 20u);
    EXPECT_EQ(sessionSecret.size(), 20u);
    EXPECT_NE(first, sessionSecret);
    platform_set_root("");
}

TEST(Session, TheSimulatedBoardFixesClockAndSecret)
{
    setenv("LINEGW_SIM_WEB_SECRET", "000102030405060708090a0b0c0d0e0f10111213", 1);
    char clock[] = "/tmp/linegw-clock-XXXXXX";
    int fd = mkstemp(clock);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "1700000021\n", 11), 11);
    close(fd);
    setenv("LINEGW_SIM_WEB_CLOCK", clock, 1);
    make_session_secret();
    EXPECT_EQ(sessionSecret, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 20));
    EXPECT_EQ(session_now(), 1700000021);
    unsetenv("LINEGW_SIM_WEB_SECRET");
    unsetenv("LINEGW_SIM_WEB_CLOCK");
    unlink(clock);
    EXPECT_GT(session_now(), 1700000021);
}
