// Deletes one entry through the engine, as the unlock program's delete
// does (the strovo tool has no delete command). The crash trials kill it
// mid-write. Usage: trial_delete <container> <password> <entry ID>
#include <cstdio>

#include "vault/vault.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: trial_delete <container> <password> <entry ID>\n");
    return 2;
  }
  auto v = vault::Open(argv[1], argv[2], false);
  if (!v.ok()) {
    std::fprintf(stderr, "Fehler: %s\n", v.error().message().c_str());
    return 1;
  }
  strovo::Status st = (*v)->Delete(argv[3]);
  if (st.ok()) st = (*v)->Close();
  if (!st.ok()) {
    std::fprintf(stderr, "Fehler: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
