#include <curl/curl.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

#include "kestle/http/curl_transfer.h"
#include "kestle/http/testing/transport_fixture.h"

namespace kestle::http {
namespace {

using After = ScriptedServer::After;

TEST_F(TransportTest, PostsHeadersAndBodyAndReturnsTheResponse) {
  server_.Reply(HttpReply(200, "answer"));
  const Outcome outcome =
      Exchange(server_.Url("/v1/dev:post?x=1"), {{"X-First", "1"}, {"X-Second", "two"}}, "body");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "answer");
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_TRUE(request.HasLine("POST /v1/dev:post?x=1 HTTP/1.1"));
  EXPECT_TRUE(request.HasLine("Content-Length: 4"));
  EXPECT_NE(request.head.find("\r\nX-First: 1\r\nX-Second: two\r\n"), std::string::npos);
  EXPECT_EQ(request.body, "body");
}

TEST_F(TransportTest, EveryRequestHasItsOwnIdWhichItsCallbackGets) {
  server_.Reply(HttpReply(200, "one"));
  server_.Reply(HttpReply(200, "two"));
  const RequestID first = Send(server_.Url());
  const RequestID second = Send(server_.Url());
  EXPECT_NE(first, second);
  WaitForOutcomes(2);
  EXPECT_EQ(outcomes_[0].id + outcomes_[1].id, first + second);
  EXPECT_NE(outcomes_[0].id, outcomes_[1].id);
}

TEST_F(TransportTest, AHeaderOfTheCallerReplacesTheDefaultOne) {
  server_.Reply(HttpReply(200, ""));
  Exchange(server_.Url(), {{"content-type", "application/json"}, {"accept", "text/x"}});
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.CountHeaders("Content-Type"), 1);
  EXPECT_TRUE(request.HasLine("content-type: application/json"));
  EXPECT_EQ(request.CountHeaders("Accept"), 1);
}

TEST_F(TransportTest, SendsAHeaderThatHasNoValue) {
  server_.Reply(HttpReply(200, ""));
  Exchange(server_.Url(), {{"Authorization", ""}});
  EXPECT_TRUE(server_.requests().at(0).HasLine("Authorization:"));
}

TEST_F(TransportTest, ALineBreakInAHeaderDoesNotStartAnother) {
  for (const std::string& breaker :
       {std::string("\r\n"), std::string("\n"), std::string("\r"), std::string("\0", 1)}) {
    server_.Reply(HttpReply(401, ""));
    std::string value = "Bearer x";
    value.append(breaker).append("X-Evil: 1").append(breaker);
    Exchange(server_.Url(), {{"Authorization", value}});
    const auto request = server_.requests().back();
    EXPECT_EQ(request.CountHeaders("X-Evil"), 0);
    EXPECT_TRUE(request.HasLine("Authorization: Bearer x" + std::string(breaker.size(), ' ') +
                                "X-Evil: 1"));
  }
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(TransportTest, SendsALargeBodyWithoutExpectingContinue) {
  const std::string body(size_t{3} * 1024 * 1024, 'x');
  server_.Reply(HttpReply(200, ""));
  EXPECT_EQ(Exchange(server_.Url(), {}, body).status, 200);
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.CountHeaders("Expect"), 0);
  EXPECT_EQ(request.body.size(), body.size());
}

TEST_F(TransportTest, SendsBinaryAndEmptyBodiesUnchanged) {
  for (const std::string& body : {std::string("\0a\r\n\xff\0", 6), std::string()}) {
    server_.Reply(HttpReply(200, body));
    EXPECT_EQ(Exchange(server_.Url(), {}, body).body, body);
    EXPECT_EQ(server_.requests().back().body, body);
  }
}

TEST_F(TransportTest, AResponseMayHaveAnyStatus) {
  for (const int status : {200, 201, 299, 301, 302, 400, 401, 403, 404, 407, 429, 500, 503, 999}) {
    server_.Reply(HttpReply(status, "text"));
    const Outcome outcome = Exchange(server_.Url());
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.body, "text");
  }
}

TEST_F(TransportTest, WithoutAStatusOfThreeDigitsThereIsNoResponse) {
  const std::string too_long(kMaxResponseBodyBytes + 1, 'b');
  for (const char* line :
       {"HTTP/1.1 99 X", "HTTP/1.1 20 X", "HTTP/1.1 -20 X", "HTTP/1.1 099 X", "HTTP/1.1 2000 X",
        "HTTP/1.1 20x X", "HTTP/1.1 200X", "HTTP/1.1", "HTTP/1. 200 X", "HTTP/2 0 X", "HTTP/2-2 X",
        "HTTP/2 20200 X", "HTTP/2 200 X", "HTTP/3 200 X"}) {
    for (const std::string& body : {std::string("{}"), too_long}) {
      server_.Reply(std::string(line) + "\r\n\r\n" + body, After::kClose);
      const Outcome outcome = Exchange(server_.Url());
      EXPECT_EQ(outcome.status, 0) << line;
      // Which of the two depends on the version of libcurl.
      EXPECT_THAT(outcome.error_code,
                  testing::AnyOf(Code(CURLE_UNSUPPORTED_PROTOCOL), Code(CURLE_WEIRD_SERVER_REPLY)))
          << line;
      EXPECT_NE(outcome.error_message, "") << line;
    }
  }
}

