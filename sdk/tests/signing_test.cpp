// The store's signer and verifier through the core, against a core the test
// plays itself: the requests they send, byte for byte as CBOR values, and
// what they make of every shape of answer.
#include <gtest/gtest.h>

#include <future>

#include "sdk/signing.h"
#include "sdk/tests/scripted_core.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

namespace ds = document_store;

const cb::Bytes kUid(32, 0xa1);
const cb::Bytes kClaim{0xa1, 0x61, 0x78, 0x01};
const cb::Bytes kData{0x01, 0x02, 0x03};
const ds::Hash kHash = ds::Hash::of_bytes(kData);
const cb::Bytes kHashBytes(kHash.span().begin(), kHash.span().end());

// A scripted core that admitted one App, shared as the services share it.
struct Scripted {
  ScriptedCore core;
  SharedApp app;

  Scripted() {
    auto script = std::async(std::launch::async, [&] { return core.admit(); });
    ConnectOptions options;
    options.credential = Credential::ephemeral();
    auto made = App::connect_fd_with(core.app_fd, "signing-test", options);
    EXPECT_TRUE(script.get());
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) app = share_app(std::move(*made));
  }

  // Runs `call` while the core reads one request and answers it with
  // `answer` (an error frame when it is {code, msg} under "err"); gives
  // the request as "op args" in diagnostic notation.
  template <class F>
  std::string serve_one(const cb::Value& answer, F&& call) {
    auto request = std::async(std::launch::async, [&] {
      auto req = core.read();
      if (!req || req->find("id") == nullptr) return std::string("(no request)");
      const cb::Value* err = answer.find("err");
      core.send(err != nullptr ? cb::Value(cb::Map{{"data", *err}, {"err", *req->find("id")}})
                               : cb::Value(cb::Map{{"data", answer}, {"ack", *req->find("id")}}));
      return req->find("op")->as_text() + " " + diag(*req->find("args"));
    });
    call();
    return request.get();
  }
};

std::string hex_of(const cb::Bytes& b) { return "h'" + hex(b) + "'"; }

TEST(QuonSigner, SendsUidHashAndClaimAndReadsTheAnswer) {
  const cb::Bytes sign(64, 0x5a);
  const cb::Bytes other_uid(32, 0xb2);
  const cb::Bytes signer(32, 0xc3);
  struct Case {
    const char* name;
    cb::Value answer;
    std::optional<ds::Signature> signature;
    std::string error;
  };
  const Case cases[] = {
      {"only_sign", cb::Map{{"sign", sign}}, ds::Signature{kUid, std::nullopt, "ed25519", sign, kClaim}, ""},
      {"uid_and_signer_id_from_the_core",
       cb::Map{{"uid", other_uid}, {"signerId", signer}, {"sign", cb::Bytes{1}}, {"sign", sign}, {7, "x"}},
       ds::Signature{other_uid, signer, "ed25519", sign, kClaim}, ""},
      {"sign_as_text", cb::Map{{"sign", "not bytes"}}, std::nullopt, "identity.sign: missing `sign`"},
      {"array", cb::Array{1, 2}, std::nullopt, "identity.sign returned non-map: [1, 2]"},
      {"remote_error", cb::Map{{"err", cb::Map{{"code", 400}, {"msg", "No local signer for identity."}}}},
       std::nullopt, "identity.sign: rpc error 400: No local signer for identity."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    ASSERT_TRUE(s.app);
    QuonSigner signer(s.app);
    std::expected<ds::Signature, std::string> got;
    std::string request = s.serve_one(c.answer, [&] { got = signer.sign(kUid, kHash, kClaim); });
    EXPECT_EQ(request, "identity.sign [" + hex_of(kUid) + ", " + hex_of(kHashBytes) + ", " + hex_of(kClaim) + "]");
    if (c.signature) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.signature);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(QuonVerifier, AsksTheCoreAndMapsItsAnswer) {
  const cb::Bytes sign(64, 0x5a);
  const cb::Bytes signer(32, 0xc3);
  const ds::Signature with_signer{kUid, signer, "ed25519", sign, kClaim};
  const ds::Signature without_signer{kUid, std::nullopt, "ed25519", sign, kClaim};
  const ds::Signature genesis{kHashBytes, signer, "ed25519", sign, kClaim};
  const std::string verify_args = "[" + hex_of(kUid) + ", " + hex_of(kHashBytes) + ", " + hex_of(sign) + ", ";
  const std::string verify_request = "identity.verify " + verify_args + hex_of(signer) + ", " + hex_of(kClaim) + "]";
  const std::string genesis_request =
      "identity.verifyGenesis [" + hex_of(kData) + ", " + hex_of(sign) + ", " + hex_of(kClaim) + "]";
  struct Case {
    const char* name;
    ds::Signature signature;
    cb::Value answer;
    std::string request;
    ds::VerifyOutcome outcome;
  };
  using enum ds::VerifyOutcome;
  const Case cases[] = {
      {"valid", with_signer, true, verify_request, Valid},
      {"invalid", with_signer, false, verify_request, Invalid},
      {"unknown_signer_without_signer_id", without_signer, cb::Null{},
       "identity.verify " + verify_args + "null, " + hex_of(kClaim) + "]", UnknownSigner},
      {"integer_one_is_not_true", with_signer, 1, verify_request, Invalid},
      // The core would ask its admin apps, but this app has too many such
      // questions waiting: it does not know the signer either.
      {"too_many_questions_is_unknown", with_signer,
       cb::Map{{"err", cb::Map{{"code", 400}, {"msg", "Too many pending verify requests"}}}}, verify_request,
       UnknownSigner},
      {"another_refusal_is_invalid", with_signer,
       cb::Map{{"err", cb::Map{{"code", 400}, {"msg", "Invalid signature: expected Buffer(64)."}}}}, verify_request,
       Invalid},
      {"genesis_valid", genesis, true, genesis_request, Valid},
      {"genesis_null_is_never_unknown", genesis, cb::Null{}, genesis_request, Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    ASSERT_TRUE(s.app);
    QuonVerifier verifier(s.app);
    ds::VerifyOutcome got = Valid;
    // The uid argument is not what the verifier asks about: the signature's is.
    const cb::Bytes ignored(32, 0xee);
    std::string request =
        s.serve_one(c.answer, [&] { got = verifier.verify(ignored, kHash, c.signature, kClaim, kData); });
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(QuonVerifier, ALostConnectionIsLoggedAndInvalid) {
  Scripted s;
  ASSERT_TRUE(s.app);
  s.core.close_core();
  // The reader tells of the loss before anything else can use the App.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto lost = s.app->app->events().recv_until(*system_clock(), deadline);
  ASSERT_TRUE(lost.item.has_value());
  EXPECT_EQ(lost.item->kind, AppEvent::Kind::Disconnected);
  QuonVerifier verifier(s.app);
  const ds::Signature sig{kUid, std::nullopt, "ed25519", cb::Bytes(64, 1), kClaim};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(verifier.verify(kUid, kHash, sig, kClaim, kData), ds::VerifyOutcome::Invalid);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[quon-verifier] verify failed: identity.verify: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  // A signer over no connection at all fails the same way.
  auto empty = std::make_shared<LockedApp>();
  auto signed_ = QuonSigner(empty).sign(kUid, kHash, kClaim);
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error(), "identity.sign: disconnected from quon-core");
}

}  // namespace
}  // namespace sdk::testing
