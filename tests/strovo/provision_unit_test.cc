// The formats provision owns, in process: file names from labels and the
// result line.
#include <gtest/gtest.h>

#include "strovo/provision.h"

namespace strovo {
namespace {

// ASCII letters, digits, '_' and '-' are kept, a space becomes '-', and all else is dropped. Dots
// and both slashes go too, so a label cannot add a folder or an extension to the file name.
TEST(Sanitize, Table) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Stick 103", "Stick-103"},
      {"Über Äpfel!", "ber-pfel"},
      {"!!!", ""},
      {"", ""},
      {"a_b-c.d/e\\f", "a_b-cdef"},
      {"  x  ", "--x--"},
      {"\xff\xfe" "ok\xc3", "ok"},       // invalid bytes are dropped
      {"Tab\there", "Tabhere"},          // only U+0020 becomes "-"
      {"Ａ１", ""},                      // full-width letters are not ASCII
  };
  // Spaces are neither trimmed nor merged: "  x  " gives "--x--". An empty result is returned as
  // it is; provision then falls back to the name vault.
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(ProvisionJSON, ExactBytes) {
  provisionResult ok;
  ok.OK = true;
  ok.UUID = "00112233445566778899aabbccddeeff";
  ok.RecoveryKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  ok.Password = "pw<&>\"\\";
  ok.Container = "E:\\.trelk\\Stick-103.strovo";
  ok.Label = "Über <Äpfel> & Birnen";
  ok.CompanySlot = true;
  ok.Entropie = 96;
  ok.ReadOnly = true;
  EXPECT_EQ(provisionJSON(ok),
            "{\"ok\":true,\"uuid\":\"00112233445566778899aabbccddeeff\","
            "\"recovery_key\":\"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567\","
            "\"password\":\"pw\\u003c\\u0026\\u003e\\\"\\\\\","
            "\"container\":\"E:\\\\.trelk\\\\Stick-103.strovo\","
            "\"label\":\"Über \\u003cÄpfel\\u003e \\u0026 Birnen\","
            "\"company_slot\":true,\"entropie_bits\":96,\"readonly\":true}");

  // The error key comes last and is present only on failure; the other keys still appear with
  // their defaults.
  provisionResult bad;
  bad.Error = "Datei nicht lesbar: open <x>: No such file or directory";
  EXPECT_EQ(provisionJSON(bad),
            "{\"ok\":false,\"uuid\":\"\",\"recovery_key\":\"\",\"password\":\"\",\"container\":\"\","
            "\"label\":\"\",\"company_slot\":false,\"entropie_bits\":0,\"readonly\":false,"
            "\"error\":\"Datei nicht lesbar: open \\u003cx\\u003e: No such file or directory\"}");
}

}  // namespace
}  // namespace strovo
