#pragma once
// The local S3 test ground (s3_ground.py): moto in server mode behind a SigV4-verifying
// front and a fault front, all on 127.0.0.1 with free ports. One ground per fixture
// object; it stops when the object is destroyed (or the test process ends).
//
//   endpoint()        the verifying front: every request's signature is checked by botocore
//   fault_endpoint()  the fault front, in front of the verifying front
//   moto_endpoint()   moto itself, for boto3 checks of what landed
#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

#include "services/r2/config.hpp"
#include "util/json.hpp"

namespace testing_support {

// Runs `python3 -c code` with `input` on its standard input and the given extra
// environment ("NAME=value"). Gives its standard output, or a text with the exit status and
// standard error.
std::expected<std::string, std::string> run_python(const std::string& code, const std::string& input = {},
                                                   const std::vector<std::string>& env = {});

// What `text` still holds of the credentials of `config` after an echo_credentials answer:
// an 8-character piece of the access key, secret or session token, a Credential= or
// Signature= value other than "***", or 16 hex digits in a row (a piece of a signature).
// Empty when nothing is left.
std::string credential_leak(const std::string& text, const services::r2::R2Config& config);

// `config` as the JSON text that the upload commands take for their `config` argument.
std::string config_text(const services::r2::R2Config& config);

class S3Ground {
 public:
  // Credentials the verifying front knows: one set with a session token, one without.
  static constexpr const char* kAccessKey = "AKIDGROUNDTOKEN";
  static constexpr const char* kSecretKey = "ground/secret+key=1";
  static constexpr const char* kSessionToken = "ground-session-token/+=";
  static constexpr const char* kPlainAccessKey = "AKIDGROUNDPLAIN";
  static constexpr const char* kPlainSecretKey = "ground/secret+key=2";

  // Starts the ground; a failure to start shows in ok(). With a fault_port the fault
  // front listens there (an endpoint that the program's configuration names); test
  // processes that ask for the same port take turns (a lock file in /tmp and one in the
  // build folder, held while the ground lives), since test cases run in parallel processes
  // and other builds on the machine run theirs.
  explicit S3Ground(int fault_port = 0);
  ~S3Ground();
  S3Ground(const S3Ground&) = delete;
  S3Ground& operator=(const S3Ground&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& start_error() const { return error_; }

  std::string endpoint() const;
  std::string fault_endpoint() const;
  std::string moto_endpoint() const;

  // An R2Config for `bucket` at the verifying front (or the fault front), with the
  // token-bearing credentials, or the token-less ones when with_token is false.
  services::r2::R2Config config(const std::string& bucket, bool with_token = true,
                                bool through_faults = false) const;

  // Creates a bucket in moto.
  void create_bucket(const std::string& bucket) const;

  // Runs a boto3 snippet. `s3` is a boto3 client bound to moto; `json`, `sys` and `os`
  // are imported; `input` is on standard input. Gives its standard output; a failing
  // snippet fails the test and gives "".
  std::string boto3(const std::string& snippet, const std::string& input = {}) const;

  // Puts objects straight into moto (no HTTP per object): [{"key", "body", "metadata"}].
  void seed(const std::string& bucket, const Json& objects) const;

  // Fault rules (see s3_ground.py); replaces the rules in force.
  void set_faults(const Json& rules) const;
  // Requests held by a "hold" or "stall" rule: waits until `count` of them are held (the
  // ground gives up after 120 s); whether they are.
  bool wait_held(int count = 1) const;
  void release() const;  // held requests go on: a hold is forwarded, a stall gets RST
  // Calls release() when it goes: a test that stops early leaves no command of its own
  // waiting on a held request.
  struct ReleaseOnExit {
    const S3Ground& ground;
    ~ReleaseOnExit() { ground.release(); }
  };
  Json requests() const;  // records of the fault front
  Json verified() const;  // records of the verifying front (refused ones name their code)
  void reset() const;     // held requests get RST; then rules and records are cleared

 private:
  Json control(const std::string& method, const std::string& path, const std::string& body) const;
  bool start(const std::vector<std::string>& argv);  // one try; sets pid_ and the ports, or error_

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_lock_ = -1;
  int moto_ = 0, verify_ = 0, fault_ = 0, control_ = 0;
  std::string error_;
};

}  // namespace testing_support