TEST_F(TransportTest, AStatusNeedsNoReason) {
  for (const char* line : {"HTTP/1.1 204", "HTTP/1.0 204 ", "HTTP/1.1 204 No Content"}) {
    server_.Reply(std::string(line) + "\r\n\r\n", After::kClose);
    EXPECT_EQ(Exchange(server_.Url()).status, 204) << line;
  }
}

TEST_F(TransportTest, AResponseMayHaveNoBody) {
  for (const int status : {200, 204, 304, 500}) {
    server_.Reply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
    const Outcome outcome = Exchange(server_.Url());
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.body, "");
  }
}

TEST_F(TransportTest, ReadsChunksAndBodiesThatEndWithTheConnection) {
  server_.Reply(
      "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(Exchange(server_.Url()).body, "abcde");
  server_.Reply("HTTP/1.1 200 X\r\nConnection: close\r\n\r\nto the end", After::kClose);
  EXPECT_EQ(Exchange(server_.Url()).body, "to the end");
}

TEST_F(TransportTest, DoesNotFollowARedirect) {
  ScriptedServer elsewhere;
  int requests = 0;
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const std::string& target : {server_.Url("/elsewhere"), elsewhere.Url()}) {
      server_.Reply("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + target +
                    "\r\nContent-Length: 5\r\n\r\nmoved");
      const Outcome outcome = Exchange(server_.Url(), {{"Authorization", "Bearer secret"}});
      EXPECT_EQ(outcome.status, status);
      EXPECT_EQ(outcome.body, "moved");
      EXPECT_EQ(server_.requests().size(), static_cast<size_t>(++requests));
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(TransportTest, InterimResponsesAreSkipped) {
  server_.Reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" +
                HttpReply(201, "done"));
  const Outcome outcome = Exchange(server_.Url());
  EXPECT_EQ(outcome.status, 201);
  EXPECT_EQ(outcome.body, "done");
}

TEST_F(TransportTest, ABodyOfTheMaximumSizeIsComplete) {
  const std::string body(kMaxResponseBodyBytes, 'b');
  server_.Reply(HttpReply(200, body));
  EXPECT_TRUE(Exchange(server_.Url()).body == body);
  EXPECT_EQ(server_.hang_ups(), 0u);
}

TEST_F(TransportTest, ALongerBodyIsTruncatedWithoutAnError) {
  std::string body(kMaxResponseBodyBytes, 'b');
  server_.Reply(HttpReply(500, body + "!"));
  Outcome outcome = Exchange(server_.Url());
  EXPECT_EQ(outcome.status, 500);
  EXPECT_TRUE(outcome.body == body);

  server_.Reply(HttpReply(200, std::string(8 * kMaxResponseBodyBytes, 'b')));
  outcome = Exchange(server_.Url());
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.body == body);
  EXPECT_TRUE(base::RunUntil([this] { return server_.hang_ups() == 2; }));
}

TEST_F(TransportTest, ATruncatedResponseIsAnError) {
  const struct {
    const char* reply;
    CURLcode code;
  } kCases[] = {
      {"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nsecret", CURLE_PARTIAL_FILE},
      {"HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\n", CURLE_PARTIAL_FILE},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nsecret", CURLE_PARTIAL_FILE},
      {"", CURLE_GOT_NOTHING},
      {"HTTP/1.1 200 X\r\n", CURLE_PARTIAL_FILE},
      {"HTTP/1.1 200 X\r\nContent-Length: 0\r\n", CURLE_PARTIAL_FILE},
      {"HTTP/1.1 500 X\r\nX-Head: secre", CURLE_PARTIAL_FILE},
      {"HTTP/1.1 103 X\r\nX-Head: secret\r\n\r\nHTTP/1.1 200 X\r\n", CURLE_PARTIAL_FILE},
  };
  for (const auto& test : kCases) {
    server_.Reply(test.reply, After::kClose);
    const Outcome outcome = Exchange(server_.Url(), {{"Authorization", "Bearer secret"}}, "secret");
    EXPECT_EQ(outcome.status, 0) << test.reply;
    EXPECT_EQ(outcome.error_domain, "http");
    EXPECT_EQ(outcome.error_code, Code(test.code)) << outcome.error_message;
    EXPECT_FALSE(outcome.error_message.empty());
    EXPECT_EQ(outcome.error_message.find("secret"), std::string::npos);
  }
}

