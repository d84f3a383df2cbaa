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
#include <vector>

#include "fuzz_env.h"
#include "seed_cert.h"
#include "service_snapshot.h"
#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_store.h"
#include "service/token_service.h"
#include "token_walk.h"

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
  static const char* names[] = {"device", "objects", "keys", "files", "fingers", "pkcs11"};
  return std::string("walk-") + names[s];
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

void walk_scenario(void* s) { run_walk(*static_cast<int*>(s)); }

// The service target starts each input with a service loaded from a copy of
// the prepared directory; each of its seeds is the requests of a client
// running one scenario there. The client target's seeds are the service's
// answers to them.
void record_service() {
  const std::string& prepared = prepared_service_dir();
  const std::string& dir = scratch_dir("rx-seed-svc");
  for (int s = 0; s < k_walk_scenarios; ++s) {
    if (!copy_service_dir(prepared, dir)) return;
    vtok::svc::token_service svc(dir, [](const std::string&) {});
    svc.load();
    recording_handler rec(svc);
    int scenario = s;
    with_served_client(dir, rec, walk_scenario, &scenario);
    write_seed("vtoken_service", scenario_name(s), rec.requests(0));
    write_seed("vtoken_client", scenario_name(s), rec.answers(0, static_cast<uint8_t>(s)));
  }
  fs::remove_all(dir);
}

void record_formats(const bytes& cert) {
  using namespace rx::p11;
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
  const bytes cert = make_seed_cert();
  record_transport("transport_hid", vtok::transport_kind::hid, layer::interrupt, cert);
  record_transport("transport_hidctr", vtok::transport_kind::hidctr, layer::control, cert);
  record_transport("transport_scsi", vtok::transport_kind::scsi, layer::sg, cert);
  record_answers(cert);
  record_service();
  record_formats(cert);
  return 0;
}
