// SigV4 signing: AWS's published S3 examples, and a reference signer (botocore) on cases
// of our own where keys and query values need encoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "s3_ground.hpp"
#include "services/r2/sigv4.hpp"

namespace sig = services::r2::sigv4;

namespace {

const sig::Credentials kAws{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

sig::Input aws_input(std::string method, std::string uri, sig::Pairs query, sig::Pairs headers,
                     std::string payload) {
  sig::Input in;
  in.method = std::move(method);
  in.host = "examplebucket.s3.amazonaws.com";
  in.canonical_uri = std::move(uri);
  in.query = std::move(query);
  in.headers = std::move(headers);
  in.headers.emplace_back("x-amz-content-sha256", payload);
  in.headers.emplace_back("x-amz-date", "20130524T000000Z");
  in.payload_hash = std::move(payload);
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  return in;
}

}  // namespace

TEST(SigV4, AwsPublishedExamples) {
  struct Case {
    const char* name;
    sig::Input in;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"GET Object",
       aws_input("GET", "/" + sig::uri_encode("test.txt", true), {}, {{"Range", "bytes=0-9"}}, kEmpty),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       aws_input("PUT", "/" + sig::uri_encode("test$file.text", true), {},
                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                 sig::sha256_hex("Welcome to Amazon S3.")),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle", aws_input("GET", "/", {{"lifecycle", ""}}, {}, kEmpty),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"Get Bucket (List Objects)", aws_input("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmpty),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    auto out = sig::sign(c.in, kAws);
    EXPECT_EQ(out.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(out.signature, c.signature) << c.name << "\n" << out.canonical_request;
    EXPECT_EQ(out.authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
    // With the key derived beforehand, as a client signing many requests does.
    auto key = sig::derive_signing_key(c.in, kAws);
    EXPECT_TRUE(key.fits(c.in));
    EXPECT_EQ(sig::sign(c.in, kAws, key).authorization, out.authorization) << c.name;
  }
  // A key fits one day, region and service only.
  auto key = sig::derive_signing_key(cases[0].in, kAws);
  for (auto change :
       {+[](sig::Input& in) { in.amz_date = "20130525T000000Z"; },
        +[](sig::Input& in) { in.region = "eu-west-1"; }, +[](sig::Input& in) { in.service = "s4"; }}) {
    sig::Input other = cases[0].in;
    change(other);
    EXPECT_FALSE(key.fits(other));
    EXPECT_NE(sig::derive_signing_key(other, kAws).key, key.key);
  }
}

TEST(SigV4, EncodingOfKeysAndQueries) {
  EXPECT_EQ(sig::object_path("b", "a b/c+d#e%f?g//h/../i"), "/b/a%20b/c%2Bd%23e%25f%3Fg//h/../i");
  EXPECT_EQ(sig::object_path("b", "caf\xc3\xa9~x.y_z-"), "/b/caf%C3%A9~x.y_z-");
  EXPECT_EQ(sig::canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(sig::canonical_query({{"prefix", "a/b+c=d"}, {"list-type", "2"}, {"a", "x y"}}),
            "a=x%20y&list-type=2&prefix=a%2Fb%2Bc%3Dd");
}

// Our signer against botocore's SigV4 on the same canonical request parts. As the client
// does, every request signs x-amz-security-token, the empty token included.
TEST(SigV4, AgreesWithBotocore) {
  struct Case {
    std::string key;
    sig::Pairs query;
    std::string token;
    sig::Pairs headers;
    std::string payload = sig::sha256_hex("body");
  };
  const Case cases[] = {
      {"plain.jpg", {}, "", {}},
      {"E1/studio/with space+plus#hash%pct//double/caf\xc3\xa9.jpg", {}, "tok/en+==", {}},
      {"k", {{"prefix", "a/b+c=d"}, {"continuation-token", "1/x+y=="}, {"list-type", "2"}}, "session", {}},
      {"multi", {{"uploads", ""}}, "", {{"x-amz-meta-md5_raw", "abc"}, {"X-Amz-Meta-Cam", "a  b"}}},
      {"part", {{"partNumber", "3"}, {"uploadId", "id/+="}}, "t", {}, "UNSIGNED-PAYLOAD"},
  };
  for (const auto& c : cases) {
    sig::Input in;
    in.method = "PUT";
    in.host = "127.0.0.1:9000";
    in.canonical_uri = sig::object_path("bucket", c.key);
    in.query = c.query;
    in.headers = c.headers;
    in.payload_hash = c.payload;
    in.amz_date = "20240501T102030Z";
    in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
    in.headers.emplace_back("x-amz-date", in.amz_date);
    in.headers.emplace_back("x-amz-security-token", c.token);
    sig::Credentials creds{"AKIDTEST", "secret/with+chars", c.token};
    auto ours = sig::sign(in, creds);

    // botocore gets the raw key and raw query values and does its own encoding.
    Json given = {{"key", c.key},           {"token", c.token},         {"payload", c.payload},
                  {"query", Json::array()}, {"headers", Json::array()}, {"date", in.amz_date}};
    for (const auto& [k, v] : c.query) given["query"].push_back({k, v});
    for (const auto& [k, v] : c.headers) given["headers"].push_back({k, v});
    auto theirs = testing_support::run_python(R"PY(
import json, sys
from urllib.parse import quote
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
given = json.loads(sys.stdin.read())
class Fixed(SigV4Auth):
    def _normalize_url_path(self, path):
        return path
url = 'http://127.0.0.1:9000/bucket/' + quote(given['key'].encode(), safe='/~')
req = AWSRequest(method='PUT', url=url, data=b'body', params=[tuple(p) for p in given['query']])
for k, v in given['headers']:
    req.headers[k] = v
req.headers['X-Amz-Content-SHA256'] = given['payload']
req.headers['X-Amz-Security-Token'] = given['token']
auth = Fixed(Credentials('AKIDTEST', 'secret/with+chars', given['token'] or None), 's3', 'auto')
req.context['timestamp'] = given['date']
auth._modify_request_before_signing(req)
req.headers.replace_header('X-Amz-Date', given['date'])
cr = auth.canonical_request(req)
print(auth.signature(auth.string_to_sign(req, cr), req))
)PY",
                                              given.dump());
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(ours.signature + "\n", *theirs) << c.key << "\n" << ours.canonical_request;
  }
}
