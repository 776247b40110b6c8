#include "kestle/http/url_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace kestle::http {
namespace {

std::string RefusalOf(const std::string& url) {
  ErrorPtr error;
  const ParsedUrl parsed = ParseSendableUrl(url, &error);
  EXPECT_EQ(parsed == nullptr, error != nullptr) << url;
  EXPECT_EQ(IsSendableUrl(url, nullptr), parsed != nullptr) << url;
  ErrorPtr same;
  EXPECT_EQ(IsSendableUrl(url, &same), parsed != nullptr) << url;
  EXPECT_EQ(same ? same->GetMessage() : "", error ? error->GetMessage() : "") << url;
  return error ? error->GetMessage() : "";
}

TEST(UrlPolicy, AcceptsHttpsAndPlaintextToLoopbackAddresses) {
  for (const char* url :
       {"https://cloud.example", "https://cloud.example/v1/x:y?z=1", "HTTPS://cloud.example/",
        "https://127.0.0.1:8443/", "https://localhost/", "https://[2001:db8::1]/",
        "http://127.0.0.1/", "http://127.0.0.1:8080/x", "HTTP://127.255.255.254/", "http://[::1]/",
        "http://[0:0:0:0:0:0:0:1]:8080/"})
    EXPECT_EQ(RefusalOf(url), "") << url;
}

TEST(UrlPolicy, RejectsUrlsWithoutAHost) {
  for (const char* url : {"", "/", "//", "https", "https:", "https:/", "https://", "https:///",
                          "https://?x", "https://#x", "https://:443", "http:", "cloud.example"})
    EXPECT_NE(RefusalOf(url), "") << url;
}

TEST(UrlPolicy, OnlyHttpIsPlaintext) {
  EXPECT_TRUE(IsPlaintext(ParseSendableUrl("http://127.0.0.1/", nullptr).get()));
  EXPECT_FALSE(IsPlaintext(ParseSendableUrl("HTTPS://127.0.0.1/", nullptr).get()));
}

TEST(UrlPolicy, RejectsOtherPlaintextUrls) {
  const struct {
    const char* url;
    const char* place;
  } kCases[] = {
      {"http://cloud.example/v1", "http://cloud.example"},
      {"http://localhost/", "http://localhost"},
      {"http://126.255.255.255/", "http://126.255.255.255"},
      {"http://128.0.0.1/", "http://128.0.0.1"},
      {"http://0.0.0.0/", "http://0.0.0.0"},
      {"http://192.168.1.1/", "http://192.168.1.1"},
      {"http://127.0.0.1.example/", "http://127.0.0.1.example"},
      {"http://cloud.example/127.0.0.1", "http://cloud.example"},
      {"http://cloud.example?@127.0.0.1/", "http://cloud.example"},
      {"http://cloud.example#@127.0.0.1/", "http://cloud.example"},
      {"http://[::2]/", "http://[::2]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:127.0.0.1]"},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]"},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(RefusalOf(test.url),
              "refusing to send to " + std::string(test.place) + " in clear: use https");
  }
}

TEST(UrlPolicy, RejectsOtherSchemes) {
  EXPECT_EQ(RefusalOf("ftp://127.0.0.1/x"), "refusing to send to ftp://127.0.0.1: use https");
  EXPECT_EQ(RefusalOf("gopher://127.0.0.1/"), "refusing to send to gopher://127.0.0.1: use https");
  EXPECT_EQ(RefusalOf("made-up://host/x"), "refusing to send to made-up://host: use https");
  EXPECT_EQ(RefusalOf("file:///etc/passwd"), "refusing to send to file://: use https");
}

TEST(UrlPolicy, RejectsInvalidUrlsWithoutQuotingThem) {
  for (const std::string& url :
       {std::string(), std::string("secret.example/v1"), std::string("https://"),
        std::string("https://user:secret@cloud.example/"),
        std::string("https://secret@cloud.example/"), std::string("https://a secret/"),
        std::string("https://cloud.example:secret/"), std::string("https://a/\nsecret"),
        std::string("https://a/\0secret", 17)}) {
    const std::string refusal = RefusalOf(url);
    EXPECT_EQ(refusal.find("refusing to send to a bad URL ("), 0u) << url << ": " << refusal;
    EXPECT_EQ(refusal.find("secret"), std::string::npos) << refusal;
  }
}

}  // namespace
}  // namespace kestle::http