TEST_F(TransportTest, AnInconsistentResponseIsAnError) {
  const std::string head = "HTTP/1.1 200 X\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n";
  for (const std::string& reply :
       {head + "Content-Length: -1\r\n\r\nsecret", head + "Content-Length: secret\r\n\r\nsecret",
        chunked + "\r\nzz\r\nsecret", chunked + "\r\nfffffffffffffffff\r\nsecret",
        chunked + "\r\n6\r\nsecret-and-more\r\n", chunked + "Content-Length: 6\r\n\r\nsecret",
        head + "Transfer-Encoding: secret\r\n\r\nsecret",
        head + "Content-Encoding: secret\r\nTransfer-Encoding: gzip, secret\r\n\r\nsecret"}) {
    server_.Reply(reply, After::kClose);
    const Outcome outcome = Exchange(server_.Url());
    EXPECT_EQ(outcome.status, 0) << reply;
    EXPECT_FALSE(outcome.error_message.empty());
    EXPECT_EQ(outcome.error_message.find("secret"), std::string::npos) << outcome.error_message;
  }
}

TEST_F(TransportTest, BytesAfterAResponseAreNotTheNextResponse) {
  server_.Reply(HttpReply(200, "one") + HttpReply(200, "unasked for"));
  EXPECT_EQ(Exchange(server_.Url()).body, "one");
  server_.Reply(HttpReply(200, "two"));
  EXPECT_EQ(Exchange(server_.Url()).body, "two");
}

TEST_F(TransportTest, GarbageIsAnErrorThatDoesNotQuoteIt) {
  for (const char* garbage : {"secret, not HTTP at all\r\n\r\n", "GET /secret HTTP/1.1\r\n\r\n",
                              "\x16\x03\x01\x02secret\r\n\r\n"}) {
    server_.Reply(garbage, After::kClose);
    const Outcome outcome = Exchange(server_.Url());
    EXPECT_EQ(outcome.status, 0) << garbage;
    EXPECT_EQ(outcome.error_domain, "http");
    EXPECT_FALSE(outcome.error_message.empty());
    EXPECT_EQ(outcome.error_message.find("secret"), std::string::npos);
  }
}

TEST_F(TransportTest, ARefusedConnectionIsAnError) {
  const LoopbackSocket not_listening;
  const Outcome outcome = Exchange("http://127.0.0.1:" + std::to_string(not_listening.port) + "/");
  EXPECT_EQ(outcome.error_code, Code(CURLE_COULDNT_CONNECT));
  EXPECT_NE(outcome.error_message.find("127.0.0.1"), std::string::npos);
}

TEST_F(TransportTest, AnUnknownHostIsAnError) {
  const Outcome outcome = Exchange("https://host.invalid/");
  EXPECT_EQ(outcome.error_code, Code(CURLE_COULDNT_RESOLVE_HOST));
  EXPECT_NE(outcome.error_message.find("host.invalid"), std::string::npos);
}

TEST_F(TransportTest, APlaintextUrlIsRejectedByTheErrorCallback) {
  const Outcome outcome = Exchange("http://cloud.example/v1?key=secret");
  EXPECT_EQ(outcome.error_domain, "http");
  EXPECT_EQ(outcome.error_code, Code(CURLE_UNSUPPORTED_PROTOCOL));
  EXPECT_EQ(outcome.error_message, "refusing to send to http://cloud.example in clear: use https");
}

TEST_F(TransportTest, AProxyFromTheEnvironmentOnlyGetsTheRequestForATunnel) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ScriptedServer proxy;
    proxy.Reply(HttpReply(403, ""), ScriptedServer::After::kClose);
    setenv(name, proxy.Url("").c_str(), 1);
    const Outcome outcome = Exchange("https://cloud.example/v1?key=secret-1",
                                     {{"Authorization", "Bearer secret-2"}}, "secret-3");
    unsetenv(name);
    EXPECT_EQ(outcome.error_message, "The proxy refuses a tunnel with status 403");
    ASSERT_EQ(proxy.requests().size(), 1u) << name;
    const ScriptedServer::Received request = proxy.requests().front();
    EXPECT_TRUE(request.HasLine("CONNECT cloud.example:443 HTTP/1.1"));
    EXPECT_EQ((request.head + request.body).find("secret"), std::string::npos);
  }
}

TEST_F(TransportTest, AnUnusableProxyIsAnErrorThatDoesNotQuoteIt) {
  for (const char* proxy :
       {"htps://user:secret@proxy.example:1", "http://user:secret@proxy.example:port",
        "http://user:secret@proxy example:1", "http://user:secret@[::1", "http://secret/ @:1"}) {
    setenv("https_proxy", proxy, 1);
    const Outcome outcome = Exchange("https://cloud.example/");
    unsetenv("https_proxy");
    EXPECT_EQ(outcome.status, 0) << proxy;
    EXPECT_NE(outcome.error_message.find("proxy"), std::string::npos) << outcome.error_message;
    EXPECT_EQ(outcome.error_message.find("secret"), std::string::npos) << outcome.error_message;
  }
}

TEST_F(TransportTest, LoopbackBypassesTheProxy) {
  constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  ScriptedServer proxy;
  const std::string proxy_url = proxy.Url("");
  for (const char* name : kNames) setenv(name, proxy_url.c_str(), 1);
  server_.Reply(HttpReply(200, "straight"));
  proxy.Reply(HttpReply(502, "round about"));
  const Outcome outcome = Exchange(server_.Url());
  for (const char* name : kNames) unsetenv(name);
  EXPECT_EQ(outcome.body, "straight");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace kestle::http
