// Key transport and agreement command functions: the command data on the
// wire (field order, lengths, P1) and how answers are split into a blob and
// a key id or handle, with scripted token answers.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "apdu/apdu_settings.h"
#include "cmd_fixture.h"
#include "rx7100_app.h"
#include "rx7100_asym.h"
#include "rx7100_crypto.h"

using cmdtest::bytes;

namespace {

// Adds shared inputs to cmdtest::cmd_fixture: two 68-byte records and the id prefix that every
// command's data starts with.
class CmdKeyTransport : public cmdtest::cmd_fixture {
 protected:
  // Joins the parts in order, so the expected data reads field by field, in the order the rows
  // list them.
  bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // The ids 0x11 and 0x22, each sent as a big-endian two-byte field.
  const bytes ids_ = {0x00, 0x11, 0x00, 0x22};
  const bytes rec68_ = bytes(68, 0xAB);
  // A second record with a different fill, so swapping the two records in a command would be
  // caught.
  const bytes rec68b_ = bytes(68, 0xCD);
};

TEST_F(CmdKeyTransport, CommandDataFieldOrder) {
  const bytes id = {'I', 'D'}, sid = {'S', 'P', 'O'};
  // out and n are shared by every row. Each lambda sets n back to 512 because it is in-out, and an
  // earlier call may have shortened it.
  bytes out(512);
  int n = 0, key = 0;
  unsigned num = 0;
  struct row {
    const char* what;
    uint8_t ins;
    std::function<int()> call;
    uint8_t p1;
    bytes data;
  };
  // Facts these rows fix: 0x401 is sent as four big-endian bytes, 00 00 04 01. Each identity is
  // preceded by its length in four bytes. RSA export puts the algorithm before the record, while
  // ECC export puts it after. ECCExportSessionKey2 reuses INS 0x80 and differs from the Ex form
  // only by P1 1. The agreement _ex call with flag 0 goes out with P1 1, while the key _ex call
  // with flag 1 keeps P1 0 and the same data as the plain form.
  const std::vector<row> rows = {
      {"RSAExportSessionKey", 0x5A,
       [&] { n = 512; return app_rsa_export_session_key(h_, 0x11, 0x22, 0x401, rec68_.data(), 68, &key, out.data(), &n); },
       0, cat({ids_, {0, 0, 4, 1}, rec68_})},
      {"RSAExportSessionKeyEx", 0x5C,
       [&] { n = 512; return app_rsa_export_session_key_ex(h_, 0x11, 0x22, 3, rec68_.data(), 68, out.data(), &n); },
       0, cat({ids_, {0, 3}, rec68_})},
      {"ECCExportSessionKey", 0x78,
       [&] { n = 512; return app_ecc_export_session_key(h_, 0x11, 0x22, 0x401, rec68_.data(), 68, out.data(), &n, &key); },
       0, cat({ids_, rec68_, {0, 0, 4, 1}})},
      {"ECCExportSessionKeyEx", 0x80,
       [&] { n = 512; return app_ecc_export_session_key_ex(h_, 0x11, 0x22, 3, rec68_.data(), 68, out.data(), &n); },
       0, cat({ids_, {0, 3}, rec68_})},
      {"ECCExportSessionKey2", 0x80,
       [&] { n = 512; return app_ecc_export_session_key2(h_, 0x11, 0x22, 3, rec68_.data(), 68, out.data(), &n); },
       1, cat({ids_, {0, 3}, rec68_})},
      {"GenerateAgreementDataWithECC", 0x82,
       [&] { n = 512; return app_gen_agreement_data_with_ecc(h_, 0x11, 0x22, 0x401, id.data(), 2, out.data(), &n, &num); },
       0, cat({ids_, {0, 0, 4, 1}, {0, 0, 0, 2}, id})},
      {"GenerateAgreementDataAndKeyWithECC", 0x84,
       [&] {
         n = 512;
         return app_gen_agreement_data_and_key_with_ecc(h_, 0x11, 0x22, 0x401, rec68_.data(), 68, rec68b_.data(), 68,
                                                        id.data(), 2, sid.data(), 3, out.data(), &n, &num);
       },
       0, cat({ids_, {0, 0, 4, 1}, rec68_, rec68b_, {0, 0, 0, 2}, id, {0, 0, 0, 3}, sid})},
      {"GenerateAgreementDataAndKeyWithECC_ex flag 0", 0x84,
       [&] {
         n = 512;
         return app_gen_agreement_data_and_key_with_ecc_ex(h_, 0x11, 0x22, 0, 0x401, rec68_.data(), 68, rec68b_.data(),
                                                           68, id.data(), 2, sid.data(), 3, out.data(), &n, &num);
       },
       1, cat({ids_, {0, 0, 4, 1}, rec68_, rec68b_, {0, 0, 0, 2}, id, {0, 0, 0, 3}, sid})},
      {"GenerateKeyWithECC", 0x86,
       [&] { return app_gen_key_with_ecc(h_, 0x11, 0x22, 0x0102, rec68_.data(), 68, rec68b_.data(), 68, id.data(), 2, &num); },
       0, cat({ids_, {0, 0, 1, 2}, rec68_, rec68b_, {0, 0, 0, 2}, id})},
      {"GenerateKeyWithECC_ex flag 1", 0x86,
       [&] { return app_gen_key_with_ecc_ex(h_, 0x11, 0x22, 1, 0x0102, rec68_.data(), 68, rec68b_.data(), 68, id.data(), 2, &num); },
       0, cat({ids_, {0, 0, 1, 2}, rec68_, rec68b_, {0, 0, 0, 2}, id})},
      {"ImportECCKeyPair", 0x72,
       [&] { return app_import_ecc_keypair(h_, 0x11, 0x22, rec68_.data(), 68); },
       0, cat({ids_, rec68_})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Eight bytes of 1 are long enough for every row's answer to be split without error.
    answer(0x80, r.ins, bytes(8, 1));
    // Resetting the captured command makes sure fields left over from the previous row cannot pass
    // for this row's.
    seen_ = vtok::command{};
    EXPECT_EQ(0, r.call());
    EXPECT_EQ(r.ins, seen_.ins);
    EXPECT_EQ(r.p1, seen_.p1);
    EXPECT_EQ(r.data, seen_.data);
  }
}

TEST_F(CmdKeyTransport, ImportRSAKeyPairHeadThenChunks) {
  const bytes wrapped(128, 0x77);
  const bytes enc(1168, 0x55);
  // An empty answer is enough, because this import reads nothing back.
  answer(0x80, 0x56, {});
  ASSERT_EQ(0, app_import_rsa_keypair(h_, 0x11, 0x22, 0x401, wrapped.data(), 128, 1, enc.data(), 1168));
  // The captured data is the whole command joined together: wrapped length 128, the wrapped key,
  // 1, the length 1168 as 00 00 04 90, then the encrypted pair. The next check shows it went out
  // as more than one APDU.
  EXPECT_EQ(cat({ids_, {0, 0, 4, 1}, {0, 0, 0, 128}, wrapped, {0, 0, 0, 1}, {0, 0, 4, 0x90}, enc}), seen_.data);
  EXPECT_GT(cmdtest::apdus_seen(token()).size(), 1u);
}

// Key ids and handles come out separately; blobs keep the in-out rule.
TEST_F(CmdKeyTransport, AnswersAreSplit) {
  bytes out(300);
  int n = 300, key = 0;
  unsigned num = 0;
  // RSA export answers with a two-byte key id first and the blob after it: 00 05 gives key 5 and
  // leaves 9 8 7 as the blob.
  answer(0x80, 0x5A, {0x00, 0x05, 9, 8, 7});
  ASSERT_EQ(0, app_rsa_export_session_key(h_, 1, 2, 0x401, rec68_.data(), 68, &key, out.data(), &n));
  EXPECT_EQ(5, key);
  EXPECT_EQ((bytes{9, 8, 7}), bytes(out.begin(), out.begin() + n));

  // ECC export has the opposite layout: the blob first, then the key id in the last two bytes.
  answer(0x80, 0x78, {1, 2, 3, 4, 0x00, 0x06});
  n = 300;
  ASSERT_EQ(0, app_ecc_export_session_key(h_, 1, 2, 0x401, rec68_.data(), 68, out.data(), &n, &key));
  EXPECT_EQ(6, key);
  EXPECT_EQ((bytes{1, 2, 3, 4}), bytes(out.begin(), out.begin() + n));

  // Too small for the blob: 3 with the length; the key id still comes out
  // (the caller must give the token's new key back).
  n = 3;
  EXPECT_EQ(3, app_ecc_export_session_key(h_, 1, 2, 0x401, rec68_.data(), 68, out.data(), &n, &key));
  EXPECT_EQ(4, n);
  EXPECT_EQ(6, key);

  // The agreement answer is the 64-byte point followed by a four-byte big-endian handle, here 7.
  bytes xy(64, 0x42);
  bytes a = xy;
  a.insert(a.end(), {0, 0, 0, 7});
  answer(0x80, 0x82, a);
  n = 300;
  ASSERT_EQ(0, app_gen_agreement_data_with_ecc(h_, 1, 2, 0x401, nullptr, 0, out.data(), &n, &num));
  EXPECT_EQ(7u, num);
  EXPECT_EQ(xy, bytes(out.begin(), out.begin() + n));

  // GenerateKeyWithECC answers with just the four-byte handle.
  answer(0x80, 0x86, {0, 0, 0, 4});
  ASSERT_EQ(0, app_gen_key_with_ecc(h_, 1, 2, 7, rec68_.data(), 68, rec68b_.data(), 68, nullptr, 0, &num));
  EXPECT_EQ(4u, num);

  // Answers too short for their number.
  answer(0x80, 0x5A, {0x01});
  n = 300;
  EXPECT_EQ(1, app_rsa_export_session_key(h_, 1, 2, 0x401, rec68_.data(), 68, &key, out.data(), &n));
  EXPECT_EQ(0x8005, get_last_sw());
  // Two bytes, and then three bytes on the agreement call, are both short of a four-byte handle,
  // so both calls return 1.
  answer(0x80, 0x86, {0, 1});
  EXPECT_EQ(1, app_gen_key_with_ecc(h_, 1, 2, 7, rec68_.data(), 68, rec68b_.data(), 68, nullptr, 0, &num));
  answer(0x80, 0x82, {1, 2, 3});
  n = 300;
  EXPECT_EQ(1, app_gen_agreement_data_with_ecc(h_, 1, 2, 0x401, nullptr, 0, out.data(), &n, &num));
}

TEST_F(CmdKeyTransport, BadArgumentsSendNothing) {
  bytes out(64);
  int n = 64, key = 0;
  unsigned num = 0;
  token().clear_record();
  // Id 0x10000 does not fit the two-byte field. The following calls fail on a null record, a null
  // length, a null identity with length 5, a null second record and null blobs.
  EXPECT_EQ(1, app_rsa_export_session_key(h_, 0x10000, 2, 0x401, rec68_.data(), 68, &key, out.data(), &n));
  EXPECT_EQ(1, app_rsa_export_session_key(h_, 1, 2, 0x401, nullptr, 68, &key, out.data(), &n));
  EXPECT_EQ(1, app_ecc_export_session_key(h_, 1, 2, 0x401, rec68_.data(), 68, out.data(), nullptr, &key));
  EXPECT_EQ(1, app_gen_agreement_data_with_ecc(h_, 1, 2, 0x401, nullptr, 5, out.data(), &n, &num));
  EXPECT_EQ(1, app_gen_key_with_ecc(h_, 1, 2, 7, rec68_.data(), 68, nullptr, 68, nullptr, 0, &num));
  EXPECT_EQ(1, app_import_rsa_keypair(h_, 1, 2, 0x401, nullptr, 0, 1, nullptr, 0));
  EXPECT_EQ(1, app_import_ecc_keypair(h_, 1, 2, nullptr, 0));
  // The last refusal leaves status 0x8001.
  EXPECT_EQ(0x8001, get_last_sw());
  // None of these calls sent an APDU.
  EXPECT_TRUE(cmdtest::apdus_seen(token()).empty());
}

}  // namespace
