// Records the seed corpora of the fuzz targets from real traffic of the
// virtual token: the token API walk runs against a token that holds an
// application, containers with key pairs, a certificate and a file, and
// what the token answered (reports, control transfers, SCSI replies, APDU
// responses, or the requests the service received) is written in the
// target's input format. The format seeds of p11_formats are made from
// objects of the same kinds.
//
//   record_seeds <corpus directory>     (tools/fuzz.sh --record-seeds)
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_env.h"
#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_store.h"
#include "service/server.h"
#include "service/token_service.h"
#include "token_walk.h"
#include "transport/os_mutex.h"
#include "transport/platform.h"
#include "transport/vtoken_client_backend.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using namespace rxfuzz;

namespace {

fs::path g_root;

void write_seed(const std::string& target, const std::string& name, const bytes& b) {
  fs::create_directories(g_root / target);
  std::ofstream f(g_root / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), b.size());
}

std::string scenario_name(int s) {
  static const char* names[] = {"device", "objects", "keys", "files", "fingers"};
  return std::string("walk-") + names[s];
}

// A self-signed P-256 certificate, DER.
bytes make_cert(EVP_PKEY** key_out) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz seed"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  if (key_out) *key_out = key; else EVP_PKEY_free(key);
  return out;
}

// The walk on a token of `kind`, recorded at `which` layer.
void record_transport(const std::string& target, vtok::transport_kind kind, layer which, const bytes& cert) {
  walk_env env(kind, which);
  if (!prepare_token_content(cert.data(), cert.size())) std::fprintf(stderr, "%s: preparing the token failed\n", target.c_str());
  for (int s = 0; s < k_walk_scenarios; ++s) {
    env.reset_middleware();
    env.backend.recorded().clear();
    env.backend.recorded().byte(static_cast<uint8_t>(s));
    env.backend.set_mode(answer_mode::record);
    run_walk(s);
    env.backend.set_mode(answer_mode::pass);
    write_seed(target, scenario_name(s), env.backend.recorded().bytes());
  }
}

void record_answers(const bytes& cert) {
  walk_env env(vtok::transport_kind::hid, layer::interrupt);
  apdu_router router(*env.token);
  if (!prepare_token_content(cert.data(), cert.size())) std::fprintf(stderr, "token_answers: preparing the token failed\n");
  for (int s = 0; s < k_walk_scenarios; ++s) {
    env.reset_middleware();
    router.recorded().clear();
    router.recorded().byte(static_cast<uint8_t>(s));
    router.set_mode(answer_mode::record);
    run_walk(s);
    router.set_mode(answer_mode::pass);
    write_seed("token_answers", scenario_name(s), router.recorded().bytes());
  }
}

// Passes requests to the service and keeps the requests and the answers.
class recording_handler : public vtok::svc::request_handler {
 public:
  explicit recording_handler(vtok::svc::token_service& s) : svc_(s) {}
  bool handle(int client, const bytes& request, bytes* response, std::string* reason) override {
    const bool ok = svc_.handle(client, request, response, reason);
    std::lock_guard<std::mutex> lock(mu_);
    log_.emplace_back(request, ok ? *response : bytes());
    return ok;
  }
  void client_gone(int client) override { svc_.client_gone(client); }
  size_t mark() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
  }
  // The requests from `from` on; the answers from `from` on.
  bytes requests(size_t from) {
    std::lock_guard<std::mutex> lock(mu_);
    record_writer w;
    for (size_t i = from; i < log_.size(); ++i) w.record(log_[i].first);
    return w.bytes();
  }
  bytes answers(size_t from, uint8_t scenario) {
    std::lock_guard<std::mutex> lock(mu_);
    record_writer w;
    w.byte(scenario);
    for (size_t i = from; i < log_.size(); ++i) w.record(log_[i].second);
    return w.bytes();
  }

 private:
  vtok::svc::token_service& svc_;
  std::mutex mu_;
  std::vector<std::pair<bytes, bytes>> log_;
};

bytes control(const std::string& json) {
  bytes req = {static_cast<uint8_t>(vtok::svc::op_control)};
  req.insert(req.end(), json.begin(), json.end());
  return req;
}

