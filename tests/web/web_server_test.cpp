// The server in-process on its real ports, in a network namespace of the
// test's own: the upload gate, repeated starts, and many clients at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/own_net_namespace.h"
#include "web/digest.h"
#include "web/session.h"
#include "web/user_list.h"
#include "web/web_server.h"

namespace {

const char* const REFUSAL =
    "<html><body><script language=\"javascript\" type=\"text/javascript\">\n<!--\n"
    "window.top.window.ipkInstallFinished(1, 'not logged in', '');\n-->\n</script>\n</body></html>\r\n";

struct Answer {
    int status = 0;
    std::string head, body;
};

// One request over a fresh connection; status 0 when the server closed it
// without an answer.
Answer http(const std::string& request)
{
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return a;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;   // the server may answer and close before the whole body
        sent += size_t(n);
    }
    std::string raw;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, size_t(n));
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return a;
    a.status = atoi(raw.c_str() + 9);
    a.head = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    return a;
}

std::string cookie_header(const std::string& login, const std::string& password)
{
    std::string t = std::to_string(session_now());
    std::string nonce = make_nonce(t, login);
    return "Cookie: login=" + login + "; time=" + t + "; nonce=" + nonce +
           "; password=" + md5_hex(login + password + t + nonce) + "\r\n";
}

std::string form_post(const std::string& path, const std::string& body, const std::string& extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string upload_post(const std::string& path, const std::string& data, const std::string& extra)
{
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"ipk\"; filename=\"p.ipk\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// What the test route saw of its upload while the request ran.
std::atomic<int> handled{0};
std::string seenPath, seenContent;   // written by the handler, read after the request

MHD_Result upload_handler(MHD_Connection* connection, ConnectionInfo& info)
{
    handled++;
    auto it = info.uploads.find("ipk");
    seenPath = it == info.uploads.end() ? "" : it->second.first;
    seenContent = seenPath.empty() ? "" : slurp(seenPath);
    std::string text = info.fields.count("ipk") ? info.fields["ipk"] : "";
    MHD_Response* r = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
    MHD_Result result = MHD_queue_response(connection, 200, r);
    MHD_destroy_response(r);
    return result;
}

class WebServerTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        if (!enter_own_net_namespace())
            GTEST_SKIP() << "needs root for a network namespace";
        char t[] = "/tmp/linegw-web-XXXXXX";
        root = mkdtemp(t);
        platform_set_root(root);
        spill(root + "/www/index.html", "hello");
        spill(root + "/usr/share/linegw/users.txt", "admin:adminpw:1:\nbob:bobpw:0:\n");
        spill(root + "/tmp/.keep", "");
        userList.clear();
        web_add_route("/upload.php", Route{true, upload_handler, REFUSAL});
    }
    void TearDown() override
    {
        stop_http_servers();
        platform_set_root("");
        if (!root.empty())
            std::system(("rm -rf " + root).c_str());
    }
};

}  // namespace

TEST_F(WebServerTest, UploadsWaitForASessionAndOnlyTheirOwnFilesAreMadeAndRemoved)
{
    start_http_server();
    std::string data(300000, 'x');
    data += "end";
    for (const std::string& extra : {std::string(), cookie_header("admin", "wrong"),
                                     cookie_header("admin", "adminpw") + "Origin: http://elsewhere.example\r\n"}) {
        Answer a = http(upload_post("/upload.php", data, extra));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, REFUSAL);
        EXPECT_EQ(files_in(root + "/tmp"), std::vector<std::string>{}) << extra;
    }
    EXPECT_EQ(handled.load(), 0);

    Answer a = http(upload_post("/upload.php", data, cookie_header("admin", "adminpw")));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(a.body, seenPath);
    EXPECT_EQ(seenPath.compare(0, root.size() + 5, root + "/tmp/"), 0) << seenPath;
    EXPECT_EQ(seenPath.size(), root.size() + 5 + 6 + 4);
    EXPECT_EQ(seenPath.substr(seenPath.size() - 4), ".ipk");
    EXPECT_EQ(seenContent, data);
    EXPECT_EQ(files_in(root + "/tmp"), std::vector<std::string>{});   // not kept by the handler

    // a name in the query is a field, never an upload of this request
    spill(root + "/victim", "keep");
    a = http("GET /upload.php?ipk=" + root + "/victim HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
             cookie_header("admin", "adminpw") + "\r\n");
    EXPECT_EQ(seenPath, "");
    EXPECT_EQ(slurp(root + "/victim"), "keep");
}

TEST_F(WebServerTest, ASecondStartChangesNothingAndARestartEndsTheSessions)
{
    LogCapture log;
    start_http_server();
    std::string cookies = cookie_header("admin", "adminpw");
    std::string getName = form_post("/api.php", "json=%7B%22cmd%22%3A%22getName%22%7D", cookies);
    EXPECT_EQ(http(getName).body, "{\"cmd\":\"getName\",\"name\":\"\"}");
    start_http_server();
    EXPECT_EQ(log.count("HTTP daemon started"), 1u);
    EXPECT_EQ(log.count("cannot start"), 1u);   // HTTPS: no TLS files
    EXPECT_EQ(http(getName).body, "{\"cmd\":\"getName\",\"name\":\"\"}");

    stop_http_servers();
    EXPECT_EQ(http(getName).status, 0);
    start_http_server();
    EXPECT_EQ(log.count("HTTP daemon started"), 2u);
    Answer a = http(getName);
    EXPECT_NE(a.body.find("\"error2\":\"invalid nonce\""), std::string::npos) << a.body;
}

TEST_F(WebServerTest, ManyClientsAtOnce)
{
    start_http_server();
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; i++) {
        clients.emplace_back([&, i] {
            std::string admin = cookie_header("admin", "adminpw");
            for (int j = 0; j < 10; j++) {
                std::string name = "n" + std::to_string(i * 100 + j);
                bool ok = http(form_post("/api.php", "json=%7B%22cmd%22%3A%22setName%22%2C%22name%22%3A%22" + name +
                                                         "%22%7D", admin)).body == "{\"cmd\":\"setName\"}";
                ok = ok && http(form_post("/login.php",
                                          "json=%7B%22cmd%22%3A%22login%22%2C%22login%22%3A%22bob%22%2C%22password"
                                          "%22%3A%22bobpw%22%7D")).status == 200;
                ok = ok && http("GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body == "hello";
                good += ok;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 80);
}
