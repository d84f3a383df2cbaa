// The token manager's certificate and PFX parsing, picked by the first
// input byte:
//   0 a DER certificate as the certificate page reads it from the token
//     (fields, SM2 point search, PEM text)
//   1 a PFX file as the import dialog reads it (with an empty password and
//     with "123456")
//   2 a DER time (UTCTime or GeneralizedTime) as the validity dates read
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>

#include "cert_analyze.h"

namespace {

struct setting {
  setting() : app(argc, argv) {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (!dir.isValid()) std::abort();
    pfx = dir.path() + "/input.pfx";
  }
  int argc = 1;
  char name[16] = "manager_certs";
  char* argv[2] = {name, nullptr};
  QCoreApplication app;
  QTemporaryDir dir;
  QString pfx;
};

void certificate(const uint8_t* d, size_t n) {
  QString version, serial, issuer, subject, start, end;
  QByteArray pub;
  int pubLen = 0;
  const long len = static_cast<long>(n);
  if (AnalysisCertInfo(d, len, version, serial, issuer, subject, start, end, pub, pubLen) == 0) {
    int y = 0, m = 0, day = 0;
    parseCertDate(start, y, m, day);
    parseCertDate(end, y, m, day);
    if (pubLen != pub.size()) std::abort();
  }
  QByteArray point;
  int pointLen = 0;
  if (my_parsing_ecc_publickey(d, len, point, pointLen) == 0 && (pointLen != 65 || point.size() != 65)) std::abort();
  QByteArray pem;
  int pemLen = 0;
  if (KivraD2PX509(d, len, pem, pemLen) == 0 && pemLen != pem.size()) std::abort();
}

void pfxFile(const setting& s, const uint8_t* d, size_t n) {
  QFile f(s.pfx);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
  f.write(reinterpret_cast<const char*>(d), static_cast<qint64>(n));
  f.close();
  for (const QByteArray& password : {QByteArray(), QByteArray("123456")}) {
    unsigned char pub[kPfxPublicBlobSize];
    unsigned char pri[kPfxPrivateBlobSize];
    QByteArray cert;
    unsigned alg = 0;
    QString start, end;
    if (KivraAnalyzePFX(s.pfx, password, pub, pri, cert, alg, start, end) == 0 && cert.isEmpty()) std::abort();
  }
}

void time(const uint8_t* d, size_t n) {
  const unsigned char* p = d;
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(n));
  if (!t) return;
  int error = 0;
  const QString text = ASN1_TIME_get(t, &error);
  if (error != 0 && !text.isEmpty()) std::abort();
  ASN1_TIME_free(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static setting* s = new setting;
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: certificate(d, n); break;
    case 1: pfxFile(*s, d, n); break;
    default: time(d, n); break;
  }
  return 0;
}