// The service target starts each input with a fresh service holding a HID
// token "SVC1" and a SCSI token "SVC2"; each of its seeds is the requests of
// a client that prepares the HID token and runs one scenario. The client
// target's seeds are the service's answers during the scenario.
void record_service(const bytes& cert) {
  for (int s = 0; s < k_walk_scenarios; ++s) {
    char tmpl[] = "/tmp/rx-seed-svc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    const std::string dir = tmpl;
    {
      vtok::svc::token_service svc(dir, [](const std::string&) {});
      bytes resp;
      std::string reason;
      svc.handle(0, control(R"({"cmd":"plug","serial":"SVC1"})"), &resp, &reason);
      resp.clear();
      svc.handle(0, control(R"({"cmd":"plug","serial":"SVC2","transport":"scsi"})"), &resp, &reason);
      recording_handler rec(svc);
      vtok::svc::server srv(rec, [](const std::string&) {});
      std::string error;
      if (!srv.listen(dir + "/vtoken.sock", &error)) {
        std::fprintf(stderr, "vtoken_service: %s\n", error.c_str());
        return;
      }
      std::thread t([&srv] { srv.run(); });
      {
        rx::os::set_lock_dir(dir.c_str());
        rx::plat::vtoken_client_backend client(dir);
        rx::plat::set(&client);
        reset_middleware_state();
        prepare_token_content(cert.data(), cert.size());
        reset_middleware_state();
        const size_t walk_from = rec.mark();
        run_walk(s);
        reset_middleware_state();
        rx::plat::set(nullptr);
        rx::os::set_lock_dir(nullptr);
        bytes reqs = rec.requests(0);
        write_seed("vtoken_service", scenario_name(s), reqs);
        bytes answers = rec.answers(walk_from, static_cast<uint8_t>(s));
        write_seed("vtoken_client", scenario_name(s), answers);
      }
      srv.stop();
      t.join();
    }
    fs::remove_all(dir);
  }
}

void record_formats(const bytes& cert, EVP_PKEY* ec_key) {
  using namespace rx::p11;
  (void)ec_key;
  // 0: an object's attributes as stored.
  {
    pkcs11_attribute_mgr m;
    const CK_OBJECT_CLASS cls = CKO_DATA;
    m.create_attribute(CKA_CLASS, &cls, sizeof cls);
    m.set_bool(CKA_TOKEN, true);
    m.create_attribute(CKA_LABEL, "seed", 5);
    m.create_attribute(CKA_VALUE, "\x01\x02\x03\x04", 4);
    size_t len = 0;
    m.serialize(nullptr, &len);
    bytes b(len + 1);
    b[0] = 0;
    m.serialize(b.data() + 1, &len);
    write_seed("p11_formats", "attributes", b);
  }
  // 1: a data-object header.
  {
    CK_RV rv = CKR_OK;
    auto obj = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0, &rv);
    obj->set_attribute(CKA_LABEL, "label", 6);
    obj->set_attribute(CKA_APPLICATION, "app", 4);
    obj->set_attribute(CKA_VALUE, "value", 5);
    obj->set_bool(CKA_TOKEN, true);
    bytes b(1 + k_data_header_len);
    b[0] = 1;
    data_object_to_attrs(*obj, b.data() + 1);
    write_seed("p11_formats", "data-header", b);
  }
  // 2: an SM2 cipher in DER.
  {
    bytes blob(sizeof(ECCCIPHERBLOB) + 32);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    for (int i = 0; i < 64; ++i) {
      c->XCoordinate[i] = i < 32 ? 0 : static_cast<BYTE>(0x80 + i);
      c->YCoordinate[i] = i < 32 ? 0 : static_cast<BYTE>(i);
    }
    std::memset(c->HASH, 0x5A, sizeof c->HASH);
    c->CipherLen = 32;
    for (int i = 0; i < 32; ++i) c->Cipher[i] = static_cast<BYTE>(i * 3);
    size_t len = 0;
    ECCCIPHERBLOB_Der(c, nullptr, &len);
    bytes b(len + 1);
    b[0] = 2;
    ECCCIPHERBLOB_Der(c, b.data() + 1, &len);
    write_seed("p11_formats", "sm2-cipher", b);
  }
  // 3: an RSA private key, PKCS#1 and PKCS#8.
  {
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(rsa, &der);
    bytes b = {3};
    b.insert(b.end(), der, der + n);
    OPENSSL_free(der);
    write_seed("p11_formats", "rsa-pkcs1", b);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(rsa);
    der = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    b = {3};
    b.insert(b.end(), der, der + n);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    write_seed("p11_formats", "rsa-pkcs8", b);
    EVP_PKEY_free(rsa);
  }
  // 4: a certificate.
  {
    bytes b = {4};
    b.insert(b.end(), cert.begin(), cert.end());
    write_seed("p11_formats", "certificate", b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  EVP_PKEY* key = nullptr;
  const bytes cert = make_cert(&key);
  record_transport("transport_hid", vtok::transport_kind::hid, layer::interrupt, cert);
  record_transport("transport_hidctr", vtok::transport_kind::hidctr, layer::control, cert);
  record_transport("transport_scsi", vtok::transport_kind::scsi, layer::sg, cert);
  record_answers(cert);
  record_service(cert);
  record_formats(cert, key);
  EVP_PKEY_free(key);
  return 0;
}
